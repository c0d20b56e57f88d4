// Semaphores, events, mutexes, waits and the interlocked operations.
//
//   handles             the handle kinds over a cached Object
//   waiting             try-acquire per type, adaptive spin, futex sleep watched or in slices
//   Windows calls       Create/Open/Release/Set/Reset, WaitForSingleObject/MultipleObjects
//
// Semaphore and event states are futex words in the object file. Uncontended operations are
// atomic instructions only; a release calls the kernel only when someone sleeps. A sleeping wait
// is woken by the process's watcher thread every kWatchMs (or sleeps in slices of kSliceMs) to
// see whether its object was removed or its creator died, so a wait on a dead server's object
// fails (WAIT_FAILED, ERROR_INVALID_HANDLE) instead of hanging.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>

#include "handle.h"
#include "port/port.h"
#include "sync_object.h"

namespace {

constexpr DWORD kSliceMs = 200;        // longest sleep between checks for a dead object
constexpr int64_t kSpinMaxNs = 30000;  // longest spin: about two cross-CPU wake-ups
constexpr unsigned kProbeEvery = 32;   // waits between probes once spinning stopped paying
// A sleep after a vain spin shorter than this means the spin kept the peer off the CPU.
constexpr int64_t kShortSleepNs = 4 * kSpinMaxNs;

// ---- handles ---------------------------------------------------------------------------------

// Handles come and go on every call of the client's primitives (open by name, one operation,
// close). A closed handle of an object opened by name is parked in a small per-thread table with
// its reference, and the next open of the same name on the thread takes it back after checking
// that the object is still current: no allocation, no lock and no atomic operation on the way
// for another process's object. This process's own objects are parked too, except for the
// creator's last handle, whose close removes the object (a parked handle does not keep it).
//
// The client's primitives open "Global\NAME" for a 16-byte NAME in shared memory
// (port::open_semaphore_global): their handles are found by the name as two 64-bit words.
// OpenSemaphoreA and OpenEventA compare the whole name.
struct SyncHandle;

constexpr unsigned kParkSlots = 4;  // parked handles per thread

// NAME of "Global\NAME" in two words: NUL-padded for a name given as a string; for a 16-byte
// field, its bytes as read (two fields with the same name but other bytes after its NUL give two
// keys, which is no harm: the second open goes the long way and its handle takes the other key).
// A key's first byte is never NUL, so no key is zero.
struct NameKey {
    uint64_t w[2];
    bool operator==(const NameKey& k) const { return w[0] == k.w[0] && w[1] == k.w[1]; }
};

constexpr char kGlobal[] = "Global\\";
constexpr size_t kGlobalLen = sizeof kGlobal - 1;

// The key of name when it is "Global\" and 1 to 16 bytes more.
inline bool key_of(const char* name, NameKey* k) {
    for (size_t i = 0; i < kGlobalLen; ++i)  // stops at a NUL of name
        if (name[i] != kGlobal[i]) return false;
    const char* rest = name + kGlobalLen;
    size_t n = strnlen(rest, 17);
    if (n == 0 || n > 16) return false;
    k->w[0] = k->w[1] = 0;
    memcpy(k->w, rest, n);
    return true;
}

// Trivially destructible, so that reaching it costs no guard check: the handles left in it at
// thread exit are deleted by a separate thread_local (ParkingDrain) that the first put sets up.
// Each slot holds a handle and its key (zero when it is not keyed), so that a keyed lookup reads
// the table alone; a handle goes back to the slot it came from, so that a client going round a
// few names finds each at the same place.
class Parking {
  public:
    SyncHandle* take(const NameKey& key, port::ObjectType type);
    SyncHandle* take(const char* name, port::ObjectType type);
    bool put(SyncHandle* h);
    void drain();

  private:
    SyncHandle* reuse(unsigned i, port::ObjectType type);
    unsigned free_slot();

