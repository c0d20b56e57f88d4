// Object files in the IPC folder and the process-wide cache of mapped objects.
//
//   creator identity    /proc/PID/stat start times, liveness of a creator
//   object files        mapping an existing file, making a new one under a temporary name
//   cache               lookup by canonical name, validation, references, removal at exit
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>

#include "ipc.h"
#include "port/port.h"
#include "sync_object.h"

namespace {

// ---- creator identity ----------------------------------------------------------------------

// This process's id without a system call (getpid is one); forgotten in a forked child.
std::atomic<pid_t> g_pid{0};

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

pid_t self_pid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_pid); });
        p = getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

// Start time (field 22 of /proc/PID/stat) of a process; 0 when it cannot be read. `state` gets
// the process state letter.
uint64_t proc_start(pid_t pid, char* state) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = port::retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = port::retry_eintr([&] { return read(fd, buf, sizeof buf - 1); });
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command name may hold spaces and parentheses
    if (p == nullptr || p[1] != ' ') return 0;
    p += 2;
    if (state != nullptr) *state = *p;
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr) return 0;
        ++p;
    }
    return strtoull(p, nullptr, 10);
}

uint64_t self_start() {
    static std::atomic<pid_t> cached_pid{0};
    static std::atomic<uint64_t> cached{0};
    pid_t me = self_pid();
    if (cached_pid.load(std::memory_order_acquire) != me) {
        cached.store(proc_start(me, nullptr), std::memory_order_relaxed);
        cached_pid.store(me, std::memory_order_release);
    }
    return cached.load(std::memory_order_relaxed);
}

// True when the process pid with start time `start` still runs (a zombie counts as dead). Its
// /proc entry answers for a live process and for a gone one; kill() is asked only when /proc
// cannot be read.
bool creator_alive(pid_t pid, uint64_t start) {
    if (pid == self_pid()) return start == self_start();
    char state = '?';
    errno = 0;
    uint64_t s = proc_start(pid, &state);
    if (s == 0) {
        if (errno == ENOENT) return false;
        return !(kill(pid, 0) != 0 && errno == ESRCH);  // unreadable /proc: trust kill()
    }
    if (state == 'Z' || state == 'X') return false;
    return s == start;
}

// The creator last found alive by creator_alive, and when (coarse ms): an opener that maps the
// same creator's objects again within 100 ms (a client registering and unregistering in a loop)
// takes that answer instead of reading /proc again, as a cached object does (dead_now). Nothing
// is held: a word pair under a lock.
struct SeenAlive {
    std::mutex mu;
    pid_t pid = 0;
    uint64_t start = 0;
    int64_t at_ms = 0;
};
SeenAlive& seen_alive() {
    static port::Forever<SeenAlive> s;
    return s.get();
}

bool creator_alive_checked(pid_t pid, uint64_t start) {
    const bool alive = creator_alive(pid, start);
    SeenAlive& s = seen_alive();
    std::lock_guard<std::mutex> lock(s.mu);
    if (alive) {
        s.pid = pid;
        s.start = start;
        s.at_ms = port::coarse_ms();
    } else if (s.pid == pid) {
        s.pid = 0;
    }
    return alive;
}

// creator_alive, or the answer of a look at the same creator less than 100 ms ago.
bool creator_alive_recently(pid_t pid, uint64_t start) {
    {
        SeenAlive& s = seen_alive();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.pid == pid && s.start == start && port::coarse_ms() - s.at_ms < 100) return true;
    }
    return creator_alive_checked(pid, start);
}

uint64_t new_generation() {
    static std::atomic<uint64_t> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return (t ^ (static_cast<uint64_t>(self_pid()) << 44)) +
           counter.fetch_add(1) * 0x9E3779B97F4A7C15u;
}

void futex_wake_all(void* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- the look every 100 ms ------------------------------------------------------------------

// True when the kernel keeps its time by the time-stamp counter (it checked that the counter runs
// at a constant rate and alike on every CPU, and stops using it when it finds otherwise).
bool counter_trusted() {
#if defined(__x86_64__) || defined(__i386__)
    int fd = port::retry_eintr([] {
        return open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                    O_RDONLY | O_CLOEXEC);
    });
    if (fd < 0) return false;
    char buf[8] = {};
    ssize_t n = port::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    close(fd);
    return n == 4 && memcmp(buf, "tsc\n", 4) == 0;
#else
    return false;
#endif
}

