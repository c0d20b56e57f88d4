// ccr trace FILE [--follow]: a summary of a trace that the library wrote under QALTRACE
// (docs/tracing.md): per call and system, the number of calls, their latency and the errors by
// result code. --follow reads on as the file grows.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr trace FILE [--follow]\n"
    "Summarises a trace that the library wrote with QALTRACE=FILE: for each call and system\n"
    "the number of calls, their latency in microseconds (50th and 99th percentile, longest)\n"
    "and the errors by result code; then the number of lines and processes, the lines the\n"
    "writers could not write, and lines that are not trace lines. --follow reads on as the\n"
    "file grows and prints the summary again when new lines came (at most once a second),\n"
    "until interrupted; a file that is cut or replaced is read again from its start.\n"
    "Exit status: 0 success, 1 the file cannot be read, 2 bad arguments.\n";

// The calls in the order a session makes them; a call of another name comes after them.
const char* const kCallOrder[] = {"register", "unregister", "attach",  "connect", "run", "stop",
                                  "free",     "break",      "prepare", "wait",    "post"};

int call_rank(const std::string& call) {
    for (size_t i = 0; i < std::size(kCallOrder); ++i)
        if (call == kCallOrder[i]) return static_cast<int>(i);
    return static_cast<int>(std::size(kCallOrder));
}

// A whole number of the line, in decimal (with a sign) or, from "0x", hexadecimal.
bool whole(const std::string& text, long long* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// What one trace line says that the summary needs.
struct Record {
    std::string call, sys;
    long long pid = 0, rc = 0, dur = 0, lost = 0;
};

// One line into a record: key=value fields separated by one space; t, pid, call, sys, rc and
// dur must be there (with numbers where numbers belong), other keys are skipped.
bool read_line(const std::string& line, Record* r) {
    bool t = false, pid = false, call = false, sys = false, rc = false, dur = false;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        const size_t eq = line.find('=', pos);
        if (eq == std::string::npos || eq >= end || eq == pos) return false;
        const std::string key = line.substr(pos, eq - pos);
        const std::string value = line.substr(eq + 1, end - eq - 1);
        long long n = 0;
        if (key == "t") {
            t = whole(value, &n);
        } else if (key == "pid") {
            pid = whole(value, &r->pid);
        } else if (key == "call") {
            r->call = value;
            call = !value.empty();
        } else if (key == "sys") {
            r->sys = value;
            sys = !value.empty();
        } else if (key == "rc") {
            rc = whole(value, &r->rc);
        } else if (key == "dur") {
            dur = whole(value, &r->dur) && r->dur >= 0;
        } else if (key == "lost" && !whole(value, &r->lost)) {
            return false;
        }
        pos = end + 1;
    }
    return t && pid && call && sys && rc && dur;
}

// The figures of one call on one system.
struct Group {
    std::vector<long long> durations;       // nanoseconds
    std::map<long long, long long> errors;  // result code -> calls
};

struct Summary {
    std::map<std::pair<std::string, std::string>, Group> groups;  // (call, system)
    std::map<long long, long long> lost;  // pid -> lines lost (the highest count seen)
    long long lines = 0, unreadable = 0;

    // One line of the file. A writer killed in its write may have left the start of its line
    // without a line feed (the kernel can stop a write at a page boundary), and the next line
    // then follows it: every "t=DIGITS pid=" after the start begins a line of its own (" pid="
    // can only separate fields, since values hold no spaces), and the piece before it is not
    // understood.
    void add(const std::string& line) {
        if (line.empty()) return;  // a line feed after a line its writer could not finish
        size_t begin = 0;
        for (size_t at = line.find("t=", 1); at != std::string::npos;
             at = line.find("t=", at + 1)) {
            size_t digits = at + 2;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            if (digits == at + 2 || line.compare(digits, 5, " pid=") != 0) continue;
            add_record(line.substr(begin, at - begin));
            begin = at;
        }
        add_record(begin == 0 ? line : line.substr(begin));
    }

    void add_record(const std::string& line) {
        Record r;
        if (!read_line(line, &r)) {
            ++unreadable;
            return;
        }
        ++lines;
        Group& g = groups[{r.call, r.sys}];
        g.durations.push_back(r.dur);
        if (r.rc != 0) ++g.errors[r.rc];
        long long& l = lost[r.pid];
        l = std::max(l, r.lost);
    }
};

