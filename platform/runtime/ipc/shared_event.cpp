// Inter-process events over POSIX shared memory. A handle carries a magic, the creating process's
// identity (process id and start time), a serial and a random nonce; the shared object's name is
// made of them, and the object repeats them, so that a handle is honoured only when all of them
// match a live event of a live process. The creator holds a lock on the object for the event's
// life; the kernel drops it however the process ends, so an object nobody holds a lock on is an
// orphan that may go.
#include "ipc/shared_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace zof::rt::ipc {

// What a handle holds; the shared object starts with the same bytes.
struct HandleFields {
  uint32_t magic;
  uint16_t version;
  uint16_t reserved;
  uint32_t creatorPid;
  uint32_t reserved2;
  uint64_t creatorStart;  // clock ticks after boot, as /proc/<pid>/stat gives it
  uint64_t serial;
  uint8_t nonce[16];
  uint8_t padding[16];
};
static_assert(sizeof(HandleFields) == ZOF_IPC_HANDLE_SIZE);

struct SharedLayout {
  HandleFields identity;
  std::atomic<uint64_t> recorded;     // tickets handed out
  std::atomic<uint64_t> completed;    // the highest completed ticket
  std::atomic<uint32_t> completions;  // futex word, bumped at every completion
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "shared between processes, so the atomics must not need a lock");

namespace {

constexpr uint32_t kMagic = 0x4350495a;  // "ZIPC"
// 2: the creator holds its lock. Objects of the first layout are never taken for orphans.
constexpr uint16_t kVersion = 2;
constexpr int kCreateAttempts = 4;

// The start time of process `pid`, or nothing when there is no such process.
std::optional<uint64_t> processStart(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything; the fields after it are plain.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {  // the state is field 3, the start time 22
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

bool allZero(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; });
}

bool wellFormed(const HandleFields& fields) {
  return fields.magic == kMagic && fields.version == kVersion && fields.reserved == 0 &&
         fields.reserved2 == 0 && allZero(fields.padding, sizeof fields.padding) &&
         fields.creatorPid != 0 && fields.serial != 0 &&
         !allZero(fields.nonce, sizeof fields.nonce);
}

std::string objectName(const HandleFields& fields) {
  char name[96];
  int length = std::snprintf(name, sizeof name, "/zof-event-%u-%llu-", fields.creatorPid,
                             static_cast<unsigned long long>(fields.serial));
  for (uint8_t byte : fields.nonce)
    length += std::snprintf(name + length, sizeof name - length, "%02x", byte);
  return name;
}

// Objects this process created and has not removed yet: removed at exit, so that events the
// program never destroyed leave nothing behind.
struct CreatedObjects {
  std::mutex mutex;
  std::set<std::string> names;
  pid_t owner = getpid();
};

CreatedObjects& createdObjects() {
  static auto* objects = [] {
    auto* created = new CreatedObjects;
    std::atexit([] {
      CreatedObjects& objects = createdObjects();
      std::lock_guard lock(objects.mutex);
      // A forked child inherits the list; the objects are its parent's.
      if (objects.owner != getpid()) return;
      for (const std::string& name : objects.names) shm_unlink(name.c_str());
      objects.names.clear();
    });
    return created;
  }();
  return *objects;
}

// Removes the object `name` when it is one of ours whose creator is gone: complete (the creator
// wrote its identity while holding its lock) and held by nobody.
void removeIfOrphaned(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat status{};
  HandleFields identity{};
  // Taking the lock fails while the creator lives; once taken, the creator cannot come back.
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
      status.st_size == static_cast<off_t>(sizeof(SharedLayout)) &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      pread(fd, &identity, sizeof identity, 0) == static_cast<ssize_t>(sizeof identity) &&
      identity.magic == kMagic && identity.version == kVersion && objectName(identity) == name)
    shm_unlink(name.c_str());
  close(fd);
}

// Removes the objects of every exporter that is gone, however it ended.
void removeOrphans() {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with("zof-event-"))
      removeIfOrphaned(std::string("/") + entry->d_name);
  }
  closedir(dir);
}

