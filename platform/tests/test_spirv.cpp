// SPIR-V intake: kernels whose device code is a generic SPIR-V module in an offload bundle run
// from it, within the module's declared maximum work-group size; bundles and modules the platform
// cannot use are refused at launch with a precise code.
#include <catch2/catch_test_macros.hpp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zof/zof_offload_bundle.h"
#include "zof/zof_runtime.h"

using Bytes = std::vector<unsigned char>;

// The kernel of spirv_mode_test, registered from the same module in the same kind of bundle.
__global__ void kernel() {}

// Registers kernel's device code from the offload bundle of that module, as a program built for
// SPIR-V would.
ZOF_REGISTER_OFFLOAD_KERNELS(zofSpirvTest_offload_bundle, kernel);

namespace {

// Opcodes from the SPIR-V instruction encoding, compared with the low 16 bits of an instruction's
// first word.
constexpr uint16_t kOpEntryPoint = 15;
constexpr uint16_t kOpFunctionEnd = 56;

Bytes ReadModule(const std::string& name) {
  std::ifstream in(std::string(ZOF_TEST_SPIRV_DIR) + "/" + name + ".spv", std::ios::binary);
  // A missing module file fails the test here instead of yielding an empty module.
  REQUIRE(in.good());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Word(const Bytes& bytes, size_t index) {
  uint32_t word = 0;
  // memcpy reads the word in host byte order without needing it to be aligned; the caller must
  // keep 4 * index + 4 within the buffer.
  std::memcpy(&word, bytes.data() + 4 * index, 4);
  return word;
}

void SetWord(Bytes& bytes, size_t index, uint32_t word) {
  std::memcpy(bytes.data() + 4 * index, &word, 4);
}

// The index of the first word of the module's first instruction with `opcode`.
size_t FindInstruction(const Bytes& module, uint16_t opcode) {
  // Instructions begin after the five header words; each first word holds the word count in its
  // high 16 bits and the opcode in its low 16, so 0x0004000F is a 4-word instruction with opcode
  // 15.
  for (size_t at = 5; at < module.size() / 4; at += Word(module, at) >> 16)
    if ((Word(module, at) & 0xffff) == opcode) return at;
  FAIL("no instruction " << opcode);
  // FAIL ends the test; this return only satisfies the function's return type.
  return 0;
}

Bytes SpirvBundle(Bytes module) {
  // An empty host entry plus a SPIR-V entry holding the module, the shape a program's bundle has.
  return zof::offload::writeBundle(
      {{ZOF_OFFLOAD_HOST_ENTRY, {}}, {ZOF_OFFLOAD_SPIRV_ENTRY, std::move(module)}});
}

std::string CurrentProcessor() {
  int device = 0;
  zofDeviceProp_t prop{};
  REQUIRE(zofGetDevice(&device) == zofSuccess);
  REQUIRE(zofGetDeviceProperties(&prop, device) == zofSuccess);
  const std::string arch = prop.tarvArchName;
  // Keeps the processor name before the first ':', or the whole name if there is none.
  return arch.substr(0, arch.find(':'));
}

// A bundle image registered as a program would, with one kernel under `name`; unregistered
// when it goes.
class RegisteredBundle {
 public:
  // wrapper_ points into image_, which is declared earlier and so is initialised first.
  explicit RegisteredBundle(Bytes image, const char* name = "_Z6kernelv")
      : image_(std::move(image)),
        wrapper_{ZOF_OFFLOAD_WRAPPER_MAGIC, ZOF_OFFLOAD_WRAPPER_VERSION, image_.data(),
                 image_.size()},
        name_(name) {}
  // Copying is deleted, so the wrapper's image pointer and the handle address cannot end up aimed
  // at another object.
  RegisteredBundle(const RegisteredBundle&) = delete;
  RegisteredBundle& operator=(const RegisteredBundle&) = delete;
  // Unregisters when the object goes, so a failing case leaves no module behind.
  ~RegisteredBundle() { unregister(); }

  // Mutable access lets a test damage the wrapper before registering it.
  zof_offload_wrapper& wrapper() { return wrapper_; }
  const void* handle() const { return &handle_; }

  // Damaged wrappers and images register without complaint here; the tests expect every refusal to
  // come at launch.
  void registerWithRuntime() {
    module_ = __zofRegisterFatBinary(&wrapper_);
    __zofRegisterFunction(module_, handle(), name_.data(), name_.c_str(), unsigned(-1), nullptr);
  }
  void unregister() {
    // The null check together with the reset makes an explicit unregister followed by destruction
    // unregister only once.
    if (module_ != nullptr) __zofUnregisterFatBinary(module_);
    module_ = nullptr;
  }

  // Launches one block; the launch's result, with the last error drained.
  zofError_t launch(dim3 block) {
    // Passes no arguments: the kernels launched this way take none, and one with a parameter is
    // refused before any would be needed.
    const zofError_t result = zofLaunchKernel(handle(), dim3(1), block, nullptr, 0, nullptr);
    zofGetLastError();
    return result;
  }

 private:
  Bytes image_;
  zof_offload_wrapper wrapper_;
  std::string name_;
  char handle_ = 0;  // its address is the kernel's host handle
  void** module_ = nullptr;
};

}  // namespace

TEST_CASE("The kernel of spirv_mode_test runs from the generic SPIR-V entry of its bundle") {
  // 32 threads and 3 blocks of 1024 are both within the module's maximum.
  zofLaunchKernelGGL(kernel, dim3(1), dim3(32), 0, nullptr);
  CHECK(zofGetLastError() == zofSuccess);
  zofLaunchKernelGGL(kernel, dim3(3), dim3(1024), 0, nullptr);
  CHECK(zofGetLastError() == zofSuccess);
  CHECK(zofDeviceSynchronize() == zofSuccess);
  CHECK(zofExtGetLastError() == zofSuccess);  // no thread met an instruction it could not run

  // The module's maximum is 1024 x 1 x 1.
  zofFuncAttributes attributes{};
  REQUIRE(zofFuncGetAttributes(&attributes, reinterpret_cast<const void*>(kernel)) == zofSuccess);
  CHECK(attributes.maxThreadsPerBlock == 1024);
  // 2048 exceeds the total; 32 x 2 is only 64 threads and 1 x 1 x 2 only 2, yet both are refused
  // because the maximum applies to each dimension, so y and z may be at most 1.
  for (dim3 block : {dim3(2048), dim3(32, 2), dim3(1, 1, 2)}) {
    CAPTURE(block.x, block.y, block.z);
    CHECK(zofLaunchKernel(reinterpret_cast<const void*>(kernel), dim3(1), block, nullptr, 0,
                          nullptr) == zofErrorInvalidConfiguration);
    CHECK(zofGetLastError() == zofErrorInvalidConfiguration);
  }
}

TEST_CASE("A module's declared maximum work-group size bounds the blocks it launches with") {
  // The max64 module declares a maximum of 64 x 1 x 1.
  RegisteredBundle bundle(SpirvBundle(ReadModule("max64")));
  bundle.registerWithRuntime();
  struct Case {
    dim3 block;
    zofError_t expected;
  };
  // 8 x 8 is exactly 64 threads, yet it is refused because y exceeds 1; 65 is refused by one
  // thread.
  for (const Case& c : {Case{dim3(64), zofSuccess}, Case{dim3(1), zofSuccess},
                        Case{dim3(128), zofErrorInvalidConfiguration},
                        Case{dim3(65), zofErrorInvalidConfiguration},
                        Case{dim3(8, 8), zofErrorInvalidConfiguration},
                        Case{dim3(1, 1, 2), zofErrorInvalidConfiguration}}) {
    CAPTURE(c.block.x, c.block.y, c.block.z);
    CHECK(bundle.launch(c.block) == c.expected);
  }
  CHECK(zofDeviceSynchronize() == zofSuccess);
  zofFuncAttributes attributes{};
  REQUIRE(zofFuncGetAttributes(&attributes, bundle.handle()) == zofSuccess);
  CHECK(attributes.maxThreadsPerBlock == 64);

  bundle.unregister();
  // After unregistration the handle names no function at all.
  CHECK(bundle.launch(dim3(1)) == zofErrorInvalidDeviceFunction);
}

TEST_CASE("Bundles and modules the platform cannot use are refused at launch with a precise code") {
  const Bytes valid = ReadModule("zofSpirvTest");
  // module edits a copy of the SPIR-V before it is bundled, image edits the finished bundle image;
  // each returns a new image and leaves valid as it was.
  auto module = [&valid](auto change) {
    Bytes changed = valid;
    change(changed);
    return SpirvBundle(std::move(changed));
  };
  auto image = [&valid](auto change) {
    Bytes changed = SpirvBundle(valid);
    change(changed);
    return changed;
  };
  const std::string processor = CurrentProcessor();

  struct Case {
    const char* what;
    Bytes image;
    zofError_t expected;
    const char* kernel = "_Z6kernelv";
  };
  const Case cases[] = {
      {"the valid module", SpirvBundle(valid), zofSuccess},
      {"the module in the other byte order", module([](Bytes& m) {
         // Swapping every word, header included, gives the same module in the other byte order,
         // which must still be accepted.
         for (size_t i = 0; i < m.size() / 4; ++i) SetWord(m, i, __builtin_bswap32(Word(m, i)));
       }),
       zofSuccess},
      // Malformed modules.
      {"an empty module", SpirvBundle({}), zofErrorInvalidImage},
      {"a module with another magic", module([](Bytes& m) { SetWord(m, 0, 0x07230204); }),
       zofErrorInvalidImage},
      {"a module cut inside a word", module([](Bytes& m) { m.resize(m.size() - 2); }),
       zofErrorInvalidImage},
      {"a module whose last instruction runs past its end", module([](Bytes& m) {
         const size_t end = FindInstruction(m, kOpFunctionEnd);
         // Adding 1 << 16 raises the instruction's word count by one, so it claims a word past the
         // module's end.
         SetWord(m, end, Word(m, end) + (1u << 16));
       }),
       zofErrorInvalidImage},
      {"a module with a zero-length instruction", module([](Bytes& m) { SetWord(m, 5, 0); }),
       zofErrorInvalidImage},
      {"a module whose ids exceed its bound", module([](Bytes& m) { SetWord(m, 3, 2); }),
       zofErrorInvalidImage},
      {"a module whose entry point names no function", module([](Bytes& m) {
         const size_t entry = FindInstruction(m, kOpEntryPoint);
         SetWord(m, entry + 2, Word(m, 3) - 1);  // the last id, which is not the function
       }),
       zofErrorInvalidImage},
      {"a module without the kernel's entry point", SpirvBundle(valid),
       zofErrorNoBinaryForProcessor, "_Z5otherv"},
      // Valid modules the executor does not run.
      {"a module that computes", SpirvBundle(ReadModule("arithmetic")), zofErrorNotSupported},
      {"a kernel with a parameter", SpirvBundle(ReadModule("parameter")), zofErrorNotSupported},
      {"a kernel of a required block size", SpirvBundle(ReadModule("local_size")),
       zofErrorNotSupported},
      // Bundles.
      {"a bundle with only the host entry",
       zof::offload::writeBundle({{ZOF_OFFLOAD_HOST_ENTRY, {}}}), zofErrorNoBinaryForProcessor},
      {"a bundle with neither this processor nor SPIR-V",
       zof::offload::writeBundle({{ZOF_OFFLOAD_HOST_ENTRY, {}},
                                  {"zof-vesk-unknown-unknown--vesk000", valid}}),
       zofErrorNoBinaryForProcessor},
      {"a bundle with code for this processor",
       zof::offload::writeBundle({{ZOF_OFFLOAD_HOST_ENTRY, {}},
                                  {"zof-vesk-unknown-unknown--" + processor, {1, 2, 3, 4}},
                                  {ZOF_OFFLOAD_SPIRV_ENTRY, valid}}),
       zofErrorNotSupported},
      {"an image with another magic", image([](Bytes& b) { b[0] = 'X'; }), zofErrorInvalidImage},
      {"an image of another format version", image([](Bytes& b) { b[8] = 2; }),
       zofErrorInvalidImage},
      {"an image with more entries than it holds", image([](Bytes& b) { b[12] = 200; }),
       zofErrorInvalidImage},
      {"an image whose content lies past its end",
       image([](Bytes& b) { SetWord(b, 11, 0x10000000); }),  // the second entry's content size
       zofErrorInvalidImage},
      {"an image cut short", image([](Bytes& b) { b.resize(b.size() - 4); }),
       zofErrorInvalidImage},
      {"an identifier without a processor field",
       zof::offload::writeBundle({{"zof-spirv64-unknown-unknown", valid}}),
       zofErrorInvalidImage},
      {"two entries of one identifier",
       zof::offload::writeBundle({{ZOF_OFFLOAD_SPIRV_ENTRY, valid},
                                  {ZOF_OFFLOAD_SPIRV_ENTRY, valid}}),
       zofErrorInvalidImage},
  };
  // Each case's bundle is registered afresh and unregistered at the end of its iteration.
  for (const Case& c : cases) {
    CAPTURE(c.what);
    RegisteredBundle bundle(c.image, c.kernel);
    bundle.registerWithRuntime();
    CHECK(bundle.launch(dim3(32)) == c.expected);
    zofFuncAttributes attributes{};
    // The attribute lookup must report the same code as the launch.
    CHECK(zofFuncGetAttributes(&attributes, bundle.handle()) == c.expected);
  }
  // The accepted launches must complete, and the device must report no extended error.
  CHECK(zofDeviceSynchronize() == zofSuccess);
  CHECK(zofExtGetLastError() == zofSuccess);
}

TEST_CASE("A damaged wrapper is refused at launch") {
  // Each bundle holds its own copy of the image; its wrapper is changed before it is registered.
  RegisteredBundle otherVersion(SpirvBundle(ReadModule("zofSpirvTest")));
  otherVersion.wrapper().version = 2;
  RegisteredBundle noImage(SpirvBundle(ReadModule("zofSpirvTest")));
  noImage.wrapper().image = nullptr;
  RegisteredBundle shortImage(SpirvBundle(ReadModule("zofSpirvTest")));
  // The wrapper claims one byte fewer than the image holds.
  shortImage.wrapper().imageSize -= 1;
  RegisteredBundle otherMagic(SpirvBundle(ReadModule("zofSpirvTest")));
  otherMagic.wrapper().magic = 0x12345678;
  // All four register before any launch; the refusals come only at launch.
  for (RegisteredBundle* bundle : {&otherVersion, &noImage, &shortImage, &otherMagic})
    bundle->registerWithRuntime();

  CHECK(otherVersion.launch(dim3(1)) == zofErrorInvalidImage);
  CHECK(noImage.launch(dim3(1)) == zofErrorInvalidImage);
  CHECK(shortImage.launch(dim3(1)) == zofErrorInvalidImage);
  // Neither wrapper nor device-code table: nothing the runtime can read.
  CHECK(otherMagic.launch(dim3(1)) == zofErrorNoBinaryForProcessor);
}