int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Measures the tick rate against the monotonic clock over 50 ms or more of the process's first
// looks; called where a look reads the clock anyway, until the rate is known.
__attribute__((noinline)) void measure_tick() {
    enum : int { kNotBegun, kBusy, kMeasuring, kDone };
    static std::atomic<int> state{kNotBegun};
    static uint64_t t0 = 0;
    static int64_t ns0 = 0;
    int s = state.load(std::memory_order_acquire);
    if (s == kNotBegun) {
        if (!state.compare_exchange_strong(s, kBusy)) return;
        if (!counter_trusted()) {
            state.store(kDone, std::memory_order_release);
            return;
        }
        t0 = port::tick();
        ns0 = mono_ns();
        state.store(kMeasuring, std::memory_order_release);
        return;
    }
    if (s != kMeasuring) return;
    uint64_t t = port::tick();
    int64_t ns = mono_ns();
    if (ns - ns0 < 50000000) return;
    if (!state.compare_exchange_strong(s, kDone)) return;
    if (t > t0)
        port::g_look_ticks.store(static_cast<uint64_t>(static_cast<double>(t - t0) * 97e6 /
                                                       static_cast<double>(ns - ns0)),
                                 std::memory_order_relaxed);
}

// The system calls behind object_dead, at most every 100 ms per object: whether the creator still
// runs and the file under the name is still this object.
bool creator_gone(port::Object* o, int64_t now) {
    o->checked_ms.store(now, std::memory_order_relaxed);
    struct stat st;
    if (!creator_alive_checked(static_cast<pid_t>(o->hdr->creator_pid), o->hdr->creator_start) ||
        (o->path[0] != '\0' &&
         (lstat(o->path, &st) != 0 || st.st_ino != o->ino || st.st_dev != o->dev))) {
        o->dead.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// A look may be due (the tick passed the object's mark, or there is no tick): the clock decides,
// and the next mark is set. This process's own and persistent objects are never looked at, only
// marked.
bool look_due(port::Object* o, bool force) {
    const uint64_t t = port::tick();
    const uint64_t per = port::g_look_ticks.load(std::memory_order_relaxed);
    if (per == 0) measure_tick();
    if (o->persistent || o->owner.load(std::memory_order_relaxed) == self_pid()) {
        if (per != 0) o->due_tick.store(t + per, std::memory_order_relaxed);
        return false;
    }
    const int64_t now = port::coarse_ms();
    int64_t since = now - o->checked_ms.load(std::memory_order_relaxed);
    if (since < 0) since = 0;
    if (!force && since < 100) {
        if (per != 0)
            o->due_tick.store(t + per / 100 * static_cast<uint64_t>(100 - since),
                              std::memory_order_relaxed);
        return false;
    }
    if (per != 0) o->due_tick.store(t + per, std::memory_order_relaxed);
    return creator_gone(o, now);
}

// ---- object files ----------------------------------------------------------------------------

enum class Found { kLive, kMissing, kDead, kError };

// Maps the object file at path. kLive: *out is a fresh Object (unused, not cached). kDead: the
// file exists but is removed, from a dead creator or not an object file; *out is set when its
// header could be mapped (so a replacing creator can mark it removed). kError: *err is set.
// An opener passes recent, and takes a creator found alive in the last 100 ms as alive; a
// creator, about to replace a dead one's file, always looks again.
Found map_file(const char* path, port::Object** out, DWORD* err, bool recent) {
    *out = nullptr;
    // The folder was checked (object_path); the file itself must be no link, and only trusted
    // users' files are taken: whoever owns an object file can rewrite it at will.
    int fd = port::retry_eintr(
        [&] { return open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) {
        if (errno == ENOENT) return Found::kMissing;
        *err = errno == ELOOP ? ERROR_ACCESS_DENIED : port::win_error_from_errno(errno);
        return Found::kError;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = port::win_error_from_errno(errno);
        close(fd);
        return Found::kError;
    }
    if (port::check_ipc_entry(st, false) != ERROR_SUCCESS) {
        close(fd);
        *err = ERROR_ACCESS_DENIED;
        return Found::kError;
    }
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < port::kObjectFileSize) {
        close(fd);
        return Found::kDead;
    }
    void* p = mmap(nullptr, port::kObjectFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = port::win_error_from_errno(errno);
        close(fd);
        return Found::kError;
    }
    auto* hdr = static_cast<port::ObjectHeader*>(p);
    auto* o = port::alloc<port::Object>();
    if (o == nullptr) {
        munmap(p, port::kObjectFileSize);
        close(fd);
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return Found::kError;
    }
    o->hdr = hdr;
    o->dev = st.st_dev;
    o->ino = st.st_ino;
    snprintf(o->path, sizeof o->path, "%s", path);
    *out = o;
    bool valid = hdr->magic == port::kObjectMagic && hdr->version == port::kObjectVersion;
    if (valid && hdr->type == static_cast<uint16_t>(port::ObjectType::kMapping))
        valid = static_cast<uint64_t>(st.st_size) >= port::kObjectDataOffset + hdr->data_size;
    if (!valid) {
        close(fd);
        munmap(p, port::kObjectFileSize);
        delete o;
        *out = nullptr;
        return Found::kDead;
    }
    o->generation = hdr->generation;
    o->type = static_cast<port::ObjectType>(hdr->type);
    o->persistent = (hdr->flags & port::kObjectPersistent) != 0;
    if (o->type == port::ObjectType::kSemaphore)
        o->maximum = static_cast<port::SemaphoreState*>(o->state())->maximum;
    if (o->type == port::ObjectType::kMapping)
        o->fd = fd;
    else
        close(fd);
    if (__atomic_load_n(&hdr->removed, __ATOMIC_ACQUIRE) != 0) return Found::kDead;
    if ((hdr->flags & port::kObjectPersistent) == 0) {
        const auto pid = static_cast<pid_t>(hdr->creator_pid);
        if (!(recent ? creator_alive_recently(pid, hdr->creator_start)
                     : creator_alive_checked(pid, hdr->creator_start)))
            return Found::kDead;
    }
    return Found::kLive;
}

void free_object(port::Object* o) {
    if (o->hdr != nullptr) munmap(o->hdr, port::kObjectFileSize);
    if (o->fd >= 0) close(o->fd);
    delete o;
}

void mark_removed(port::Object* o) {
    __atomic_store_n(&o->hdr->removed, 1u, __ATOMIC_SEQ_CST);
    port::object_wake_all(o);
}

// Where temporary object files and the creators' lock live: beside Global/ and Local/, under a
// name no object name can reach. A checked descriptor of the folder, made when missing and make
// is set.
DWORD work_dir(int* fd, bool make = true) { return port::open_ipc_folder(".objtmp", make, fd); }

// Serialises creators and removers of one IPC folder (openers never take it). error() is not
// ERROR_SUCCESS when the lock could not be taken: a create then fails rather than go on unlocked.
// A remover passes make = false: a folder that is gone holds nothing to remove.
class CreatorLock {
  public:
    explicit CreatorLock(bool make = true) {
        int dir = -1;
        if ((err_ = work_dir(&dir, make)) != ERROR_SUCCESS) return;
        fd_ = port::retry_eintr([&] {
            return openat(dir, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          port::object_mode());
        });
        int e = errno;
        close(dir);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            err_ = fd_ < 0 && e != ELOOP && e != EISDIR ? port::win_error_from_errno(e)
                                                        : ERROR_ACCESS_DENIED;
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        // Whoever made the file gives it the objects' mode, whatever the umask.
        if (st.st_uid == geteuid() && (st.st_mode & 07777) != port::object_mode())
            fchmod(fd_, port::object_mode());
        if (port::retry_eintr([&] { return flock(fd_, LOCK_EX); }) != 0) {
            err_ = port::win_error_from_errno(errno);
            close(fd_);
            fd_ = -1;
        }
    }
    ~CreatorLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    CreatorLock(const CreatorLock&) = delete;
    CreatorLock& operator=(const CreatorLock&) = delete;
    DWORD error() const { return err_; }

  private:
    int fd_ = -1;
    DWORD err_ = ERROR_SUCCESS;
};

// Makes a new object file: a temporary file, initialised, then renamed onto `path` (or left
// unnamed when path is null). Returns the Object (unused, not cached) or nullptr with *err set.
port::Object* make_file(const char* path, const port::CreateSpec& how, DWORD* err) {
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    char tmp[4096] = {};
    if (path != nullptr) {
        int dirfd = -1;
        if ((*err = work_dir(&dirfd)) != ERROR_SUCCESS) return nullptr;
        close(dirfd);  // checked; the creator lock keeps the folder from changing hands
        int w = snprintf(tmp, sizeof tmp, "%s/.objtmp/%d.%u", port::ipc_dir(),
                         static_cast<int>(self_pid()), counter.fetch_add(1));
        if (w < 0 || static_cast<size_t>(w) >= sizeof tmp) {
            *err = ERROR_FILENAME_EXCED_RANGE;
            return nullptr;
        }
        fd = port::retry_eintr([&] {
            return open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        port::object_mode());
        });
        // The umask may have narrowed the mode; objects get exactly the configured one.
        if (fd >= 0 && fchmod(fd, port::object_mode()) != 0) {
            *err = port::win_error_from_errno(errno);
            close(fd);
            unlink(tmp);
            return nullptr;
        }
    } else {
        fd = static_cast<int>(syscall(SYS_memfd_create, "teskcli-mapping", MFD_CLOEXEC));
    }
    if (fd < 0) {
        *err = port::win_error_from_errno(errno);
        return nullptr;
    }
    auto fail = [&](int e) -> port::Object* {
        *err = port::win_error_from_errno(e);
        close(fd);
        if (path != nullptr) unlink(tmp);
        return nullptr;
    };
    off_t size = static_cast<off_t>(how.type == port::ObjectType::kMapping
                                        ? port::kObjectDataOffset + how.data_size
                                        : port::kObjectFileSize);
    if (ftruncate(fd, size) != 0) return fail(errno);
    void* p = mmap(nullptr, port::kObjectFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(errno);
    auto* hdr = static_cast<port::ObjectHeader*>(p);
    hdr->magic = port::kObjectMagic;
    hdr->version = port::kObjectVersion;
    hdr->type = static_cast<uint16_t>(how.type);
    hdr->creator_pid = static_cast<uint32_t>(self_pid());
    hdr->flags = how.flags;
    hdr->creator_start = self_start();
    hdr->generation = new_generation();
    hdr->removed = 0;
    hdr->data_size = how.data_size;
    if (how.init != nullptr) how.init(reinterpret_cast<char*>(p) + port::kStateOffset, how.arg);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        munmap(p, port::kObjectFileSize);
        return fail(e);
    }
    // Allocated before the rename: once the file has the object's name, nothing may fail.
    auto* o = port::alloc<port::Object>();
    if (o == nullptr) {
        munmap(p, port::kObjectFileSize);
        return fail(ENOMEM);
    }
    if (path != nullptr && rename(tmp, path) != 0) {
        int e = errno;
        delete o;
        munmap(p, port::kObjectFileSize);
        return fail(e);
    }
    o->hdr = hdr;
    o->dev = st.st_dev;
    o->ino = st.st_ino;
    o->generation = hdr->generation;
    o->type = how.type;
    o->persistent = (how.flags & port::kObjectPersistent) != 0;
    if (o->type == port::ObjectType::kSemaphore)
        o->maximum = static_cast<port::SemaphoreState*>(o->state())->maximum;
    o->owner.store((how.flags & port::kObjectPersistent) != 0 ? 0 : self_pid());
    if (path != nullptr) snprintf(o->path, sizeof o->path, "%s", path);
    if (how.type == port::ObjectType::kMapping)
        o->fd = fd;
    else
        close(fd);
    return o;
}

// Unlinks the creator's object file unless another object has taken its name meanwhile.
void unlink_own(port::Object* o) {
    if (o->path[0] == '\0') return;
    CreatorLock lock(false);
    if (lock.error() != ERROR_SUCCESS) return;  // marked removed: the next creator replaces it
    struct stat st;
    if (lstat(o->path, &st) == 0 && st.st_ino == o->ino && st.st_dev == o->dev) unlink(o->path);
}

// ---- cache -----------------------------------------------------------------------------------

// Canonical cache key of a name: "G\" or "L\" and the name after its prefix. False when the name
// cannot be valid (object_path then gives the exact error).
bool make_key(const char* name, char* key, size_t size) {
    const char* rest = name;
    char kind = 'L';
    if (memcmp(name, "Global\\", 7) == 0 || strncasecmp(name, "Global\\", 7) == 0) {
        rest = name + 7;
        kind = 'G';
    } else if (strncasecmp(name, "Local\\", 6) == 0) {
        rest = name + 6;
    }
    size_t n = strnlen(rest, port::kMaxObjectName + 1);
    if (n == 0 || n > port::kMaxObjectName || n + 3 > size) return false;
    key[0] = kind;
    key[1] = '\\';
    memcpy(key + 2, rest, n + 1);
    return true;
}

struct Cache {
    std::mutex mu;
    std::unordered_map<std::string_view, port::Object*> map;  // keys point into Object::key
    std::string dir;  // the IPC folder the entries belong to
    bool atexit_set = false;
};

Cache& cache() {
    static port::Forever<Cache> c;  // handles may close from exit handlers
    return c.get();
}

constexpr uint64_t kCachedBit = port::Object::kCachedBit;
constexpr uint64_t kSoftUnit = port::Object::kSoftUnit;
constexpr uint64_t kHardMask = port::Object::kHardMask;

// Takes o out of the cache (lock held); frees it when nothing else holds it.
void evict(Cache& c, port::Object* o) {
    c.map.erase(std::string_view(o->key));
    if (o->use.fetch_and(~kCachedBit) == kCachedBit) free_object(o);
}

// Drops every entry when the IPC folder changed (lock held).
void check_dir(Cache& c) {
    const char* d = port::ipc_dir();
    if (c.dir == d) return;
    while (!c.map.empty()) evict(c, c.map.begin()->second);
    try {
        c.dir = d;
    } catch (const std::bad_alloc&) {
        c.dir.clear();  // the next call empties the cache again
    }
}

// Keeps the cache bounded: unused entries go once it grows large (lock held).
void trim(Cache& c) {
    if (c.map.size() < 512) return;
    for (auto it = c.map.begin(); it != c.map.end();) {
        port::Object* o = (it++)->second;  // evict erases o's entry only
        if (o->use.load() == kCachedBit && o->owner.load() != self_pid()) evict(c, o);
    }
}

void remove_at_exit() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    pid_t me = self_pid();
    for (auto& kv : c.map) {
        port::Object* o = kv.second;
        if (o->owner.load() != me) continue;
        mark_removed(o);
        unlink_own(o);
        o->owner.store(0);
    }
}

