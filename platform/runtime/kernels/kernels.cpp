// Registered device code: the registration entry points (which only record: they run before
// main, before the runtime initialises), binding of device code to the devices' processors, and
// launch preparation.
#include "kernels/kernels.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace zof::rt {

namespace {

struct ManagedVariable {
  std::string name;
  void* storage = nullptr;
  size_t size = 0;
  unsigned align = 0;
};

// One registered bundle (the handle __zofRegisterFatBinary returns points to it).
struct CodeModule {
  const zof_code_bundle* bundle = nullptr;  // null when the bundle is unusable
  std::vector<RegisteredKernel*> kernels;
  std::vector<ManagedVariable> managedVariables;
};

struct Registry {
  std::mutex mutex;
  std::unordered_set<const CodeModule*> modules;                // live
  std::unordered_map<const void*, RegisteredKernel*> kernels;  // live, by host handle
  std::deque<RegisteredKernel> records;                        // every kernel ever registered
  std::map<std::pair<const RegisteredKernel*, std::string>, std::unique_ptr<KernelInfo>> bound;
};

// Never destroyed: module destructors may unregister during and after the runtime's shutdown.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

bool usable(const zof_code_bundle* bundle) {
  return bundle != nullptr && bundle->magic == ZOF_CODE_BUNDLE_MAGIC &&
         bundle->version == ZOF_CODE_BUNDLE_VERSION &&
         (bundle->entryCount == 0 || bundle->entries != nullptr);
}

bool wellFormed(const zof_kernel_entry& code) {
  return code.name != nullptr && code.invoke != nullptr &&
         (code.paramCount == 0 || code.params != nullptr);
}

const zof_kernel_entry* findCode(const zof_code_bundle& bundle, const std::string& processor,
                                 const std::string& name) {
  for (const zof_code_entry& entry : std::span(bundle.entries, bundle.entryCount)) {
    if (entry.processor == nullptr || processor != entry.processor || entry.kernels == nullptr)
      continue;
    for (const zof_kernel_entry& code : std::span(entry.kernels, entry.kernelCount))
      if (wellFormed(code) && name == code.name) return &code;
  }
  return nullptr;
}

// Argument values are packed in parameter order, each at its own alignment.
std::unique_ptr<KernelInfo> makeInfo(RegisteredKernel& kernel, const zof_kernel_entry& code) {
  auto info = std::make_unique<KernelInfo>();
  info->kernel = &kernel;
  info->code = &code;
  size_t offset = 0;
  for (const zof_param_layout& param : std::span(code.params, code.paramCount)) {
    size_t align = std::max<size_t>(param.align, 1);
    offset = (offset + align - 1) / align * align;
    info->offsets.push_back(offset);
    offset += param.size;
  }
  info->argumentBytes = offset;
  return info;
}

const KernelInfo* bindLocked(Registry& reg, RegisteredKernel& kernel, const Device& device) {
  const std::string& processor = device.config().processor;
  auto key = std::make_pair(static_cast<const RegisteredKernel*>(&kernel), processor);
  if (auto found = reg.bound.find(key); found != reg.bound.end()) return found->second.get();
  if (kernel.bundle == nullptr) return nullptr;
  const zof_kernel_entry* code = findCode(*kernel.bundle, processor, kernel.name);
  if (code == nullptr) return nullptr;
  return reg.bound.emplace(key, makeInfo(kernel, *code)).first->second.get();
}

CodeModule* liveModule(Registry& reg, void** handle) {
  auto* module = reinterpret_cast<CodeModule*>(handle);
  return reg.modules.count(module) != 0 ? module : nullptr;
}

zofError_t checkShape(dim3 grid, dim3 block, unsigned maxThreads, const LaunchLimits& limits) {
  const unsigned gridDims[3] = {grid.x, grid.y, grid.z};
  const unsigned blockDims[3] = {block.x, block.y, block.z};
  for (int i = 0; i < 3; ++i) {
    if (gridDims[i] == 0 || gridDims[i] > limits.maxGridDim[i]) return zofErrorInvalidConfiguration;
    if (blockDims[i] == 0 || blockDims[i] > limits.maxBlockDim[i])
      return zofErrorInvalidConfiguration;
  }
  if (uint64_t(block.x) * block.y * block.z > maxThreads) return zofErrorInvalidConfiguration;
  return zofSuccess;
}

}  // namespace

const LaunchLimits& launchLimits(const Device& device) {
  static std::mutex mutex;
  static std::map<int, LaunchLimits> byOrdinal;
  // Entries are never replaced: a launch asks several times, the last answer serves again.
  thread_local int lastOrdinal = -1;
  thread_local const LaunchLimits* lastLimits = nullptr;
  if (device.ordinal() == lastOrdinal) return *lastLimits;
  std::lock_guard lock(mutex);
  auto [entry, added] = byOrdinal.try_emplace(device.ordinal());
  if (added) {
    zofDeviceProp_t prop{};
    zofGetDeviceProperties(&prop, device.ordinal());
    LaunchLimits& limits = entry->second;
    limits.maxThreadsPerBlock = static_cast<unsigned>(prop.maxThreadsPerBlock);
    for (int i = 0; i < 3; ++i) {
      limits.maxBlockDim[i] = static_cast<unsigned>(prop.maxThreadsDim[i]);
      limits.maxGridDim[i] = static_cast<unsigned>(prop.maxGridSize[i]);
    }
    limits.sharedMemPerBlock = prop.sharedMemPerBlock;
  }
  lastOrdinal = device.ordinal();
  lastLimits = &entry->second;
  return entry->second;
}

