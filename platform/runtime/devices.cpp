// Devices: configuration from the environment, lazy initialisation, the current device, device
// properties and attributes, synchronisation and reset.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kernels/kernels.h"
#include "processor_name.h"
#include "runtime.h"

namespace zof::rt {

namespace {

constexpr int kMaxThreadsPerBlock = 1024;
constexpr size_t kSharedMemPerBlock = 64 * 1024;
constexpr size_t kGlobalMemory = size_t(16) << 30;

// Every comma-separated item, empty ones included ("a,,b," has four).
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    items.push_back(text.substr(start, comma - start));
  items.push_back(text.substr(start));
  return items;
}

// The graph streams the suite's graph tests are written for: with fewer, sibling child graphs
// do not get a stream each; with more, eight independent chains no longer share a side stream.
constexpr int kSuiteGraphStreamsLow = 3;
constexpr int kSuiteGraphStreamsHigh = 6;

// Reads an integer setting; an unusable value is reported once and the default is kept.
int intSetting(const char* name, int fallback, int low, int high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < low || value > high) {
    std::fprintf(stderr, "zof: ignoring %s='%s' (expected %d to %d)\n", name, text, low, high);
    return fallback;
  }
  return static_cast<int>(value);
}

bool flagSetting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

// A refused entry, an empty one included, is reported and skipped.
std::vector<DeviceConfig> configuredDevices() {
  const char* list = std::getenv("ZOF_CPU_DEVICES");
  std::string names = list && *list ? list : "vesk411,vesk411";
  DeviceConfig common;
  common.managedMemory = intSetting("ZOF_CPU_MANAGED_MEMORY", 1, 0, 1) == 1;
  common.wallClockKhz = intSetting("ZOF_CPU_WALL_CLOCK_KHZ", 100000, 1, 1000000000);
  // No more compute units than the cores the process may run on.
  common.computeUnits = intSetting("ZOF_CPU_COMPUTE_UNITS", std::min(usableCores(), 8), 1, 256);
  std::vector<DeviceConfig> configs;
  for (const std::string& name : splitList(names)) {
    const ProcessorName parsed = parseProcessorName(name);
    if (!parsed.problem.empty()) {
      const std::string entry =
          parsed.showable ? "ZOF_CPU_DEVICES entry '" + name + "'" : "a ZOF_CPU_DEVICES entry";
      std::fprintf(stderr, "zof: ignoring %s: %s\n", entry.c_str(), parsed.problem.c_str());
      continue;
    }
    DeviceConfig config = common;
    config.archName = name;
    config.processor = parsed.processor;
    configs.push_back(config);
  }
  return configs;
}

// ZOF_VISIBLE_DEVICES filters and renumbers: the listed ordinals, in the listed order, up to
// the first entry that is not a valid, unused ordinal (as GPU runtimes cut such a list; callers
// rely on it), with one warning when entries are dropped. Set but empty hides every device.
std::vector<DeviceConfig> visibleDevices(std::vector<DeviceConfig> all) {
  const char* list = std::getenv("ZOF_VISIBLE_DEVICES");
  if (list == nullptr) return all;
  std::vector<DeviceConfig> visible;
  if (*list == '\0') return visible;
  std::vector<bool> used(all.size(), false);
  for (const std::string& item : splitList(list)) {
    char* end = nullptr;
    long ordinal = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || ordinal < 0 || ordinal >= long(all.size()) ||
        used[ordinal]) {
      std::fprintf(stderr,
                   "zof: ignoring ZOF_VISIBLE_DEVICES='%s' from entry '%s' on (expected distinct "
                   "ordinals of the %zu configured devices)\n",
                   list, item.c_str(), all.size());
      break;
    }
    used[ordinal] = true;
    visible.push_back(all[ordinal]);
  }
  return visible;
}

struct Runtime {
  std::mutex mutex;
  std::atomic<bool> ready{false};
  zofError_t initError = zofSuccess;
  Settings settings;
  std::vector<std::unique_ptr<Device>> devices;
};

Runtime& runtime() {
  static auto* instance = new Runtime;  // never destroyed: shutdown() tears the devices down
  return *instance;
}

thread_local int currentOrdinal = 0;

// At exit, before registered device code goes away (its atexit handlers were registered
// earlier, at static initialisation, so they run after this one).
void shutdown() {
  // A forked child has none of the devices' threads to stop.
  if (forkedAfterInit()) return;
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  rt.devices.clear();
  rt.initError = zofErrorNotInitialized;
}

}  // namespace

