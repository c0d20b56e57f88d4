// The reference server's performance-monitor files: its counters, every interval, into report
// files, and the requests it served, second by second, into SQL-list files, written into the
// directory that the instance's configuration names (QALPMDIR) by a thread of their own.
//
// The request thread keeps running totals of every request by kind (count, failures, time, and
// the longest of the current second) in words only it writes, and at the first request of a new
// second hands a copy of them to the side thread; a second that no later request closes is read
// by the side thread itself once it is over. So each second's SQL-list entry carries the totals
// of every request served in it (PMWT records), and the first kMaxSamples requests of the second
// one by one (PMSA records, through a ring). The request thread never waits, never touches a
// file and makes no read-modify-write of a shared word. What cannot be written is counted
// (kPmFailures, kPmDropped) and the server serves on.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qalrefd.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace qalrefd {

namespace pm {
class Writer;  // pmwriter.h
}

// One request the request thread served, as it hands it over.
struct Served {
    uint64_t end;      // PmLog::stamp() when it was answered
    uint64_t elapsed;  // stamps from taking it to answering it
    uint32_t pid;      // the requester
    uint32_t letter;   // 'R', 'C' or 'M'
    int32_t word1, word2, word3;
    int32_t result;
};

// The name of a run operation and how many of word 2 and word 3 it takes, from the server's
// table of operations (requests.cc); nullptr for a word 1 that names no operation.
const char* operation_name(int32_t op, int* words);

class PmLog {
  public:
    // tsc: time stamps from the processor's time-stamp counter where it runs at a constant rate
    // (a few nanoseconds to read, against some 40 for the clock); else the monotonic clock in
    // nanoseconds.
    explicit PmLog(bool tsc = true);
    ~PmLog();
    PmLog(const PmLog&) = delete;
    PmLog& operator=(const PmLog&) = delete;

    // Reads QALPMDIR from the system's configuration file. Without the key nothing is written.
    // 0, or -1 with *error saying what is wrong with the key.
    int configure(const std::string& system, bool yrn, uint32_t interval_s, std::string* error);
    bool enabled() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

    // Writes the first counters entry (the start's, before any request is served) and starts
    // the side thread; counters is the server's array (kCounterCount entries), read for the
    // report entries and bumped for the performance-monitor counters.
    void start(std::atomic<uint32_t>* counters);
    // A time stamp for Served.
    uint64_t stamp() const {
#if defined(__x86_64__)
        if (tsc_) return __rdtsc();
#endif
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    // Nanoseconds per stamp, as measured so far.
    double ns_per_stamp() const { return ns_per_stamp_.load(std::memory_order_relaxed); }
    // Accounts one served request; request thread only, after start(). Never blocks.
    void record(const Served& s) {
        if (s.end >= next_second_stamp_) open_second(s.end);
        Totals& t = totals_[kind_slot(s)];
        add(t.count, 1);
        add(t.time, s.elapsed);
        if (s.result != 0) add(t.failures, 1);
        if (s.elapsed > t.longest.load(std::memory_order_relaxed))
            t.longest.store(s.elapsed, std::memory_order_relaxed);
        if (samples_left_ == 0) return;
        --samples_left_;
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kRingSize) return;  // not sampled
        ring_[head % kRingSize] = {second_, s};
        head_.store(head + 1, std::memory_order_release);
    }
    // Writes what is left and a last counters entry, then ends the thread. Call after the
    // request thread has ended.
    void finish();

    static constexpr uint64_t kRingSize = 4096;    // samples between two drains (50 ms)
    static constexpr uint32_t kMaxSamples = 1024;  // PMSA records of one second
    // Kinds with totals of their own: the operations 0 to kOpSlots - 1, stops, breaks, the rest.
    static constexpr int kOpSlots = 16;
    static constexpr int kSlots = kOpSlots + 3;

  private:
    struct Totals {  // written by the request thread only; times in stamps
        std::atomic<uint64_t> count{0}, failures{0}, time{0};
        std::atomic<uint64_t> longest{0};  // of the open second
    };
    struct Values {  // a copy of Totals
        uint64_t count, failures, time, longest;
    };
    struct Snapshot {  // the totals as they stood at the end of a second
        int64_t second;
        Values v[kSlots];
    };
    struct Sample {
        int64_t second;
        Served s;
    };
    // Side thread only: what a second's entry will hold.
    struct Second {
        Values delta[kSlots] = {};
        std::vector<Served> samples;
        bool accounted = false;  // its totals are in delta
    };

    static int kind_slot(const Served& s);
    static void add(std::atomic<uint64_t>& w, uint64_t n) {
        w.store(w.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void open_second(uint64_t end);
    void calibrate();
    void read_totals(Values* v) const;
    void take(int64_t second, const Values* v);
    void gather(bool final);
    void loop();
    void write_seconds(bool all);
    void write_counters(int64_t now);
    void note(int type, bool ok, int32_t result, int err);
    void bump(Counter c, uint32_t n = 1);

    std::string dir_;
    std::string system_;
    uint32_t interval_s_ = 60;
    std::atomic<uint32_t>* counters_ = nullptr;

    // Request thread.
    Totals totals_[kSlots];
    uint64_t next_second_stamp_ = 0;  // the stamp at which the open second ends
    int64_t second_ = 0;              // the open second (wall clock)
    uint32_t samples_left_ = 0;
    // Shared: the open second (kNoSecond before the first request), the snapshots of closed
    // seconds, the samples, and the side thread's measure of the stamps: a stamp and the wall
    // clock at the same moment, and nanoseconds per stamp (written under clock_seq_, odd while
    // they change).
    static constexpr int64_t kNoSecond = INT64_MIN;
    static constexpr uint64_t kSnapshots = 8;
    std::atomic<int64_t> open_second_{kNoSecond};
    std::vector<Snapshot> snaps_;
    std::atomic<uint64_t> snap_head_{0}, snap_tail_{0};
    std::vector<Sample> ring_;
    std::atomic<uint64_t> head_{0}, tail_{0};
    std::atomic<uint32_t> clock_seq_{0};
    std::atomic<uint64_t> ref_stamp_{0};
    std::atomic<int64_t> ref_wall_ns_{0};
    std::atomic<double> ns_per_stamp_{1.0};

    // Side thread only, besides: the first stamp and monotonic time, the base of the rate.
    bool tsc_ = false;
    uint64_t base_stamp_ = 0;
    int64_t base_mono_ns_ = 0;

    // Side thread only.
    Values taken_[kSlots] = {};  // the totals already put into seconds
    std::map<int64_t, Second> pending_;
    int64_t last_time_[2] = {};  // of the last entry of each file type (0 report, 1 SQL list)
    bool failing_[2] = {};
    std::unique_ptr<pm::Writer> report_, sqllist_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qalrefd