// A cached entry for key that is still valid, or nullptr (lock held; stale entries go). A
// creator looks at the other creator at once; an opener may trust a check made in the last
// 100 ms, which keeps a cached open free of system calls.
port::Object* lookup(Cache& c, const char* key, bool force) {
    auto it = c.map.find(std::string_view(key));
    if (it == c.map.end()) return nullptr;
    port::Object* o = it->second;
    if (port::object_dead(o, force)) {
        evict(c, o);
        return nullptr;
    }
    return o;
}

// Puts a freshly mapped object into the cache, or returns the cached one for the same file
// (freeing the fresh one). Lock held.
port::Object* insert(Cache& c, port::Object* fresh, const char* key) {
    auto it = c.map.find(std::string_view(key));
    if (it != c.map.end()) {
        port::Object* old = it->second;
        if (old->dev == fresh->dev && old->ino == fresh->ino &&
            old->generation == fresh->generation) {
            free_object(fresh);
            return old;
        }
        evict(c, old);
    }
    trim(c);
    snprintf(fresh->key, sizeof fresh->key, "%s", key);
    try {
        c.map.emplace(std::string_view(fresh->key), fresh);
    } catch (const std::bad_alloc&) {
        return fresh;  // left out of the cache: it lives as long as its references
    }
    fresh->use.fetch_or(kCachedBit);
    fresh->checked_ms.store(port::coarse_ms(), std::memory_order_relaxed);
    return fresh;
}

