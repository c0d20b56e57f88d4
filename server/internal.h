// Inside the reference server: the state that its three kinds of thread share.
//
//   monitor (Server::run)   stop event, signals, timers of delayed channel posts, the heartbeat,
//                           dead clients, and a lock that nobody would give back
//   request thread          the server's side of the request exchange (requests.cc)
//   pipe workers            registration and unregistration messages (regpipe.cc)
//
// Everything a client can write lives in the shared area and is read with atomic loads and
// checked before use; what the server must be able to trust (who holds which slot, the run
// identifiers it gave out, the shape of the post chains) is kept here, in private memory.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/shmlayout.h"
#include "pmlog.h"
#include "port/win.h"
#include "qalrefd.h"

namespace qalrefd {

// Where the structures lie in the area; the slots follow the connection block.
constexpr uint32_t kConnDirOffset = 0x100;
constexpr uint32_t kProbeOffset = 0x200;
constexpr uint32_t kPostWaitOffset = 0x300;
constexpr uint32_t kChannelsOffset = 0x400;
constexpr uint32_t kRecordsOffset = 0x600;
constexpr uint32_t kGroupsOffset = 0x800;
constexpr uint32_t kNodesOffset = 0x900;
constexpr uint32_t kCountersOffset = 0x1800;
constexpr uint32_t kBlockOffset = 0x2000;
constexpr uint32_t kSlotsOffset = 0x4000;
constexpr uint32_t kSlotStride = 0x1900;
constexpr uint32_t kChannelCount = 8;
constexpr uint32_t kRecordCount = 8;
constexpr uint32_t kGroupCount = 4;
constexpr uint32_t kNodeCount = 32;
constexpr int kPipeWorkers = 4;
constexpr uint32_t kMaxClients = 256;
constexpr int32_t kMaxDelayMs = 60000;
// The bounds of the server's waits. A pipe worker looks at the stop every kPipeSliceMs and
// closes a connection whose message has not come within kMessageTimeoutMs.
constexpr DWORD kPipeSliceMs = 100;
constexpr uint64_t kMessageTimeoutMs = 1000;
// A lock held this long by a process that is no client, or with no request under way, is
// given back.
constexpr uint64_t kLockBoundMs = 1000;
// The longest a request thread may sleep beside a published request before the monitor wakes it.
constexpr DWORD kSleepBoundMs = 100;
// How often a request that takes long (the sleep operation) looks whether its requester lives.
constexpr uint64_t kLivenessLookMs = 50;

static_assert(kChannelsOffset + kChannelCount * sizeof(QalShmWaitChannel) <= kRecordsOffset);
static_assert(kRecordsOffset + kRecordCount * sizeof(QalShmPostRecord) <= kGroupsOffset);
static_assert(kGroupsOffset + kGroupCount * sizeof(QalShmNodeGroup) <= kNodesOffset);
static_assert(kNodesOffset + kNodeCount * sizeof(QalShmFlagNode) <= kCountersOffset);
static_assert(kNamedCounterCount <= QAL_SHM_COUNTERS_MAX &&
              kCountersOffset + QAL_SHM_COUNTERS_MAX * sizeof(QalShmCounter) <= kBlockOffset);
static_assert(kBlockOffset + sizeof(QalShmConnBlock) <= kSlotsOffset);
static_assert(sizeof(QalShmSlot) <= kSlotStride && kSlotStride % 8 == 0);

// The items of --fault, parsed: test settings and planned faults.
struct Faults {
    uint32_t refuse = 0;           // refuse=R: every registration refused with reason R
    bool short_reply = false;      // short-reply: registration replies of 28 bytes
    bool die_at_register = false;  // die-at-register: killed after reading a registration
    bool not_ready = false;        // not-ready: the ready flag is never set
    bool has_kind = false;         // kind=K: the header names kind K
    uint32_t kind = 0;
    uint32_t mode = 0x1;          // mode=W: the header's mode word
    uint32_t option_check = 0;    // optcheck=B: the option-check switch
    uint32_t base = 0;            // base=ADDR: the preferred base address
    bool no_reply = false;        // no-reply: requests are answered without a post
    bool extra_reply = false;     // extra-reply: the reply semaphore is posted twice
    bool drop_reply = false;      // drop-reply: the reply semaphore goes away at the 1st request
    bool die_in_request = false;  // die-in-request: killed while it holds a request
    bool states = false;          // states: the slot state is read at every request taken
};
// 0, or -1 with err saying which item is wrong.
int parse_faults(const std::string& plan, Faults* out, std::string* err);

// The start time of a process (field 22 of /proc/PID/stat), 0 when there is no such process or
// it is a zombie: the pair (pid, start time) names one process for ever.
uint64_t process_start_time(pid_t pid);
// Whether a peer process may use the server: root, the server's own user, or a member of the
// server's group (the group that the IPC folder's mode lets in).
bool peer_permitted(pid_t pid);
uint64_t monotonic_ms();

// The server's private record of one process slot.
struct SlotState {
    bool used = false;
    uint32_t pid = 0;
    uint64_t start = 0;  // start time of pid at registration
    uint32_t epoch = 0;  // changes whenever the slot is given out or freed
};

struct Server::Impl {
    Options options;
    Faults faults;
    std::string error;
    uint32_t kind = 0;
    int32_t prjcode = 0, sysid = 0;
    char area_name[64] = {}, pipe_name[64] = {}, stop_name[64] = {};
    std::string sem_prefix;  // "db01qal2": the start of every semaphore name

