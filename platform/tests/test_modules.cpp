// Modules: code objects built by zofcc loaded at run time, their functions and globals, both
// argument forms of a module launch, private instances per load, and every refused input:
// damaged code objects and shared objects that zofcc did not build among them.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <catch2/generators/catch_generators_range.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace fs = std::filesystem;
using zof::test::ManagedArray;

namespace {

// Helpers load the kernels' code object, look up its functions and globals, and launch a kernel on
// one thread, each failing the test case at once through REQUIRE. A scratch directory holds
// damaged copies of code objects. Small ELF readers find section and segment headers by walking
// the header tables, and `WithField` patches a field in a copy of the image. `Restamped` then
// recomputes the digest so that only the intended change stays. The test cases drive module
// loading, lookup, launching and unloading through these helpers and check each result code.
const std::string kCodeObjects = ZOF_TEST_CODE_OBJECTS;
const std::string kKernels = kCodeObjects + "/module_kernels.code";

zofModule_t Load(const std::string& path) {
  zofModule_t module = nullptr;
  REQUIRE(zofModuleLoad(&module, path.c_str()) == zofSuccess);
  return module;
}

// Stops the test case unless the lookup succeeds.
zofFunction_t Function(zofModule_t module, const char* name) {
  zofFunction_t function = nullptr;
  REQUIRE(zofModuleGetFunction(&function, module, name) == zofSuccess);
  return function;
}

// The size check comes before the cast, so the returned pointer always covers exactly one int; the
// tests read and write it from the host.
int* GlobalX(zofModule_t module) {
  zofDeviceptr_t address = 0;
  size_t bytes = 0;
  REQUIRE(zofModuleGetGlobal(&address, &bytes, module, "x") == zofSuccess);
  REQUIRE(bytes == sizeof(int));
  return reinterpret_cast<int*>(address);
}

// Grid and block are both 1×1×1, with no dynamic shared memory, the default stream and no extra
// list.
void LaunchOneThread(zofFunction_t function, void** params) {
  REQUIRE(zofModuleLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr) ==
          zofSuccess);
}

// A private directory for files the test makes, removed with its contents.
struct ScratchDirectory {
  std::string path;
  // mkdtemp replaces the trailing XXXXXX in place, so `path` names the created directory; an empty
  // TMPDIR falls back to /tmp like an unset one.
  ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/zof-modules-XXXXXX";
    REQUIRE(mkdtemp(path.data()) != nullptr);
  }
  ~ScratchDirectory() { fs::remove_all(path); }
  // Truncates any earlier file of that name, so tests that reuse one name get fresh contents each
  // time.
  std::string file(const std::string& name, const std::string& contents) const {
    const std::string full = path + "/" + name;
    std::ofstream(full, std::ios::binary) << contents;
    return full;
  }
};

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// REQUIRE rejects any read that would pass the end of the image; memcpy reads fields at offsets
// that need not be aligned for T.
template <class T>
T ReadAt(const std::string& image, size_t offset) {
  REQUIRE(offset + sizeof(T) <= image.size());
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// A part of a file, by offset and length.
struct Part {
  std::string name;
  size_t offset;
  size_t size;
};

// Where the header of the section `name` lies in the ELF image.
size_t SectionHeaderAt(const std::string& image, const std::string& name) {
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  // Header i lies at e_shoff plus i times the 64-byte entry size; e_shstrndx picks the header of
  // the section-name table.
  auto headerAt = [&](size_t i) { return header.e_shoff + i * sizeof(Elf64_Shdr); };
  const auto names = ReadAt<Elf64_Shdr>(image, headerAt(header.e_shstrndx));
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const auto section = ReadAt<Elf64_Shdr>(image, headerAt(i));
    // Comparing the name with its terminating NUL keeps a prefix from matching, so ".note" never
    // matches ".note.zof.digest".
    if (image.compare(names.sh_offset + section.sh_name, name.size() + 1, name.c_str(),
                      name.size() + 1) == 0)
      return headerAt(i);
  }
  // FAIL throws and ends the test case; the return only satisfies the compiler.
  FAIL("no section " << name);
  return 0;
}

