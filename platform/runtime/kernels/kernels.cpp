// Registered device code: the registration entry points (which only record: they run before
// main, before the runtime initialises), binding of device code to the devices' processors, and
// launch preparation.
#include "kernels/kernels.h"
#include "spirv/spirv.h"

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
  std::shared_ptr<spirv::OffloadImage> offload;
  std::shared_ptr<CodeLifetime> lifetime = std::make_shared<CodeLifetime>();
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

// A bundle is accepted only with the expected magic and version, and with an entry array unless it
// declares no entries.
bool usable(const zof_code_bundle* bundle) {
  return bundle != nullptr && bundle->magic == ZOF_CODE_BUNDLE_MAGIC &&
         bundle->version == ZOF_CODE_BUNDLE_VERSION &&
         (bundle->entryCount == 0 || bundle->entries != nullptr);
}

// A kernel entry is considered only with a name, an invoke function, and a parameter array unless
// it declares no parameters.
bool wellFormed(const zof_kernel_entry& code) {
  return code.name != nullptr && code.invoke != nullptr &&
         (code.paramCount == 0 || code.params != nullptr);
}

// Returns the first well-formed kernel of that name in the first entry whose processor string
// matches. Entries without a processor or a kernel array are skipped, and the pointer returned
// points into the bundle itself.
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
  // Example: parameters of (size 1, align 1), (8, 8) and (4, 4) get offsets 0, 8 and 16, so
  // argumentBytes is 20. No trailing padding is added. An alignment of 0 is treated as 1.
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

// The caller holds reg.mutex. Bindings are cached per (kernel, processor), so devices with the
// same processor share one. Failures are not cached, so each later call tries again. `*failure` is
// meaningful only when null is returned: on the bundle path it stays zofErrorNoBinaryForProcessor
// even when binding succeeds.
const KernelInfo* bindLocked(Registry& reg, RegisteredKernel& kernel, const Device& device,
                             zofError_t* failure) {
  const std::string& processor = device.config().processor;
  auto key = std::make_pair(static_cast<const RegisteredKernel*>(&kernel), processor);
  if (auto found = reg.bound.find(key); found != reg.bound.end()) return found->second.get();
  if (kernel.offload != nullptr) {
    auto info = std::make_unique<KernelInfo>();
    info->kernel = &kernel;
    *failure = kernel.offload->bind(kernel.name, device.config(), *info);
    if (*failure != zofSuccess) return nullptr;
    return reg.bound.emplace(key, std::move(info)).first->second.get();
  }
  *failure = zofErrorNoBinaryForProcessor;
  if (kernel.bundle == nullptr) return nullptr;
  std::unique_ptr<KernelInfo> info = bindCode(kernel, *kernel.bundle, processor);
  if (info == nullptr) return nullptr;
  return reg.bound.emplace(key, std::move(info)).first->second.get();
}

CodeModule* liveModule(Registry& reg, void** handle) {
  // The handle is the module's own address. It is looked up in the live set before any use, so
  // handles of unregistered modules yield null.
  auto* module = reinterpret_cast<CodeModule*>(handle);
  return reg.modules.count(module) != 0 ? module : nullptr;
}

// The largest block: the kernel's own limit, the device's, and the declared maximum of its code
// (when bound).
unsigned threadLimit(const RegisteredKernel& kernel, const Device& device, const KernelInfo* code) {
  // Example: a kernel limit of 1024 on a device allowing 512 gives 512. A code maximum of {256, 1,
  // 1} then gives 256. The default ~0u dimensions are first clamped to the limit, so the product
  // (512³ fits in 64 bits) is capped back to 512.
  const unsigned limit = std::min(kernel.threadLimit, launchLimits(device).maxThreadsPerBlock);
  if (code == nullptr) return limit;
  uint64_t declared = 1;
  for (unsigned dimension : code->maxBlockDim) declared *= std::min(dimension, limit);
  return static_cast<unsigned>(std::min<uint64_t>(limit, declared));
}

zofError_t checkShape(dim3 grid, dim3 block, unsigned maxThreads, const LaunchLimits& limits,
                      const KernelInfo& code) {
  const unsigned gridDims[3] = {grid.x, grid.y, grid.z};
  const unsigned blockDims[3] = {block.x, block.y, block.z};
  for (int i = 0; i < 3; ++i) {
    // A zero in any dimension is rejected, as is exceeding either the device's or the code's
    // per-dimension maximum.
    if (gridDims[i] == 0 || gridDims[i] > limits.maxGridDim[i]) return zofErrorInvalidConfiguration;
    if (blockDims[i] == 0 || blockDims[i] > limits.maxBlockDim[i] ||
        blockDims[i] > code.maxBlockDim[i])
      return zofErrorInvalidConfiguration;
  }
  // The product is taken in 64 bits, so a block such as 1024×1024×64 cannot wrap to a small count.
  if (uint64_t(block.x) * block.y * block.z > maxThreads) return zofErrorInvalidConfiguration;
  return zofSuccess;
}

}  // namespace

