// The reference server's performance-monitor files: the QALPMDIR setting, the ring the request
// thread fills, and the side thread that turns it into SQL-list entries (one per second of
// requests) and writes the counters into report entries (one per interval and one at the stop).
#include "pmlog.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

PmLog::PmLog() : ring_(kRingSize) {}

PmLog::~PmLog() { finish(); }

int PmLog::configure(const std::string& system, bool yrn, uint32_t interval_s, std::string* error) {
    finish();
    dir_.clear();
    head_.store(0);
    tail_.store(0);
    ring_dropped_.store(0);
    pending_.clear();
    pending_second_ = 0;
    pending_in_second_ = 0;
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

void PmLog::start(std::atomic<uint32_t>* counters) {
    counters_ = counters;
    if (!enabled() || thread_.joinable()) return;
    stop_ = false;
    report_ = std::make_unique<pm::Writer>(0, dir_.c_str(), system_.c_str(), kFileMode);
    sqllist_ = std::make_unique<pm::Writer>(1, dir_.c_str(), system_.c_str(), kFileMode);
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

// Moves the ring's requests into pending_, by wall-clock second; beyond kMaxPerSecond in one
// second they are only counted.
void PmLog::drain(uint64_t wall_offset_ns) {
    const uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint32_t dropped = static_cast<uint32_t>(ring_dropped_.exchange(0));
    for (; tail != head; ++tail) {
        const Served& s = ring_[tail % kRingSize];
        int64_t second = static_cast<int64_t>((s.end_ns + wall_offset_ns) / 1000000000u);
        second = std::max(second, pending_second_);  // the wall clock may step back
        if (second != pending_second_) {
            pending_second_ = second;
            pending_in_second_ = 0;
        }
        if (pending_in_second_ >= kMaxPerSecond) {
            ++dropped;
            continue;
        }
        ++pending_in_second_;
        pending_.push_back({second, s});
    }
    tail_.store(tail, std::memory_order_release);
    bump(kPmDropped, dropped);
}

// Writes one SQL-list entry for each second before `before` that has requests.
void PmLog::write_seconds(int64_t before) {
    size_t i = 0;
    std::vector<uint8_t> bytes;
    std::vector<pm::WriterRecord> records;
    std::vector<size_t> starts;
    while (i < pending_.size() && pending_[i].second < before) {
        const int64_t second = pending_[i].second;
        bytes.clear();
        starts.clear();
        size_t j = i;
        for (; j < pending_.size() && pending_[j].second == second; ++j) {
            const Served& s = pending_[j].s;
            ccr::pm::PmServed rec = {};
            rec.pid = static_cast<int32_t>(s.pid);
            rec.request = request_kind(s);
            rec.result = s.result;
            rec.elapsed_us = static_cast<int64_t>(s.elapsed_ns / 1000);
            const std::string text = request_text(s);
            starts.push_back(bytes.size());
            const size_t at = bytes.size();
            bytes.resize(at + sizeof rec + text.size());
            memcpy(bytes.data() + at, &rec, sizeof rec);
            memcpy(bytes.data() + at + sizeof rec, text.data(), text.size());
        }
        records.clear();
        for (size_t k = 0; k < starts.size(); ++k) {
            const size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
            records.push_back({{'P', 'M', 'S', 'A'},
                               bytes.data() + starts[k],
                               static_cast<uint32_t>(end - starts[k])});
        }
        uint8_t tag[12] = {'q', 'a', 'l', 'r', 'e', 'f', 'd', 0};
        const uint32_t pid = static_cast<uint32_t>(getpid());
        memcpy(tag + 8, &pid, 4);
        const int64_t when = std::max(second, last_time_[1]);
        const int32_t r = sqllist_->append(when, tag, records.data(), records.size());
        note(1, r == pm::kWriteOk, r, sqllist_->error());
        if (r == pm::kWriteOk)
            last_time_[1] = when;
        else
            bump(kPmDropped, static_cast<uint32_t>(j - i));
        i = j;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i));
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
    write_counters(last_counters);  // the start, the first point of a chart
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
        const bool stopping = stop_;
        lock.unlock();
        const int64_t wall = clock_ns(CLOCK_REALTIME);
        drain(static_cast<uint64_t>(wall - clock_ns(CLOCK_MONOTONIC)));
        const int64_t now = wall / 1000000000;
        if (stopping) {
            write_seconds(INT64_MAX);
            write_counters(now);
            break;
        }
        write_seconds(now);  // the seconds that are over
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
