// The server's side of the request exchange, on the request thread.
//
// The loop watches the client word. A published letter ('R', 'C', 'M') is taken by exchanging
// it for 'T', so that it is served once. Serving is three steps: take copies the request out of
// the block; dispatch hands it to its letter's handler, and a run to the handler of its
// operation in the table kOperations (a new operation is one row and one function); answer
// writes the result code, the reply data and a run identifier, posts the reply semaphore once
// and then turns 'T' into 'E' (a break that finds 'E' knows the reply has been posted). With
// nothing to do it spins a short, adaptive while on the client word, then sets the server word
// to 'S', looks once more, and sleeps on the wake semaphore; a client that publishes while it
// reads 'S' posts it, and the monitor thread does when a wake-up was lost (kSleepBoundMs at most).
//
// The request path takes no lock: the requester is found in the owners table the registrations
// publish, and the run identifiers and most counters are the request thread's own.
//
// Post records are consumed here too: a post record whose posted mark is set is checked against
// the chain the server laid out (never against offsets read from the area) and re-armed.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

namespace qalrefd {

namespace {

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

// A bounded, adaptive spin before sleeping. The budget doubles when a spin saw the work arrive.
// A spin that saw the client word change (a client took the lock and is filling the block) runs
// on to the longest budget, since the client is running on another CPU right now. A vain spin
// that saw no change, followed by a sleep that ended at once, means the client only ran once we
// let go of the CPU (it shares it): the budget halves, and at zero only every 32nd wait probes
// briefly. No spin at all on a machine with one CPU.
class Spinner {
  public:
    // A server pinned to one CPU may still have its clients on others, so its own affinity
    // does not stop the spin; one shared with a client is halved away by slept().
    Spinner() { enabled_ = sysconf(_SC_NPROCESSORS_ONLN) > 1; }

    // ready() returns true when there is work; progress() the word whose change shows a live
    // peer.
    template <typename Ready, typename Progress>
    bool spin(Ready ready, Progress progress) {
        moved_ = false;
        if (!enabled_) return false;
        uint64_t budget = budget_ns_;
        if (budget == 0) {
            if (++skipped_ % 32 != 0) return false;
            budget = kProbeNs;
        }
        uint32_t seen = progress();
        uint64_t start = now_ns();
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) {
                    budget_ns_ = std::min(kMaxNs, std::max(budget_ns_ * 2, kProbeNs));
                    return true;
                }
                cpu_relax();
            }
            if (!moved_ && progress() != seen) {
                moved_ = true;
                budget = kMaxNs;
            }
            if (now_ns() - start >= budget) return false;
        }
    }
    void slept(uint64_t ns) {
        if (enabled_ && !moved_ && ns < 120000) budget_ns_ /= 2;
        if (budget_ns_ < 500) budget_ns_ = 0;
    }

  private:
    static constexpr uint64_t kMaxNs = 30000, kProbeNs = 2000;
    bool enabled_;
    bool moved_ = false;
    uint64_t budget_ns_ = 8000;
    uint32_t skipped_ = 0;
};

// A slot's run identifiers are the last QAL_SHM_RUN_IDS of its vector: a new one is appended,
// and the older ones past that many are dropped together once the vector holds twice as many,
// so that a client that never stops its runs does not cost a 4 KiB move on every request.
// Before anything else looks into the list (stop, break, counters) it is trimmed to them.
std::vector<uint64_t>& trimmed(std::vector<uint64_t>& runs) {
    if (runs.size() > QAL_SHM_RUN_IDS) runs.erase(runs.begin(), runs.end() - QAL_SHM_RUN_IDS);
    return runs;
}

// The flags a post of record i sets, as the server laid the chain out (fill_area).
struct Expected {
    uint32_t node[2];
    uint32_t flag[2];
    int group;  // node group whose flag is set too, or -1
};

Expected expected_of(uint32_t i, const QalShmNodeGroup* groups) {
    if (i < 4) return {{2 * i, 2 * i + 1}, {i, i + 4}, -1};
    uint32_t g = i - 4, first = 16 + 4 * g;
    return {{first + 1, first + 2}, {2, 5}, groups[g].active != 0 ? static_cast<int>(g) : -1};
}

}  // namespace

