// The trace writer: the file of QALTRACE, opened once, and the lines, made on the caller's stack
// and written in one write each.
#include "state/trace.h"

#include <string.h>

#include <mutex>

#include "formats/shmlayout.h"
#include "port/win.h"
#include "state/procstate.h"
#include "teskuapi.h"

namespace ccr::trace {

std::atomic<Mode> g_mode{Mode::kUnread};

namespace {

constexpr int32_t kStderr = 2;
constexpr size_t kDataShown = 32;  // request bytes shown in data=

std::atomic<int32_t> g_fd{-1};
std::atomic<uint64_t> g_lost{0};
std::atomic<bool> g_cut{false};     // the last line written got out in part
thread_local uint32_t t_depth = 0;  // traced calls under way on this thread

std::mutex& start_mu() {
    static std::mutex mu;
    return mu;
}

int64_t now() {
    LARGE_INTEGER t;
    return QueryPerformanceCounter(&t) ? t.QuadPart : 0;
}

// Writes a line; line[-1] is room for a line feed before it, sent in the same write when an
// earlier line was cut short (the disk filled up in it), so that the part that got out ends
// there and this line starts a line of its own.
void emit(char* line, uint32_t n) {
    const int32_t fd = g_fd.load(std::memory_order_acquire);
    const bool after_cut = g_cut.load(std::memory_order_relaxed);
    if (after_cut) {
        *--line = '\n';
        ++n;
    }
    const int32_t put = NTapi_write(fd, line, n);
    if (put == static_cast<int32_t>(n)) {
        if (after_cut) g_cut.store(false, std::memory_order_relaxed);
        return;
    }
    g_lost.fetch_add(1, std::memory_order_relaxed);
    if (put > (after_cut ? 1 : 0)) g_cut.store(true, std::memory_order_relaxed);
}

}  // namespace

bool start() {
    std::lock_guard<std::mutex> lock(start_mu());
    Mode m = g_mode.load(std::memory_order_relaxed);
    if (m != Mode::kUnread) return m == Mode::kOn;
    const char* path = NTapi_getenv("QALTRACE");
    int32_t fd = -1;
    if (path != nullptr && strcmp(path, "stderr") == 0) {
        fd = kStderr;
    } else if (path != nullptr && path[0] != '\0') {
        // Appended to, never through a link, only a regular file (anything else is refused and
        // leaves tracing off), private to its owner when made, not inherited by programs started.
        fd = NTapi_open(path, NTAPI_O_WRONLY | NTAPI_O_APPEND | NTAPI_O_CREAT | NTAPI_O_NOFOLLOW,
                        0600);
    }
    g_fd.store(fd, std::memory_order_release);
    m = fd >= 0 ? Mode::kOn : Mode::kOff;
    g_mode.store(m, std::memory_order_release);
    return m == Mode::kOn;
}

uint64_t lost() { return g_lost.load(std::memory_order_relaxed); }

void restart() {
    std::lock_guard<std::mutex> lock(start_mu());
    const int32_t fd = g_fd.exchange(-1);
    if (fd >= 0 && fd != kStderr) NTapi_close(fd);
    g_lost.store(0, std::memory_order_relaxed);
    g_cut.store(false, std::memory_order_relaxed);
    g_mode.store(Mode::kUnread, std::memory_order_release);
}

const char* call_name(Call call) {
    switch (call) {
        case Call::kRegister:
            return "register";
        case Call::kUnregister:
            return "unregister";
        case Call::kAttach:
            return "attach";
        case Call::kConnect:
            return "connect";
        case Call::kRun:
            return "run";
        case Call::kStop:
            return "stop";
        case Call::kFree:
            return "free";
        case Call::kBreak:
            return "break";
        case Call::kPrepare:
            return "prepare";
        case Call::kWait:
            return "wait";
        case Call::kPost:
            return "post";
    }
    return "?";
}

Line::Line(Call call, const char* sysname) : quiet_(t_depth++ != 0) {
    if (quiet_) return;
    begin(call);
    if (sysname == nullptr || sysname[0] == '\0') {
        put("-", 1);
    } else {
        sys(sysname, sizeof(CcrSysEntry::sysname) - 1);
    }
}

Line::Line(Call call, const CcrSysEntry* entry) : quiet_(t_depth++ != 0) {
    if (quiet_) return;
    begin(call);
    if (entry == nullptr || !ext::entry_listed(entry)) {
        put("?", 1);
    } else if (entry->sysname[0] == '\0') {
        put("-", 1);
    } else {
        sys(entry->sysname, sizeof entry->sysname);
    }
}

Line::~Line() { --t_depth; }

void Line::begin(Call call) {
    start_ = now();
    len_ = 1;  // buf_[0]: room for a line feed after a cut line (emit)
    put("t=", 2);
    decimal(start_);
    key("pid", 3);
    decimal(GetCurrentProcessId());
    key("tid", 3);
    decimal(GetCurrentThreadId());
    key("call", 4);
    const char* name = call_name(call);
    put(name, strlen(name));
    key("sys", 3);
}

void Line::sys(const char* name, size_t max) {
    escaped(reinterpret_cast<const uint8_t*>(name), strnlen(name, max));
}

void Line::all_systems() {
    if (quiet_) return;
    // The field was written last by the constructor: "?" becomes "*".
    if (len_ > 0 && buf_[len_ - 1] == '?') buf_[len_ - 1] = '*';
}

// Appends n bytes, as many as there is room for.
void Line::put(const char* s, size_t n) {
    if (n > sizeof buf_ - len_) n = sizeof buf_ - len_;
    memcpy(buf_ + len_, s, n);
    len_ += static_cast<uint32_t>(n);
}

// " key=" (n: the key's length).
void Line::key(const char* k, size_t n) {
    if (len_ + n + 2 > sizeof buf_) return;
    buf_[len_++] = ' ';
    memcpy(buf_ + len_, k, n);
    len_ += static_cast<uint32_t>(n);
    buf_[len_++] = '=';
}

void Line::decimal(int64_t v) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[24];
    char* p = digits + sizeof digits;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    while (u >= 100) {
        const unsigned pair = static_cast<unsigned>(u % 100) * 2;
        u /= 100;
        *--p = kPairs[pair + 1];
        *--p = kPairs[pair];
    }
    if (u >= 10) {
        *--p = kPairs[u * 2 + 1];
        *--p = kPairs[u * 2];
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (v < 0) *--p = '-';
    put(p, static_cast<size_t>(digits + sizeof digits - p));
}

// Bytes 0x21 to 0x7E other than the backslash stand for themselves; every other byte is \xHH.
void Line::escaped(const uint8_t* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n && len_ + 4 <= sizeof buf_; ++i) {
        const uint8_t c = bytes[i];
        if (c > 0x20 && c < 0x7F && c != '\\') {
            buf_[len_++] = static_cast<char>(c);
        } else {
            buf_[len_++] = '\\';
            buf_[len_++] = 'x';
            buf_[len_++] = kHex[c >> 4];
            buf_[len_++] = kHex[c & 0xF];
        }
    }
}

