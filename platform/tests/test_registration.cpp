// Device-code registration: the names kernels and variables are registered under (checked
// against this program's symbol table), the bundle a source registers, and how the runtime
// treats the device code registered with it.
#include <unistd.h>

#include <array>
#include <catch2/catch_test_macros.hpp>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kernel_test_support.h"

using zof::test::ManagedArray;

// char, double and short in that order leave padding inside the struct, so passing it by value
// tests that the parameter layout uses its real size and alignment.
struct Mixed {
  char c;
  double d;
  short s;
};

// Each thread writes val at its global index blockIdx.x * blockDim.x + threadIdx.x, so Ad must
// hold at least grid times block ints.
__global__ void Set(int* Ad, int val) { Ad[threadIdx.x + blockIdx.x * blockDim.x] = val; }
__global__ void tiny_write(int* p, int v) { *p = v; }
__global__ void kernel() {}
// The array is passed by value, so the whole aggregate must reach the kernel; thread i copies
// element i, which limits the block to at most four threads.
__global__ void CopyArray(std::array<int, 4> values, int* out) {
  out[threadIdx.x] = values[threadIdx.x];
}
// Adds each scalar to the matching member of m; with c=1, d=0.5, s=3 and m={2,0.25,4} it writes
// {3,0.75,7}, as the bundle test expects.
__global__ void Layout(char c, double d, short s, Mixed m, Mixed* out) {
  *out = Mixed{char(c + m.c), d + m.d, short(s + m.s)};
}
// static gives it internal linkage; it is still registered and must still appear among the
// program's defined symbols.
static __global__ void Hidden(float) {}

// Managed, so host and device see one value; BumpCounter adds one per launch.
__managed__ int counter = 5;

namespace a::b {
__global__ void k(int*, const int*, const int*) {}
}  // namespace a::b

namespace shapes {
struct Vec {
  float x;
  float y;
};
// Read on the device when Scale runs; the run test sets it to 3 just before the launch.
__managed__ float scale = 2.0f;
// Its parameter types share the kernel's namespace, so the symbol refers back to it.
__global__ void Scale(Vec* out, const Vec* in, Vec offset) {
  // With scale 3, in {1,-3} and offset {0.5,0.5} this gives {3.5,-8.5}, the values the run test
  // checks.
  out->x = in->x * scale + offset.x;
  out->y = in->y * scale + offset.y;
}
}  // namespace shapes

// An array bound in the signature, followed by a back reference.
__global__ void ArrayRows(Mixed (*)[20], Mixed*) {}

namespace {
// In the anonymous namespace, so its registered name carries that namespace; it is never launched
// here.
__global__ void ChainHead(volatile int*, int, int, int*) {}
__global__ void BumpCounter() { counter += 1; }
}  // namespace

// The order of this list fixes the order of the bundle's kernel table: the expected name list and
// the index used for Layout both depend on it, and the variables follow the ZOF_MANAGED order.
ZOF_REGISTER_CODE(ZOF_KERNELS(Set, tiny_write, kernel, CopyArray, Layout, Hidden, a::b::k,
                              shapes::Scale, ChainHead, BumpCounter, ArrayRows),
                  ZOF_MANAGED(counter, shapes::scale));

namespace {

// The names of this program's defined symbols, as the symbol table has them.
std::set<std::string> DefinedSymbols() {
  std::array<char, 4096> path{};
  // readlink does not add a terminator; path is zeroed and one byte is held back, so data() stays
  // a C string.
  REQUIRE(readlink("/proc/self/exe", path.data(), path.size() - 1) > 0);
  std::string command = std::string("nm --defined-only '") + path.data() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::set<std::string> symbols;
  std::array<char, 4096> line{};
  while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
    std::string text(line.data());
    size_t name = text.rfind(' ');
    // Keeps what follows the last space, minus the trailing newline: for "0000 T foo\n" (size 11,
    // last space at 6) this is substr(7, 3), giving "foo".
    if (name != std::string::npos) symbols.insert(text.substr(name + 1, text.size() - name - 2));
  }
  // pclose returns nm's exit status; a nonzero status fails the test instead of yielding a partial
  // set.
  REQUIRE(pclose(pipe) == 0);
  return symbols;
}

std::string CurrentProcessor() {
  int device = 0;
  zofDeviceProp_t prop{};
  REQUIRE(zofGetDevice(&device) == zofSuccess);
  REQUIRE(zofGetDeviceProperties(&prop, device) == zofSuccess);
  std::string arch = prop.tarvArchName;
  // Keeps the text before the first ':'; a name without one is returned whole, since find gives
  // npos and substr then takes everything.
  return arch.substr(0, arch.find(':'));
}

}  // namespace