// Posts whose chain is complete are counted and the record made ready for the next post; a
// record posted while disarmed, or left incomplete for 200 ms (the poster died on the way), is
// counted as unexpected.
void Server::Impl::consume_posts() {
    auto* rec = reinterpret_cast<QalShmPostRecord*>(base + kRecordsOffset);
    auto* nodes = reinterpret_cast<QalShmFlagNode*>(base + kNodesOffset);
    auto* groups = reinterpret_cast<QalShmNodeGroup*>(base + kGroupsOffset);
    static thread_local uint64_t first_seen[kRecordCount] = {};
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        if ((load_word(&rec[i].posted) & 0xFF) == 0) {
            first_seen[i] = 0;
            continue;
        }
        Expected e = expected_of(i, groups);
        bool complete = true;
        for (int k = 0; k < 2; ++k)
            complete = complete && load_word(&nodes[e.node[k]].flags[e.flag[k]]) == 1;
        if (e.group >= 0) complete = complete && load_word(&groups[e.group].flag) == 1;
        if (armed[i] && !complete) {
            uint64_t now = monotonic_ms();
            if (first_seen[i] == 0) first_seen[i] = now;
            if (now - first_seen[i] < 200) continue;
        }
        own(armed[i] && complete ? kPostsConsumed : kPostsUnexpected);
        first_seen[i] = 0;
        for (int k = 0; k < 2; ++k) store_word(&nodes[e.node[k]].flags[e.flag[k]], 0);
        if (e.group >= 0) store_word(&groups[e.group].flag, 0);
        store_word(&rec[i].waiter, armed[i] ? 1 : 0);
        store_word(&rec[i].posted, 0);
    }
}

bool Server::Impl::posts_pending() const {
    const auto* rec = reinterpret_cast<const QalShmPostRecord*>(base + kRecordsOffset);
    for (uint32_t i = 0; i < kRecordCount; ++i)
        if ((load_word(&rec[i].posted) & 0xFF) != 0) return true;
    return false;
}

void Server::Impl::request_loop() {
    Spinner spinner;
    auto has_work = [&] {
        return is_request_letter(load_word(&block->client_word)) ||
               stopping.load(std::memory_order_relaxed);
    };
    while (!stopping.load()) {
        uint32_t w = load_word(&block->client_word);
        if (is_request_letter(w)) {
            serve(w);
            continue;
        }
        consume_posts();
        if (spinner.spin(has_work, [&] { return load_word(&block->client_word); })) continue;
        exchange_word(&block->server_word, QAL_SHM_SERVER_SLEEPS);
        bool posted = posts_pending();
        if (!has_work()) {
            uint64_t t0 = now_ns();
            // An incomplete post is looked at again soon. Otherwise a client wakes us, and a
            // wake-up whose post failed costs at most kSleepBoundMs: the monitor thread posts
            // the wake semaphore itself when it finds us asleep beside a published request
            // (nudge_sleeper). So this sleep arms no timer.
            DWORD r = WaitForSingleObject(wake, posted ? 20 : INFINITE);
            if (r == WAIT_FAILED) usleep(1000);
            if (r != WAIT_TIMEOUT) spinner.slept(now_ns() - t0);
        }
        exchange_word(&block->server_word, 'W');
    }
    // A request published before the end is answered with kStopping.
    uint32_t w = load_word(&block->client_word);
    if (is_request_letter(w)) serve(w);
}

// ---- one request: take, dispatch, answer

// One request on its way from the block to the reply: what take read, then what dispatch
// decided.
struct Server::Impl::Request {
    uint32_t letter = 0;
    uint64_t taken = 0;  // PmLog::stamp(); 0 without performance-monitor files
    uint32_t requester = 0;
    int32_t w1 = 0, w2 = 0, w3 = 0;
    unsigned char data[QAL_SHM_DATA_SIZE];  // the request bytes, copied by take
    int slot = -1;                          // the requester's slot, -1 for none
    uint32_t epoch = 0;                     // that slot's epoch
    uint32_t state = 0xFFFFFFFFu;           // its connection state when taken (when watched)

    int32_t result = 0;
    unsigned char reply[QAL_SHM_DATA_SIZE] = {};  // the reply data of a run answered with 0
    bool give_run = false;                        // a run identifier goes with the answer
};

