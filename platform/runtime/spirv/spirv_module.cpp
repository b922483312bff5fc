// SPIR-V modules: validated and decoded with the SPIR-V tools library, then read into what the
// executor needs: memory model, entry points with their execution modes, and functions.
#include <spirv-tools/libspirv.h>

#include <cstring>

#include "spirv/spirv.h"

namespace zof::rt::spirv {

namespace {

constexpr spv_target_env kEnvironment = SPV_ENV_UNIVERSAL_1_6;

// The literal string that starts at operand `first`; its last word holds a zero byte.
bool literalString(const std::vector<uint32_t>& operands, size_t first, std::string* text) {
  text->clear();
  for (size_t i = first; i < operands.size(); ++i) {
    for (int byte = 0; byte < 4; ++byte) {
      const char c = static_cast<char>((operands[i] >> (8 * byte)) & 0xff);
      if (c == '\0') return true;
      text->push_back(c);
    }
  }
  return false;
}

// Reads the decoded instructions of a valid module into a Module.
class Reader {
 public:
  explicit Reader(Module* module) : module_(*module) {}

  static spv_result_t header(void* self, spv_endianness_t, uint32_t /*magic*/, uint32_t version,
                             uint32_t /*generator*/, uint32_t bound, uint32_t /*schema*/) {
    Module& module = static_cast<Reader*>(self)->module_;
    module.version = version;
    module.bound = bound;
    return SPV_SUCCESS;
  }

  static spv_result_t instruction(void* self, const spv_parsed_instruction_t* parsed) {
    Instruction instruction;
    instruction.opcode = parsed->opcode;
    instruction.operands.assign(parsed->words + 1, parsed->words + parsed->num_words);
    return static_cast<Reader*>(self)->take(std::move(instruction)) ? SPV_SUCCESS
                                                                    : SPV_ERROR_INVALID_BINARY;
  }

  // Execution modes name their entry point's function, which may come later in the module.
  bool attachExecutionModes() {
    for (Instruction& mode : executionModes_) {
      bool named = false;
      for (EntryPoint& entry : module_.entryPoints) {
        if (entry.function != mode.operands[0]) continue;
        named = true;
        entry.executionModes.push_back(
            {mode.opcode, std::vector<uint32_t>(mode.operands.begin() + 1, mode.operands.end())});
      }
      if (!named) return false;
    }
    for (const EntryPoint& entry : module_.entryPoints)
      if (module_.functions.count(entry.function) == 0) return false;
    return function_ == nullptr;
  }

 private:
  // Operand counts are checked before use although the validator already did: nothing here
  // relies on another component for memory safety.
  bool take(Instruction instruction) {
    const std::vector<uint32_t>& operands = instruction.operands;
    if (function_ != nullptr) return takeInFunction(std::move(instruction));
    switch (instruction.opcode) {
      case kOpMemoryModel:
        if (operands.size() != 2) return false;
        module_.addressingModel = operands[0];
        module_.memoryModel = operands[1];
        return true;
      case kOpEntryPoint: {
        EntryPoint entry;
        if (operands.size() < 3 || !literalString(operands, 2, &entry.name)) return false;
        entry.executionModel = operands[0];
        entry.function = operands[1];
        module_.entryPoints.push_back(std::move(entry));
        return true;
      }
      case kOpExecutionMode:
      case kOpExecutionModeId:
        if (operands.size() < 2) return false;
        executionModes_.push_back(std::move(instruction));
        return true;
      case kOpTypeVoid:
      case kOpTypeFunction:
        if (operands.empty()) return false;
        module_.typeOpcodes[operands[0]] = instruction.opcode;
        return true;
      case kOpFunction:
        if (operands.size() != 4 || module_.functions.count(operands[1]) != 0) return false;
        function_ = &module_.functions[operands[1]];
        function_->resultType = operands[0];
        return true;
      default:
        return true;  // declarations the executor has no use for
    }
  }

  bool takeInFunction(Instruction instruction) {
    switch (instruction.opcode) {
      case kOpFunction:
        return false;
      case kOpFunctionParameter:
        ++function_->parameterCount;
        return true;
      case kOpFunctionEnd:
        function_ = nullptr;
        return true;
      default:
        function_->body.push_back(std::move(instruction));
        return true;
    }
  }

  Module& module_;
  Function* function_ = nullptr;  // the function being read
  std::vector<Instruction> executionModes_;
};

}  // namespace

zofError_t parseModule(std::span<const std::byte> bytes, Module* module) {
  if (bytes.empty() || bytes.size() % 4 != 0) return zofErrorInvalidImage;
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());

  *module = Module{};
  spv_context context = spvContextCreate(kEnvironment);
  if (context == nullptr) return zofErrorOutOfMemory;
  spv_const_binary_t binary{words.data(), words.size()};
  spv_diagnostic diagnostic = nullptr;
  bool valid = spvValidate(context, &binary, &diagnostic) == SPV_SUCCESS;
  spvDiagnosticDestroy(diagnostic);
  diagnostic = nullptr;
  Reader reader(module);
  valid = valid &&
          spvBinaryParse(context, &reader, words.data(), words.size(), &Reader::header,
                         &Reader::instruction, &diagnostic) == SPV_SUCCESS &&
          reader.attachExecutionModes();
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  return valid ? zofSuccess : zofErrorInvalidImage;
}

}  // namespace zof::rt::spirv
