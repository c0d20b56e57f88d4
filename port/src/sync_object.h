// Named kernel objects over files in the IPC folder: the file layout, the process-wide cache of
// mapped objects and the creator-lifetime rules shared by semaphores, events, mutexes and file
// mappings.
//
// An object file starts with a 64-byte ObjectHeader, then the object's state at offset 64
// (sync objects) or its data from offset kObjectDataOffset (file mappings). Files appear under
// their name only once fully initialised (made under a temporary name, then renamed).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "port/win.h"

namespace port {

enum class ObjectType : uint16_t {
    kSemaphore = 1,
    kEvent = 2,
    kMutex = 3,
    kMapping = 4,
};

constexpr uint32_t kObjectMagic = 0x424F4B54;  // "TKOB"
constexpr uint16_t kObjectVersion = 2;
constexpr uint32_t kObjectPersistent = 0x1;  // flags: outlives its creator (no lifetime check)
constexpr size_t kObjectFileSize = 4096;     // header + state of a sync object
constexpr size_t kObjectDataOffset = 4096;   // where a mapping's data begins in its file

// The header every object file begins with. Written once by the creator before the file is
// published; afterwards only `removed` changes (set once, by the process that removes or replaces
// the object, before the file is unlinked or replaced).
struct ObjectHeader {
    uint32_t magic;          // kObjectMagic
    uint16_t version;        // kObjectVersion
    uint16_t type;           // ObjectType
    uint32_t creator_pid;    // process that created the object
    uint32_t flags;          // kObjectPersistent
    uint64_t creator_start;  // creator's start time (clock ticks since boot, /proc/PID/stat)
    uint64_t generation;     // unique per creation: tells a re-created object from the old one
    uint32_t removed;        // 1 once the object is gone (atomic)
    uint32_t reserved0;
    uint64_t data_size;  // mapping: bytes of data from kObjectDataOffset; 0 for sync objects
    uint8_t reserved1[16];
};
static_assert(sizeof(ObjectHeader) == 64);
static_assert(offsetof(ObjectHeader, magic) == 0);
static_assert(offsetof(ObjectHeader, version) == 4);
static_assert(offsetof(ObjectHeader, type) == 6);
static_assert(offsetof(ObjectHeader, creator_pid) == 8);
static_assert(offsetof(ObjectHeader, flags) == 12);
static_assert(offsetof(ObjectHeader, creator_start) == 16);
static_assert(offsetof(ObjectHeader, generation) == 24);
static_assert(offsetof(ObjectHeader, removed) == 32);
static_assert(offsetof(ObjectHeader, data_size) == 40);

// State of a semaphore at offset 64. `word` is the semaphore's 64-bit word: its low half the
// available counts (the futex word of waiters that sleep on the semaphore itself), then the queue
// of waiters in line for a count: `head` (bits 32-47), the ticket of the first waiter, and `tail`
// (bits 48-63), the next ticket drawn; tail - head waiters are queued. Each queued waiter sleeps on
// its own ring slot, ticket % kSemRing. Counts live in the word only, never in a slot, so a
// waiter that dies holds none and a try-wait sees every count at once.
constexpr uint32_t kSemRing = 128;               // ring slots (a power of two dividing 65536)
constexpr uint32_t kSemQueueMax = kSemRing - 1;  // queued waiters at most (more wait unqueued)
enum SemSlotState : uint32_t {
    kSlotFree = 0,       // never used
    kSlotWaiting = 1,    // its waiter is awake
    kSlotSleeping = 2,   // ... asleep on the slot's word; a release wakes it as the first
    kSlotWoken = 3,      // a release woke it
    kSlotCancelled = 4,  // its waiter gave up (time-out, dead object): the line passes it by
    kSlotDozing = 5,     // first in line but passed over by a running process: asleep until its
                         // turn is due (kSemBargeNs after it became first), not woken by releases
};
// A ring slot. `word` (the futex word) is (ticket & 0xFFFF) << 16 | state, written by its waiter
// (and by a release: sleeping to woken); `pid` and `start` (the waiter's process and its start
// time) are written before `word`, so that the waiters behind a killed one can pass it by.
struct SemSlot {
    uint32_t word;
    uint32_t pid;
    uint64_t start;
};
static_assert(sizeof(SemSlot) == 16);
struct SemaphoreState {
    uint64_t word;       // counts, head, tail (atomic)
    uint32_t maximum;    // fixed at creation
    uint32_t waiters;    // waiters asleep on the word itself (atomic)
    int64_t head_since;  // CLOCK_MONOTONIC ns when the first queued waiter became first (atomic)
    uint8_t reserved[40];
    SemSlot ring[kSemRing];
};
static_assert(offsetof(SemaphoreState, word) == 0);
static_assert(offsetof(SemaphoreState, maximum) == 8);
static_assert(offsetof(SemaphoreState, waiters) == 12);
static_assert(offsetof(SemaphoreState, head_since) == 16);
static_assert(offsetof(SemaphoreState, ring) == 64);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the count is the word's first 4 bytes");

// State of an event at offset 64. `signaled` is the futex word.
struct EventState {
    uint32_t signaled;  // 0 or 1 (atomic)
    uint32_t manual;    // 1: manual reset; 0: a successful wait resets it
    uint32_t waiters;   // (atomic)
    uint32_t reserved;
};
static_assert(offsetof(EventState, signaled) == 0);
static_assert(offsetof(EventState, manual) == 4);
static_assert(offsetof(EventState, waiters) == 8);

// State of a mutex at offset 64: a robust, process-shared, recursive pthread mutex, so that a
// dead owner's mutex is handed to the next waiter as abandoned.
struct MutexState {
    pthread_mutex_t mu;
};
static_assert(sizeof(MutexState) <= kObjectFileSize - sizeof(ObjectHeader));
static_assert(sizeof(SemaphoreState) <= kObjectFileSize - sizeof(ObjectHeader));

constexpr size_t kStateOffset = sizeof(ObjectHeader);

// One object as this process has it mapped. `use` holds kCachedBit while the object is the
// cache's entry for its name, one for each handle and view that holds it (its hard references),
// and kSoftUnit for each per-thread memo slot and parked handle of this process's own object (a
// parked handle of another process's object keeps its hard one); whoever clears its last bit
// frees it. The creator's object is removed when its last hard reference goes, whatever soft ones are
// left (they find it removed and let go). Fields other than the atomics are fixed once the
// object is in the cache, except `key`, written under the cache lock before insertion.
struct Object {
    static constexpr uint64_t kCachedBit = uint64_t{1} << 63;
    static constexpr uint64_t kSoftUnit = uint64_t{1} << 32;
    static constexpr uint64_t kHardMask = kSoftUnit - 1;