// The part of the ELF image that holds the section `name`.
Part SectionOf(const std::string& image, const std::string& name) {
  const auto section = ReadAt<Elf64_Shdr>(image, SectionHeaderAt(image, name));
  return {name, section.sh_offset, section.sh_size};
}

// Where the header of the first segment of type `type` lies in the ELF image.
size_t ProgramHeaderAt(const std::string& image, uint32_t type) {
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    // Entries follow e_phoff at 56-byte steps; only the first segment of the type is returned.
    const size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    if (ReadAt<Elf64_Phdr>(image, at).p_type == type) return at;
  }
  FAIL("no segment of type " << type);
  return 0;
}

// The image with `value` written over the bytes at `offset`.
template <class T>
std::string WithField(std::string image, size_t offset, T value) {
  REQUIRE(offset + sizeof value <= image.size());
  std::memcpy(image.data() + offset, &value, sizeof value);
  return image;
}

// Where the digest lies: the description of the digest note, after its name "ZOF" and the NUL.
size_t DigestAt(const std::string& image) {
  // The note header is 12 bytes and the name with its NUL is 4, so a note at offset 0x200 has its
  // digest at 0x210.
  return SectionOf(image, ".note.zof.digest").offset + sizeof(Elf64_Nhdr) + 4;
}

// The image with its digest recomputed, as zofcc stamps it: zlib's CRC-32 of every byte but the
// digest's own four.
std::string Restamped(std::string image) {
  const size_t at = DigestAt(image);
  const auto* bytes = reinterpret_cast<const Bytef*>(image.data());
  // The CRC runs over [0, at) and then continues over [at + 4, end): for a 5000-byte image with
  // the digest at 600, 600 bytes and then 4396 bytes.
  const uLong head = crc32_z(0, bytes, at);
  const auto digest = static_cast<uint32_t>(crc32_z(head, bytes + at + 4, image.size() - at - 4));
  return WithField(std::move(image), at, digest);
}

}  // namespace

