// The SPIR-V executor: the smallest honest one. It runs kernels of the OpenCL kernel execution
// model, 64-bit physical addressing and the OpenCL memory model that take no parameters and whose
// one block holds only OpNop, OpLine, OpNoLine and ends in OpReturn; each GPU thread interprets
// the block on the compute pool like any other kernel's thread. Whatever else a module asks for is
// refused when the kernel is bound, so that no launch pretends to run code it does not.
#include <algorithm>

#include "kernels/kernels.h"
#include "spirv/spirv.h"

namespace zof::rt::spirv {

namespace {

// One GPU thread of a SPIR-V kernel.
void runThread(void** /*args*/) {
  const Kernel& kernel = *runningKernel().spirv;
  for (const Instruction& instruction : kernel.body) {
    switch (instruction.opcode) {
      case kOpLabel:
      case kOpNop:
      case kOpLine:
      case kOpNoLine:
        continue;
      case kOpReturn:
        return;
      default:
        __zof_trap();  // prepareKernel lets nothing else through
    }
  }
  __zof_trap();
}

bool runsInstruction(uint16_t opcode) {
  return opcode == kOpNop || opcode == kOpLine || opcode == kOpNoLine;
}

// The entry point's execution modes: the maximum work-group size is kept; modes that change
// nothing for the instructions the executor runs are accepted; any other is refused.
zofError_t takeExecutionModes(const EntryPoint& entry, Kernel& kernel) {
  for (const Instruction& mode : entry.executionModes) {
    if (mode.opcode != kOpExecutionMode) return zofErrorNotSupported;
    switch (mode.operands[0]) {
      case kExecutionModeMaxWorkgroupSize:
        if (mode.operands.size() != 4) return zofErrorInvalidImage;
        for (int i = 0; i < 3; ++i) {
          if (mode.operands[i + 1] == 0) return zofErrorInvalidImage;
          kernel.maxBlockDim[i] = std::min(kernel.maxBlockDim[i], mode.operands[i + 1]);
        }
        break;
      case kExecutionModeContractionOff:
      case kExecutionModeLocalSizeHint:
      case kExecutionModeVecTypeHint:
        break;
      default:
        return zofErrorNotSupported;
    }
  }
  return zofSuccess;
}

// The body: one block, the instructions the executor runs, OpReturn last.
zofError_t takeBody(const Function& function, Kernel& kernel) {
  const std::vector<Instruction>& body = function.body;
  if (body.empty() || body.front().opcode != kOpLabel) return zofErrorInvalidImage;
  for (size_t i = 1; i + 1 < body.size(); ++i)
    if (!runsInstruction(body[i].opcode)) return zofErrorNotSupported;
  if (body.size() < 2 || body.back().opcode != kOpReturn) return zofErrorNotSupported;
  kernel.body = body;
  return zofSuccess;
}

}  // namespace

zofError_t prepareKernel(const Module& module, const std::string& name,
                         std::shared_ptr<const Kernel>* out) {
  const auto entry = std::find_if(module.entryPoints.begin(), module.entryPoints.end(),
                                  [&](const EntryPoint& e) { return e.name == name; });
  if (entry == module.entryPoints.end()) return zofErrorNoBinaryForProcessor;
  if (entry->executionModel != kExecutionModelKernel ||
      module.addressingModel != kAddressingModelPhysical64 ||
      module.memoryModel != kMemoryModelOpenCL)
    return zofErrorNotSupported;
  const auto function = module.functions.find(entry->function);
  if (function == module.functions.end()) return zofErrorInvalidImage;
  const auto resultType = module.typeOpcodes.find(function->second.resultType);
  if (resultType == module.typeOpcodes.end() || resultType->second != kOpTypeVoid)
    return zofErrorInvalidImage;
  if (function->second.parameterCount != 0) return zofErrorNotSupported;

  auto kernel = std::make_shared<Kernel>();
  kernel->name = name;
  if (zofError_t error = takeExecutionModes(*entry, *kernel); error != zofSuccess) return error;
  if (zofError_t error = takeBody(function->second, *kernel); error != zofSuccess) return error;
  kernel->entry = {kernel->name.c_str(), &runThread, 0, nullptr, nullptr};
  *out = std::move(kernel);
  return zofSuccess;
}

}  // namespace zof::rt::spirv