TEST_CASE("Kernels and managed variables are registered under the names the compiler gave them") {
  const zof_code_bundle& bundle = zof_code_module.bundle();
  REQUIRE(bundle.entryCount > 0);
  // Only the first entry's names are compared; the bundle test checks that every entry has the
  // same counts.
  const zof_code_entry& entry = bundle.entries[0];
  std::vector<std::string> kernels;
  for (uint32_t i = 0; i < entry.kernelCount; ++i) kernels.push_back(entry.kernels[i].name);
  std::vector<std::string> variables;
  for (uint32_t i = 0; i < entry.variableCount; ++i) variables.push_back(entry.variables[i].name);

  CHECK(kernels == std::vector<std::string>{
                       "_Z3SetPii",
                       "_Z10tiny_writePii",
                       "_Z6kernelv",
                       "_Z9CopyArraySt5arrayIiLm4EEPi",
                       "_Z6Layoutcds5MixedPS_",
                       "_ZL6Hiddenf",
                       "_ZN1a1b1kEPiPKiS3_",
                       "_ZN6shapes5ScaleEPNS_3VecEPKS0_S0_",
                       "_ZN12_GLOBAL__N_19ChainHeadEPViiiPi",
                       "_ZN12_GLOBAL__N_111BumpCounterEv",
                       "_Z9ArrayRowsPA20_5MixedPS_",
                   });
  // counter is registered under its plain name, shapes::scale under a qualified symbol.
  CHECK(variables == std::vector<std::string>{"counter", "_ZN6shapes5scaleE"});

  // The expectations above are the compiler's own: each is a symbol of this program.
  const std::set<std::string> symbols = DefinedSymbols();
  // A count of one for each shows every registered name is exactly a symbol this program defines.
  for (const std::string& name : kernels) CHECK(symbols.count(name) == 1);
  for (const std::string& name : variables) CHECK(symbols.count(name) == 1);
}

TEST_CASE("A source's bundle has one entry per processor with the kernels' invokers and layouts") {
  const zof_code_bundle& bundle = zof_code_module.bundle();
  CHECK(bundle.magic == ZOF_CODE_BUNDLE_MAGIC);
  CHECK(bundle.version == ZOF_CODE_BUNDLE_VERSION);
  const char* processors[] = {ZOF_OFFLOAD_PROCESSORS};
  // One entry per processor the source was built for.
  REQUIRE(bundle.entryCount == std::size(processors));
  std::set<std::string> names;
  for (uint32_t p = 0; p < bundle.entryCount; ++p) {
    const zof_code_entry& entry = bundle.entries[p];
    names.insert(entry.processor);
    // 11 is the length of the ZOF_KERNELS list and 2 that of the ZOF_MANAGED list.
    CHECK(entry.kernelCount == 11);
    CHECK(entry.variableCount == 2);
  }
  // A set the same size as the entry count shows no processor appears twice.
  CHECK(names.size() == bundle.entryCount);
  // The running device's processor must be among them, or the launches in this file would find no
  // code.
  CHECK(names.count(CurrentProcessor()) == 1);

  // Index 4 is Layout, by registration order.
  const zof_kernel_entry& layout = bundle.entries[0].kernels[4];
  REQUIRE(layout.paramCount == 5);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {1, 1}, {8, 8}, {2, 2}, {sizeof(Mixed), alignof(Mixed)}, {8, 8}};
  for (uint32_t i = 0; i < layout.paramCount; ++i) {
    CHECK(layout.params[i].size == expected[i].first);
    CHECK(layout.params[i].align == expected[i].second);
  }

  // The invoker unpacks the argument addresses into a call.
  char c = 1;
  double d = 0.5;
  short s = 3;
  Mixed m{2, 0.25, 4};
  Mixed out{};
  Mixed* outArg = &out;
  // The invoker takes the addresses of the arguments; the last parameter is itself a pointer, so
  // outArg's address is passed.
  void* args[] = {&c, &d, &s, &m, &outArg};
  // Called directly on the host, with no launch and no device involved.
  layout.invoke(args);
  // 1+2=3, 0.5+0.25=0.75 and 3+4=7.
  CHECK((out.c == 3 && out.d == 0.75 && out.s == 7));

  // Index 1 is shapes::scale, by the ZOF_MANAGED order.
  const zof_variable_entry& scale = bundle.entries[0].variables[1];
  CHECK(scale.address == &shapes::scale);
  CHECK(scale.size == sizeof(float));
  CHECK(scale.flags == zof_variable_managed);
}

TEST_CASE("Registered kernels run with their arguments; managed variables are shared with them") {
  ManagedArray<int> out(4);
  zofLaunchKernelGGL(CopyArray, dim3(1), dim3(4), 0, nullptr, std::array<int, 4>{9, 8, 7, 6},
                     out.get());
  ManagedArray<shapes::Vec> scaled(1);
  const shapes::Vec in{1.0f, -3.0f};
  ManagedArray<shapes::Vec> input(1);
  input[0] = in;
  shapes::scale = 3.0f;
  zofLaunchKernelGGL(shapes::Scale, dim3(1), dim3(1), 0, nullptr, scaled.get(), input.get(),
                     shapes::Vec{0.5f, 0.5f});
  // Read before the launch; BumpCounter must add exactly one to it.
  const int before = counter;
  zofLaunchKernelGGL(BumpCounter, dim3(1), dim3(1), 0, nullptr);
  // One synchronize covers all three null-stream launches before the host reads their results.
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK((out[0] == 9 && out[1] == 8 && out[2] == 7 && out[3] == 6));
  CHECK((scaled[0].x == 3.5f && scaled[0].y == -8.5f));
  CHECK(counter == before + 1);
}

