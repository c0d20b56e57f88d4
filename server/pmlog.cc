// The reference server's performance-monitor files: the QALPMDIR setting, the totals and samples
// the request thread keeps, and the side thread that turns them into SQL-list entries (one per
// second of requests) and writes the counters into report entries (one per interval and one at
// the stop).
#include "pmlog.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>

#include "config.h"
#include "formats/pmrecords.h"
#include "formats/shmlayout.h"
#include "pmwriter.h"
#include "teskcli.h"

namespace qalrefd {

namespace {

constexpr size_t kMaxDir = 200;  // what the library's reader accepts as a directory
constexpr int32_t kFileMode = 0640;

// A report entry carries the counters of kNamedCounters (qalrefd.h) by their names.

int64_t clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The request in words, the text of its PMSA record: the operation's name and its words.
std::string request_text(const Served& s) {
    if (s.letter == QAL_SHM_LETTER_STOP) return "stop";
    if (s.letter == QAL_SHM_LETTER_BREAK) return "break";
    char buf[64];
    int words = 0;
    const char* name = operation_name(s.word1, &words);
    if (name == nullptr)
        snprintf(buf, sizeof buf, "op %d", s.word1);
    else if (words == 0)
        return name;
    else if (words == 1)
        snprintf(buf, sizeof buf, "%s %d", name, s.word2);
    else
        snprintf(buf, sizeof buf, "%s %d %d", name, s.word2, s.word3);
    return buf;
}

// The PMSA request kind: the operation of a run, -1 a stop, -2 a break.
int32_t request_kind(const Served& s) {
    if (s.letter == QAL_SHM_LETTER_STOP) return -1;
    if (s.letter == QAL_SHM_LETTER_BREAK) return -2;
    return s.word1;
}

const char* failure_text(int32_t result, int err) {
    switch (result) {
        case pm::kWriteFull:
            return "the hour's file holds its maximum of entries";
        case pm::kWriteNameTooLong:
            return "the directory and file name are too long";
        case pm::kWriteBadRecord:
            return "an entry too large";
        default:
            return strerror(err);
    }
}

}  // namespace

namespace {

// Whether the time-stamp counter runs at one rate in every state and on every processor.
bool invariant_tsc() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) != 0 && (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

}  // namespace

PmLog::PmLog(bool tsc) : snaps_(kSnapshots), ring_(kRingSize), tsc_(tsc && invariant_tsc()) {}

PmLog::~PmLog() { finish(); }

int PmLog::configure(const std::string& system, bool yrn, uint32_t interval_s, std::string* error) {
    finish();
    dir_.clear();
    for (Totals& t : totals_) {
        t.count.store(0);
        t.failures.store(0);
        t.time.store(0);
        t.longest.store(0);
    }
    next_second_stamp_ = 0;
    second_ = 0;
    samples_left_ = 0;
    open_second_.store(kNoSecond);
    snap_head_.store(0);
    snap_tail_.store(0);
    head_.store(0);
    tail_.store(0);
    memset(taken_, 0, sizeof taken_);
    pending_.clear();
    last_time_[0] = last_time_[1] = 0;
    failing_[0] = failing_[1] = false;
    system_ = system;
    interval_s_ = interval_s;
    const char* sys = system.empty() ? nullptr : system.c_str();
    char path[260] = {};
    if ((yrn ? CcrGetSysConfigPathYrn(sys, path) : CcrGetSysConfigPath(sys, path)) != 0) {
        *error = "invalid system name";
        return -1;
    }
    ConfigReader file;
    if (int err = file.open(path, yrn)) {
        *error = std::string("cannot open the configuration file ") + path + ": " + strerror(err);
        return -1;
    }
    bool seen = false;
    for (;;) {
        char* entry = file.next();
        if (entry == nullptr) {
            if (!file.failed()) break;
            *error = std::string("cannot read the configuration file ") + path;
            return -1;
        }
        char* cursor = nullptr;
        CcrEnvLineInit(&cursor, entry);
        char delim = 0;
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delim);
        if (key == nullptr || strcmp(key, "QALPMDIR") != 0) continue;
        delim = 0;
        const char* v = seen ? nullptr : CcrEnvLineGetWord(&cursor, ",", &delim);
        if (v == nullptr || v[0] == '\0' || delim == ',' ||
            CcrEnvLineGetWord(&cursor, ",", &delim) != nullptr) {
            *error = std::string("key QALPMDIR has an invalid value in ") + path;
            dir_.clear();
            return -1;
        }
        if (strlen(v) > kMaxDir) {
            *error = "key QALPMDIR names a directory longer than " + std::to_string(kMaxDir) +
                     " characters in " + path;
            return -1;
        }
        dir_ = v;
        seen = true;
    }
    return 0;
}