    struct Slot {
        NameKey key;
        SyncHandle* h;
    };
    Slot slots_[kParkSlots] = {};
    unsigned next_ = 0;   // the slot a full table gives up next
    bool armed_ = false;  // ParkingDrain is set up for this thread
    bool gone_ = false;   // the thread is exiting: no more parking
};
// Initial-exec: taken and filled on every open and close, so no __tls_get_addr inside a shared
// library.
__attribute__((tls_model("initial-exec"))) thread_local Parking t_parking;

struct ParkingDrain {
    ~ParkingDrain() { t_parking.drain(); }
};
thread_local ParkingDrain t_parking_drain;

struct SyncHandle : port::Handle {
    SyncHandle(port::HandleKind k, port::Object* o) : Handle(k), obj(o) {}
    ~SyncHandle() override {
        if (magic == kParked && soft)
            port::object_unref_parked(obj);
        else
            port::object_unref(obj);
    }
    bool park() override { return name[0] != '\0' && t_parking.put(this); }
    port::Object* obj;
    const char* dir = nullptr;  // the IPC folder setting it was opened under
    NameKey key = {};           // the name's words when opened as "Global\\NAME" (NAME <= 16)
    unsigned slot = 0;          // where it was parked last
    bool others = false;        // another process's object: parked as it is, never soft
    bool soft = false;          // parked with a soft reference (this process's own object)
    // The name it was opened by; "" when it is not to be parked (the name is too long).
    char name[88] = {};
};

void Parking::drain() {
    gone_ = true;
    for (Slot& s : slots_) {
        delete s.h;
        s = Slot{};
    }
}

// Takes parked handle i out of the table and gives it back live, when it is of the type and
// still current. Inline: the whole of a reopen is a few dozen instructions.
inline __attribute__((always_inline)) SyncHandle* Parking::reuse(unsigned i,
                                                                 port::ObjectType type) {
    SyncHandle* h = slots_[i].h;
    slots_[i] = Slot{};
    if (h->obj->type != type || !port::object_current(h->obj, h->dir)) {
        delete h;
        return nullptr;
    }
    if (h->soft) port::object_unpark(h->obj);
    h->magic = port::Handle::kMagic;
    return h;
}

inline __attribute__((always_inline)) SyncHandle* Parking::take(const NameKey& key,
                                                                port::ObjectType type) {
    for (unsigned i = 0; i < kParkSlots; ++i) {
        if (slots_[i].key == key) return reuse(i, type);  // a key is never zero
    }
    return nullptr;
}

SyncHandle* Parking::take(const char* name, port::ObjectType type) {
    for (unsigned i = 0; i < kParkSlots; ++i) {
        const SyncHandle* h = slots_[i].h;
        if (h != nullptr && h->name[0] == name[0] && strcmp(h->name, name) == 0)
            return reuse(i, type);
    }
    return nullptr;
}

// A slot for a handle whose own is taken (or that was never parked): a free one, else one that
// gives up its handle in turn.
__attribute__((noinline)) unsigned Parking::free_slot() {
    if (!armed_) {
        armed_ = true;
        (void)&t_parking_drain;  // the first use constructs it and registers its destructor
    }
    for (unsigned i = 0; i < kParkSlots; ++i)
        if (slots_[i].h == nullptr) return i;
    unsigned i = next_++ % kParkSlots;
    delete slots_[i].h;
    slots_[i] = Slot{};
    return i;
}

bool Parking::put(SyncHandle* h) {
    if (gone_) return false;
    if (h->others) {
        h->soft = false;
    } else {
        port::Park how = port::object_park(h->obj);
        if (how == port::Park::kNo) return false;
        h->soft = how == port::Park::kSoft;
    }
    unsigned i = h->slot;
    if (i >= kParkSlots || slots_[i].h != nullptr) i = free_slot();
    h->magic = port::Handle::kParked;
    h->slot = i;
    slots_[i].key = h->key;
    slots_[i].h = h;
    return true;
}

port::HandleKind kind_of(port::ObjectType t) {
    switch (t) {
        case port::ObjectType::kSemaphore:
            return port::HandleKind::kSemaphore;
        case port::ObjectType::kEvent:
            return port::HandleKind::kEvent;
        default:
            return port::HandleKind::kMutex;
    }
}

HANDLE make_handle(port::Object* o) {
    if (o == nullptr) return nullptr;
    SyncHandle* h = port::alloc<SyncHandle>(kind_of(o->type), o);
    if (h == nullptr) {
        port::object_unref(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

// The object behind a handle that can be waited on, or nullptr with ERROR_INVALID_HANDLE.
port::Object* waitable(HANDLE h) {
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return nullptr;
    if (p->kind != port::HandleKind::kSemaphore && p->kind != port::HandleKind::kEvent &&
        p->kind != port::HandleKind::kMutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<SyncHandle*>(p)->obj;
}

port::Object* object_of(HANDLE h, port::HandleKind k) {
    auto* s = port::handle_as<SyncHandle>(h, k);
    return s == nullptr ? nullptr : s->obj;
}

HANDLE fail_handle(DWORD err) {
    SetLastError(err);
    return nullptr;
}

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// ---- state access ----------------------------------------------------------------------------

port::SemaphoreState* sem(port::Object* o) {
    return static_cast<port::SemaphoreState*>(o->state());
}
port::EventState* evt(port::Object* o) { return static_cast<port::EventState*>(o->state()); }
pthread_mutex_t* mtx(port::Object* o) { return &static_cast<port::MutexState*>(o->state())->mu; }
uint32_t* word(port::Object* o) { return static_cast<uint32_t*>(o->state()); }
uint32_t* waiters(port::Object* o) {
    return o->type == port::ObjectType::kSemaphore ? &sem(o)->waiters : &evt(o)->waiters;
}

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

enum class Try { kGot, kAbandoned, kNone, kFailed };

// ---- semaphore line ------------------------------------------------------------------------------
//
// Waiters that block take their counts in the order they asked. A wait that finds a count and
// nobody queued takes it at once (one load and one exchange, as a try-wait). Otherwise it draws a
// ticket (the word's tail) and waits in its ring slot; only the first in line (the word's head)
// takes a count as a waiter, advancing the head in the same exchange, and wakes the next when
// counts remain. A release adds its count to the word and wakes the first in line. The count stays
// in the word all along: a try-wait (no time to wait) takes any free count, in line or not, and a
// waiter that dies holds nothing. Its slot only holds up the line until a waiter behind it finds
// its process ended (looked at when a count is free and the first has been first for longer than
// kSuspectNs), at most every kLineWatchMs; a first that leaves a count free for kStallMs (it died
// before writing its process id, or it is stopped) is passed too.
//
// A running process may still take a free count from the line for kSemBargeNs after its first
// became first (it would otherwise wait for the first to wake up while the CPU idles); after that
// the count is kept for the line. The first in line, woken by a release and finding the count
// taken, sleeps out the rest of that time (dozing) instead of being woken by every release.

constexpr int64_t kSemBargeNs = 250 * 1000;
constexpr int64_t kSuspectNs = 5 * 1000000;
constexpr DWORD kLineWatchMs = 20;
constexpr int64_t kStallMs = 1000;

inline uint32_t w_count(uint64_t w) { return static_cast<uint32_t>(w); }
inline uint16_t w_head(uint64_t w) { return static_cast<uint16_t>(w >> 32); }
inline uint16_t w_tail(uint64_t w) { return static_cast<uint16_t>(w >> 48); }
inline uint16_t w_queued(uint64_t w) { return static_cast<uint16_t>(w_tail(w) - w_head(w)); }
inline uint64_t w_make(uint32_t count, uint16_t head, uint16_t tail) {
    return static_cast<uint64_t>(count) | static_cast<uint64_t>(head) << 32 |
           static_cast<uint64_t>(tail) << 48;
}
inline uint32_t slot_tag(uint16_t ticket, uint32_t state) {
    return static_cast<uint32_t>(ticket) << 16 | state;
}
inline port::SemSlot* slot_of(port::SemaphoreState* s, uint16_t ticket) {
    return &s->ring[ticket % port::kSemRing];
}

int64_t now_ns();

// True while a running process may take a free count ahead of the line.
inline bool barge_open(port::SemaphoreState* s) {
    return now_ns() - __atomic_load_n(&s->head_since, __ATOMIC_RELAXED) < kSemBargeNs;
}

// Takes a free count: any (polite false), or only when nobody is in line or the line may still
// be passed (polite).
inline bool sem_take(port::SemaphoreState* s, bool polite) {
    // A plain load first: an empty semaphore's word stays shared with the process about to post
    // it instead of being taken over by a failing exchange.
    uint64_t v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
    while (w_count(v) > 0) {
        if (polite && w_queued(v) != 0 && !barge_open(s)) return false;
        if (__atomic_compare_exchange_n(&s->word, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// Wakes the first in line if it sleeps (a release; or the line moved on with counts left).
void wake_slot(port::SemSlot* slot, uint16_t ticket) {
    uint32_t expect = slot_tag(ticket, port::kSlotSleeping);
    if (__atomic_load_n(&slot->word, __ATOMIC_SEQ_CST) != expect) return;
    if (__atomic_compare_exchange_n(&slot->word, &expect, slot_tag(ticket, port::kSlotWoken), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &slot->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Moves the head past ticket `from` when it is still the first. True when this call moved it.
bool pass_head(port::SemaphoreState* s, uint16_t from) {
    uint64_t v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
    while (w_head(v) == from && w_queued(v) != 0) {
        if (__atomic_compare_exchange_n(&s->word, &v,
                                        w_make(w_count(v), static_cast<uint16_t>(from + 1),
                                               w_tail(v)),
                                        false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            __atomic_store_n(&s->head_since, now_ns(), __ATOMIC_RELAXED);
            return true;
        }
    }
    return false;
}

// After a release or a move of the head: passes cancelled slots at the head and wakes the
// first in line when a count is free.
void settle(port::SemaphoreState* s) {
    for (unsigned guard = 0; guard <= port::kSemRing; ++guard) {
        uint64_t v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
        if (w_queued(v) == 0) return;
        const uint16_t h = w_head(v);
        port::SemSlot* slot = slot_of(s, h);
        if (__atomic_load_n(&slot->word, __ATOMIC_SEQ_CST) == slot_tag(h, port::kSlotCancelled)) {
            pass_head(s, h);
            continue;
        }
        if (w_count(v) > 0) wake_slot(slot, h);
        return;
    }
}

// One attempt to satisfy a wait on o, without blocking.
inline Try try_acquire(port::Object* o) {
    switch (o->type) {
        case port::ObjectType::kSemaphore:
            return sem_take(sem(o), false) ? Try::kGot : Try::kNone;
        case port::ObjectType::kEvent: {
            // As for semaphores, a plain load first.
            port::EventState* e = evt(o);
            if (load(&e->signaled) == 0) return Try::kNone;
            if (e->manual != 0) return Try::kGot;
            uint32_t one = 1;
            return __atomic_compare_exchange_n(&e->signaled, &one, 0u, false, __ATOMIC_SEQ_CST,
                                               __ATOMIC_SEQ_CST)
                       ? Try::kGot
                       : Try::kNone;
        }
        case port::ObjectType::kMutex: {
            int r = pthread_mutex_trylock(mtx(o));
            if (r == 0) return Try::kGot;
            if (r == EOWNERDEAD) {
                pthread_mutex_consistent(mtx(o));
                return Try::kAbandoned;
            }
            if (r == EBUSY) return Try::kNone;
            return Try::kFailed;
        }
        default:
            return Try::kFailed;
    }
}

// ---- waiting ---------------------------------------------------------------------------------

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec to_timespec(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// True when spinning can pay: more than one CPU is online, or may run this process. A process
// pinned to one CPU may still have its peer on another, so its own affinity alone does not stop
// the spin; a peer on the same CPU makes the spin fail, and the adaptive budget then drops to
// zero. Looked up again at most once a second (the clock is read every 256th call).
bool can_spin() {
    static std::atomic<int64_t> checked{-1000000};
    static std::atomic<bool> multi{false};
    __attribute__((tls_model("initial-exec"))) thread_local unsigned calls = 0;
    if (calls++ % 256 != 0) return multi.load(std::memory_order_relaxed);
    int64_t now = port::coarse_ms();
    if (now - checked.load(std::memory_order_relaxed) >= 1000) {
        cpu_set_t set;
        CPU_ZERO(&set);
        bool m = sysconf(_SC_NPROCESSORS_ONLN) > 1 ||
                 (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1);
        multi.store(m, std::memory_order_relaxed);
        checked.store(now, std::memory_order_relaxed);
    }
    return multi.load(std::memory_order_relaxed);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spin budgets in rounds of cpu_relax, from the time one round takes on this CPU (it differs
// tenfold between processors), measured once.
struct SpinLimits {
    int max, start, probe;
};

const SpinLimits& spin_limits() {
    static const SpinLimits limits = [] {
        constexpr int kRounds = 2000;
        int64_t t0 = now_ns();
        for (int i = 0; i < kRounds; ++i) cpu_relax();
        int64_t per = (now_ns() - t0) / kRounds;
        if (per < 1) per = 1;
        int max = static_cast<int>(kSpinMaxNs / per);
        if (max < 64) max = 64;
        return SpinLimits{max, max / 4, max / 32 < 8 ? 8 : max / 32};
    }();
    return limits;
}

// Spins a bounded, per-object adaptive number of rounds for the object's word to change, then
// tries once more. *spent gets the rounds spun in vain (0 when it did not spin or succeeded); the
// caller then tells judge_spin how long the sleep that followed took. The budget doubles when
// spinning paid off; at zero it is probed again only now and then.
Try spin_acquire(port::Object* o, int* spent) {
    *spent = 0;
    if (o->type == port::ObjectType::kMutex || !can_spin()) return Try::kNone;
    const SpinLimits& lim = spin_limits();
    int budget = o->spin.load(std::memory_order_relaxed);
    if (budget < 0) budget = lim.start;
    if (budget == 0) {
        __attribute__((tls_model("initial-exec"))) static thread_local unsigned skipped = 0;
        if (++skipped % kProbeEvery != 0) return Try::kNone;
        budget = lim.probe;
    }
    const uint32_t* w = word(o);
    for (int i = 0; i < budget; ++i) {
        cpu_relax();
        if (__atomic_load_n(w, __ATOMIC_RELAXED) != 0) {
            Try t = o->type != port::ObjectType::kSemaphore ? try_acquire(o)
                    : sem_take(sem(o), true)                ? Try::kGot
                                                            : Try::kNone;
            if (t != Try::kNone) {
                int grown = budget * 2 > lim.max ? lim.max : budget * 2;
                o->spin.store(grown < lim.start / 4 ? lim.start / 4 : grown,
                              std::memory_order_relaxed);
                return t;
            }
        }
    }
    *spent = budget;
    return Try::kNone;
}

// After a vain spin of `spent` rounds, the wait was satisfied `slept_ns` after it fell asleep.
// A short sleep means the answer came as soon as this thread gave up its CPU: the peer needed
// that CPU, so spinning only delayed it, and the budget halves. A long one means the peer was
// merely slow or idle (between bursts of requests); the spin was no harm and the budget stays.
void judge_spin(port::Object* o, int spent, int64_t slept_ns) {
    if (spent == 0 || slept_ns >= kShortSleepNs) return;
    const SpinLimits& lim = spin_limits();
    o->spin.store(spent / 2 < lim.probe ? 0 : spent / 2, std::memory_order_relaxed);
}

// Counts this thread among the sleepers of a futex object while it lives.
class Sleeper {
  public:
    explicit Sleeper(port::Object* o) : w_(waiters(o)) {
        __atomic_add_fetch(w_, 1, __ATOMIC_SEQ_CST);
    }
    ~Sleeper() { __atomic_sub_fetch(w_, 1, __ATOMIC_SEQ_CST); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

  private:
    uint32_t* w_;
};

// ---- the watcher: sleeps without a timer -----------------------------------------------------

// A sleeping wait must still look at its object now and then (a dead creator, a removed object,
// its thread's wait guard), but arming a timer on every sleep costs a good part of a round trip
// on one CPU. So a wait without a time limit registers its futex word here and sleeps without a
// timer; one thread per process wakes the registered words every kWatchMs, and the woken wait
// makes its checks as after a timed slice. The sleeper waits with this process's bit of the
// futex bitset and the watcher wakes only that bit, so that other processes asleep on the same
// shared word are not woken with it (a release wakes every bit). The thread starts with the
// first such sleeper and ends after a second without any. When no thread can be had, or the
// table is full, the sleep is timed as before.
constexpr int64_t kWatchMs = 100;
constexpr unsigned kWatchSlots = 64;

struct WatchTable {
    std::atomic<uint32_t*> words[kWatchSlots];
    std::atomic<bool> running;
    std::atomic<uint32_t> bit;  // this process's futex bitset bit (0: not yet chosen)
};
WatchTable g_watch;  // zero-initialised: no constructor runs, usable from any static context

void watch_forget_after_fork() {
    for (auto& w : g_watch.words) w.store(nullptr, std::memory_order_relaxed);
    g_watch.running.store(false, std::memory_order_relaxed);
    g_watch.bit.store(0, std::memory_order_relaxed);
}

uint32_t watch_bit() {
    uint32_t b = g_watch.bit.load(std::memory_order_relaxed);
    if (b == 0) {
        b = 1u << (static_cast<uint32_t>(getpid()) % 32);
        g_watch.bit.store(b, std::memory_order_relaxed);
    }
    return b;
}

void* watch_loop(void*) {
    const uint32_t bit = watch_bit();
    int idle = 0;
    for (;;) {
        struct timespec tick = to_timespec(kWatchMs * 1000000);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
        bool any = false;
        for (auto& w : g_watch.words) {
            uint32_t* word = w.load(std::memory_order_seq_cst);
            if (word == nullptr) continue;
            any = true;
            // The word may be let go meanwhile; its object stays mapped while a handle of the
            // sleeper holds it, and a wake of a word nobody sleeps on is harmless.
            syscall(SYS_futex, word, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, bit);
        }
        if (any) {
            idle = 0;
            continue;
        }
        if (++idle < static_cast<int>(1000 / kWatchMs)) continue;
        g_watch.running.store(false, std::memory_order_seq_cst);
        // A sleeper that registered before it saw running cleared would be left unwatched.
        bool late = false;
        for (auto& w : g_watch.words) late = late || w.load(std::memory_order_seq_cst) != nullptr;
        bool expected = false;
        if (!late || !g_watch.running.compare_exchange_strong(expected, true)) return nullptr;
        idle = 0;
    }
}

bool watch_start() {
    if (g_watch.running.load(std::memory_order_seq_cst)) return true;
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, watch_forget_after_fork); });
    bool expected = false;
    if (!g_watch.running.compare_exchange_strong(expected, true)) return true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    // The thread takes no signal meant for the program.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int r = pthread_create(&t, &attr, watch_loop, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) g_watch.running.store(false, std::memory_order_seq_cst);
    return r == 0;
}

// Registers a futex word with the watcher while it lives; ok() false when it could not.
class Watch {
  public:
    explicit Watch(uint32_t* word) {
        for (unsigned i = 0; i < kWatchSlots; ++i) {
            uint32_t* expected = nullptr;
            if (g_watch.words[i].compare_exchange_strong(expected, word)) {
                slot_ = static_cast<int>(i);
                break;
            }
        }
        if (slot_ >= 0 && !watch_start()) {
            g_watch.words[slot_].store(nullptr);
            slot_ = -1;
        }
    }
    ~Watch() {
        if (slot_ >= 0) g_watch.words[slot_].store(nullptr, std::memory_order_seq_cst);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool ok() const { return slot_ >= 0; }

  private:
    int slot_ = -1;
};

// One sleep of a wait on word while it holds value, `left` nanoseconds before its time limit
// (INT64_MAX: none): without a timer when there is no limit and the watcher looks after the word,
// else for a slice at most.
void sleep_on(uint32_t* word, uint32_t value, int64_t left) {
    if (left == INT64_MAX) {
        Watch watch(word);
        if (watch.ok()) {
            syscall(SYS_futex, word, FUTEX_WAIT_BITSET, value, nullptr, nullptr, watch_bit());
            return;
        }
    }
    const int64_t slice = static_cast<int64_t>(kSliceMs) * 1000000;
    struct timespec rel = to_timespec(left < slice ? left : slice);
    syscall(SYS_futex, word, FUTEX_WAIT, value, &rel, nullptr, 0);
}

DWORD wait_failed(DWORD err) {
    SetLastError(err);
    return WAIT_FAILED;
}

DWORD result_of(Try t, DWORD index) {
    return t == Try::kAbandoned ? WAIT_ABANDONED + index : WAIT_OBJECT_0 + index;
}

// A mutex wait: the pthread robust mutex sleeps in the kernel itself. Mutexes persist, so there
// is no dead creator to watch for. The wait is taken in bounded slices even without a time limit:
// a waiter that is woken and killed before it takes the mutex leaves the others asleep beside a
// free mutex, and the next slice's attempt takes it.
constexpr int64_t kMutexSliceNs = 100 * 1000000;

DWORD wait_mutex(port::Object* o, DWORD ms) {
    const int64_t deadline =
        ms == INFINITE ? INT64_MAX : now_ns() + static_cast<int64_t>(ms) * 1000000;
    int r;
    do {
        int64_t now = now_ns();
        int64_t until_ns = deadline - now < kMutexSliceNs ? deadline : now + kMutexSliceNs;
        struct timespec until = to_timespec(until_ns);
        r = pthread_mutex_clocklock(mtx(o), CLOCK_MONOTONIC, &until);
    } while (r == ETIMEDOUT && now_ns() < deadline);
    if (r == 0) return WAIT_OBJECT_0;
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(mtx(o));
        return WAIT_ABANDONED;
    }
    if (r == ETIMEDOUT) return WAIT_TIMEOUT;
    return wait_failed(r == ENOTRECOVERABLE ? ERROR_INVALID_HANDLE : port::win_error_from_errno(r));
}

// Sleeps on o's futex word in slices until a try takes it, the object dies or the deadline
// passes. `spent` and `asleep` are for judge_spin.
DWORD sleep_on_word(port::Object* o, int64_t deadline, int spent, int64_t asleep) {
    Sleeper sleeper(o);
    for (;;) {
        Try t = try_acquire(o);
        if (t != Try::kNone) {
            judge_spin(o, spent, now_ns() - asleep);
            return result_of(t, 0);
        }
        if (port::object_dead(o, false) || port::wait_guard_gone())
            return wait_failed(ERROR_INVALID_HANDLE);
        int64_t left = deadline == INT64_MAX ? INT64_MAX : deadline - now_ns();
        if (left <= 0) return WAIT_TIMEOUT;
        sleep_on(word(o), 0, left);
    }
}

// The rest of a single wait whose first attempt found nothing: spin, then sleep in slices.
__attribute__((noinline)) DWORD wait_blocking(port::Object* o, DWORD ms) {
    if (ms == 0) return WAIT_TIMEOUT;
    if (o->type == port::ObjectType::kMutex) return wait_mutex(o, ms);
    int spent = 0;
    Try t = spin_acquire(o, &spent);  // bounded: a dead object is noticed before sleeping
    if (t != Try::kNone) return result_of(t, 0);
    const int64_t asleep = now_ns();
    const int64_t deadline =
        ms == INFINITE ? INT64_MAX : asleep + static_cast<int64_t>(ms) * 1000000;
    return sleep_on_word(o, deadline, spent, asleep);
}

// Leaves the line: the slot is marked cancelled, and when it is first the head moves on (and
// the next is woken if a count is free); otherwise whoever reaches it passes it.
void leave_line(port::SemaphoreState* s, uint16_t mine) {
    __atomic_exchange_n(&slot_of(s, mine)->word, slot_tag(mine, port::kSlotCancelled),
                        __ATOMIC_SEQ_CST);
    if (pass_head(s, mine)) settle(s);
}

// A waiter in line that saw a free count while another is first: passes the first when its
// slot is cancelled or its process ended, or when the count stayed free for kStallMs while it
// stayed first (killed right after drawing its ticket, or stopped). Only once the first has been
// first for kSuspectNs: a live first takes a free count sooner.
void watch_head(port::SemaphoreState* s, uint64_t v, uint16_t* stall_head, int64_t* stall_since) {
    const int64_t now = now_ns();
    if (now - __atomic_load_n(&s->head_since, __ATOMIC_RELAXED) < kSuspectNs) return;
    const uint16_t h = w_head(v);
    port::SemSlot* slot = slot_of(s, h);
    const uint32_t sw = __atomic_load_n(&slot->word, __ATOMIC_SEQ_CST);
    if (sw >> 16 == h && (sw & 0xFFFF) != port::kSlotFree &&
        ((sw & 0xFFFF) == port::kSlotCancelled ||
         !port::process_alive(static_cast<pid_t>(__atomic_load_n(&slot->pid, __ATOMIC_RELAXED)),
                              __atomic_load_n(&slot->start, __ATOMIC_RELAXED)))) {
        if (pass_head(s, h)) settle(s);
        *stall_since = 0;
        return;
    }
    // A first that leaves a count free (it died before writing its slot, or it is stopped) is
    // passed after kStallMs; a stopped one queues again when it goes on.
    if (*stall_since == 0 || *stall_head != h) {
        *stall_head = h;
        *stall_since = now;
    } else if (now - *stall_since > kStallMs * 1000000) {
        if (pass_head(s, h)) settle(s);
        *stall_since = 0;
    }
}

constexpr DWORD kPassedOver = 0xFFFF0000u;  // wait_in_line: the line moved past this ticket

// This process as a slot names it. Looked up before a ticket is drawn: the first lookup in a
// process reads /proc, and a waiter killed between drawing its ticket and writing its slot holds
// up the line for kStallMs.
struct Me {
    uint32_t pid;
    uint64_t start;
};

// Waits in line with ticket `mine` until it is first and takes a count.
DWORD wait_in_line(port::Object* o, uint16_t mine, const Me& me, int64_t deadline) {
    port::SemaphoreState* s = sem(o);
    port::SemSlot* slot = slot_of(s, mine);
    __atomic_store_n(&slot->pid, me.pid, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->start, me.start, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->word, slot_tag(mine, port::kSlotWaiting), __ATOMIC_SEQ_CST);
    bool woken = false;   // the last sleep ended by a release's wake-up
    bool barged = false;  // first in line, woken by a release, and the count was taken meanwhile
    uint16_t stall_head = 0;
    int64_t stall_since = 0;
    for (;;) {
        uint64_t v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
        const uint16_t h = w_head(v);
        if (h == mine) {
            if (w_count(v) > 0) {
                const uint16_t next = static_cast<uint16_t>(mine + 1);
                if (!__atomic_compare_exchange_n(&s->word, &v,
                                                 w_make(w_count(v) - 1, next, w_tail(v)), false,
                                                 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                    continue;
                if (w_tail(v) != next) {
                    __atomic_store_n(&s->head_since, now_ns(), __ATOMIC_RELAXED);
                    settle(s);
                }
                return WAIT_OBJECT_0;
            }
            if (woken) barged = true;
        } else if (static_cast<uint16_t>(mine - h) >= w_queued(v)) {
            return kPassedOver;  // passed as stalled: queue again
        } else if (w_count(v) > 0) {
            watch_head(s, v, &stall_head, &stall_since);
        }
        woken = false;
        if (port::object_dead(o, false) || port::wait_guard_gone()) {
            leave_line(s, mine);
            return wait_failed(ERROR_INVALID_HANDLE);
        }
        // The clock only when it matters: a time limit, or a doze.
        const bool dozy = h == mine && barged;
        const int64_t now = deadline != INT64_MAX || dozy ? now_ns() : 0;
        const int64_t left = deadline == INT64_MAX ? INT64_MAX : deadline - now;
        if (left <= 0) {
            leave_line(s, mine);
            return WAIT_TIMEOUT;
        }
        int64_t slice = static_cast<int64_t>(h == mine ? kSliceMs : kLineWatchMs) * 1000000;
        uint32_t state = port::kSlotSleeping;
        if (dozy) {
            const int64_t due =
                __atomic_load_n(&s->head_since, __ATOMIC_RELAXED) + kSemBargeNs - now;
            if (due > 0 && due <= kSemBargeNs) {
                state = port::kSlotDozing;
                if (due < slice) slice = due;
            } else {
                barged = false;
            }
        }
        if (left < slice) slice = left;
        // Dekker with a release: the slot says sleeping before the word is looked at again; a
        // release changes the word before it looks at the slot, then changes the slot before it
        // wakes it, so the futex wait below cannot miss it.
        __atomic_store_n(&slot->word, slot_tag(mine, state), __ATOMIC_SEQ_CST);
        const uint64_t again = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
        if (state == port::kSlotDozing || w_head(again) != mine || w_count(again) == 0) {
            // The first in line without a time limit sleeps without a timer (the watcher wakes
            // it to look at the object); the others look at the first every slice.
            const bool untimed = h == mine && state == port::kSlotSleeping && left == INT64_MAX;
            sleep_on(&slot->word, slot_tag(mine, state), untimed ? INT64_MAX : slice);
        }
        woken = __atomic_exchange_n(&slot->word, slot_tag(mine, port::kSlotWaiting),
                                    __ATOMIC_SEQ_CST) == slot_tag(mine, port::kSlotWoken);
    }
}

// The rest of a semaphore wait whose first attempt found no count it may take: spin while one
// may come that it may take, then wait in line. A line already full waits unqueued (it may then
// take a count ahead of the line).
__attribute__((noinline)) DWORD wait_sem_blocking(port::Object* o, DWORD ms) {
    port::SemaphoreState* s = sem(o);
    int spent = 0;
    uint64_t v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
    if (w_queued(v) == 0 || barge_open(s)) {
        if (spin_acquire(o, &spent) != Try::kNone) return WAIT_OBJECT_0;
    }
    const int64_t asleep = now_ns();
    const int64_t deadline =
        ms == INFINITE ? INT64_MAX : asleep + static_cast<int64_t>(ms) * 1000000;
    const Me me{static_cast<uint32_t>(port::object_self_pid()), port::object_self_start()};
    bool first = true;  // the first ticket: `asleep` is the time it is drawn
    for (;;) {
        v = __atomic_load_n(&s->word, __ATOMIC_SEQ_CST);
        uint16_t mine = 0;
        bool drawn = false;
        for (;;) {
            if (w_count(v) > 0 && (w_queued(v) == 0 || barge_open(s))) {
                if (__atomic_compare_exchange_n(&s->word, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
                    if (spent != 0) judge_spin(o, spent, now_ns() - asleep);
                    return WAIT_OBJECT_0;
                }
                continue;
            }
            if (w_queued(v) >= port::kSemQueueMax) break;
            const uint16_t h = w_head(v), t = w_tail(v);
            if (__atomic_compare_exchange_n(&s->word, &v,
                                            w_make(w_count(v), h, static_cast<uint16_t>(t + 1)),
                                            false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                if (h == t)
                    __atomic_store_n(&s->head_since, first ? asleep : now_ns(), __ATOMIC_RELAXED);
                mine = t;
                drawn = true;
                break;
            }
        }
        if (!drawn) return sleep_on_word(o, deadline, spent, asleep);
        DWORD r = wait_in_line(o, mine, me, deadline);
        first = false;
        if (r == kPassedOver) continue;
        if (r == WAIT_OBJECT_0 && spent != 0) judge_spin(o, spent, now_ns() - asleep);
        return r;
    }
}

inline DWORD wait_single(port::Object* o, DWORD ms) {
    if (o->type == port::ObjectType::kSemaphore) {
        if (sem_take(sem(o), ms != 0)) return WAIT_OBJECT_0;
        return ms == 0 ? WAIT_TIMEOUT : wait_sem_blocking(o, ms);
    }
    Try t = try_acquire(o);
    if (t == Try::kNone) return wait_blocking(o, ms);
    if (t == Try::kFailed) return wait_failed(ERROR_INVALID_HANDLE);
    return result_of(t, 0);
}

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// Wait-any over several objects: each is tried in order; sleepers wait on all the futex words
// at once (futex_waitv), or in 1 ms naps when a mutex is among them or the kernel lacks it. A
// wait-any does not queue in a semaphore's line: it takes any free count (ahead of the line) and
// sleeps on the count itself, which a release wakes beside the first in line.
DWORD wait_any(port::Object* const* objs, DWORD count, DWORD ms) {
    for (DWORD i = 0; i < count; ++i) {
        Try t = try_acquire(objs[i]);
        if (t == Try::kFailed) return wait_failed(ERROR_INVALID_HANDLE);
        if (t != Try::kNone) return result_of(t, i);
    }
    if (ms == 0) return WAIT_TIMEOUT;
    const int64_t deadline =
        ms == INFINITE ? INT64_MAX : now_ns() + static_cast<int64_t>(ms) * 1000000;
    bool nap = false;
    struct futex_waitv vec[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (objs[i]->type == port::ObjectType::kMutex) {
            nap = true;
            continue;
        }
        memset(&vec[n], 0, sizeof vec[n]);
        vec[n].val = 0;
        vec[n].uaddr = reinterpret_cast<uintptr_t>(word(objs[i]));
        vec[n].flags = FUTEX_32;
        ++n;
    }
    for (DWORD i = 0; i < count; ++i)
        if (objs[i]->type != port::ObjectType::kMutex)
            __atomic_add_fetch(waiters(objs[i]), 1, __ATOMIC_SEQ_CST);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        bool done = false;
        for (DWORD i = 0; i < count && !done; ++i) {
            Try t = try_acquire(objs[i]);
            if (t == Try::kFailed) {
                result = wait_failed(ERROR_INVALID_HANDLE);
                done = true;
            } else if (t != Try::kNone) {
                result = result_of(t, i);
                done = true;
            } else if (port::object_dead(objs[i], false) || port::wait_guard_gone()) {
                result = wait_failed(ERROR_INVALID_HANDLE);
                done = true;
            }
        }
        if (done) break;
        int64_t now = now_ns();
        if (now >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        int64_t slice = static_cast<int64_t>(nap ? 1 : kSliceMs) * 1000000;
        int64_t until = deadline - now < slice ? deadline : now + slice;
        // futex_waitv takes the kernel's 64-bit timespec in every build, also where a 32-bit
        // build's struct timespec has a 32-bit tv_sec.
        struct __kernel_timespec abs;
        abs.tv_sec = until / 1000000000;
        abs.tv_nsec = until % 1000000000;
        if (nap || n == 0 ||
            (syscall(SYS_futex_waitv, vec, n, 0, &abs, CLOCK_MONOTONIC) < 0 && errno == ENOSYS)) {
            nap = true;
            struct timespec one = to_timespec(until - now);
            clock_nanosleep(CLOCK_MONOTONIC, 0, &one, nullptr);
        }
    }
    for (DWORD i = 0; i < count; ++i)
        if (objs[i]->type != port::ObjectType::kMutex)
            __atomic_sub_fetch(waiters(objs[i]), 1, __ATOMIC_SEQ_CST);
    return result;
}

// WaitForMultipleObjects with other than one handle.
__attribute__((noinline)) DWORD wait_many(DWORD count, const HANDLE* handles, BOOL wait_all,
                                          DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return wait_failed(ERROR_INVALID_PARAMETER);
    if (wait_all) return wait_failed(ERROR_INVALID_PARAMETER);  // wait-all is not provided
    port::Object* objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = waitable(handles[i]);
        if (objs[i] == nullptr) return WAIT_FAILED;
    }
    return wait_any(objs, count, ms);
}

// ---- initialisers of new objects ----------------------------------------------------------------

struct SemInit {
    uint32_t initial, maximum;
};
void init_semaphore(void* state, const void* arg) {
    auto* a = static_cast<const SemInit*>(arg);
    auto* s = static_cast<port::SemaphoreState*>(state);
    memset(s, 0, sizeof *s);
    s->word = w_make(a->initial, 0, 0);
    s->maximum = a->maximum;
}

struct EventInit {
    uint32_t manual, signaled;
};
void init_event(void* state, const void* arg) {
    auto* a = static_cast<const EventInit*>(arg);
    auto* e = static_cast<port::EventState*>(state);
    e->signaled = a->signaled;
    e->manual = a->manual;
    e->waiters = 0;
}

void init_mutex(void* state, const void* arg) {
    auto* m = &static_cast<port::MutexState*>(state)->mu;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    // Initial ownership is taken before the object is published, so no other process can get
    // in between.
    if (*static_cast<const bool*>(arg)) pthread_mutex_lock(m);
}

// Creates a named or unnamed object and its handle; sets ERROR_ALREADY_EXISTS or 0.
HANDLE create(const char* name, const port::CreateSpec& how) {
    bool existed = false;
    port::Object* o = name == nullptr ? port::object_create_anonymous(how)
                                      : port::object_create(name, how, &existed);
    if (o == nullptr) return nullptr;
    HANDLE h = make_handle(o);
    if (h != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Opens name through the cache (no parked handle of it was at hand).
__attribute__((noinline)) HANDLE open_new(const char* name, port::ObjectType type,
                                          const NameKey* key = nullptr) {
    const char* dir = port::ipc_dir_setting();
    port::Object* o = port::object_open(name, type);
    if (o == nullptr) return nullptr;
    auto* h = port::alloc<SyncHandle>(kind_of(o->type), o);
    if (h == nullptr) {
        port::object_unref(o);
        return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t n = strlen(name);
    if (n < sizeof h->name) {
        memcpy(h->name, name, n + 1);
        h->dir = dir;
        if (key != nullptr)
            h->key = *key;
        else
            key_of(name, &h->key);
        // Another's stays another's (an object never becomes this process's own), so its
        // closes need not look again.
        h->others = !port::object_owned(o);
        h->slot = kParkSlots;  // not parked yet: a close looks for a free slot
    }
    return h;
}

inline HANDLE open(const char* op, const char* name, port::ObjectType type) {
    if (DWORD e = port::fault_check(op)) return fail_handle(e);
    if (name == nullptr) return fail_handle(ERROR_INVALID_PARAMETER);
    if (SyncHandle* h = t_parking.take(name, type)) return h;
    return open_new(name, type);
}

// Opens "Global\NAME" for the key of open_semaphore_global through the cache.
__attribute__((noinline)) HANDLE open_new_global(const NameKey& key, port::ObjectType type) {
    char name[kGlobalLen + 17];
    memcpy(name, kGlobal, kGlobalLen);
    memcpy(name + kGlobalLen, key.w, 16);
    name[kGlobalLen + 16] = '\0';
    return open_new(name, type, name[kGlobalLen] != '\0' ? &key : nullptr);
}

}  // namespace

extern "C" HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum,
                                   const char* name) {
    if (DWORD e = port::fault_check("CreateSemaphoreA")) return fail_handle(e);
    if (maximum <= 0 || initial < 0 || initial > maximum)
        return fail_handle(ERROR_INVALID_PARAMETER);
    SemInit init{static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum)};
    port::CreateSpec how{port::ObjectType::kSemaphore};
    how.init = init_semaphore;
    how.arg = &init;
    return create(name, how);
}

extern "C" HANDLE OpenSemaphoreA(DWORD, BOOL, const char* name) {
    return open("OpenSemaphoreA", name, port::ObjectType::kSemaphore);
}

extern "C" BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG* previous) {
    if (DWORD e = port::fault_check("ReleaseSemaphore")) return fail(e);
    port::Object* o = object_of(h, port::HandleKind::kSemaphore);
    if (o == nullptr) return FALSE;
    if (count <= 0) return fail(ERROR_INVALID_PARAMETER);
    port::SemaphoreState* s = sem(o);
    // Guessed empty: the exchange then takes one atomic operation when nothing is pending.
    uint64_t v = 0;
    do {
        if (static_cast<uint64_t>(w_count(v)) + static_cast<uint64_t>(count) > o->maximum)
            return fail(ERROR_TOO_MANY_POSTS);
    } while (!__atomic_compare_exchange_n(&s->word, &v, v + static_cast<uint32_t>(count), false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (previous != nullptr) *previous = static_cast<LONG>(w_count(v));
    if (w_queued(v) != 0) settle(s);
    if (load(&s->waiters) != 0) syscall(SYS_futex, word(o), FUTEX_WAKE, count, nullptr, nullptr, 0);
    return TRUE;
}

namespace port {

HANDLE open_semaphore_global(const void* name16) {
    if (DWORD e = port::fault_check("OpenSemaphoreA")) return fail_handle(e);
    NameKey key;
    memcpy(key.w, name16, 16);  // read once: the caller's field may change meanwhile
    if (*reinterpret_cast<const unsigned char*>(key.w) != 0) {  // else no key: an empty name
        if (SyncHandle* h = t_parking.take(key, port::ObjectType::kSemaphore)) return h;
    }
    return open_new_global(key, port::ObjectType::kSemaphore);
}

}  // namespace port

extern "C" HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial,
                               const char* name) {
    if (DWORD e = port::fault_check("CreateEventA")) return fail_handle(e);
    EventInit init{manual_reset ? 1u : 0u, initial ? 1u : 0u};
    port::CreateSpec how{port::ObjectType::kEvent};
    how.init = init_event;
    how.arg = &init;
    return create(name, how);
}

extern "C" HANDLE OpenEventA(DWORD, BOOL, const char* name) {
    return open("OpenEventA", name, port::ObjectType::kEvent);
}

extern "C" BOOL SetEvent(HANDLE h) {
    if (DWORD e = port::fault_check("SetEvent")) return fail(e);
    port::Object* o = object_of(h, port::HandleKind::kEvent);
    if (o == nullptr) return FALSE;
    port::EventState* ev = evt(o);
    uint32_t old = __atomic_exchange_n(&ev->signaled, 1u, __ATOMIC_SEQ_CST);
    if (old == 0 && load(&ev->waiters) != 0)
        syscall(SYS_futex, &ev->signaled, FUTEX_WAKE, ev->manual != 0 ? INT_MAX : 1, nullptr,
                nullptr, 0);
    return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE h) {
    if (DWORD e = port::fault_check("ResetEvent")) return fail(e);
    port::Object* o = object_of(h, port::HandleKind::kEvent);
    if (o == nullptr) return FALSE;
    __atomic_store_n(&evt(o)->signaled, 0u, __ATOMIC_SEQ_CST);
    return TRUE;
}

extern "C" HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL initial_owner, const char* name) {
    if (DWORD e = port::fault_check("CreateMutexA")) return fail_handle(e);
    bool own = initial_owner != FALSE;
    port::CreateSpec how{port::ObjectType::kMutex};
    // Named mutexes are met by many processes that each create-or-open them; they persist.
    how.flags = name != nullptr ? port::kObjectPersistent : 0;
    how.init = init_mutex;
    how.arg = &own;
    return create(name, how);
}

extern "C" BOOL ReleaseMutex(HANDLE h) {
    if (DWORD e = port::fault_check("ReleaseMutex")) return fail(e);
    port::Object* o = object_of(h, port::HandleKind::kMutex);
    if (o == nullptr) return FALSE;
    int r = pthread_mutex_unlock(mtx(o));
    if (r == 0) return TRUE;
    return fail(r == EPERM ? ERROR_NOT_OWNER : port::win_error_from_errno(r));
}

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    if (DWORD e = port::fault_check("WaitForSingleObject")) return wait_failed(e);
    port::Object* o = waitable(h);
    if (o == nullptr) return WAIT_FAILED;
    return wait_single(o, ms);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                        DWORD ms) {
    if (DWORD e = port::fault_check("WaitForMultipleObjects")) return wait_failed(e);
    if (count == 1 && handles != nullptr) {
        port::Object* o = waitable(handles[0]);
        return o == nullptr ? WAIT_FAILED : wait_single(o, ms);
    }
    return wait_many(count, handles, wait_all, ms);
}

extern "C" LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

extern "C" LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