namespace {

// args[0] points to an int*; each call adds one to that int atomically, so every thread of a block
// counts once even when they run concurrently.
void CountInvocation(void** args) {
  __atomic_fetch_add(*static_cast<int**>(args[0]), 1, __ATOMIC_SEQ_CST);
}

// One parameter with the size and alignment of a pointer, matching the counter argument.
const zof_param_layout kCounterParam[] = {{sizeof(int*), alignof(int*)}};
const zof_kernel_entry kCountKernel[] = {
    {"_Z5countPi", CountInvocation, 1, kCounterParam, nullptr}};

// Host-side handles of the hand-registered kernels: any distinct addresses will do.
const char kHandles[4] = {};

}  // namespace

TEST_CASE("The runtime honours what was registered: thread limits, processors, unregistration") {
  const std::string processor = CurrentProcessor();
  // Named after the running processor so the bundle is usable here; it holds only the count kernel
  // and no variables.
  const zof_code_entry forThisProcessor[] = {{processor.c_str(), kCountKernel, 1, nullptr, 0}};
  const zof_code_entry forAnotherProcessor[] = {{"vesk000", kCountKernel, 1, nullptr, 0}};
  const zof_code_bundle usable = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION,
                                  forThisProcessor, 1};
  const zof_code_bundle elsewhere = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION,
                                     forAnotherProcessor, 1};
  // Its magic differs from ZOF_CODE_BUNDLE_MAGIC, so the runtime cannot read it.
  const zof_code_bundle corrupt = {0xdeadbeef, ZOF_CODE_BUNDLE_VERSION, forThisProcessor, 1};
  char name[] = "_Z5countPi";
  char otherName[] = "_Z5otherPi";

  void** module = __zofRegisterFatBinary(&usable);
  // Registered with a limit of 64 threads per block, which both the launch check and the
  // attributes must report.
  __zofRegisterFunction(module, &kHandles[0], name, name, 64, nullptr);
  // otherName is not in the bundle's kernel table, so this handle has no code for any processor.
  __zofRegisterFunction(module, &kHandles[1], otherName, otherName, unsigned(-1), nullptr);
  void** elsewhereModule = __zofRegisterFatBinary(&elsewhere);
  __zofRegisterFunction(elsewhereModule, &kHandles[2], name, name, unsigned(-1), nullptr);
  void** corruptModule = __zofRegisterFatBinary(&corrupt);
  __zofRegisterFunction(corruptModule, &kHandles[3], name, name, unsigned(-1), nullptr);

  ManagedArray<int> counter(1);
  int* counterArg = counter.get();
  void* args[] = {&counterArg};
  // Returns the launch's own result and drains the last error, so each call's outcome is judged on
  // its own.
  auto launch = [&](int handle, unsigned threads) {
    zofError_t returned =
        zofLaunchKernel(&kHandles[handle], dim3(1), dim3(threads), args, 0, nullptr);
    zofGetLastError();
    return returned;
  };

  // The kernel's own thread limit.
  CHECK(launch(0, 65) == zofErrorInvalidConfiguration);
  CHECK(launch(0, 64) == zofSuccess);
  zofFuncAttributes attributes{};
  REQUIRE(zofFuncGetAttributes(&attributes, &kHandles[0]) == zofSuccess);
  CHECK(attributes.maxThreadsPerBlock == 64);

  // No device code for the device's processor: a name the bundle lacks, a bundle for another
  // processor, a bundle the runtime cannot read.
  for (int handle : {1, 2, 3}) {
    INFO("handle " << handle);
    CHECK(launch(handle, 1) == zofErrorNoBinaryForProcessor);
    CHECK(zofFuncGetAttributes(&attributes, &kHandles[handle]) == zofErrorNoBinaryForProcessor);
  }
  zofGetLastError();

  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // Only the 64-thread launch ran: each of its threads counted once, and refused launches added
  // nothing.
  CHECK(counter[0] == 64);

  // Unregistered code is gone, and unregistering is safe to repeat.
  __zofUnregisterFatBinary(module);
  // Unregistering the same module a second time must neither fail nor crash.
  __zofUnregisterFatBinary(module);
  // After unregistration the handle names no function, which is reported differently from a
  // missing binary.
  CHECK(launch(0, 1) == zofErrorInvalidDeviceFunction);
  __zofUnregisterFatBinary(elsewhereModule);
  __zofUnregisterFatBinary(corruptModule);
}

TEST_CASE("Unloading a module that was never loaded is refused as an invalid handle") {
  int notAModule = 0;
  // Neither a null handle nor the address of an int came from a module load; both are refused, and
  // the refusal also becomes the last error.
  CHECK(zofModuleUnload(nullptr) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
  CHECK(zofModuleUnload(reinterpret_cast<zofModule_t>(&notAModule)) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
}