    ObjectHeader* hdr = nullptr;  // the mapped header page (state follows)
    int fd = -1;                  // kept open for mappings (views are mapped from it)
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t generation = 0;
    ObjectType type = ObjectType::kSemaphore;
    uint32_t maximum = 0;  // a semaphore's maximum count, copied so a release reads no shared line
    bool persistent = false;  // kObjectPersistent: outlives its creator
    std::atomic<uint64_t> use{0};
    std::atomic<pid_t> owner{0};    // this process created it: removes it at the last close or exit
    std::atomic<bool> dead{false};  // found gone once: stays so
    std::atomic<uint64_t> due_tick{0};   // tick() before which no look is due (0: none set)
    std::atomic<int64_t> checked_ms{0};  // last time the creator was seen alive
    std::atomic<int> spin{-1};           // adaptive spin budget of waits (-1: not yet set)
    char key[80] = {};                   // cache key (canonical name)
    char path[4096] = {};                // the object's file

    void* state() const { return reinterpret_cast<char*>(hdr) + kStateOffset; }
};

// What a create call asks for: the type, the persistence and how to initialise the state.
struct CreateSpec {
    ObjectType type;
    uint32_t flags = 0;
    uint64_t data_size = 0;  // mappings
    void (*init)(void* state, const void* arg) = nullptr;
    const void* arg = nullptr;
};

// Opens the object named `name` (with a reference for the caller). Returns nullptr and sets
// GetLastError: ERROR_FILE_NOT_FOUND when missing, removed or its creator is dead;
// ERROR_INVALID_HANDLE when it is of another type; name errors from object_path.
Object* object_open(const char* name, ObjectType type);

// Creates the object, or opens it when a live one exists (then `*existed` is true). A dead or
// removed object under the name is replaced.
Object* object_create(const char* name, const CreateSpec& how, bool* existed);

// Creates an unnamed object (a private file, never published).
Object* object_create_anonymous(const CreateSpec& how);

// Adds a reference (a new view of a mapping).
void object_ref(Object* o);
// Drops a reference; the creator's last reference removes the object.
void object_unref(Object* o);

// Parks the caller's reference (a closed handle kept for reuse). Another process's object keeps
// the reference as it is (kKept: nothing changes). This process's own object gets a soft one
// instead (kSoft), which does not keep the object alive; kNo, and nothing changed, when it is
// the creator's last reference: that one is dropped with object_unref, which removes the object.
enum class Park { kNo, kKept, kSoft };
Park object_park(Object* o);
// True when this process created o and has not removed it. Once false, never true again.
bool object_owned(const Object* o);
// Turns a soft parked reference (kSoft) back into an ordinary one.
void object_unpark(Object* o);
// Drops a soft parked reference.
void object_unref_parked(Object* o);

// This process's id and start time, without a system call once known.
pid_t object_self_pid();
uint64_t object_self_start();

// True when process pid, started at `start` (0: unknown), still runs; a zombie counts as ended.
// System calls: for the slow paths only.
bool process_alive(pid_t pid, uint64_t start);

// Wakes every waiter of the object (used on removal): those on the futex word at the start of the
// state and, for a semaphore, those asleep in its ring slots.
void object_wake_all(Object* o);

// A cheap tick for telling whether a look at a creator is due, where the kernel keeps its own
// time by the processor's time-stamp counter (constant rate, synchronised between CPUs): that
// counter; elsewhere 0, and the look reads the clock each time.
inline uint64_t tick() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
}

