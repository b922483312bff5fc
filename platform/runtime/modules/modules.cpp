// Modules: code objects loaded at run time, their functions and globals, and module launches
// with either argument form. A module and its functions are looked up in registries; launches
// still queued keep an unloaded module's code mapped until they ran.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "kernels/kernels.h"
#include "modules/code_object.h"

namespace zof::rt {

namespace {

// A kernel of a module, with its device code bound per processor on first launch there.
struct ModuleFunction {
  RegisteredKernel kernel;  // as registered kernels have it, under the function's handle
  std::map<std::string, std::unique_ptr<KernelInfo>> bound;  // by processor; module's mutex
};

struct Module {
  std::unique_ptr<LoadedCode> code;
  int device = 0;  // loaded into this device's context
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<ModuleFunction>> functions;  // looked up so far

  const zof_code_entry& entry() const;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const Module*, std::shared_ptr<Module>> modules;
  std::unordered_map<const ModuleFunction*, std::shared_ptr<Module>> functions;
};

Registry& registry() {
  static auto* instance = new Registry;  // launches may release modules during exit
  return *instance;
}

std::string processorOf(int ordinal) { return device(ordinal)->config().processor; }

// Loading checked that the module has code for its device's processor.
const zof_code_entry& Module::entry() const { return *code->entryFor(processorOf(device)); }

std::shared_ptr<Module> lookUpModule(zofModule_t handle) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.modules.find(reinterpret_cast<const Module*>(handle));
  return found == reg.modules.end() ? nullptr : found->second;
}

zofError_t lookUpFunction(zofFunction_t handle, ModuleFunction** function,
                          std::shared_ptr<Module>* module) {
  if (handle == nullptr) return zofErrorInvalidValue;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.functions.find(reinterpret_cast<const ModuleFunction*>(handle));
  if (found == reg.functions.end()) return zofErrorInvalidHandle;
  *function = const_cast<ModuleFunction*>(found->first);
  *module = found->second;
  return zofSuccess;
}

// The function's device code for `target`'s processor, bound on first use.
const KernelInfo* bindFunction(Module& module, ModuleFunction& function, const Device& target) {
  const std::string& processor = target.config().processor;
  std::lock_guard lock(module.mutex);
  auto found = function.bound.find(processor);
  if (found == function.bound.end())
    found = function.bound
                .emplace(processor, bindCode(function.kernel, module.code->bundle(), processor))
                .first;
  return found->second.get();
}

// The size of a structure of the kernel's parameters: each at its alignment, the whole padded
// to the largest one, as the caller of the `extra` form lays its buffer out.
size_t argumentStructSize(const KernelInfo& info) {
  size_t align = 1;
  for (const zof_param_layout& param : std::span(info.code->params, info.code->paramCount))
    align = std::max<size_t>(align, param.align);
  return (info.argumentBytes + align - 1) / align * align;
}

bool isMarker(const void* entry) {
  return entry == ZOF_LAUNCH_PARAM_BUFFER_POINTER || entry == ZOF_LAUNCH_PARAM_BUFFER_SIZE ||
         entry == ZOF_LAUNCH_PARAM_END;
}

// Turns the `extra` list into the addresses of each argument inside its buffer. The list is read
// no further than its end: an unknown or repeated marker, or an operand that is a marker value
// (the list ended, or the operand is missing), refuses it before anything after it is read.
zofError_t argumentsFromExtra(void** extra, const KernelInfo& info,
                              std::vector<void*>* arguments) {
  std::byte* buffer = nullptr;
  const size_t* size = nullptr;
  for (size_t i = 0; extra[i] != ZOF_LAUNCH_PARAM_END; i += 2) {
    const bool pointerMarker = extra[i] == ZOF_LAUNCH_PARAM_BUFFER_POINTER && buffer == nullptr;
    const bool sizeMarker = extra[i] == ZOF_LAUNCH_PARAM_BUFFER_SIZE && size == nullptr;
    if (!pointerMarker && !sizeMarker) return zofErrorInvalidValue;
    void* operand = extra[i + 1];
    if (operand == nullptr || isMarker(operand)) return zofErrorInvalidValue;
    if (pointerMarker)
      buffer = static_cast<std::byte*>(operand);
    else
      size = static_cast<const size_t*>(operand);
  }
  const uint32_t count = info.code->paramCount;
  if (count == 0 && buffer == nullptr && size == nullptr) return zofSuccess;
  if (buffer == nullptr || size == nullptr || *size != argumentStructSize(info))
    return zofErrorInvalidValue;
  for (size_t offset : info.offsets) arguments->push_back(buffer + offset);
  return zofSuccess;
}

zofError_t loadModule(zofModule_t* out, const char* path) {
  if (out == nullptr || path == nullptr) return zofErrorInvalidValue;
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  auto module = std::make_shared<Module>();
  module->device = currentDevice().ordinal();
  if (zofError_t error = LoadedCode::load(path, &module->code); error != zofSuccess) return error;
  if (module->code->entryFor(processorOf(module->device)) == nullptr)
    return zofErrorNoBinaryForProcessor;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  *out = reinterpret_cast<zofModule_t>(module.get());
  reg.modules.emplace(module.get(), std::move(module));
  return zofSuccess;
}

zofError_t unloadModule(zofModule_t handle) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  std::shared_ptr<Module> module;  // released after the registry lock
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.modules.find(reinterpret_cast<const Module*>(handle));
  if (found == reg.modules.end()) return zofErrorInvalidHandle;
  module = std::move(found->second);
  reg.modules.erase(found);
  for (const auto& [name, function] : module->functions) reg.functions.erase(function.get());
  return zofSuccess;
}