    HANDLE mapping = nullptr, lock = nullptr, wake = nullptr, reply = nullptr;
    HANDLE stop_event = nullptr;
    HANDLE channels[kChannelCount] = {};
    HANDLE pipes[kPipeWorkers] = {};
    unsigned char* base = nullptr;
    uint32_t size = 0;
    QalShmHeader* header = nullptr;
    QalShmConnBlock* block = nullptr;
    QalShmProbe* probe = nullptr;
    uint32_t generation = 0;

    // Guards slots and timers.
    std::mutex mu;
    std::vector<SlotState> slots;
    struct Timer {
        uint64_t due_ms;
        uint32_t channel;
    };
    std::vector<Timer> timers;
    // Who holds each slot, for the request thread to read without mu: the slot's epoch in the
    // high 32 bits, the pid (0: free) in the low 32. Published under mu at every change of a
    // slot, and owners_changed counted up after it.
    std::unique_ptr<std::atomic<uint64_t>[]> owners;
    alignas(64) std::atomic<uint32_t> owners_changed{0};

    // The request thread's own: nothing else reads or writes these, so a request takes no
    // lock. The run identifiers given out per slot (those of an earlier epoch are dropped on
    // first use), the sequence of identifiers, and the last requester looked up.
    struct RequestThread {
        struct Runs {
            uint32_t epoch = 0;
            std::vector<uint64_t> ids;  // identifiers given out and not stopped, oldest first
        };
        std::vector<Runs> runs;
        uint32_t seq = 0;
        uint32_t last_pid = 0, last_changed = 0xFFFFFFFFu, last_epoch = 0;
        int last_slot = -1;
        std::string hello;  // the hello operation's reply text, made on its first request
    };
    alignas(64) RequestThread rt;

    // Counters that only the request thread changes are counted up with own(), a plain load
    // and store; the others with bump().
    alignas(64) std::atomic<uint32_t> counters[kCounterCount] = {};
    std::atomic<bool> stop_asked{false};        // request_stop, signals
    std::atomic<bool> stopping{false};          // the threads are to end
    alignas(64) std::atomic<bool> busy{false};  // the request thread holds a request
    std::atomic<bool> reply_dropped{false};
    std::function<void(const Taken&)> hook;
    std::thread request_thread;
    std::thread pipe_threads[kPipeWorkers];
    bool started = false;
    PmLog pm;  // the performance-monitor files (pmlog.cc)

    // Armed post records (server-private; the waiter mark in the area is the clients').
    bool armed[kRecordCount] = {};

    // Slot helpers (mu held).
    QalShmSlot* slot_at(uint32_t index) {
        return reinterpret_cast<QalShmSlot*>(base + kSlotsOffset + index * kSlotStride);
    }
    uint32_t slot_offset(uint32_t index) const { return kSlotsOffset + index * kSlotStride; }
    int find_slot(uint32_t pid) const;
    void free_slot(uint32_t index);
    // Publishes slots[index] to the request thread (mu held).
    void publish_slot(uint32_t index);
    // Frees the slots of processes that have gone; true when it freed one.
    bool reclaim_dead_slots();

    void bump(Counter c, uint32_t n = 1) { counters[c].fetch_add(n, std::memory_order_relaxed); }
    void own(Counter c) {
        counters[c].store(counters[c].load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }

    // requests.cc: the loop, and one request through take, dispatch (a table of operations)
    // and answer.
    struct Request;
    void request_loop();
    void serve(uint32_t letter);
    bool take(uint32_t letter, Request* rq);
    // The request thread's view of the slots: the slot of pid (-1 for none) and its epoch, and
    // the run identifiers of a slot in that epoch.
    int lookup(uint32_t pid, uint32_t* epoch);
    std::vector<uint64_t>& runs_of(int slot, uint32_t epoch);
    void dispatch(Request* rq);
    void answer(const Request& rq);
    void consume_posts();
    bool posts_pending() const;
    // regpipe.cc
    void pipe_worker(int index);
    void serve_registration(HANDLE pipe);
    // server.cc
    int create();
    void destroy();
    void fill_area();
    // What the monitor saw of the lock on its earlier turns (times in ms, 0 for none).
    struct LockWatch {
        uint64_t held_since = 0;      // first turn that found it taken
        uint64_t quiet_since = 0;     // since then no request under way, none taken, same holder
        uint64_t stranger_since = 0;  // since then held by no registered client
        int32_t holder = -1;
        uint32_t taken = 0;  // requests taken at the last turn
        bool died_since = false;
    };
    void watch_lock(uint64_t now, LockWatch* w);
    // Posts the wake semaphore for a request thread that sleeps beside a published request.
    void nudge_sleeper(uint64_t now, uint64_t* since);
    // Renews the probe area's lock time and counter table (monitor thread, with the heartbeat).
    void publish(uint64_t now, uint64_t held_since);
    int32_t lock_holder_seen = -1;  // publish: the holder the lock time belongs to
    uint64_t lock_since = 0;
};

// A letter a client publishes a request with ('R', 'C', 'M').
inline bool is_request_letter(uint32_t w) {
    return w == QAL_SHM_LETTER_RUN || w == QAL_SHM_LETTER_STOP || w == QAL_SHM_LETTER_BREAK;
}

// Atomic access to words a client may change at any time.
inline uint32_t load_word(const void* p) {
    return __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
inline void store_word(void* p, uint32_t v) {
    __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}
inline uint32_t exchange_word(void* p, uint32_t v) {
    return __atomic_exchange_n(static_cast<uint32_t*>(p), v, __ATOMIC_SEQ_CST);
}
inline bool cas_word(void* p, uint32_t expected, uint32_t v) {
    return __atomic_compare_exchange_n(static_cast<uint32_t*>(p), &expected, v, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace qalrefd