TEST_CASE("A code object's kernel runs with its arguments as kernelParams and as an extra buffer") {
  zofModule_t module = Load(kKernels);
  zofFunction_t copy = Function(module, "hello_world");
  constexpr int kCount = 64;
  ManagedArray<float> a(kCount);
  ManagedArray<float> b(kCount);
  for (int i = 0; i < kCount; ++i) a[i] = float(i) + 0.5f;

  // Catch runs the test case once per section, so the setup above and the checks below run once
  // for each argument form.
  SECTION("kernelParams") {
    float* aArg = a.get();
    float* bArg = b.get();
    void* params[] = {&aArg, &bArg};
    // One block of 64 threads, one per element.
    REQUIRE(zofModuleLaunchKernel(copy, 1, 1, 1, kCount, 1, 1, 0, nullptr, params, nullptr) ==
            zofSuccess);
  }
  SECTION("extra") {
    // Laid out like the kernel's two pointer parameters, 16 bytes in all.
    struct {
      void* a;
      void* b;
    } buffer{a.get(), b.get()};
    size_t size = sizeof buffer;
    void* extra[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, &buffer, ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size,
                     ZOF_LAUNCH_PARAM_END};
    REQUIRE(zofModuleLaunchKernel(copy, 1, 1, 1, kCount, 1, 1, 0, nullptr, nullptr, extra) ==
            zofSuccess);
  }
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  for (int i = 0; i < kCount; ++i) CHECK(b[i] == a[i]);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("An extra buffer is read as a structure of the parameters, and its size must match") {
  zofModule_t module = Load(kKernels);
  zofFunction_t mixed = Function(module, "mixed");
  ManagedArray<long long> out(1);
  struct Arguments {
    char c;
    double d;
    short s;
    long long* out;
  } buffer{7, 1.5, 3, out.get()};
  // char at 0, padding to 8, double at 8, short at 16, padding to 24 and the pointer at 24 give 32
  // bytes; the wrong sizes tried below are 0, 24 and 40.
  static_assert(sizeof(Arguments) == 32);
  size_t size = sizeof buffer;
  void* extra[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, &buffer, ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size,
                   ZOF_LAUNCH_PARAM_END};
  auto launch = [&](void** params, void** list) {
    zofError_t result = zofModuleLaunchKernel(mixed, 1, 1, 1, 1, 1, 1, 0, nullptr, params, list);
    // Called after every launch so that a refused launch's error is consumed here and not left for
    // the checks that follow.
    zofGetLastError();
    return result;
  };
  REQUIRE(launch(nullptr, extra) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(out[0] == 7001503);

  // Cleared so the final check can show that no refused launch below wrote to it.
  out[0] = 0;
  // Shorter and longer buffers, and an empty one, must all be refused even though the pointer is
  // valid.
  for (size_t wrong : {size_t(0), sizeof(Arguments) - 8, sizeof(Arguments) + 8}) {
    INFO("size " << wrong);
    size = wrong;
    CHECK(launch(nullptr, extra) == zofErrorInvalidValue);
  }
  size = sizeof buffer;
  void* noSize[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, &buffer, ZOF_LAUNCH_PARAM_END};
  void* noBuffer[] = {ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size, ZOF_LAUNCH_PARAM_END};
  void* nullBuffer[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, nullptr, ZOF_LAUNCH_PARAM_BUFFER_SIZE,
                        &size, ZOF_LAUNCH_PARAM_END};
  void* unknownMarker[] = {reinterpret_cast<void*>(9), &buffer, ZOF_LAUNCH_PARAM_END};
  void* twice[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, &buffer, ZOF_LAUNCH_PARAM_BUFFER_POINTER,
                   &buffer, ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size, ZOF_LAUNCH_PARAM_END};
  // The list ends, or another marker stands, where an operand should be: nothing after it is read
  // (the first list is exactly two entries long) and no marker value is taken for an address.
  void* endsAtOperand[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, ZOF_LAUNCH_PARAM_END};
  void* endAsBuffer[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, ZOF_LAUNCH_PARAM_END,
                         ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size, ZOF_LAUNCH_PARAM_END};
  void* endAsSize[] = {ZOF_LAUNCH_PARAM_BUFFER_SIZE, ZOF_LAUNCH_PARAM_END,
                       ZOF_LAUNCH_PARAM_BUFFER_POINTER, &buffer, ZOF_LAUNCH_PARAM_END};
  void* markerAsBuffer[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, ZOF_LAUNCH_PARAM_BUFFER_SIZE,
                            ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size, ZOF_LAUNCH_PARAM_END};
  // Every list is refused without launching; the check after synchronizing finds out[0] still 0.
  void** malformed[] = {noSize,        noBuffer,    nullBuffer, unknownMarker, twice,
                        endsAtOperand, endAsBuffer, endAsSize,  markerAsBuffer};
  for (size_t i = 0; i < std::size(malformed); ++i) {
    INFO("malformed list " << i);
    CHECK(launch(nullptr, malformed[i]) == zofErrorInvalidValue);
  }
  // Both forms at once, and neither for a kernel with parameters.
  char c = 1;
  double d = 0;
  short s = 0;
  long long* outArg = out.get();
  void* params[] = {&c, &d, &s, &outArg};
  // A launch with both kernelParams and extra is refused, as is one with neither for a kernel that
  // takes parameters.
  CHECK(launch(params, extra) == zofErrorInvalidValue);
  CHECK(launch(nullptr, nullptr) == zofErrorInvalidValue);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(out[0] == 0);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("Every load of a code object is an instance of its own") {
  zofModule_t first = Load(kKernels);
  zofModule_t second = Load(kKernels);
  int* firstX = GlobalX(first);
  int* secondX = GlobalX(second);
  // Separate loads give separate storage for the same global, each starting at its initial value
  // of 10.
  REQUIRE(firstX != secondX);
  CHECK((*firstX == 10 && *secondX == 10));

  // Launching only through the first load's function moves its x from 10 to 11 and leaves the
  // second at 10.
  LaunchOneThread(Function(first, "GPU_func"), nullptr);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(*firstX == 11);
  CHECK(*secondX == 10);

  // A value the host writes before the first launch is what the kernel finds.
  *secondX = 42;
  // Looked up before the first module is unloaded, which shows that unloading one instance leaves
  // another's functions usable.
  zofFunction_t secondFunction = Function(second, "GPU_func");
  REQUIRE(zofModuleUnload(first) == zofSuccess);
  LaunchOneThread(secondFunction, nullptr);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // The kernel adds one to what the host stored, 42 to 43.
  CHECK(*secondX == 43);

  // A third load after the first is gone starts again from the initial value.
  zofModule_t third = Load(kKernels);
  CHECK(*GlobalX(third) == 10);
  REQUIRE(zofModuleUnload(third) == zofSuccess);
  REQUIRE(zofModuleUnload(second) == zofSuccess);
}

TEST_CASE("Globals and functions are found by their names, mangled ones included") {
  zofModule_t module = Load(kKernels);
  zofDeviceptr_t address = 0;
  size_t bytes = 0;
  REQUIRE(zofModuleGetGlobal(&address, &bytes, module, "scale") == zofSuccess);
  CHECK(bytes == sizeof(float));
  // Either output may be left out.
  zofDeviceptr_t onlyAddress = 0;
  // With the size output left null only the address is returned, and it equals the one found with
  // both outputs.
  REQUIRE(zofModuleGetGlobal(&onlyAddress, nullptr, module, "scale") == zofSuccess);
  CHECK(onlyAddress == address);
  REQUIRE(zofModuleGetGlobal(nullptr, &bytes, module, "x") == zofSuccess);
  CHECK(bytes == sizeof(int));

  *reinterpret_cast<float*>(address) = 3.0f;
  ManagedArray<float> values(4);
  for (int i = 0; i < 4; ++i) values[i] = float(i);
  float* valuesArg = values.get();
  void* params[] = {&valuesArg};
  // Looked up by its mangled name; the plain name "scaled" is not found below, so names are
  // matched exactly as stored.
  zofFunction_t scaled = Function(module, "_ZN2ns6scaledEPf");
  REQUIRE(zofModuleLaunchKernel(scaled, 1, 1, 1, 4, 1, 1, 0, nullptr, params, nullptr) ==
          zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // With scale set to 3 and values 0, 1, 2, 3 each element is multiplied: 0, 3, 6, 9.
  CHECK((values[0] == 0.0f && values[1] == 3.0f && values[3] == 9.0f));

  // The same function handle each time it is looked up.
  CHECK(Function(module, "hello_world") == Function(module, "hello_world"));

  zofFunction_t function = nullptr;
  CHECK(zofModuleGetFunction(&function, module, "scaled") == zofErrorNotFound);
  // A name of the other kind is not found: a global is no function and a kernel is no global.
  CHECK(zofModuleGetFunction(&function, module, "x") == zofErrorNotFound);
  CHECK(zofModuleGetGlobal(&address, &bytes, module, "hello_world") == zofErrorNotFound);
  CHECK(zofModuleGetGlobal(&address, &bytes, module, "y") == zofErrorNotFound);
  // Null outputs or names are invalid values, which differs from a missing name.
  CHECK(zofModuleGetFunction(nullptr, module, "hello_world") == zofErrorInvalidValue);
  CHECK(zofModuleGetFunction(&function, module, nullptr) == zofErrorInvalidValue);
  CHECK(zofModuleGetGlobal(&address, &bytes, module, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("An unloaded module and its functions are refused; launches queued before still run") {
  zofModule_t module = Load(kKernels);
  // The launch below waits on `release` and then sets `done`, so it is still queued when the
  // module is unloaded.
  zofFunction_t waitFor = Function(module, "wait_for");
  ManagedArray<int> release(1);
  ManagedArray<int> done(1);
  int* releaseArg = release.get();
  int* doneArg = done.get();
  void* params[] = {&releaseArg, &doneArg};
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  REQUIRE(zofModuleLaunchKernel(waitFor, 1, 1, 1, 1, 1, 1, 0, stream, params, nullptr) ==
          zofSuccess);
  // Unloading succeeds while a launch from the module is still pending.
  REQUIRE(zofModuleUnload(module) == zofSuccess);

  // The queued kernel's code stays mapped until it ran.
  __atomic_store_n(release.get(), 1, __ATOMIC_SEQ_CST);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(done[0] == 1);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);

  zofFunction_t function = nullptr;
  zofDeviceptr_t address = 0;
  // After unloading, the module and every function taken from it are stale handles, refused with
  // zofErrorInvalidHandle.
  CHECK(zofModuleLaunchKernel(waitFor, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr) ==
        zofErrorInvalidHandle);
  CHECK(zofModuleGetFunction(&function, module, "wait_for") == zofErrorInvalidHandle);
  CHECK(zofModuleGetGlobal(&address, nullptr, module, "x") == zofErrorInvalidHandle);
  CHECK(zofModuleUnload(module) == zofErrorInvalidHandle);
  CHECK(zofModuleUnload(nullptr) == zofErrorInvalidHandle);
  // A null function is an invalid value, not a stale handle, and that error remains as the last
  // error.
  CHECK(zofModuleLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr) ==
        zofErrorInvalidValue);
  CHECK(zofGetLastError() == zofErrorInvalidValue);
}

TEST_CASE("Module launches are checked like every launch") {
  zofModule_t module = Load(kKernels);
  zofFunction_t copy = Function(module, "hello_world");
  ManagedArray<float> a(2048);
  float* aArg = a.get();
  // Both parameters point to the same array; every launch below is refused, so it is never
  // written.
  void* params[] = {&aArg, &aArg};
  auto launch = [&](unsigned blockX, unsigned gridX, unsigned shared, zofStream_t stream) {
    zofError_t result =
        zofModuleLaunchKernel(copy, gridX, 1, 1, blockX, 1, 1, shared, stream, params, nullptr);
    zofGetLastError();
    return result;
  };
  // A block of 0 or 1025 threads and a grid of 0 blocks are configuration errors.
  CHECK(launch(0, 1, 0, nullptr) == zofErrorInvalidConfiguration);
  CHECK(launch(1025, 1, 0, nullptr) == zofErrorInvalidConfiguration);
  CHECK(launch(1, 0, 0, nullptr) == zofErrorInvalidConfiguration);
  // 1 << 20 bytes, one MiB, of dynamic shared memory is refused as lacking resources, not as a bad
  // configuration.
  CHECK(launch(1, 1, 1 << 20, nullptr) == zofErrorLaunchOutOfResources);
  // The address of a stack variable is no stream created by zofStreamCreate.
  CHECK(launch(1, 1, 0, reinterpret_cast<zofStream_t>(&aArg)) == zofErrorInvalidHandle);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("A module loads only code for its device's processor, from a path or a relative name") {
  zofModule_t module = nullptr;
  // Built for another processor, this object is refused with its own code instead of being
  // reported as a damaged image.
  CHECK(zofModuleLoad(&module, (kCodeObjects + "/module_kernels_vesk101.code").c_str()) ==
        zofErrorNoBinaryForProcessor);

  // A relative name is resolved against the working directory.
  const fs::path previous = fs::current_path();
  fs::current_path(kCodeObjects);
  const zofError_t relative = zofModuleLoad(&module, "module_kernels.code");
  // The previous working directory is restored before REQUIRE, so a failed load does not leave the
  // process in another directory.
  fs::current_path(previous);
  REQUIRE(relative == zofSuccess);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
  zofGetLastError();
}

TEST_CASE("Files that are no valid code object are refused with a precise code") {
  ScratchDirectory scratch;
  const std::string image = FileContents(kKernels);
  // Large enough that half the file and the 64- and 100-byte prefixes all lack some part a code
  // object needs.
  REQUIRE(image.size() > 4096);
  const std::string fifo = scratch.path + "/fifo.code";
  REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);

  struct Case {
    std::string path;
    zofError_t expected;
  };
  // Missing paths, including one that runs through a regular file and the empty path, are
  // not-found; things that exist but are no regular file are invalid values; readable files
  // without a valid image are invalid images.
  const std::vector<Case> cases = {
      {scratch.path + "/missing.code", zofErrorFileNotFound},
      {kKernels + "/inside-a-file", zofErrorFileNotFound},
      {"", zofErrorFileNotFound},
      {scratch.path, zofErrorInvalidValue},  // a directory
      {fifo, zofErrorInvalidValue},          // never opened for reading, never waited on
      {"/dev/null", zofErrorInvalidValue},   // a character device
      {scratch.file("empty.code", ""), zofErrorInvalidImage},
      {scratch.file("text.code", "not a code object\n"), zofErrorInvalidImage},
      {scratch.file("head.code", image.substr(0, 64)), zofErrorInvalidImage},
      {scratch.file("half.code", image.substr(0, image.size() / 2)), zofErrorInvalidImage},
      {scratch.file("no-program-headers.code", image.substr(0, 100)), zofErrorInvalidImage},
  };
  for (const Case& entry : cases) {
    INFO(entry.path);
    zofModule_t module = nullptr;
    CHECK(zofModuleLoad(&module, entry.path.c_str()) == entry.expected);
    // The error each load returns is also the one recorded as the last error.
    CHECK(zofGetLastError() == entry.expected);
  }
  zofModule_t module = nullptr;
  // A null output or a null path is refused before any file is touched.
  CHECK(zofModuleLoad(nullptr, kKernels.c_str()) == zofErrorInvalidValue);
  CHECK(zofModuleLoad(&module, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
}

TEST_CASE("A code object whose device-code table is broken is refused") {
  // The range's end is exclusive, so the case runs once for each of faulty_1 through faulty_12.
  const int fault = GENERATE(Catch::Generators::range(1, 13));
  INFO("faulty_" << fault << ".code");
  zofModule_t module = nullptr;
  const std::string path = kCodeObjects + "/faulty_" + std::to_string(fault) + ".code";
  CHECK(zofModuleLoad(&module, path.c_str()) == zofErrorInvalidImage);
  zofGetLastError();
}

TEST_CASE("The intact variant of the broken tables loads, so each refusal is its fault's") {
  zofModule_t module = Load(kCodeObjects + "/faulty_0.code");
  zofFunction_t function = Function(module, "k");
  int storage = 0;
  int* arg = &storage;
  void* params[] = {&arg};
  // The kernel gets the address of a host stack variable; only that the launch and the synchronize
  // succeed is checked.
  LaunchOneThread(function, params);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("A code object changed in any part, cut short or grown is refused as an invalid image") {
  ScratchDirectory scratch;
  const std::string image = FileContents(kKernels);
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  const Part digestNote = SectionOf(image, ".note.zof.digest");

  // Every damaged copy is written over the same file, so each load sees only the current change.
  auto refused = [&](const std::string& copy, const std::string& what) {
    INFO(what);
    zofModule_t module = nullptr;
    CHECK(zofModuleLoad(&module, scratch.file("damaged.code", copy).c_str()) ==
          zofErrorInvalidImage);
    zofGetLastError();
  };

  // Every kind of part a change can hit: the headers the dynamic loader reads, the table's
  // entry point, names and layouts, the kernels' code, and the digest itself.
  const std::vector<Part> parts = {
      {"ELF header", 0, sizeof(Elf64_Ehdr)},
      {"program headers", header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)},
      {"section headers", header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr)},
      SectionOf(image, ".dynamic"),
      SectionOf(image, ".dynsym"),
      SectionOf(image, ".dynstr"),
      SectionOf(image, ".rela.dyn"),
      SectionOf(image, ".rodata"),
      SectionOf(image, ".text"),
      SectionOf(image, ZOF_KERNEL_SECTION),
      digestNote,
  };
  // A fixed seed makes the chosen bytes the same on every run.
  std::mt19937 random(24);
  for (const Part& part : parts) {
    for (int flip = 0; flip < 8; ++flip) {
      const size_t offset = part.offset + random() % part.size;
      // The change lies between 1 and 255, never 0, so the XOR always alters the byte; 11 parts
      // times 8 changes give 88 damaged copies.
      const auto change = static_cast<char>(1 + random() % 255);
      std::string copy = image;
      copy[offset] = static_cast<char>(copy[offset] ^ change);
      refused(copy, part.name + ": byte " + std::to_string(offset) + " ^ " +
                        std::to_string(static_cast<unsigned char>(change)));
    }
  }

  // Sizes and offsets that point far outside the file, files cut short or grown, and the last
  // byte changed, which no part above holds: the digest runs to the end of the file.
  const size_t noteSegment = ProgramHeaderAt(image, PT_NOTE);
  const auto notes = ReadAt<Elf64_Phdr>(image, noteSegment);
  // These two checks make sure the digest note lies inside the note segment, so moving that
  // segment moves the digest with it.
  REQUIRE(notes.p_offset <= digestNote.offset);
  REQUIRE(digestNote.offset < notes.p_offset + notes.p_filesz);
  const size_t dynamicSymbolsHeader = SectionHeaderAt(image, ".dynsym");
  // 2^64 − 8: adding the size of any header or note to this offset wraps past 2^64.
  constexpr uint64_t kFar = ~uint64_t(0) - 7;
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"program headers far away", WithField(image, offsetof(Elf64_Ehdr, e_phoff), kFar)},
      {"section headers far away", WithField(image, offsetof(Elf64_Ehdr, e_shoff), kFar)},
      {"65535 program headers", WithField(image, offsetof(Elf64_Ehdr, e_phnum), uint16_t(0xffff))},
      {"65535 section headers", WithField(image, offsetof(Elf64_Ehdr, e_shnum), uint16_t(0xffff))},
      {"note segment far away",
       WithField(image, noteSegment + offsetof(Elf64_Phdr, p_offset), kFar)},
      {"note segment past the end",
       WithField(image, noteSegment + offsetof(Elf64_Phdr, p_filesz), uint64_t(image.size()))},
      {"digest note's name too long",
       WithField(image, digestNote.offset + offsetof(Elf64_Nhdr, n_namesz), ~uint32_t(0))},
      {"digest note's description too long",
       WithField(image, digestNote.offset + offsetof(Elf64_Nhdr, n_descsz), ~uint32_t(0))},
      {"dynamic symbols far away",
       WithField(image, dynamicSymbolsHeader + offsetof(Elf64_Shdr, sh_offset), kFar)},
      {"dynamic symbols past the end",
       WithField(image, dynamicSymbolsHeader + offsetof(Elf64_Shdr, sh_size),
                 uint64_t(image.size()))},
      {"digest zeroed", WithField(image, DigestAt(image), uint32_t(0))},
      {"last byte changed",
       WithField(image, image.size() - 1, static_cast<char>(image.back() ^ 1))},
      {"last byte cut off", image.substr(0, image.size() - 1)},
      {"cut before the section headers", image.substr(0, header.e_shoff)},
      {"a byte appended", image + '\0'},
  };
  // None of these copies is restamped, so each is refused even where its digest alone would catch
  // it.
  for (const auto& [what, copy] : hostile) refused(copy, what);

  // The intact image loads, so each refusal above is its change's.
  zofModule_t module = Load(scratch.file("intact.code", image));
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("A part of a code object may end at the end of the file, not a byte past it") {
  ScratchDirectory scratch;
  const std::string image = FileContents(kKernels);
  // A section and a segment whose file contents the dynamic loader never reads, so that only the
  // bounds check tells the two ends apart; the digest is recomputed after each change.
  const size_t comment = SectionHeaderAt(image, ".comment");
  const size_t commentSize = comment + offsetof(Elf64_Shdr, sh_size);
  // Offset plus this size equals the file size exactly, so this value is the largest one inside
  // the file and one more crosses its end.
  const uint64_t commentToEnd = image.size() - ReadAt<Elf64_Shdr>(image, comment).sh_offset;
  const size_t stack = ProgramHeaderAt(image, PT_GNU_STACK);
  const size_t stackSize = stack + offsetof(Elf64_Phdr, p_filesz);
  const uint64_t stackToEnd = image.size() - ReadAt<Elf64_Phdr>(image, stack).p_offset;
  struct Case {
    std::string what;
    size_t sizeField;
    uint64_t size;
    zofError_t expected;
  };
  const std::vector<Case> cases = {
      {".comment ends at the end of the file", commentSize, commentToEnd, zofSuccess},
      {".comment ends a byte past it", commentSize, commentToEnd + 1, zofErrorInvalidImage},
      {"stack segment ends at the end of the file", stackSize, stackToEnd, zofSuccess},
      {"stack segment ends a byte past it", stackSize, stackToEnd + 1, zofErrorInvalidImage},
  };
  for (const Case& entry : cases) {
    INFO(entry.what);
    // Restamped after patching, so the digest matches and only the bounds check can tell the cases
    // apart.
    const std::string copy = Restamped(WithField(image, entry.sizeField, entry.size));
    zofModule_t module = nullptr;
    const zofError_t result = zofModuleLoad(&module, scratch.file("bounds.code", copy).c_str());
    CHECK(result == entry.expected);
    // Only a successful load is unloaded; refused loads yield no module.
    if (result == zofSuccess) CHECK(zofModuleUnload(module) == zofSuccess);
    zofGetLastError();
  }
}

TEST_CASE("A shared object that zofcc did not build is refused before any of its code runs") {
  // Two objects whose constructors leave a mark: one without a digest, and one that has a digest
  // but exports no device-code table.
  const std::vector<std::string> marking = {kCodeObjects + "/foreign_library.code",
                                            kCodeObjects + "/faulty_12.code"};
  constexpr const char* kMark = "ZOF_TEST_CONSTRUCTOR_RAN";
  // And libraries of this very process: the C and C++ libraries and the runtime itself.
  std::vector<std::string> libraries = marking;
  libraries.push_back("/proc/self/exe");
  // The lambda captures nothing, so it converts to the function pointer dl_iterate_phdr needs; it
  // adds each loaded library whose file name starts with one of the three prefixes and returns 0
  // to keep iterating.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string path = info->dlpi_name;
        const std::string name = fs::path(path).filename().string();
        for (const char* library : {"libc.so", "libstdc++.so", "libzof.so"})
          if (name.rfind(library, 0) == 0)
            static_cast<std::vector<std::string>*>(found)->push_back(path);
        return 0;
      },
      &libraries);
  // Two marking objects, the executable and one match for each of the three prefixes make 6; a
  // second match for any prefix would fail here.
  REQUIRE(libraries.size() == 6);

  for (const std::string& library : libraries) {
    INFO(library);
    // Cleared before each load, so a mark found afterwards can only come from that load.
    unsetenv(kMark);
    zofModule_t module = nullptr;
    CHECK(zofModuleLoad(&module, library.c_str()) == zofErrorInvalidImage);
    CHECK(std::getenv(kMark) == nullptr);
  }
  zofGetLastError();

  // The mark is what each constructor leaves when its object is mapped.
  for (const std::string& library : marking) {
    INFO(library);
    // Mapped directly with the dynamic loader, each marking object does leave the mark, so its
    // absence above shows the loader refused the object before mapping it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    REQUIRE(handle != nullptr);
    CHECK(std::getenv(kMark) != nullptr);
    dlclose(handle);
    unsetenv(kMark);
  }
}