RegisteredKernel* findKernel(const void* func) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.kernels.find(func);
  return found == reg.kernels.end() ? nullptr : found->second;
}

const KernelInfo* bindKernel(RegisteredKernel& kernel, const Device& device) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return bindLocked(reg, kernel, device);
}

unsigned maxThreadsPerBlock(const RegisteredKernel& kernel, const Device& device) {
  return std::min(kernel.threadLimit, launchLimits(device).maxThreadsPerBlock);
}

size_t maxDynamicSharedBytes(const RegisteredKernel& kernel, const Device& device) {
  int set = kernel.maxDynamicSharedBytes.load();
  return set < 0 ? launchLimits(device).sharedMemPerBlock : static_cast<size_t>(set);
}

void loadRegisteredCode() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (int ordinal = 0; ordinal < deviceCount(); ++ordinal)
    for (auto& [handle, kernel] : reg.kernels) bindLocked(reg, *kernel, *device(ordinal));
}

bool KernelLaunch::singleThread() const {
  return grid_.x == 1 && grid_.y == 1 && grid_.z == 1 && block_.x == 1 && block_.y == 1 &&
         block_.z == 1;
}

zofError_t prepareKernelLaunch(Device& device, const void* func, dim3 grid, dim3 block,
                               size_t sharedMem, void** args, KernelLaunch* out) {
  RegisteredKernel* kernel = findKernel(func);
  if (kernel == nullptr) return zofErrorInvalidDeviceFunction;
  const KernelInfo* info = bindKernel(*kernel, device);
  if (info == nullptr) return zofErrorNoBinaryForProcessor;
  if (zofError_t error =
          checkShape(grid, block, maxThreadsPerBlock(*kernel, device), launchLimits(device));
      error != zofSuccess)
    return error;
  if (sharedMem > maxDynamicSharedBytes(*kernel, device)) return zofErrorLaunchOutOfResources;

  const zof_kernel_entry& code = *info->code;
  if (code.paramCount > 0 && args == nullptr) return zofErrorInvalidValue;
  auto values = std::make_shared<std::vector<std::byte>>(info->argumentBytes);
  for (uint32_t i = 0; i < code.paramCount; ++i) {
    if (args[i] == nullptr) return zofErrorInvalidValue;
    std::memcpy(values->data() + info->offsets[i], args[i], code.params[i].size);
  }
  out->kernel_ = info;
  out->grid_ = grid;
  out->block_ = block;
  out->sharedMem_ = sharedMem;
  out->args_ = std::move(values);
  return zofSuccess;
}

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

void** __zofRegisterFatBinary(const void* data) {
  auto* bundle = static_cast<const zof_code_bundle*>(data);
  auto* module = new CodeModule;
  module->bundle = usable(bundle) ? bundle : nullptr;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.modules.insert(module);
  return reinterpret_cast<void**>(module);
}

void __zofUnregisterFatBinary(void** modules) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  CodeModule* module = liveModule(reg, modules);
  if (module == nullptr) return;
  for (RegisteredKernel* kernel : module->kernels) {
    auto found = reg.kernels.find(kernel->handle);
    if (found != reg.kernels.end() && found->second == kernel) reg.kernels.erase(found);
  }
  reg.modules.erase(module);
  delete module;
}

void __zofRegisterFunction(void** modules, const void* hostFunction, char* /*deviceFunction*/,
                           const char* deviceName, unsigned int threadLimit,
                           void* /*launchBounds*/) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  CodeModule* module = liveModule(reg, modules);
  if (module == nullptr || hostFunction == nullptr || deviceName == nullptr) return;
  RegisteredKernel& kernel = reg.records.emplace_back();
  kernel.handle = hostFunction;
  kernel.name = deviceName;
  kernel.threadLimit = threadLimit;
  kernel.bundle = module->bundle;
  module->kernels.push_back(&kernel);
  reg.kernels[hostFunction] = &kernel;
}

void __zofRegisterManagedVar(void** modules, void** pointer, void* /*initValue*/,
                             const char* name, size_t size, unsigned int align) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  CodeModule* module = liveModule(reg, modules);
  if (module == nullptr || pointer == nullptr || *pointer == nullptr || name == nullptr) return;
  // On the CPU the variable's storage is the variable itself: `*pointer` is its address.
  module->managedVariables.push_back({name, *pointer, size, align});
}

}  // extern "C"