Device::Device(int ordinal, DeviceConfig config) : ordinal_(ordinal), config_(std::move(config)) {}

Device::~Device() {
  for (Stream* stream : userStreams_.snapshot()) destroyUserStream(stream);
  nullStream_.reset();
}

// With many devices configured, starting every device's workers at initialisation would start
// thousands of threads that nothing uses.
zofError_t Device::ensureStarted() {
  if (started()) return zofSuccess;
  std::lock_guard lock(startMutex_);
  if (started_.load(std::memory_order_relaxed)) return zofSuccess;
  try {
    auto pool = std::make_unique<ComputePool>(config_.computeUnits);
    nullStream_ = std::make_unique<Stream>(*this, Stream::Kind::Null, 0);
    pool_ = std::move(pool);
  } catch (const std::system_error&) {
    return zofErrorOutOfMemory;  // the pool's started workers were stopped again
  }
  // The device's hardware queues come with its execution resources.
  createHardwareQueues(*this);
  started_.store(true, std::memory_order_release);
  return zofSuccess;
}

// A device that never started has no stream and no work.
void Device::waitIdle() {
  if (!started()) return;
  nullStream_->drain();
  for (Stream* stream : userStreams_.snapshot()) stream->drain();
}

zofError_t Device::synchronize() {
  if (!started()) return zofSuccess;
  waitIdle();
  zofError_t fault = nullStream_->takeFault();
  for (Stream* stream : userStreams_.snapshot()) {
    zofError_t streamFault = stream->takeFault();
    if (fault == zofSuccess) fault = streamFault;
  }
  return fault;
}

void Device::reset() {
  for (Stream* stream : userStreams_.snapshot()) destroyUserStream(stream);
  if (started()) {
    nullStream_->drain();
    nullStream_->takeFault();
  }
  destroyDeviceEvents(ordinal_);
  freeDeviceAllocations(ordinal_);
}

zofError_t ensureInitialized() {
  if (forkedAfterInit()) return zofErrorRuntimeForked;
  Runtime& rt = runtime();
  if (rt.ready.load(std::memory_order_acquire)) return rt.initError;
  std::lock_guard lock(rt.mutex);
  if (rt.ready.load(std::memory_order_relaxed)) return rt.initError;
  rt.settings.graphStreams = intSetting("ZOF_CPU_GRAPH_STREAMS", 4, 1, 64);
  if (rt.settings.graphStreams < kSuiteGraphStreamsLow ||
      rt.settings.graphStreams > kSuiteGraphStreamsHigh)
    std::fprintf(stderr,
                 "zof: ZOF_CPU_GRAPH_STREAMS=%d is outside %d to %d, the range the suite's graph "
                 "tests are written for\n",
                 rt.settings.graphStreams, kSuiteGraphStreamsLow, kSuiteGraphStreamsHigh);
  rt.settings.graphCollapseMode = intSetting("ZOF_CPU_GRAPH_COLLAPSE_MODE", 1, 1, 2);
  rt.settings.graphDump = flagSetting("ZOF_CPU_GRAPH_DUMP");
  rt.settings.deferredLoading = flagSetting("ZOF_ENABLE_DEFERRED_LOADING");
  rt.settings.packetTrace = flagSetting("ZOF_CPU_PACKET_TRACE");
  std::vector<DeviceConfig> configs = visibleDevices(configuredDevices());
  for (size_t i = 0; i < configs.size(); ++i)
    rt.devices.push_back(std::make_unique<Device>(static_cast<int>(i), configs[i]));
  rt.initError = rt.devices.empty() ? zofErrorNoDevice : zofSuccess;
  if (!rt.devices.empty() && !rt.settings.deferredLoading) loadRegisteredCode();
  std::atexit(shutdown);
  watchForks();
  rt.ready.store(true, std::memory_order_release);
  return rt.initError;
}

bool initialized() { return runtime().ready.load(std::memory_order_acquire); }

const Settings& settings() { return runtime().settings; }

int deviceCount() { return static_cast<int>(runtime().devices.size()); }

Device* device(int ordinal) {
  if (ordinal < 0 || ordinal >= deviceCount()) return nullptr;
  return runtime().devices[ordinal].get();
}

Device& currentDevice() { return *runtime().devices[currentOrdinal]; }

}  // namespace zof::rt

using namespace zof::rt;