void PmLog::bump(Counter c, uint32_t n) {
    if (n != 0) counters_[c].fetch_add(n, std::memory_order_relaxed);
}

int PmLog::kind_slot(const Served& s) {
    if (s.letter == QAL_SHM_LETTER_STOP) return kOpSlots;
    if (s.letter == QAL_SHM_LETTER_BREAK) return kOpSlots + 1;
    if (s.word1 >= 0 && s.word1 < kOpSlots) return s.word1;
    return kOpSlots + 2;
}

void PmLog::start(std::atomic<uint32_t>* counters) {
    counters_ = counters;
    if (!enabled() || thread_.joinable()) return;
    stop_ = false;
    report_ = std::make_unique<pm::Writer>(0, dir_.c_str(), system_.c_str(), kFileMode);
    sqllist_ = std::make_unique<pm::Writer>(1, dir_.c_str(), system_.c_str(), kFileMode);
    base_stamp_ = stamp();
    base_mono_ns_ = clock_ns(CLOCK_MONOTONIC);
    ns_per_stamp_.store(1.0);
    if (tsc_) usleep(5000);  // a first rate; the side thread refines it
    calibrate();
    // Here rather than in the thread: the start's entry comes before any request is served.
    write_counters(clock_ns(CLOCK_REALTIME) / 1000000000);
    thread_ = std::thread([this] { loop(); });
}

void PmLog::finish() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Logs the change between writing and failing once each way, for each file type; every failure
// is counted.
void PmLog::note(int type, bool ok, int32_t result, int err) {
    const char* what = type == 0 ? "report" : "SQL-list";
    if (ok) {
        bump(kPmEntries);
        if (failing_[type])
            fprintf(stderr, "qalrefd: performance-monitor %s files in %s: written again\n", what,
                    dir_.c_str());
        failing_[type] = false;
        return;
    }
    bump(kPmFailures);
    if (!failing_[type])
        fprintf(stderr,
                "qalrefd: performance-monitor %s files in %s: %s (further failures are counted, "
                "the server serves on)\n",
                what, dir_.c_str(), failure_text(result, err));
    failing_[type] = true;
}

// Side thread (and start): measures the rate of the stamps against the monotonic clock since
// the start, and publishes it with a stamp and the wall clock read together.
void PmLog::calibrate() {
    const uint64_t st = stamp();
    const int64_t wall = clock_ns(CLOCK_REALTIME);
    const int64_t mono = clock_ns(CLOCK_MONOTONIC);
    double rate = ns_per_stamp_.load(std::memory_order_relaxed);
    if (!tsc_)
        rate = 1.0;
    else if (st > base_stamp_ && mono > base_mono_ns_)
        rate = static_cast<double>(mono - base_mono_ns_) / static_cast<double>(st - base_stamp_);
    const uint32_t seq = clock_seq_.load(std::memory_order_relaxed);
    clock_seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    ref_stamp_.store(st, std::memory_order_relaxed);
    ref_wall_ns_.store(wall, std::memory_order_relaxed);
    ns_per_stamp_.store(rate, std::memory_order_relaxed);
    clock_seq_.store(seq + 2, std::memory_order_release);
}

// Request thread, at the first request at or after the stamp where the open second ends: hands
// the totals over as they stand (when the side thread has room; else the next second's copy
// carries them and the longest time goes on), then opens the request's second. The new second
// is published before anything of it is counted, so that the side thread can tell a copy taken
// inside one second.
void PmLog::open_second(uint64_t end) {
    uint64_t ref = 0;
    int64_t ref_wall = 0;
    double rate = 1.0;
    for (;;) {
        const uint32_t seq = clock_seq_.load(std::memory_order_acquire);
        ref = ref_stamp_.load(std::memory_order_relaxed);
        ref_wall = ref_wall_ns_.load(std::memory_order_relaxed);
        rate = ns_per_stamp_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((seq & 1) == 0 && clock_seq_.load(std::memory_order_relaxed) == seq) break;
    }
    const int64_t wall =
        ref_wall +
        static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(end - ref)) * rate);
    const int64_t second = wall >= 0 ? wall / 1000000000 : (wall + 1) / 1000000000 - 1;
    next_second_stamp_ =
        end + static_cast<uint64_t>(static_cast<double>((second + 1) * 1000000000 - wall) / rate) +
        1;
    const bool opened = open_second_.load(std::memory_order_relaxed) != kNoSecond;
    if (opened && second == second_) return;  // the rate was a little off: still the same second
    bool handed = true;
    if (opened) {
        const uint64_t head = snap_head_.load(std::memory_order_relaxed);
        handed = head - snap_tail_.load(std::memory_order_acquire) < kSnapshots;
        if (handed) {
            Snapshot& snap = snaps_[head % kSnapshots];
            snap.second = second_;
            read_totals(snap.v);
            snap_head_.store(head + 1, std::memory_order_release);
        }
    }
    second_ = second;
    samples_left_ = kMaxSamples;
    open_second_.store(second_, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    if (handed)
        for (Totals& t : totals_) t.longest.store(0, std::memory_order_relaxed);
}