port::Object* type_checked(port::Object* o, port::ObjectType type) {
    if (o->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    o->use.fetch_add(1);
    return o;
}

// Drops one reference without the cache lock (not for the creator's objects, whose last close
// removes them under the lock).
void release(port::Object* o) {
    if (o->use.fetch_sub(1) == 1) free_object(o);  // neither cached nor held any more
}

// Drops one soft reference (a memo slot, a parked handle): never the one that removes an object.
void release_soft(port::Object* o) {
    if (o->use.fetch_sub(kSoftUnit) == kSoftUnit) free_object(o);
}

// The last few objects each thread opened by name, each slot holding a reference, so that
// opening them again (every call of the client's primitives) needs neither the cache lock nor
// a hash lookup: the name is compared, the object is checked to be still the cache's live entry.
// A slot holds a soft reference, so the creator's last close still removes its own objects.
class Memo {
  public:
    ~Memo() {
        for (Slot& s : slots_) drop(s);
    }

    port::Object* find(const char* name, port::ObjectType type) {
        for (Slot& s : slots_) {
            if (s.obj == nullptr || strcmp(s.name, name) != 0) continue;
            port::Object* o = s.obj;
            if (!port::object_current(o, s.dir)) {
                drop(s);
                return nullptr;
            }
            return type_checked(o, type);
        }
        return nullptr;
    }

    // File mappings are not kept: opened rarely, they leave the cache with their last handle.
    void keep(const char* name, port::Object* o) {
        if (o->type == port::ObjectType::kMapping || strlen(name) >= sizeof(Slot::name)) return;
        Slot& s = slots_[next_++ % kSlots];
        drop(s);
        o->use.fetch_add(kSoftUnit);
        s.obj = o;
        s.dir = port::ipc_dir_setting();
        snprintf(s.name, sizeof s.name, "%s", name);
    }

  private:
    struct Slot {
        port::Object* obj = nullptr;
        const char* dir = nullptr;  // the IPC folder setting it was found under
        char name[88] = {};
    };
    static constexpr unsigned kSlots = 4;

    static void drop(Slot& s) {
        if (s.obj != nullptr) release_soft(s.obj);
        s.obj = nullptr;
    }

    Slot slots_[kSlots];
    unsigned next_ = 0;
};

thread_local Memo t_memo;

}  // namespace

