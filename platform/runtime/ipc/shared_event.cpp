// Inter-process events over POSIX shared memory. A handle carries a magic, the creating process's
// identity (process id and start time), a serial and a random nonce; the shared object's name is
// made of them, and the object repeats them, so that a handle is honoured only when all of them
// match a live event of a live process. The creator makes the object without a name, locks and
// fills it, and only then names it; it holds the lock for the event's life, and the kernel drops
// it however the process ends. So a named object that nobody holds a lock on is an orphan that
// may go, and an export cut short leaves nothing behind.
#include "ipc/shared_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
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

// Records that may be outstanding at once: a record waits while the one this many tickets before
// it has not completed.
constexpr uint64_t kRecordSlots = 1024;

struct SharedLayout {
  HandleFields identity;
  std::atomic<uint64_t> recorded;     // tickets handed out
  std::atomic<uint32_t> completions;  // futex word, bumped at every completion
  // Ticket t completes in slot t % kRecordSlots, which holds the last ticket completed there. A
  // slot takes its next ticket only once the one before completed, so a slot that reached t
  // means that t itself completed, whatever later tickets did.
  std::atomic<uint64_t> completed[kRecordSlots];
};

namespace {

constexpr uint32_t kMagic = 0x4350495a;  // "ZIPC"
// 3: records complete one by one, and the creator's lock is an open-file-description lock.
constexpr uint16_t kVersion = 3;
constexpr int kCreateAttempts = 4;
constexpr std::string_view kObjectFolder = "/dev/shm";

// This process's start time, as handles carry it.
std::optional<uint64_t> startTime() {
  std::ifstream file("/proc/self/stat");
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

std::string pathOf(const std::string& name) { return std::string(kObjectFolder) + name; }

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
      for (const std::string& name : objects.names) unlink(pathOf(name).c_str());
      objects.names.clear();
    });
    return created;
  }();
  return *objects;
}

// The creator's lock: on the open file description, so that it is dropped only when every
// descriptor of it is closed, a forked child's included, however the processes end.
bool lockForLife(int fd) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when `fd` is a regular file of this user whose creator is gone. Looking takes no lock, so
// processes looking at the same time never take each other for the creator.
bool orphaned(int fd) {
  struct stat status{};
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
}

// Opens the object `name` without waiting (it may be anything, a FIFO included), or -1.
int openObject(const std::string& name, int access) {
  return open(pathOf(name).c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the objects of every exporter that is gone, whatever state it left them in.
void removeOrphans() {
  DIR* dir = opendir(std::string(kObjectFolder).c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (!std::string_view(entry->d_name).starts_with("zof-event-")) continue;
    const std::string name = std::string("/") + entry->d_name;
    const int fd = openObject(name, O_RDONLY);
    if (fd < 0) continue;
    if (orphaned(fd)) unlink(pathOf(name).c_str());
    close(fd);
  }
  closedir(dir);
}

// Gives the unnamed object `fd` its name; fails with EEXIST when the name is taken.
bool giveName(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pathOf(name).c_str(), AT_SYMLINK_FOLLOW) == 0;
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
  std::optional<uint64_t> start = startTime();
  if (!start) return zofErrorUnknown;
  fields.creatorStart = *start;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    fields.serial = serials.fetch_add(1) + 1;
    if (getrandom(fields.nonce, sizeof fields.nonce, 0) != sizeof fields.nonce ||
        allZero(fields.nonce, sizeof fields.nonce))
      continue;
    const int fd = ::open(std::string(kObjectFolder).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return zofErrorOutOfMemory;
    // The umask may only have narrowed the mode: owner-only read and write it is.
    SharedLayout* layout = nullptr;
    if (lockForLife(fd) && fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
        ftruncate(fd, sizeof(SharedLayout)) == 0)
      layout = mapLayout(fd);
    if (layout == nullptr) {
      close(fd);
      return zofErrorOutOfMemory;
    }
    new (layout) SharedLayout{};
    layout->identity = fields;
    std::string name = objectName(fields);
    if (!giveName(fd, name)) {
      const int error = errno;
      munmap(layout, sizeof(SharedLayout));
      close(fd);
      if (error == EEXIST) continue;  // someone else's object under this name: never reuse it
      return zofErrorOutOfMemory;
    }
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
  const int fd = openObject(name, O_RDWR);
  if (fd < 0) return zofErrorInvalidHandle;
  // A stale handle: its creator is gone (killed or ended, reaped or not).
  if (orphaned(fd)) {
    unlink(pathOf(name).c_str());
    close(fd);
    return zofErrorInvalidHandle;
  }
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
  if (objects.owner == getpid() && objects.names.erase(name_) != 0) unlink(pathOf(name_).c_str());
}

zofIpcEventHandle_t SharedEvent::handle() const {
  zofIpcEventHandle_t handle;
  std::memcpy(handle.reserved, &layout_->identity, sizeof handle.reserved);
  return handle;
}

uint64_t SharedEvent::beginRecord() {
  const uint64_t ticket = layout_->recorded.fetch_add(1) + 1;
  // The ticket's slot is free once the ticket that had it before has completed.
  if (ticket > kRecordSlots) waitFor(ticket - kRecordSlots);
  return ticket;
}

void SharedEvent::complete(uint64_t ticket) {
  layout_->completed[ticket % kRecordSlots].store(ticket);
  layout_->completions.fetch_add(1);
  futex(&layout_->completions, FUTEX_WAKE, INT32_MAX);
}

uint64_t SharedEvent::latest() const { return layout_->recorded.load(); }

bool SharedEvent::reached(uint64_t ticket) const {
  return ticket == 0 || layout_->completed[ticket % kRecordSlots].load() >= ticket;
}

void SharedEvent::waitFor(uint64_t ticket) const {
  for (;;) {
    uint32_t seen = layout_->completions.load();
    if (reached(ticket)) return;
    futex(&layout_->completions, FUTEX_WAIT, seen);
  }
}

}  // namespace zof::rt::ipc