namespace {

using Request = Server::Impl::Request;

// ---- the run operations (request word 1), one handler each: the result code, the reply data
// into rq.reply

// The text is the same for every request of this server (a connect's usual operation): made
// once, then copied, without a getpid() system call and a formatting for each.
int32_t op_hello(Server::Impl& s, Request& rq) {
    std::string& text = s.rt.hello;
    if (text.empty()) {
        char line[QAL_SHM_DATA_SIZE];
        snprintf(line, sizeof line, "qalrefd %s%spid %d", s.options.system.c_str(),
                 s.options.system.empty() ? "" : " ", static_cast<int>(getpid()));
        text = line;
    }
    memcpy(rq.reply, text.c_str(), text.size() + 1);
    return 0;
}

int32_t op_echo(Server::Impl&, Request& rq) {
    memcpy(rq.reply, rq.data, sizeof rq.reply);
    return 0;
}

// Sleeps, looking every kLivenessLookMs whether the requester still lives: a request whose
// requester died is abandoned then, so that the lock it leaves can go to the next client.
int32_t op_sleep(Server::Impl& s, Request& rq) {
    if (rq.w2 < 0 || rq.w2 > kMaxDelayMs) return kBadArgument;
    uint64_t start = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        start = s.slots[static_cast<size_t>(rq.slot)].start;
    }
    uint64_t now = monotonic_ms(), look = now + kLivenessLookMs;
    for (const uint64_t end = now + static_cast<uint64_t>(rq.w2); now < end && !s.stopping.load();
         now = monotonic_ms()) {
        if (now >= look) {
            look = now + kLivenessLookMs;
            if (process_start_time(static_cast<pid_t>(rq.requester)) != start) return kAbandoned;
        }
        usleep(2000);
    }
    snprintf(reinterpret_cast<char*>(rq.reply), sizeof rq.reply, "slept %d ms", rq.w2);
    return s.stopping.load() ? kStopping : 0;
}

int32_t op_fail(Server::Impl&, Request& rq) { return rq.w2 < 0 ? rq.w2 : kBadArgument; }

int32_t op_counters(Server::Impl& s, Request& rq) {
    uint32_t words[kCounterCount];
    for (int i = 0; i < kCounterCount; ++i) words[i] = s.counters[i].load();
    words[kLiveRuns] = static_cast<uint32_t>(trimmed(s.runs_of(rq.slot, rq.epoch)).size());
    static_assert(sizeof words <= sizeof rq.reply);
    memcpy(rq.reply, words, sizeof words);
    return 0;
}

int32_t op_post_later(Server::Impl& s, Request& rq) {
    if (rq.w2 < 0 || static_cast<uint32_t>(rq.w2) >= kChannelCount || rq.w3 < 0 ||
        rq.w3 > kMaxDelayMs)
        return kBadArgument;
    std::lock_guard<std::mutex> g(s.mu);
    s.timers.push_back(
        {monotonic_ms() + static_cast<uint64_t>(rq.w3), static_cast<uint32_t>(rq.w2)});
    const uint32_t off = kChannelsOffset + static_cast<uint32_t>(rq.w2) * sizeof(QalShmWaitChannel);
    memcpy(rq.reply, &off, sizeof off);
    return 0;
}

int32_t op_arm_post(Server::Impl& s, Request& rq) {
    if (rq.w2 < 0 || static_cast<uint32_t>(rq.w2) >= kRecordCount) return kBadArgument;
    const uint32_t i = static_cast<uint32_t>(rq.w2);
    auto* rec = reinterpret_cast<QalShmPostRecord*>(s.base + kRecordsOffset) + i;
    auto* nodes = reinterpret_cast<QalShmFlagNode*>(s.base + kNodesOffset);
    auto* groups = reinterpret_cast<QalShmNodeGroup*>(s.base + kGroupsOffset);
    const Expected e = expected_of(i, groups);
    for (int k = 0; k < 2; ++k) store_word(&nodes[e.node[k]].flags[e.flag[k]], 0);
    if (e.group >= 0) store_word(&groups[e.group].flag, 0);
    s.armed[i] = rq.w3 != 0;
    store_word(&rec->waiter, s.armed[i] ? 1 : 0);
    store_word(&rec->posted, 0);
    const uint32_t off = kRecordsOffset + i * sizeof(QalShmPostRecord);
    memcpy(rq.reply, &off, sizeof off);
    return 0;
}