namespace port {

constinit thread_local EnvSeen t_env_seen{nullptr, -1, 0, nullptr};

std::atomic<uint64_t> g_look_ticks{0};

const char* ipc_dir_rescan(EnvSeen& seen, char** now) {
    seen.env = now;
    seen.index = -1;
    seen.entry = nullptr;
    seen.count = 0;
    if (now == nullptr) return nullptr;
    for (; now[seen.count] != nullptr; ++seen.count) {
        if (seen.index < 0 && strncmp(now[seen.count], kIpcDirVar, sizeof kIpcDirVar - 1) == 0) {
            seen.index = seen.count;
            seen.entry = now[seen.count];
        }
    }
    return seen.index >= 0 ? seen.entry + sizeof kIpcDirVar - 1 : nullptr;
}

bool object_dead_slow(Object* o, bool force) { return look_due(o, force); }

pid_t object_self_pid() { return self_pid(); }
uint64_t object_self_start() { return self_start(); }

bool process_alive(pid_t pid, uint64_t start) {
    if (pid <= 0) return false;
    if (start == 0) {
        if (pid == self_pid()) return true;
        if (kill(pid, 0) != 0 && errno == ESRCH) return false;
        char state = '?';
        return proc_start(pid, &state) == 0 || (state != 'Z' && state != 'X');
    }
    return creator_alive(pid, start);
}

void object_wake_all(Object* o) {
    futex_wake_all(o->state());
    if (o->type != ObjectType::kSemaphore) return;
    auto* s = static_cast<SemaphoreState*>(o->state());
    for (SemSlot& slot : s->ring) {
        const uint32_t st = __atomic_load_n(&slot.word, __ATOMIC_SEQ_CST) & 0xFF;
        if (st == kSlotSleeping || st == kSlotDozing) futex_wake_all(&slot.word);
    }
}

Object* object_open(const char* name, ObjectType type) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (Object* o = t_memo.find(name, type)) return o;
    Cache& c = cache();
    char key[sizeof Object::key];
    bool keyed = make_key(name, key, sizeof key);
    if (keyed) {
        std::lock_guard<std::mutex> lock(c.mu);
        check_dir(c);
        if (Object* o = lookup(c, key, false)) {
            Object* r = type_checked(o, type);
            if (r != nullptr) t_memo.keep(name, r);
            return r;
        }
    }
    char path[4096];
    DWORD err = object_path(name, path, sizeof path, false);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    Object* fresh = nullptr;
    switch (map_file(path, &fresh, &err, true)) {
        case Found::kLive:
            break;
        case Found::kMissing:
        case Found::kDead:
            if (fresh != nullptr) free_object(fresh);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        case Found::kError:
            SetLastError(err);
            return nullptr;
    }
    std::lock_guard<std::mutex> lock(c.mu);
    check_dir(c);
    Object* r = type_checked(insert(c, fresh, key), type);
    if (r != nullptr) t_memo.keep(name, r);
    return r;
}

