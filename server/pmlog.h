// The reference server's performance-monitor files: its counters, every interval, into report
// files, and the requests it served, second by second, into SQL-list files, written into the
// directory that the instance's configuration names (QALPMDIR) by a thread of their own.
//
// The request thread only appends a fixed-size record to a ring in memory (never waits, never
// touches a file); the side thread drains the ring every 50 ms and writes each second's requests
// once that second is over. What cannot be written is counted (kPmFailures, kPmDropped) and the
// server serves on.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qalrefd.h"

namespace qalrefd {

namespace pm {
class Writer;  // pmwriter.h
}

// One request the request thread served, as it hands it over.
struct Served {
    uint64_t end_ns;      // monotonic clock when it was answered
    uint64_t elapsed_ns;  // from taking it to answering it
    uint32_t pid;         // the requester
    uint32_t letter;      // 'R', 'C' or 'M'
    int32_t word1, word2, word3;
    int32_t result;
};

// The name of a run operation and how many of word 2 and word 3 it takes, from the server's
// table of operations (requests.cc); nullptr for a word 1 that names no operation.
const char* operation_name(int32_t op, int* words);

class PmLog {
  public:
    PmLog();
    ~PmLog();
    PmLog(const PmLog&) = delete;
    PmLog& operator=(const PmLog&) = delete;

    // Reads QALPMDIR from the system's configuration file. Without the key nothing is written.
    // 0, or -1 with *error saying what is wrong with the key.
    int configure(const std::string& system, bool yrn, uint32_t interval_s, std::string* error);
    bool enabled() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

    // Starts the side thread; counters is the server's array (kCounterCount entries), read for
    // the report entries and bumped for the performance-monitor counters.
    void start(std::atomic<uint32_t>* counters);
    // Hands one served request over; request thread only. Never blocks: a full ring drops it.
    void record(const Served& s) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kRingSize) {
            ring_dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ring_[head % kRingSize] = s;
        head_.store(head + 1, std::memory_order_release);
    }
    // Writes what is left and a last counters entry, then ends the thread. Call after the
    // request thread has ended.
    void finish();

    static constexpr uint64_t kRingSize = 4096;     // requests between two drains (50 ms)
    static constexpr size_t kMaxPerSecond = 16384;  // requests recorded of one second

  private:
    void loop();
    void drain(uint64_t wall_offset_ns);
    void write_seconds(int64_t before);
    void write_counters(int64_t now);
    void note(int type, bool ok, int32_t result, int err);
    void bump(Counter c, uint32_t n = 1);

    std::string dir_;
    std::string system_;
    uint32_t interval_s_ = 60;
    std::atomic<uint32_t>* counters_ = nullptr;

    std::vector<Served> ring_;
    std::atomic<uint64_t> head_{0}, tail_{0};
    std::atomic<uint64_t> ring_dropped_{0};

    // Side thread only: requests drained and not yet written, by the wall-clock second.
    struct Pending {
        int64_t second;
        Served s;
    };
    std::vector<Pending> pending_;
    int64_t pending_second_ = 0;  // the second the per-second cap counts
    size_t pending_in_second_ = 0;
    int64_t last_time_[2] = {};  // of the last entry of each file type (0 report, 1 SQL list)
    bool failing_[2] = {};
    std::unique_ptr<pm::Writer> report_, sqllist_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qalrefd