void PmLog::read_totals(Values* v) const {
    for (int k = 0; k < kSlots; ++k) {
        v[k].count = totals_[k].count.load(std::memory_order_relaxed);
        v[k].failures = totals_[k].failures.load(std::memory_order_relaxed);
        v[k].time = totals_[k].time.load(std::memory_order_relaxed);
        v[k].longest = totals_[k].longest.load(std::memory_order_relaxed);
    }
}

// Puts what the totals v have beyond the ones already taken into the given second. Each word
// only grows, so a copy read while a request was being counted leaves the rest to the next one.
void PmLog::take(int64_t second, const Values* v) {
    Second& sec = pending_[second];
    sec.accounted = true;
    for (int k = 0; k < kSlots; ++k) {
        Values& t = taken_[k];
        Values& d = sec.delta[k];
        if (v[k].count > t.count) d.count += v[k].count - t.count, t.count = v[k].count;
        if (v[k].failures > t.failures)
            d.failures += v[k].failures - t.failures, t.failures = v[k].failures;
        if (v[k].time > t.time) d.time += v[k].time - t.time, t.time = v[k].time;
        d.longest = std::max(d.longest, v[k].longest);
    }
}

// Side thread: takes the copies of the seconds that are closed, the open second's totals when
// that second is over (or final: the request thread has ended), and the samples.
void PmLog::gather(bool final) {
    const int64_t open = open_second_.load(std::memory_order_acquire);
    const uint64_t head = snap_head_.load(std::memory_order_acquire);
    uint64_t tail = snap_tail_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const Snapshot& snap = snaps_[tail % kSnapshots];
        take(snap.second, snap.v);
    }
    snap_tail_.store(tail, std::memory_order_release);
    calibrate();
    const int64_t wall = clock_ns(CLOCK_REALTIME);
    // The open second, once it is over by a margin that lets its last requests be counted; a
    // copy that a new second may have begun to change is left to that second's hand-over.
    if (open != kNoSecond && (final || wall >= (open + 1) * 1000000000 + 100000000)) {
        Values v[kSlots];
        read_totals(v);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (final || open_second_.load(std::memory_order_relaxed) == open) take(open, v);
    }
    const uint64_t ring_head = head_.load(std::memory_order_acquire);
    uint64_t ring_tail = tail_.load(std::memory_order_relaxed);
    for (; ring_tail != ring_head; ++ring_tail) {
        const Sample& sample = ring_[ring_tail % kRingSize];
        pending_[sample.second].samples.push_back(sample.s);
    }
    tail_.store(ring_tail, std::memory_order_release);
}

