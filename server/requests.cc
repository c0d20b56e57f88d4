// The server's side of the request exchange, on the request thread.
//
// The loop watches the client word. A published letter ('R', 'C', 'M') is taken by exchanging
// it for 'T', so that it is served once; the server reads the request, writes the result code,
// the reply data and a run identifier, posts the reply semaphore once and then turns 'T' into
// 'E' (a break that finds 'E' knows the reply has been posted). With nothing to do it spins a
// short, adaptive while on the client word, then sets the server word to 'S', looks once more,
// and sleeps on the wake semaphore; a client that publishes while it reads 'S' posts it.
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

bool is_letter(uint32_t w) {
    return w == QAL_SHM_LETTER_RUN || w == QAL_SHM_LETTER_STOP || w == QAL_SHM_LETTER_BREAK;
}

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
        bump(armed[i] && complete ? kPostsConsumed : kPostsUnexpected);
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
        return is_letter(load_word(&block->client_word)) ||
               stopping.load(std::memory_order_relaxed);
    };
    while (!stopping.load()) {
        uint32_t w = load_word(&block->client_word);
        if (is_letter(w)) {
            serve(w);
            continue;
        }
        consume_posts();
        if (spinner.spin(has_work, [&] { return load_word(&block->client_word); })) continue;
        exchange_word(&block->server_word, QAL_SHM_SERVER_SLEEPS);
        bool posted = posts_pending();
        if (!has_work()) {
            uint64_t t0 = now_ns();
            // An incomplete post is looked at again soon; otherwise only a client wakes us.
            DWORD r = WaitForSingleObject(wake, posted ? 20 : INFINITE);
            if (r == WAIT_FAILED) usleep(1000);
            if (r != WAIT_TIMEOUT) spinner.slept(now_ns() - t0);
        }
        exchange_word(&block->server_word, 'W');
    }
    // A request published before the end is answered with kStopping.
    uint32_t w = load_word(&block->client_word);
    if (is_letter(w)) serve(w);
}

