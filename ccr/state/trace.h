// The trace of the client's exchanges: with QALTRACE naming a file (or "stderr"), every call of
// registration, unregistration, attach, connect, run, stop, free, break, prepare, wait and post
// appends one line of key=value fields to it (docs/tracing.md gives the format).
//
// Off, a call pays one relaxed load and a compare (on()). On, it pays the clock twice and one
// write(2) of its line. The file is opened once per process, on the first traced call, and
// every line goes out in one write, so the lines of several processes and threads appending to
// one file never mix, and a process that is killed loses at most the line it had not yet
// written. A line that cannot be written is counted (lost(), and the lost= field of the next
// line that gets out); the call never hears of it.
//
// Thread-safe: lines are made on the caller's stack, the file is opened under a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "state/sysentry.h"

namespace ccr::trace {

// kUnread until the first call looks at QALTRACE; then kOn with the file open, or kOff.
enum class Mode : uint8_t { kUnread, kOff, kOn };
extern std::atomic<Mode> g_mode;

// Reads QALTRACE and opens the file (once); whether tracing is on.
bool start();

// Whether calls are traced. Off, one relaxed load and a compare.
inline bool on() {
    const Mode m = g_mode.load(std::memory_order_relaxed);
    if (__builtin_expect(m == Mode::kOff, 1)) return false;
    return m == Mode::kOn || start();
}

// The calls that are traced, by their names in the call= field.
enum class Call : uint8_t {
    kRegister,
    kUnregister,
    kAttach,
    kConnect,
    kRun,
    kStop,
    kFree,
    kBreak,
    kPrepare,
    kWait,
    kPost,
};
const char* call_name(Call call);

// The trace line of one call: begun (time, process, thread, call, system) when the call starts,
// given the call's request fields, and written by end() with the result. A call the library
// makes inside a traced call (the unregistration of a break) writes no line of its own.
class Line {
  public:
    // By system name (NULL or empty: the default system, "-").
    Line(Call call, const char* sysname);
    // By entry: the name of an entry in the attached-system list; "?" for any other pointer,
    // which is never read.
    Line(Call call, const CcrSysEntry* entry);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Request fields (keys are literals): a number, a bit mask (in hexadecimal), the system "*"
    // (every system).
    template <size_t N>
    void number(const char (&k)[N], int64_t value) {
        if (!quiet_) number_field(k, N - 1, value);
    }
    template <size_t N>
    void mask(const char (&k)[N], uint32_t value) {
        if (!quiet_) mask_field(k, N - 1, value);
    }
    void all_systems();
    // The four words and the request data of a connect or run (NULL: no data).
    void words(int32_t w1, int32_t w2, int32_t w3, int32_t w4, const void* data);
    // Ends the line with the result code, and the run id when runid >= 0, writes it and gives rc.
    int32_t end(int32_t rc, int32_t runid = -1);

  private:
    void begin(Call call);
    void sys(const char* name, size_t max);
    void put(const char* s, size_t n);
    void key(const char* k, size_t n);
    void escaped(const uint8_t* bytes, size_t n);
    void decimal(int64_t v);
    void number_field(const char* k, size_t n, int64_t value);
    void mask_field(const char* k, size_t n, uint32_t value);

    bool quiet_;  // nested in a traced call, or no room: nothing is made or written
    uint32_t len_ = 0;
    int64_t start_ = 0;
    char buf_[481];  // the line from buf_[1]
};

// Lines this process could not write since tracing started.
uint64_t lost();

// For tests: closes the trace file and forgets QALTRACE, so that the next call reads it again,
// and clears the count of lost lines. Not for use while other threads make calls.
void restart();

}  // namespace ccr::trace
