// Offload bundles: reading the image a program registered (every offset and size checked against
// the image before use) and choosing the entry that serves a device.
#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "kernels/kernels.h"
#include "spirv/spirv.h"
#include "zof/zof_offload_bundle.h"

namespace zof::rt::spirv {

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kRecordBytes = 16;

uint32_t readWord(std::span<const std::byte> bytes, size_t at) {
  uint32_t value = 0;
  for (int byte = 3; byte >= 0; --byte)
    value = (value << 8) | std::to_integer<uint32_t>(bytes[at + byte]);
  return value;
}

// The range [offset, offset + size) of the image, if it lies inside it.
bool range(std::span<const std::byte> image, uint32_t offset, uint32_t size,
           std::span<const std::byte>* out) {
  if (uint64_t(offset) + size > image.size()) return false;
  *out = image.subspan(offset, size);
  return true;
}

// Splits "<kind>-<arch>-<vendor>-<os>-<environment>-<processor>".
bool parseIdentifier(std::string_view identifier, BundleEntry* entry) {
  size_t dashes[5];
  size_t from = 0;
  for (size_t& dash : dashes) {
    dash = identifier.find('-', from);
    if (dash == std::string_view::npos) return false;
    from = dash + 1;
  }
  entry->kind = identifier.substr(0, dashes[0]);
  entry->triple = identifier.substr(dashes[0] + 1, dashes[4] - dashes[0] - 1);
  entry->processor = identifier.substr(dashes[4] + 1);
  // Kind, arch, vendor and os are never empty; only the environment may be.
  for (int field = 0; field < 4; ++field) {
    const size_t start = field == 0 ? 0 : dashes[field - 1] + 1;
    if (dashes[field] == start) return false;
  }
  for (char c : identifier)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool isSpirvEntry(const BundleEntry& entry) {
  static const std::string kProcessor = ZOF_OFFLOAD_SPIRV_PROCESSOR;
  return entry.kind == ZOF_OFFLOAD_KIND && entry.triple.starts_with("spirv64-") &&
         entry.processor == kProcessor;
}

// A device entry for a concrete processor serves a device of that processor when it names no
// features or exactly the device's.
bool servesDevice(const BundleEntry& entry, const DeviceConfig& device) {
  return entry.kind == ZOF_OFFLOAD_KIND && !isSpirvEntry(entry) &&
         (entry.processor == device.processor || entry.processor == device.archName);
}

}  // namespace

zofError_t readBundle(std::span<const std::byte> image, std::vector<BundleEntry>* entries) {
  if (image.size() < kHeaderBytes ||
      std::memcmp(image.data(), ZOF_OFFLOAD_IMAGE_MAGIC, 8) != 0 ||
      readWord(image, 8) != ZOF_OFFLOAD_IMAGE_VERSION)
    return zofErrorInvalidImage;
  const uint32_t count = readWord(image, 12);
  if ((image.size() - kHeaderBytes) / kRecordBytes < count) return zofErrorInvalidImage;
  std::set<std::string_view> identifiers;
  entries->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = kHeaderBytes + kRecordBytes * i;
    std::span<const std::byte> identifier;
    BundleEntry entry;
    if (!range(image, readWord(image, record), readWord(image, record + 4), &identifier) ||
        !range(image, readWord(image, record + 8), readWord(image, record + 12), &entry.content))
      return zofErrorInvalidImage;
    const std::string_view text(reinterpret_cast<const char*>(identifier.data()),
                                identifier.size());
    if (!parseIdentifier(text, &entry) || !identifiers.insert(text).second)
      return zofErrorInvalidImage;
    entries->push_back(std::move(entry));
  }
  return zofSuccess;
}

bool isOffloadBundle(const void* data) {
  uint32_t magic = 0;
  if (data != nullptr) std::memcpy(&magic, data, sizeof magic);
  return magic == ZOF_OFFLOAD_WRAPPER_MAGIC;
}

zofError_t OffloadImage::readLocked() {
  zof_offload_wrapper wrapper;
  std::memcpy(&wrapper, wrapper_, sizeof wrapper);
  if (wrapper.version != ZOF_OFFLOAD_WRAPPER_VERSION || wrapper.image == nullptr)
    return zofErrorInvalidImage;
  const std::span image(static_cast<const std::byte*>(wrapper.image), wrapper.imageSize);
  if (zofError_t error = readBundle(image, &entries_); error != zofSuccess) return error;
  // The module is parsed now, while the program's image is sure to be there; only the parsed
  // form is kept.
  for (BundleEntry& entry : entries_) {
    if (isSpirvEntry(entry)) {
      auto module = std::make_unique<Module>();
      spirvError_ = parseModule(entry.content, module.get());
      if (spirvError_ == zofSuccess) spirv_ = std::move(module);
    }
    entry.content = {};
  }
  return zofSuccess;
}

zofError_t OffloadImage::bind(const std::string& name, const DeviceConfig& device,
                              KernelInfo& info) {
  std::lock_guard lock(mutex_);
  if (!read_) {
    readError_ = readLocked();
    read_ = true;
  }
  if (readError_ != zofSuccess) return readError_;

  bool hasSpirv = false;
  for (const BundleEntry& entry : entries_) {
    // Code for a concrete processor is a code object, which this platform loads only as a
    // module file; it still takes precedence, as it would on the processor it was built for.
    if (servesDevice(entry, device)) return zofErrorNotSupported;
    hasSpirv = hasSpirv || isSpirvEntry(entry);
  }
  if (!hasSpirv) return zofErrorNoBinaryForProcessor;
  if (spirvError_ != zofSuccess) return spirvError_;

  std::shared_ptr<const Kernel> kernel;
  if (zofError_t error = prepareKernel(*spirv_, name, &kernel); error != zofSuccess) return error;
  info.code = &kernel->entry;
  std::copy(std::begin(kernel->maxBlockDim), std::end(kernel->maxBlockDim), info.maxBlockDim);
  info.spirv = std::move(kernel);
  return zofSuccess;
}

}  // namespace zof::rt::spirv