void Server::Impl::serve(uint32_t letter) {
    if (!cas_word(&block->client_word, letter, QAL_SHM_LETTER_TAKEN)) return;
    busy.store(true);
    const uint64_t taken_ns = pm.enabled() ? now_ns() : 0;
    bump(kRequests);
    QalShmConnBlock* b = block;
    uint32_t requester =
        letter == QAL_SHM_LETTER_RUN ? load_word(&b->requester_pid) : load_word(&b->lock.holder);
    int32_t w1 = static_cast<int32_t>(load_word(&b->word1));
    int32_t w2 = static_cast<int32_t>(load_word(&b->word2));
    int32_t w3 = static_cast<int32_t>(load_word(&b->word3));
    unsigned char request[QAL_SHM_DATA_SIZE];
    memcpy(request, b->request, sizeof request);

    int slot = -1;
    uint32_t state = 0xFFFFFFFFu;
    {
        std::lock_guard<std::mutex> g(mu);
        slot = find_slot(requester);
        if (slot >= 0) state = load_word(&slot_at(static_cast<uint32_t>(slot))->state);
    }
    if (hook) hook(Taken{static_cast<char>(letter), state, w1, requester});
    if (faults.die_in_request) kill(getpid(), SIGKILL);

    int32_t result = 0;
    unsigned char reply_data[QAL_SHM_DATA_SIZE] = {};
    bool give_run = false;
    if (stopping.load()) {
        result = kStopping;
    } else if (slot < 0) {
        result = kNotRegistered;
        bump(kBadRequests);
    } else if (letter == QAL_SHM_LETTER_RUN) {
        switch (w1) {
            case kOpHello:
                snprintf(reinterpret_cast<char*>(reply_data), sizeof reply_data,
                         "qalrefd %s pid %d", options.system.c_str(), static_cast<int>(getpid()));
                break;
            case kOpEcho:
                memcpy(reply_data, request, sizeof reply_data);
                break;
            case kOpSleep:
                if (w2 < 0 || w2 > kMaxDelayMs) {
                    result = kBadArgument;
                    break;
                }
                for (uint64_t end = monotonic_ms() + static_cast<uint64_t>(w2);
                     monotonic_ms() < end && !stopping.load();)
                    usleep(2000);
                if (stopping.load()) result = kStopping;
                snprintf(reinterpret_cast<char*>(reply_data), sizeof reply_data, "slept %d ms", w2);
                break;
            case kOpFail:
                result = w2 < 0 ? w2 : kBadArgument;
                break;
            case kOpCounters: {
                uint32_t words[kCounterCount];
                for (int i = 0; i < kCounterCount; ++i) words[i] = counters[i].load();
                std::lock_guard<std::mutex> g(mu);
                words[kLiveRuns] =
                    static_cast<uint32_t>(trimmed(slots[static_cast<size_t>(slot)].runs).size());
                static_assert(sizeof words <= sizeof reply_data);
                memcpy(reply_data, words, sizeof words);
                break;
            }
            case kOpPostLater:
                if (w2 < 0 || static_cast<uint32_t>(w2) >= kChannelCount || w3 < 0 ||
                    w3 > kMaxDelayMs) {
                    result = kBadArgument;
                    break;
                } else {
                    std::lock_guard<std::mutex> g(mu);
                    timers.push_back(
                        {monotonic_ms() + static_cast<uint64_t>(w3), static_cast<uint32_t>(w2)});
                    uint32_t off =
                        kChannelsOffset + static_cast<uint32_t>(w2) * sizeof(QalShmWaitChannel);
                    memcpy(reply_data, &off, sizeof off);
                }
                break;
            case kOpArmPost:
                if (w2 < 0 || static_cast<uint32_t>(w2) >= kRecordCount) {
                    result = kBadArgument;
                    break;
                } else {
                    uint32_t i = static_cast<uint32_t>(w2);
                    auto* rec = reinterpret_cast<QalShmPostRecord*>(base + kRecordsOffset) + i;
                    auto* nodes = reinterpret_cast<QalShmFlagNode*>(base + kNodesOffset);
                    auto* groups = reinterpret_cast<QalShmNodeGroup*>(base + kGroupsOffset);
                    Expected e = expected_of(i, groups);
                    for (int k = 0; k < 2; ++k) store_word(&nodes[e.node[k]].flags[e.flag[k]], 0);
                    if (e.group >= 0) store_word(&groups[e.group].flag, 0);
                    armed[i] = w3 != 0;
                    store_word(&rec->waiter, armed[i] ? 1 : 0);
                    store_word(&rec->posted, 0);
                    uint32_t off = kRecordsOffset + i * sizeof(QalShmPostRecord);
                    memcpy(reply_data, &off, sizeof off);
                }
                break;
            default:
                result = kUnknownOp;
                break;
        }
        if (result == kBadArgument || result == kUnknownOp) bump(kBadRequests);
        give_run = result == 0;
    } else if (letter == QAL_SHM_LETTER_STOP) {
        uint64_t id = __atomic_load_n(&b->run_ids[0], __ATOMIC_ACQUIRE);
        std::lock_guard<std::mutex> g(mu);
        auto& runs = trimmed(slots[static_cast<size_t>(slot)].runs);
        auto it = std::find(runs.begin(), runs.end(), id);
        if (it != runs.end()) {
            runs.erase(it);
            bump(kStops);
        } else {
            result = kUnknownRun;
            bump(kStopsUnknown);
        }
    } else {  // break: the first identifier, then every further one whose flag byte is 1
        std::lock_guard<std::mutex> g(mu);
        auto& runs = trimmed(slots[static_cast<size_t>(slot)].runs);
        for (int k = 0; k < QAL_SHM_RUN_IDS; ++k) {
            if (k > 0) {
                uint8_t flag = __atomic_exchange_n(&b->break_flags[k], 0, __ATOMIC_ACQ_REL);
                if (flag != 1) continue;
            }
            uint64_t id = __atomic_load_n(&b->run_ids[k], __ATOMIC_ACQUIRE);
            auto it = std::find(runs.begin(), runs.end(), id);
            if (it == runs.end()) continue;
            runs.erase(it);
            bump(kBreakIds);
        }
        bump(kBreaks);
    }

    if (give_run) {
        std::lock_guard<std::mutex> g(mu);
        if (++seq == 0) seq = 1;
        uint64_t id = (static_cast<uint64_t>(generation & 0xFFFF) << 48) |
                      (static_cast<uint64_t>(slot) << 32) | seq;
        auto& runs = slots[static_cast<size_t>(slot)].runs;
        if (runs.size() >= QAL_SHM_RUN_IDS) bump(kRunsEvicted);  // the oldest drops out
        if (runs.size() >= 2 * QAL_SHM_RUN_IDS) trimmed(runs);
        runs.push_back(id);
        __atomic_store_n(&b->run_ids[0], id, __ATOMIC_RELEASE);
        bump(kRuns);
    }
    if (letter == QAL_SHM_LETTER_RUN && result == 0)
        memcpy(b->reply_data, reply_data, sizeof reply_data);
    store_word(&b->result, static_cast<uint32_t>(result));
    // Kept for the next counters request to report.
    counters[kLastState].store(state);
    counters[kLastLetter].store(letter);
    store_word(&probe->requests, counters[kRequests].load());

    if (faults.drop_reply && !reply_dropped.exchange(true)) {
        CloseHandle(reply);
        reply = nullptr;
    }
    if (reply != nullptr && !faults.no_reply) {
        ReleaseSemaphore(reply, 1, nullptr);
        if (faults.extra_reply) ReleaseSemaphore(reply, 1, nullptr);
    }
    cas_word(&b->client_word, QAL_SHM_LETTER_TAKEN, QAL_SHM_LETTER_ENDED);
    if (taken_ns != 0) {
        const uint64_t end = now_ns();
        pm.record(Served{end, end - taken_ns, requester, letter, w1, w2, w3, result});
    }
    busy.store(false);
}

}  // namespace qalrefd