Object* object_create(const char* name, const CreateSpec& how, bool* existed) {
    *existed = false;
    Cache& c = cache();
    char key[sizeof Object::key];
    bool keyed = name != nullptr && make_key(name, key, sizeof key);
    if (keyed) {
        std::lock_guard<std::mutex> lock(c.mu);
        check_dir(c);
        if (Object* o = lookup(c, key, true)) {
            *existed = true;
            return type_checked(o, how.type);
        }
    }
    char path[4096];
    DWORD err = object_path(name, path, sizeof path, true);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    CreatorLock creators;
    if (creators.error() != ERROR_SUCCESS) {
        SetLastError(creators.error());
        return nullptr;
    }
    Object* found = nullptr;
    switch (map_file(path, &found, &err, false)) {
        case Found::kLive: {
            *existed = true;
            std::lock_guard<std::mutex> lock(c.mu);
            check_dir(c);
            return type_checked(insert(c, found, key), how.type);
        }
        case Found::kDead:
            if (found != nullptr) {
                mark_removed(found);  // wakes and fails the old object's waiters
                free_object(found);
            }
            break;
        case Found::kMissing:
            break;
        case Found::kError:
            SetLastError(err);
            return nullptr;
    }
    Object* made = make_file(path, how, &err);
    if (made == nullptr) {
        SetLastError(err);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(c.mu);
    check_dir(c);
    if (!c.atexit_set) {
        c.atexit_set = true;
        atexit(remove_at_exit);
    }
    Object* o = insert(c, made, key);
    o->use.fetch_add(1);
    return o;
}

Object* object_create_anonymous(const CreateSpec& how) {
    DWORD err = ERROR_SUCCESS;
    Object* o = make_file(nullptr, how, &err);
    if (o == nullptr) {
        SetLastError(err);
        return nullptr;
    }
    o->owner.store(0);  // nothing to remove: the memory goes with the last reference
    o->use.store(1);
    return o;
}

void object_ref(Object* o) { o->use.fetch_add(1); }  // the caller holds a reference already

bool object_owned(const Object* o) {
    return o->owner.load(std::memory_order_relaxed) == self_pid();
}

Park object_park(Object* o) {
    // Another process's object: a hard reference keeps nothing alive (its last close removes
    // nothing), and this process never becomes its creator.
    if (o->owner.load(std::memory_order_relaxed) != self_pid()) return Park::kKept;
    // The creator's: never its last hard reference, which must remove the object.
    uint64_t v = o->use.load();
    do {
        if ((v & kHardMask) <= 1) return Park::kNo;
    } while (!o->use.compare_exchange_weak(v, v + kSoftUnit - 1));
    return Park::kSoft;
}

void object_unpark(Object* o) { o->use.fetch_add(1 - kSoftUnit); }

void object_unref_parked(Object* o) { release_soft(o); }

void object_unref(Object* o) {
    const bool mine = o->owner.load(std::memory_order_relaxed) == self_pid();
    // A file mapping is opened rarely (a registration), and its descriptor and header page keep
    // the whole file alive, also once its creator removed it: an unused one leaves the cache.
    if (!mine && o->type != ObjectType::kMapping) {
        release(o);
        return;
    }
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    uint64_t left = o->use.fetch_sub(1) - 1;
    if (!mine) {
        if ((left & kHardMask) != 0) return;
        if ((left & kCachedBit) != 0) {
            evict(c, o);
        } else if (left == 0) {
            free_object(o);
        }
        return;
    }
    if ((left & kHardMask) != 0) return;
    // The creator let go of its last reference: the object goes for everyone.
    mark_removed(o);
    unlink_own(o);
    o->owner.store(0);
    if ((left & kCachedBit) != 0)
        evict(c, o);
    else if (left == 0)  // otherwise the last soft reference frees it
        free_object(o);
}

}  // namespace port