// The request set: a new operation is one row here and one handler above. name and words
// (how many of word 2 and word 3 it takes) give the text of its performance-monitor record.
struct Operation {
    int32_t op;
    const char* name;
    int words;
    int32_t (*handle)(Server::Impl& s, Request& rq);
};
// clang-format off
constexpr Operation kOperations[] = {
    {kOpHello,     "hello",      0, op_hello},
    {kOpEcho,      "echo",       0, op_echo},
    {kOpSleep,     "sleep",      1, op_sleep},
    {kOpFail,      "fail",       1, op_fail},
    {kOpCounters,  "counters",   0, op_counters},
    {kOpPostLater, "post-later", 2, op_post_later},
    {kOpArmPost,   "arm-post",   2, op_arm_post},
};
// clang-format on

const Operation* find_operation(int32_t op) {
    for (const Operation& o : kOperations)
        if (o.op == op) return &o;
    return nullptr;
}

// ---- the three letters

// A connect or run: the operation of word 1; a run identifier goes with every success.
void serve_run(Server::Impl& s, Request& rq) {
    const Operation* op = find_operation(rq.w1);
    rq.result = op != nullptr ? op->handle(s, rq) : kUnknownOp;
    if (rq.result == kBadArgument || rq.result == kUnknownOp) s.own(kBadRequests);
    rq.give_run = rq.result == 0;
}

// A stop: the run identifier in the first place, if it is one of the requester's.
void serve_stop(Server::Impl& s, Request& rq) {
    const uint64_t id = __atomic_load_n(&s.block->run_ids[0], __ATOMIC_ACQUIRE);
    auto& runs = trimmed(s.runs_of(rq.slot, rq.epoch));
    auto it = std::find(runs.begin(), runs.end(), id);
    if (it != runs.end()) {
        runs.erase(it);
        s.own(kStops);
    } else {
        rq.result = kUnknownRun;
        s.own(kStopsUnknown);
    }
}

// A break: the first identifier, then every further one whose flag byte is 1.
void serve_break(Server::Impl& s, Request& rq) {
    QalShmConnBlock* b = s.block;
    auto& runs = trimmed(s.runs_of(rq.slot, rq.epoch));
    for (int k = 0; k < QAL_SHM_RUN_IDS; ++k) {
        if (k > 0) {
            uint8_t flag = __atomic_exchange_n(&b->break_flags[k], 0, __ATOMIC_ACQ_REL);
            if (flag != 1) continue;
        }
        uint64_t id = __atomic_load_n(&b->run_ids[k], __ATOMIC_ACQUIRE);
        auto it = std::find(runs.begin(), runs.end(), id);
        if (it == runs.end()) continue;
        runs.erase(it);
        s.own(kBreakIds);
    }
    s.own(kBreaks);
}

}  // namespace

const char* operation_name(int32_t op, int* words) {
    const Operation* o = find_operation(op);
    if (o == nullptr) return nullptr;
    *words = o->words;
    return o->name;
}

int Server::Impl::lookup(uint32_t pid, uint32_t* epoch) {
    RequestThread& r = rt;
    const uint32_t changed = owners_changed.load(std::memory_order_acquire);
    if (pid != r.last_pid || changed != r.last_changed) {
        r.last_pid = pid;
        r.last_changed = changed;
        r.last_slot = -1;
        r.last_epoch = 0;
        for (uint32_t i = 0; pid != 0 && i < options.max_clients; ++i) {
            const uint64_t o = owners[i].load(std::memory_order_acquire);
            if (static_cast<uint32_t>(o) != pid) continue;
            r.last_slot = static_cast<int>(i);
            r.last_epoch = static_cast<uint32_t>(o >> 32);
            break;
        }
    }
    *epoch = r.last_epoch;
    return r.last_slot;
}

std::vector<uint64_t>& Server::Impl::runs_of(int slot, uint32_t epoch) {
    RequestThread::Runs& r = rt.runs[static_cast<size_t>(slot)];
    if (r.epoch != epoch) {  // the slot was given out anew: the identifiers of the last one go
        r.epoch = epoch;
        r.ids.clear();
        r.ids.reserve(2 * QAL_SHM_RUN_IDS);
    }
    return r.ids;
}