namespace {

// Initialises the runtime and resolves a device ordinal.
zofError_t deviceFor(int ordinal, Device** out) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  *out = device(ordinal);
  return *out ? zofSuccess : zofErrorInvalidDevice;
}

}  // namespace

extern "C" {

zofError_t zofInit(unsigned int flags) {
  if (flags != 0) return record(zofErrorInvalidValue);
  return record(ensureInitialized());
}

zofError_t zofGetDeviceCount(int* count) {
  if (count == nullptr) return record(zofErrorInvalidValue);
  zofError_t error = ensureInitialized();
  *count = deviceCount();
  return record(error);
}

zofError_t zofSetDevice(int ordinal) {
  Device* target = nullptr;
  if (zofError_t error = deviceFor(ordinal, &target); error != zofSuccess) return record(error);
  currentOrdinal = ordinal;
  return zofSuccess;
}

zofError_t zofGetDevice(int* ordinal) {
  if (ordinal == nullptr) return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  *ordinal = currentOrdinal;
  return zofSuccess;
}

zofError_t zofGetDeviceProperties(zofDeviceProp_t* prop, int ordinal) {
  if (prop == nullptr) return record(zofErrorInvalidValue);
  Device* target = nullptr;
  if (zofError_t error = deviceFor(ordinal, &target); error != zofSuccess) return record(error);
  const DeviceConfig& config = target->config();
  *prop = zofDeviceProp_t{};
  std::snprintf(prop->name, sizeof prop->name, "zof CPU device %d (%s)", ordinal,
                config.processor.c_str());
  std::snprintf(prop->tarvArchName, sizeof prop->tarvArchName, "%s", config.archName.c_str());
  prop->totalGlobalMem = kGlobalMemory;
  prop->sharedMemPerBlock = kSharedMemPerBlock;
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
  prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = kMaxThreadsPerBlock;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = prop->maxGridSize[2] = 65535;
  prop->clockRate = config.wallClockKhz;
  prop->wallClockRate = config.wallClockKhz;
  prop->multiProcessorCount = config.computeUnits;
  prop->managedMemory = config.managedMemory;
  prop->concurrentKernels = 1;
  prop->canMapHostMemory = 1;
  prop->pciBusID = ordinal;
  prop->major = 1;
  prop->minor = 0;
  return zofSuccess;
}

zofError_t zofDeviceGetAttribute(int* value, zofDeviceAttribute_t attr, int ordinal) {
  if (value == nullptr) return record(zofErrorInvalidValue);
  zofDeviceProp_t prop;
  if (zofError_t error = zofGetDeviceProperties(&prop, ordinal); error != zofSuccess) return error;
  switch (attr) {
    case zofDeviceAttributeMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; break;
    case zofDeviceAttributeMaxBlockDimX: *value = prop.maxThreadsDim[0]; break;
    case zofDeviceAttributeMaxBlockDimY: *value = prop.maxThreadsDim[1]; break;
    case zofDeviceAttributeMaxBlockDimZ: *value = prop.maxThreadsDim[2]; break;
    case zofDeviceAttributeMaxGridDimX: *value = prop.maxGridSize[0]; break;
    case zofDeviceAttributeMaxGridDimY: *value = prop.maxGridSize[1]; break;
    case zofDeviceAttributeMaxGridDimZ: *value = prop.maxGridSize[2]; break;
    case zofDeviceAttributeMaxSharedMemoryPerBlock: *value = int(prop.sharedMemPerBlock); break;
    case zofDeviceAttributeWarpSize: *value = prop.warpSize; break;
    case zofDeviceAttributeClockRate: *value = prop.clockRate; break;
    case zofDeviceAttributeMultiprocessorCount: *value = prop.multiProcessorCount; break;
    case zofDeviceAttributeManagedMemory: *value = prop.managedMemory; break;
    case zofDeviceAttributeConcurrentKernels: *value = prop.concurrentKernels; break;
    case zofDeviceAttributeWallClockRate: *value = prop.wallClockRate; break;
    default: return record(zofErrorInvalidValue);
  }
  return zofSuccess;
}

zofError_t zofDeviceSynchronize(void) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  return record(currentDevice().synchronize());
}

zofError_t zofDeviceReset(void) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  currentDevice().reset();
  return zofSuccess;
}

zofError_t zofRuntimeGetVersion(int* version) {
  if (version == nullptr) return record(zofErrorInvalidValue);
  *version = kRuntimeVersion;
  return zofSuccess;
}

}  // extern "C"