bool CodeLifetime::pin() {
  // The low bit of state_ marks unloading, and each pin adds 2. The pin is counted before the flag
  // is tested, so an unload that begins at the same time still waits for it. A refused pin is
  // withdrawn through unpin, which also wakes the unloader if it was the last.
  if ((state_.fetch_add(2) & 1) == 0) return true;
  unpin();
  return false;
}

// No flag test is needed: the copied pin already keeps the count above 1, so an unload in progress
// cannot finish in between.
void CodeLifetime::repin() { state_.fetch_add(2); }

void CodeLifetime::unpin() {
  // A previous value of 3 means one pin plus the unloading flag, so the count is now exactly 1.
  // The mutex is taken before notifying, so the waiter cannot miss the wake-up between its
  // predicate check and its wait.
  if (state_.fetch_sub(2) == 3) {
    std::lock_guard lock(mutex_);
    released_.notify_all();
  }
}

void CodeLifetime::unload() {
  // The flag is set before waiting, so later pins fail. With no pins held, the predicate is
  // already true and the call returns at once.
  state_.fetch_or(1);
  // A process forked after initialisation has no workers: the pins it inherited with queued
  // work are never released there, and none of that work runs.
  if (forkedAfterInit()) return;
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return state_.load() == 1; });
}

const LaunchLimits& launchLimits(const Device& device) {
  static std::mutex mutex;
  static std::map<int, LaunchLimits> byOrdinal;
  // Entries are never replaced: a launch asks several times, the last answer serves again.
  thread_local int lastOrdinal = -1;
  thread_local const LaunchLimits* lastLimits = nullptr;
  // Entries live in a std::map that never erases them. The thread-local pointer therefore stays
  // valid as other ordinals are added, and repeated calls for the same device skip the lock.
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

std::unique_ptr<KernelInfo> bindCode(RegisteredKernel& kernel, const zof_code_bundle& bundle,
                                     const std::string& processor) {
  const zof_kernel_entry* code = findCode(bundle, processor, kernel.name);
  return code == nullptr ? nullptr : makeInfo(kernel, *code);
}

RegisteredKernel* findKernel(const void* func) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Unregistration removes the handle from this map while its record stays in `records`. A handle
  // of unloaded code therefore yields null.
  auto found = reg.kernels.find(func);
  return found == reg.kernels.end() ? nullptr : found->second;
}

const KernelInfo* bindKernel(RegisteredKernel& kernel, const Device& device,
                             zofError_t* failure) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  zofError_t ignored;
  // `failure` is optional; without it the error goes to a local sink.
  return bindLocked(reg, kernel, device, failure != nullptr ? failure : &ignored);
}

unsigned maxThreadsPerBlock(const RegisteredKernel& kernel, const Device& device) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Nothing is bound here. The code's declared maximum only counts if a binding for this processor
  // already exists, otherwise only the kernel's and device's limits apply.
  auto bound = reg.bound.find(std::make_pair(&kernel, device.config().processor));
  return threadLimit(kernel, device, bound == reg.bound.end() ? nullptr : bound->second.get());
}

size_t maxDynamicSharedBytes(const RegisteredKernel& kernel, const Device& device) {
  // A negative value means none was set; the device's shared memory per block is then used.
  int set = kernel.maxDynamicSharedBytes.load();
  return set < 0 ? launchLimits(device).sharedMemPerBlock : static_cast<size_t>(set);
}

void loadRegisteredCode() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Every live kernel is bound on every device. Errors are dropped here, and since failures are
  // not cached, the kernel's first launch on that device tries again and reports the error.
  for (int ordinal = 0; ordinal < deviceCount(); ++ordinal)
    for (auto& [handle, kernel] : reg.kernels) {
      zofError_t ignored;  // the kernel's launches report it
      bindLocked(reg, *kernel, *device(ordinal), &ignored);
    }
}

bool KernelLaunch::singleThread() const {
  return grid_.x == 1 && grid_.y == 1 && grid_.z == 1 && block_.x == 1 && block_.y == 1 &&
         block_.z == 1;
}