// Writes one SQL-list entry for each pending second up to the last one accounted (all: every
// pending second): the totals of each kind of request served in it, then its samples.
void PmLog::write_seconds(bool all) {
    int64_t upto = INT64_MIN;
    for (const auto& [second, sec] : pending_)
        if (all || sec.accounted) upto = second;
    std::vector<uint8_t> bytes;
    std::vector<pm::WriterRecord> records;
    std::vector<size_t> starts;
    const double rate = ns_per_stamp();
    while (!pending_.empty() && pending_.begin()->first <= upto) {
        const int64_t second = pending_.begin()->first;
        const Second& sec = pending_.begin()->second;
        bytes.clear();
        starts.clear();
        records.clear();
        uint64_t requests = 0;
        for (int k = 0; k < kSlots; ++k) {
            const Values& d = sec.delta[k];
            if (d.count == 0) continue;
            ccr::pm::PmOpTotals rec = {};
            rec.request = k < kOpSlots        ? k
                          : k == kOpSlots     ? -1
                          : k == kOpSlots + 1 ? -2
                                              : ccr::pm::kOtherRequests;
            int words = 0;
            const char* name = k < kOpSlots        ? operation_name(k, &words)
                               : k == kOpSlots     ? "stop"
                               : k == kOpSlots + 1 ? "break"
                                                   : "other";
            if (name != nullptr)
                memcpy(rec.name, name, std::min(strlen(name), sizeof rec.name));
            else
                snprintf(rec.name, sizeof rec.name, "op %d", k);
            rec.count = static_cast<int64_t>(d.count);
            rec.failures = static_cast<int64_t>(d.failures);
            rec.total_ns = static_cast<int64_t>(static_cast<double>(d.time) * rate);
            rec.max_ns = static_cast<int64_t>(static_cast<double>(d.longest) * rate);
            requests += d.count;
            starts.push_back(bytes.size());
            const size_t at = bytes.size();
            bytes.resize(at + sizeof rec);
            memcpy(bytes.data() + at, &rec, sizeof rec);
        }
        const size_t totals = starts.size();
        for (const Served& s : sec.samples) {
            ccr::pm::PmServed rec = {};
            rec.pid = static_cast<int32_t>(s.pid);
            rec.request = request_kind(s);
            rec.result = s.result;
            rec.elapsed_us = static_cast<int64_t>(static_cast<double>(s.elapsed) * rate / 1000);
            const std::string text = request_text(s);
            starts.push_back(bytes.size());
            const size_t at = bytes.size();
            bytes.resize(at + sizeof rec + text.size());
            memcpy(bytes.data() + at, &rec, sizeof rec);
            memcpy(bytes.data() + at + sizeof rec, text.data(), text.size());
        }
        for (size_t k = 0; k < starts.size(); ++k) {
            const size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
            pm::WriterRecord rec = {{'P', 'M', 'W', 'T'},
                                    bytes.data() + starts[k],
                                    static_cast<uint32_t>(end - starts[k])};
            if (k >= totals) memcpy(rec.kind, "PMSA", 4);
            records.push_back(rec);
        }
        if (!records.empty()) {
            uint8_t tag[12] = {'q', 'a', 'l', 'r', 'e', 'f', 'd', 0};
            const uint32_t pid = static_cast<uint32_t>(getpid());
            memcpy(tag + 8, &pid, 4);
            const int64_t when = std::max(second, last_time_[1]);
            const int32_t r = sqllist_->append(when, tag, records.data(), records.size());
            note(1, r == pm::kWriteOk, r, sqllist_->error());
            if (r == pm::kWriteOk)
                last_time_[1] = when;
            else
                bump(kPmDropped, static_cast<uint32_t>(std::min<uint64_t>(requests, UINT32_MAX)));
        }
        pending_.erase(pending_.begin());
    }
}

void PmLog::write_counters(int64_t now) {
    ccr::pm::PmCounter values[kNamedCounterCount];
    for (size_t k = 0; k < kNamedCounterCount; ++k) {
        memset(values[k].name, 0, sizeof values[k].name);
        memcpy(values[k].name, kNamedCounters[k].name,
               std::min(strlen(kNamedCounters[k].name), sizeof values[k].name));
        values[k].value = counters_[kNamedCounters[k].counter].load(std::memory_order_relaxed);
    }
    const pm::WriterRecord rec = {{'P', 'M', 'C', 'M'},
                                  values,
                                  static_cast<uint32_t>(sizeof values)};
    uint8_t tag[12] = {'q', 'a', 'l', 'r', 'e', 'f', 'd', 0};
    const uint32_t pid = static_cast<uint32_t>(getpid());
    memcpy(tag + 8, &pid, 4);
    const int64_t when = std::max(now, last_time_[0]);  // in order, should the clock step back
    const int32_t r = report_->append(when, tag, &rec, 1);
    note(0, r == pm::kWriteOk, r, report_->error());
    if (r == pm::kWriteOk) last_time_[0] = when;
}

void PmLog::loop() {
    int64_t last_counters = clock_ns(CLOCK_REALTIME) / 1000000000;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
        const bool stopping = stop_;
        lock.unlock();
        gather(stopping);
        const int64_t now = clock_ns(CLOCK_REALTIME) / 1000000000;
        if (stopping) {
            write_seconds(true);
            write_counters(now);
            break;
        }
        write_seconds(false);  // the seconds that are over
        if (now - last_counters >= static_cast<int64_t>(interval_s_) || now < last_counters) {
            write_counters(now);
            last_counters = now;
        }
        lock.lock();
    }
    report_.reset();
    sqllist_.reset();
}

}  // namespace qalrefd