void Server::Impl::serve(uint32_t letter) {
    Request rq;
    if (!take(letter, &rq)) return;
    dispatch(&rq);
    answer(rq);
}

// Takes the published letter (exchanged for 'T', so that it is served once) and copies the
// request out of the block, where the client may still change it. The requester is looked up
// without a lock; the slot's state, a line the client has just written, is read only for a hook
// or the test setting "states".
bool Server::Impl::take(uint32_t letter, Request* rq) {
    if (!cas_word(&block->client_word, letter, QAL_SHM_LETTER_TAKEN)) return false;
    busy.store(true, std::memory_order_relaxed);
    rq->letter = letter;
    rq->taken = pm.enabled() ? pm.stamp() : 0;
    own(kRequests);
    QalShmConnBlock* b = block;
    rq->requester =
        letter == QAL_SHM_LETTER_RUN ? load_word(&b->requester_pid) : load_word(&b->lock.holder);
    rq->w1 = static_cast<int32_t>(load_word(&b->word1));
    rq->w2 = static_cast<int32_t>(load_word(&b->word2));
    rq->w3 = static_cast<int32_t>(load_word(&b->word3));
    memcpy(rq->data, b->request, sizeof rq->data);
    rq->slot = lookup(rq->requester, &rq->epoch);
    if (rq->slot >= 0 && (faults.states || hook))
        rq->state = load_word(&slot_at(static_cast<uint32_t>(rq->slot))->state);
    if (hook) hook(Taken{static_cast<char>(letter), rq->state, rq->w1, rq->requester});
    if (faults.die_in_request) kill(getpid(), SIGKILL);
    return true;
}

// A stopping server and an unregistered requester get their result code; everything else goes
// to its letter's handler.
void Server::Impl::dispatch(Request* rq) {
    if (stopping.load()) {
        rq->result = kStopping;
    } else if (rq->slot < 0) {
        rq->result = kNotRegistered;
        own(kBadRequests);
    } else if (rq->letter == QAL_SHM_LETTER_RUN) {
        serve_run(*this, *rq);
    } else if (rq->letter == QAL_SHM_LETTER_STOP) {
        serve_stop(*this, *rq);
    } else {
        serve_break(*this, *rq);
    }
}

// Writes the run identifier, the reply data and the result code, posts the reply semaphore and
// turns 'T' into 'E'; then hands the request to the performance-monitor files.
void Server::Impl::answer(const Request& rq) {
    QalShmConnBlock* b = block;
    if (rq.give_run) {
        if (++rt.seq == 0) rt.seq = 1;
        uint64_t id = (static_cast<uint64_t>(generation & 0xFFFF) << 48) |
                      (static_cast<uint64_t>(rq.slot) << 32) | rt.seq;
        auto& runs = runs_of(rq.slot, rq.epoch);
        if (runs.size() >= QAL_SHM_RUN_IDS) own(kRunsEvicted);  // the oldest drops out
        if (runs.size() >= 2 * QAL_SHM_RUN_IDS) trimmed(runs);
        runs.push_back(id);
        __atomic_store_n(&b->run_ids[0], id, __ATOMIC_RELEASE);
        own(kRuns);
    }
    if (rq.letter == QAL_SHM_LETTER_RUN && rq.result == 0)
        memcpy(b->reply_data, rq.reply, sizeof rq.reply);
    store_word(&b->result, static_cast<uint32_t>(rq.result));
    // Kept for the next counters request to report.
    counters[kLastState].store(rq.state, std::memory_order_relaxed);
    counters[kLastLetter].store(rq.letter, std::memory_order_relaxed);

    if (faults.drop_reply && !reply_dropped.exchange(true)) {
        CloseHandle(reply);
        reply = nullptr;
    }
    if (reply != nullptr && !faults.no_reply) {
        ReleaseSemaphore(reply, 1, nullptr);
        if (faults.extra_reply) ReleaseSemaphore(reply, 1, nullptr);
    }
    cas_word(&b->client_word, QAL_SHM_LETTER_TAKEN, QAL_SHM_LETTER_ENDED);
    if (rq.taken != 0) {
        const uint64_t end = pm.stamp();
        pm.record(
            Served{end, end - rq.taken, rq.requester, rq.letter, rq.w1, rq.w2, rq.w3, rq.result});
    }
    busy.store(false, std::memory_order_release);
}

}  // namespace qalrefd