zofError_t prepareKernelLaunch(Device& device, const void* func, dim3 grid, dim3 block,
                               size_t sharedMem, void** args, KernelLaunch* out) {
  RegisteredKernel* kernel = findKernel(func);
  if (kernel == nullptr) return zofErrorInvalidDeviceFunction;
  zofError_t unbound = zofSuccess;
  const KernelInfo* info = bindKernel(*kernel, device, &unbound);
  // `unbound` holds the binding error only when no binding came back.
  if (info == nullptr) return unbound;
  return prepareBoundLaunch(device, *info, grid, block, sharedMem, args, nullptr, out);
}

zofError_t prepareBoundLaunch(Device& device, const KernelInfo& info, dim3 grid, dim3 block,
                              size_t sharedMem, void** args, std::shared_ptr<const void> codeOwner,
                              KernelLaunch* out) {
  const RegisteredKernel& kernel = *info.kernel;
  // Checks run in order: shape, then dynamic shared memory, then arguments. `out` is written only
  // after all of them pass, so a failed preparation leaves it untouched.
  if (zofError_t error = checkShape(grid, block, threadLimit(kernel, device, &info),
                                    launchLimits(device), info);
      error != zofSuccess)
    return error;
  if (sharedMem > maxDynamicSharedBytes(kernel, device)) return zofErrorLaunchOutOfResources;

  const zof_kernel_entry& code = *info.code;
  // With no parameters, `args` may be null.
  if (code.paramCount > 0 && args == nullptr) return zofErrorInvalidValue;
  // The packed values sit behind a shared_ptr, so copies of the launch (graph node, stream
  // operation) share one buffer.
  auto values = std::make_shared<std::vector<std::byte>>(info.argumentBytes);
  for (uint32_t i = 0; i < code.paramCount; ++i) {
    if (args[i] == nullptr) return zofErrorInvalidValue;
    // `args` must hold one pointer per parameter. Each is read for exactly its parameter's size
    // and placed at that parameter's offset.
    std::memcpy(values->data() + info.offsets[i], args[i], code.params[i].size);
  }
  out->kernel_ = &info;
  out->codeOwner_ = std::move(codeOwner);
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
  // A module is created even for an unusable bundle. Its kernels then register with a null bundle
  // and no offload image, and bindLocked fails them with zofErrorNoBinaryForProcessor.
  if (spirv::isOffloadBundle(data))
    module->offload = std::make_shared<spirv::OffloadImage>(data);
  else
    module->bundle = usable(bundle) ? bundle : nullptr;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.modules.insert(module);
  return reinterpret_cast<void**>(module);
}

void __zofUnregisterFatBinary(void** modules) {
  Registry& reg = registry();
  CodeModule* module = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    module = liveModule(reg, modules);
    if (module == nullptr) return;
    for (RegisteredKernel* kernel : module->kernels) {
      auto found = reg.kernels.find(kernel->handle);
      // The mapping is removed only if it still names this module's kernel. If another module
      // later registered the same host handle, that newer mapping survives.
      if (found != reg.kernels.end() && found->second == kernel) reg.kernels.erase(found);
    }
    reg.modules.erase(module);
  }
  // The code may be unmapped once this returns (a library's unregistration runs at dlclose).
  module->lifetime->unload();
  delete module;
}

void __zofRegisterFunction(void** modules, const void* hostFunction, char* /*deviceFunction*/,
                           const char* deviceName, unsigned int threadLimit,
                           void* /*launchBounds*/) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  CodeModule* module = liveModule(reg, modules);
  if (module == nullptr || hostFunction == nullptr || deviceName == nullptr) return;
  // A deque keeps earlier elements in place on emplace_back, so the pointers held by modules, the
  // handle map and bindings stay valid.
  RegisteredKernel& kernel = reg.records.emplace_back();
  kernel.handle = hostFunction;
  kernel.name = deviceName;
  kernel.threadLimit = threadLimit;
  kernel.bundle = module->bundle;
  kernel.offload = module->offload;
  kernel.lifetime = module->lifetime;
  module->kernels.push_back(&kernel);
  // A repeated host handle replaces the earlier mapping; the earlier record remains in `records`.
  reg.kernels[hostFunction] = &kernel;
}

void __zofRegisterManagedVar(void** modules, void** pointer, void* /*initValue*/,
                             const char* name, size_t size, unsigned int align) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  CodeModule* module = liveModule(reg, modules);
  // A variable missing its module, address or name is ignored silently.
  if (module == nullptr || pointer == nullptr || *pointer == nullptr || name == nullptr) return;
  // On the CPU the variable's storage is the variable itself: `*pointer` is its address.
  module->managedVariables.push_back({name, *pointer, size, align});
}

}  // extern "C"