// The nearest-rank percentile p of sorted values, in microseconds.
double percentile_us(const std::vector<long long>& sorted, int p) {
    size_t rank = (sorted.size() * static_cast<size_t>(p) + 99) / 100;
    if (rank == 0) rank = 1;
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

// "1 line", "2 lines", "2 processes".
std::string count(long long n, const char* noun) {
    std::string out = std::to_string(n) + " " + noun;
    if (n != 1) out += out.back() == 's' ? "es" : "s";
    return out;
}

void print(Summary& s, long long unfinished) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (auto& [key, g] : s.groups) {
        std::sort(g.durations.begin(), g.durations.end());
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const int ra = call_rank(a.first), rb = call_rank(b.first);
        if (ra != rb) return ra < rb;
        return a < b;
    });
    printf("%-11s %-9s %8s %12s %12s %12s  %s\n", "call", "system", "count", "p50_us", "p99_us",
           "max_us", "errors");
    for (const auto& key : keys) {
        const Group& g = s.groups[key];
        std::string errors;
        for (const auto& [code, n] : g.errors)
            errors += (errors.empty() ? "" : " ") + std::to_string(code) + ":" + std::to_string(n);
        printf("%-11s %-9s %8zu %12.3f %12.3f %12.3f  %s\n", printable(key.first).c_str(),
               printable(key.second).c_str(), g.durations.size(), percentile_us(g.durations, 50),
               percentile_us(g.durations, 99), percentile_us(g.durations, 100),
               errors.empty() ? "-" : errors.c_str());
    }
    long long lost = 0;
    for (const auto& [pid, n] : s.lost) lost += n;
    printf("%s from %s", count(s.lines, "line").c_str(), count(s.lost.size(), "process").c_str());
    if (lost != 0) printf("; %s lost by their writers", count(lost, "line").c_str());
    if (s.unreadable != 0) printf("; %s not understood", count(s.unreadable, "line").c_str());
    if (unfinished != 0) printf("; an unfinished last line, not counted");
    printf("\n");
    fflush(stdout);
}

// The trace file, read on from where the last read stopped.
class Reader {
  public:
    explicit Reader(const char* path) : path_(path) {}
    ~Reader() {
        if (fd_ >= 0) close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the file: a regular file only (a FIFO never makes it wait). 0, or an errno value
    // (ENXIO for something that is not a regular file).
    int open_file() {
        if (fd_ >= 0) close(fd_);
        fd_ = open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return errno;
        struct stat st;
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd_);
            fd_ = -1;
            return ENXIO;
        }
        ino_ = st.st_ino;
        dev_ = st.st_dev;
        offset_ = 0;
        pending_.clear();
        return 0;
    }

    // Reads what came since the last read and gives every whole line to the summary; the new
    // lines, or -1 with errno when a read failed.
    long long read_on(Summary* s) {
        long long added = 0;
        char buf[65536];
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, offset_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) return added;
            offset_ += n;
            pending_.append(buf, static_cast<size_t>(n));
            size_t pos = 0;
            for (size_t nl; (nl = pending_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                s->add(pending_.substr(pos, nl - pos));
                ++added;
            }
            pending_.erase(0, pos);
        }
    }

    // Whether the file at the path is no longer the one read (replaced, removed) or was cut
    // below what was read.
    bool changed() const {
        struct stat st;
        if (stat(path_, &st) != 0) return false;  // gone for now: keep what was read
        if (st.st_ino != ino_ || st.st_dev != dev_) return true;
        return st.st_size < offset_;
    }

    bool unfinished() const { return !pending_.empty(); }
    bool is_open() const { return fd_ >= 0; }

  private:
    const char* path_;
    int fd_ = -1;
    ino_t ino_ = 0;
    dev_t dev_ = 0;
    off_t offset_ = 0;
    std::string pending_;  // the start of a line whose line feed has not come yet
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int cannot_read(const char* path, int err) {
    fail("trace", "%s: %s", quoted(path).c_str(),
         err == ENXIO ? "not a regular file" : strerror(err));
    return kFailed;
}

}  // namespace

int ccr_tool::cmd_trace(int argc, char** argv) {
    const char* path = nullptr;
    bool follow = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kHelp, stdout);
            return kOk;
        }
        if (strcmp(argv[i], "--follow") == 0) {
            follow = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fail("trace", "unknown option %s", quoted(argv[i]).c_str());
            fputs(kHelp, stderr);
            return kUsage;
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            fail("trace", "one FILE only");
            fputs(kHelp, stderr);
            return kUsage;
        }
    }
    if (path == nullptr) {
        fail("trace", "no FILE");
        fputs(kHelp, stderr);
        return kUsage;
    }

    Reader reader(path);
    if (int err = reader.open_file()) return cannot_read(path, err);
    Summary summary;
    if (reader.read_on(&summary) < 0) return cannot_read(path, errno);
    if (!follow) {
        print(summary, reader.unfinished() ? 1 : 0);
        return kOk;
    }

    // Until interrupted: the summary whenever new lines came, at most once a second.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    print(summary, 0);
    double last = now_s();
    long long fresh = 0;
    while (g_stop == 0) {
        usleep(100000);
        if (!reader.is_open() || reader.changed()) {
            // Cut or replaced: everything is read again from the start of what is there now.
            if (reader.open_file() != 0) continue;
            summary = Summary();
            fresh = 1;
        }
        const long long n = reader.read_on(&summary);
        if (n < 0) return cannot_read(path, errno);
        fresh += n;
        if (fresh != 0 && now_s() - last >= 1.0) {
            printf("\n");
            print(summary, 0);
            last = now_s();
            fresh = 0;
        }
    }
    return kOk;
}