void Line::number_field(const char* k, size_t n, int64_t value) {
    key(k, n);
    decimal(value);
}

void Line::mask_field(const char* k, size_t n, uint32_t value) {
    static const char kHex[] = "0123456789abcdef";
    key(k, n);
    char digits[10];
    char* p = digits + sizeof digits;
    do {
        *--p = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    put(p, static_cast<size_t>(digits + sizeof digits - p));
}

void Line::words(int32_t w1, int32_t w2, int32_t w3, int32_t w4, const void* data) {
    if (quiet_) return;
    number_field("w1", 2, w1);
    number_field("w2", 2, w2);
    number_field("w3", 2, w3);
    number_field("w4", 2, w4);
    // The request area's bytes up to its last non-zero one (the rest is padding), and the first
    // of them. The zeros at the end are skipped eight at a time.
    const auto* d = static_cast<const uint8_t*>(data);
    size_t n = 0;
    if (d != nullptr) {
        static_assert(QAL_SHM_DATA_SIZE % 8 == 0, "the area is whole words");
        n = QAL_SHM_DATA_SIZE;
        uint64_t word = 0;
        while (n > 0 && (memcpy(&word, d + n - 8, 8), word == 0)) n -= 8;
        while (n > 0 && d[n - 1] == 0) --n;
    }
    number_field("len", 3, static_cast<int64_t>(n));
    key("data", 4);
    escaped(d, n < kDataShown ? n : kDataShown);
}

int32_t Line::end(int32_t rc, int32_t runid) {
    if (quiet_) return rc;
    const int64_t stop = now();
    number_field("rc", 2, rc);
    if (runid >= 0) number_field("runid", 5, runid);
    number_field("dur", 3, stop >= start_ ? stop - start_ : 0);
    if (const uint64_t n = lost()) number_field("lost", 4, static_cast<int64_t>(n));
    if (len_ >= sizeof buf_) len_ = sizeof buf_ - 1;  // cut, never lost
    buf_[len_++] = '\n';
    emit(buf_ + 1, len_ - 1);
    return rc;
}

}  // namespace ccr::trace