zofError_t getFunction(zofFunction_t* out, zofModule_t handle, const char* name) {
  if (out == nullptr || name == nullptr) return zofErrorInvalidValue;
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  std::shared_ptr<Module> module = lookUpModule(handle);
  if (module == nullptr) return zofErrorInvalidHandle;
  const zof_code_entry& entry = module->entry();
  const auto kernels = std::span(entry.kernels, entry.kernelCount);
  auto code = std::find_if(kernels.begin(), kernels.end(), [&](const zof_kernel_entry& kernel) {
    return std::strcmp(kernel.name, name) == 0;
  });
  if (code == kernels.end()) return zofErrorNotFound;
  ModuleFunction* function = nullptr;
  {
    std::lock_guard lock(module->mutex);
    std::unique_ptr<ModuleFunction>& slot = module->functions[name];
    if (slot == nullptr) {
      slot = std::make_unique<ModuleFunction>();
      slot->kernel.handle = slot.get();
      slot->kernel.name = name;
      slot->kernel.threadLimit = unsigned(-1);
      slot->kernel.bundle = &module->code->bundle();
    }
    function = slot.get();
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The module may have been unloaded meanwhile: its functions are not handed out then.
  if (reg.modules.count(module.get()) == 0) return zofErrorInvalidHandle;
  reg.functions.emplace(function, module);
  *out = reinterpret_cast<zofFunction_t>(function);
  return zofSuccess;
}

zofError_t getGlobal(zofDeviceptr_t* address, size_t* bytes, zofModule_t handle,
                     const char* name) {
  if (name == nullptr) return zofErrorInvalidValue;
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  std::shared_ptr<Module> module = lookUpModule(handle);
  if (module == nullptr) return zofErrorInvalidHandle;
  const zof_code_entry& entry = module->entry();
  for (const zof_variable_entry& variable : std::span(entry.variables, entry.variableCount)) {
    if (std::strcmp(variable.name, name) != 0) continue;
    if (address != nullptr) *address = reinterpret_cast<zofDeviceptr_t>(variable.address);
    if (bytes != nullptr) *bytes = variable.size;
    return zofSuccess;
  }
  return zofErrorNotFound;
}

zofError_t launchFunction(zofFunction_t handle, dim3 grid, dim3 block, unsigned sharedMem,
                          zofStream_t streamHandle, void** kernelParams, void** extra) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  ModuleFunction* function = nullptr;
  std::shared_ptr<Module> module;
  if (zofError_t error = lookUpFunction(handle, &function, &module); error != zofSuccess)
    return error;
  if (kernelParams != nullptr && extra != nullptr) return zofErrorInvalidValue;
  Stream* stream = nullptr;
  if (zofError_t error = resolveStream(streamHandle, &stream); error != zofSuccess) return error;
  const KernelInfo* info = bindFunction(*module, *function, stream->device());
  if (info == nullptr) return zofErrorNoBinaryForProcessor;
  std::vector<void*> fromExtra;
  if (extra != nullptr) {
    if (zofError_t error = argumentsFromExtra(extra, *info, &fromExtra); error != zofSuccess)
      return error;
    kernelParams = fromExtra.data();
  }
  KernelLaunch launch;
  if (zofError_t error = prepareBoundLaunch(stream->device(), *info, grid, block, sharedMem,
                                            kernelParams, std::move(module), &launch);
      error != zofSuccess)
    return error;
  return queueLaunch(*stream, launch);
}

}  // namespace

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofModuleLoad(zofModule_t* module, const char* fname) {
  return record(loadModule(module, fname));
}

zofError_t zofModuleUnload(zofModule_t module) { return record(unloadModule(module)); }

zofError_t zofModuleGetFunction(zofFunction_t* function, zofModule_t module, const char* kname) {
  return record(getFunction(function, module, kname));
}

zofError_t zofModuleGetGlobal(zofDeviceptr_t* dptr, size_t* bytes, zofModule_t module,
                              const char* name) {
  return record(getGlobal(dptr, bytes, module, name));
}

zofError_t zofModuleLaunchKernel(zofFunction_t f, unsigned int gridDimX, unsigned int gridDimY,
                                 unsigned int gridDimZ, unsigned int blockDimX,
                                 unsigned int blockDimY, unsigned int blockDimZ,
                                 unsigned int sharedMemBytes, zofStream_t stream,
                                 void** kernelParams, void** extra) {
  return record(launchFunction(f, dim3(gridDimX, gridDimY, gridDimZ),
                               dim3(blockDimX, blockDimY, blockDimZ), sharedMemBytes, stream,
                               kernelParams, extra));
}

}  // extern "C"