// Blocks until the lock is ours: another process may hold it for a moment to see whether the
// object is an orphan.
bool lockForLife(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

SharedLayout* mapLayout(int fd) {
  void* memory = mmap(nullptr, sizeof(SharedLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<SharedLayout*>(memory);
}

long futex(std::atomic<uint32_t>* word, int operation, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, nullptr, nullptr,
                 0);
}

}  // namespace

zofError_t SharedEvent::create(std::shared_ptr<SharedEvent>* out) {
  static std::atomic<uint64_t> serials{0};
  // Once per process: its first export cleans up after those that ended without removing theirs.
  static std::once_flag swept;
  std::call_once(swept, removeOrphans);
  HandleFields fields{};
  fields.magic = kMagic;
  fields.version = kVersion;
  fields.creatorPid = static_cast<uint32_t>(getpid());
  std::optional<uint64_t> start = processStart(getpid());
  if (!start) return zofErrorUnknown;
  fields.creatorStart = *start;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    fields.serial = serials.fetch_add(1) + 1;
    if (getrandom(fields.nonce, sizeof fields.nonce, 0) != sizeof fields.nonce ||
        allZero(fields.nonce, sizeof fields.nonce))
      continue;
    std::string name = objectName(fields);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // someone else's object under this name: never reuse it
      return zofErrorOutOfMemory;
    }
    SharedLayout* layout = nullptr;
    // Locked before the object is complete, so that nobody takes it for an orphan; the umask
    // may only have narrowed the mode: owner-only read and write it is.
    if (lockForLife(fd) && fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
        ftruncate(fd, sizeof(SharedLayout)) == 0)
      layout = mapLayout(fd);
    if (layout == nullptr) {
      shm_unlink(name.c_str());
      close(fd);
      return zofErrorOutOfMemory;
    }
    new (layout) SharedLayout{fields, {0}, {0}, {0}};
    {
      CreatedObjects& objects = createdObjects();
      std::lock_guard lock(objects.mutex);
      objects.names.insert(name);
    }
    out->reset(new SharedEvent(layout, std::move(name), fd));
    return zofSuccess;
  }
  return zofErrorOutOfMemory;
}

zofError_t SharedEvent::open(const zofIpcEventHandle_t& handle, std::shared_ptr<SharedEvent>* out) {
  HandleFields fields;
  std::memcpy(&fields, handle.reserved, sizeof fields);
  if (!wellFormed(fields)) return zofErrorInvalidValue;
  std::string name = objectName(fields);
  // A stale handle of a process that is gone (or of an earlier process with the same id).
  if (processStart(static_cast<pid_t>(fields.creatorPid)) != fields.creatorStart) {
    removeIfOrphaned(name);
    return zofErrorInvalidHandle;
  }
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return zofErrorInvalidHandle;
  struct stat status{};
  bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
              (status.st_mode & 0777) == (S_IRUSR | S_IWUSR) &&
              status.st_size == static_cast<off_t>(sizeof(SharedLayout));
  SharedLayout* layout = ours ? mapLayout(fd) : nullptr;
  close(fd);
  if (layout == nullptr) return zofErrorInvalidHandle;
  if (std::memcmp(&layout->identity, &fields, sizeof fields) != 0) {
    munmap(layout, sizeof(SharedLayout));
    return zofErrorInvalidHandle;
  }
  out->reset(new SharedEvent(layout, std::move(name), -1));
  return zofSuccess;
}

SharedEvent::SharedEvent(SharedLayout* layout, std::string name, int ownerLock)
    : layout_(layout), name_(std::move(name)), ownerLock_(ownerLock) {}

SharedEvent::~SharedEvent() {
  withdraw();
  munmap(layout_, sizeof(SharedLayout));
  if (ownerLock_ >= 0) close(ownerLock_);
}

void SharedEvent::withdraw() {
  if (ownerLock_ < 0) return;
  CreatedObjects& objects = createdObjects();
  std::lock_guard lock(objects.mutex);
  if (objects.owner == getpid() && objects.names.erase(name_) != 0) shm_unlink(name_.c_str());
}

zofIpcEventHandle_t SharedEvent::handle() const {
  zofIpcEventHandle_t handle;
  std::memcpy(handle.reserved, &layout_->identity, sizeof handle.reserved);
  return handle;
}

uint64_t SharedEvent::beginRecord() { return layout_->recorded.fetch_add(1) + 1; }

void SharedEvent::complete(uint64_t ticket) {
  uint64_t done = layout_->completed.load();
  while (done < ticket && !layout_->completed.compare_exchange_weak(done, ticket)) {
  }
  layout_->completions.fetch_add(1);
  futex(&layout_->completions, FUTEX_WAKE, INT32_MAX);
}

uint64_t SharedEvent::latest() const { return layout_->recorded.load(); }

bool SharedEvent::reached(uint64_t ticket) const { return layout_->completed.load() >= ticket; }

void SharedEvent::waitFor(uint64_t ticket) const {
  for (;;) {
    uint32_t seen = layout_->completions.load();
    if (reached(ticket)) return;
    futex(&layout_->completions, FUTEX_WAIT, seen);
  }
}

}  // namespace zof::rt::ipc