// Monotonic milliseconds (coarse clock, no system call).
inline int64_t coarse_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The value of QALPORT_IPCDIR (nullptr when unset) without scanning the environment each time:
// the environment array and the entry found are remembered, and the scan is made again only
// when either changed (setenv, unsetenv and putenv replace entries, they never edit them).
struct EnvSeen {
    char** env;   // the environment array when last scanned
    long index;   // of the entry, or -1 when the variable is unset
    long count;   // entries when last scanned
    char* entry;  // the entry found
};
// Initial-exec: read on every open, so no __tls_get_addr inside a shared library.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local EnvSeen t_env_seen;
constexpr char kIpcDirVar[] = "QALPORT_IPCDIR=";
// Scans the environment again (it changed since the last look).
__attribute__((noinline)) const char* ipc_dir_rescan(EnvSeen& seen, char** now);

// The value of QALPORT_IPCDIR (nullptr when unset), cheaply: the same pointer while unchanged.
inline const char* ipc_dir_setting() {
    EnvSeen& seen = t_env_seen;
    char** now = environ;
    if (__builtin_expect(now != nullptr && now == seen.env, 1)) {
        if (seen.index >= 0) {
            if (now[seen.index] == seen.entry) return seen.entry + sizeof kIpcDirVar - 1;
        } else if (now[seen.count] == nullptr) {
            return nullptr;
        }
    }
    return ipc_dir_rescan(seen, now);
}

// Ticks of tick() in 97 ms (a little under 100, for the error of the measurement), or 0 while
// unknown or where the counter is not to be trusted: every look is then timed by the clock.
extern std::atomic<uint64_t> g_look_ticks;

// The rest of object_dead once a look may be due: the creator is looked at (system calls) at
// most every 100 ms per object unless `force` is set; never for a persistent object or this
// process's own.
bool object_dead_slow(Object* o, bool force);

// True when the object is gone for good: removed, or (not persistent) its creator died. The
// flags, then the tick against the object's mark: a few loads until a look is due.
inline bool object_dead(Object* o, bool force) {
    if (__atomic_load_n(&o->hdr->removed, __ATOMIC_ACQUIRE) != 0 ||
        o->dead.load(std::memory_order_relaxed))
        return true;
    // Not due while the tick is in the period before the mark; a tick that went back from the
    // mark (it should not) is due at once rather than late.
    if (!force && o->due_tick.load(std::memory_order_relaxed) - tick() - 1 <
                      g_look_ticks.load(std::memory_order_relaxed))
        return false;
    return object_dead_slow(o, force);
}

// True when o, opened while the IPC folder setting was `dir`, is still what opening its name
// would give: the cache's live entry under the same setting. No system call on most calls.
inline bool object_current(Object* o, const char* dir) {
    if (dir != ipc_dir_setting() ||
        (o->use.load(std::memory_order_acquire) & Object::kCachedBit) == 0)
        return false;
    return !object_dead(o, false);
}

}  // namespace port
