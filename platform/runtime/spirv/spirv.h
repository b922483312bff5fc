// SPIR-V intake: reading the compiler's offload bundles that programs register, parsing the
// generic SPIR-V modules they carry, and the executor that runs their entry points on the
// compute pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime.h"
#include "zof/zof_code_object.h"

namespace zof::rt {
struct KernelInfo;
}

namespace zof::rt::spirv {

// ---------------------------------------------------------------------------------------------
// Offload bundles (offload_bundle.cpp)

// One entry of a bundle, its identifier split into its fields.
struct BundleEntry {
  std::string kind;
  std::string triple;  // arch-vendor-os-environment
  std::string processor;
  std::span<const std::byte> content;
};

// Reads a bundle image. zofErrorInvalidImage when it is malformed.
zofError_t readBundle(std::span<const std::byte> image, std::vector<BundleEntry>* entries);

// ---------------------------------------------------------------------------------------------
// Modules (spirv_module.cpp)

// The numbers of the instructions, models and execution modes this code looks at.
enum Opcode : uint16_t {
  kOpNop = 0,
  kOpLine = 8,
  kOpMemoryModel = 14,
  kOpEntryPoint = 15,
  kOpExecutionMode = 16,
  kOpTypeVoid = 19,
  kOpTypeFunction = 33,
  kOpFunction = 54,
  kOpFunctionParameter = 55,
  kOpFunctionEnd = 56,
  kOpLabel = 248,
  kOpReturn = 253,
  kOpNoLine = 317,
  kOpExecutionModeId = 331,
};
constexpr uint32_t kExecutionModelKernel = 6;
constexpr uint32_t kAddressingModelPhysical64 = 2;
constexpr uint32_t kMemoryModelOpenCL = 2;
constexpr uint32_t kExecutionModeLocalSizeHint = 18;
constexpr uint32_t kExecutionModeVecTypeHint = 30;
constexpr uint32_t kExecutionModeContractionOff = 31;
// The maximum work-group size of the kernel-attributes extension.
constexpr uint32_t kExecutionModeMaxWorkgroupSize = 5893;

struct Instruction {
  uint16_t opcode = 0;
  std::vector<uint32_t> operands;
};

struct EntryPoint {
  uint32_t executionModel = 0;
  uint32_t function = 0;  // result id of the entry's OpFunction
  std::string name;
  std::vector<Instruction> executionModes;  // operands: the mode, then its literals
};

struct Function {
  uint32_t resultType = 0;
  unsigned parameterCount = 0;
  std::vector<Instruction> body;  // between the parameters and OpFunctionEnd
};

struct Module {
  uint32_t version = 0;
  uint32_t bound = 0;
  uint32_t addressingModel = 0;
  uint32_t memoryModel = 0;
  std::vector<EntryPoint> entryPoints;
  std::map<uint32_t, Function> functions;  // by result id
  std::map<uint32_t, uint16_t> typeOpcodes;  // the opcode that declared each type, by result id
};

// Validates and parses a module (either byte order). zofErrorInvalidImage when it is not a valid
// SPIR-V module: a wrong magic or header, truncated or zero-length instructions, ids out of
// bound, an entry point naming no function, and whatever else the SPIR-V validator refuses.
zofError_t parseModule(std::span<const std::byte> bytes, Module* module);

// ---------------------------------------------------------------------------------------------
// Executor (spirv_executor.cpp)

// An entry point ready to run: the invoker the compute pool calls per GPU thread, which
// interprets `body`.
struct Kernel {
  std::string name;
  zof_kernel_entry entry{};
  std::vector<Instruction> body;
  unsigned maxBlockDim[3] = {~0u, ~0u, ~0u};  // the module's declared maximum work-group size
};

// Makes entry point `name` of `module` runnable. zofErrorNoBinaryForProcessor when the module has
// no entry point of that name; zofErrorNotSupported when it needs what the executor does not
// run (another execution, addressing or memory model, an execution mode other than the ones
// without effect on it and the maximum work-group size, parameters, an instruction it does not
// run); zofErrorInvalidImage when the entry point's function is ill-formed.
zofError_t prepareKernel(const Module& module, const std::string& name,
                         std::shared_ptr<const Kernel>* kernel);

// ---------------------------------------------------------------------------------------------
// Registered bundles (offload_bundle.cpp)

// True when `data`, as given to __zofRegisterFatBinary, is an offload bundle's wrapper.
bool isOffloadBundle(const void* data);

// The device code of one registered offload bundle. Registration only records the wrapper;
// the bundle is read, and its SPIR-V module parsed, when a kernel is first bound.
class OffloadImage {
 public:
  explicit OffloadImage(const void* wrapper) : wrapper_(wrapper) {}

  // Binds kernel `name` for a device of processor `processor` (bare name) and `archName` (with
  // feature suffixes): an entry for the processor takes precedence over the generic SPIR-V
  // entry. Fills `info` or returns the error a launch gets: zofErrorInvalidImage (malformed
  // bundle or module), zofErrorNoBinaryForProcessor (neither entry, or no such entry point),
  // zofErrorNotSupported (processor code in a bundle, or a module the executor does not run).
  zofError_t bind(const std::string& name, const DeviceConfig& device, KernelInfo& info);

 private:
  zofError_t readLocked();

  const void* const wrapper_;
  std::mutex mutex_;
  bool read_ = false;
  zofError_t readError_ = zofSuccess;
  std::vector<BundleEntry> entries_;
  std::unique_ptr<Module> spirv_;  // the generic SPIR-V entry's module, when parsed
  zofError_t spirvError_ = zofSuccess;
};

}  // namespace zof::rt::spirv
