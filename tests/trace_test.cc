// The trace of the client's exchanges (QALTRACE): the lines of a session read back field by
// field, several processes appending to one file, a killed writer, the files that are refused,
// and writes that fail without the call noticing.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "qalrefd.h"
#include "state/trace.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/tool.h"
#include "teskcli.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// One line read back: its fields in order, values unescaped.
struct Fields {
    std::vector<std::pair<std::string, std::string>> list;
    bool ok = true;

    bool has(const std::string& key) const {
        for (const auto& f : list)
            if (f.first == key) return true;
        return false;
    }
    const std::string& operator[](const std::string& key) const {
        static const std::string none = "<none>";
        for (const auto& f : list)
            if (f.first == key) return f.second;
        return none;
    }
    long long num(const std::string& key) const { return std::stoll((*this)[key], nullptr, 0); }
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const auto& f : list) k.push_back(f.first);
        return k;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads one line as docs/tracing.md writes it: key=value fields separated by one space, values
// of the bytes 0x21 to 0x7E but the backslash, every other byte as \xHH.
Fields parse(const std::string& line) {
    Fields f;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        std::string field = line.substr(pos, end - pos);
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0) {
            f.ok = false;
            return f;
        }
        std::string value;
        for (size_t i = eq + 1; i < field.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(field[i]);
            if (c == '\\') {
                int hi = i + 3 < field.size() && field[i + 1] == 'x' ? hex_digit(field[i + 2]) : -1;
                int lo = hi >= 0 ? hex_digit(field[i + 3]) : -1;
                if (lo < 0) {
                    f.ok = false;
                    return f;
                }
                value += static_cast<char>(hi * 16 + lo);
                i += 3;
            } else if (c > 0x20 && c < 0x7F) {
                value += static_cast<char>(c);
            } else {
                f.ok = false;
                return f;
            }
        }
        f.list.emplace_back(field.substr(0, eq), value);
        pos = end + 1;
    }
    return f;
}

// The lines of a file; *rest receives what follows the last line feed.
std::vector<std::string> lines_of(const std::string& text, std::string* rest = nullptr) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        out.push_back(text.substr(pos, nl - pos));
    if (rest != nullptr) *rest = text.substr(pos);
    return out;
}

// The trace is read afresh from the environment in each test, and forgotten after it.
class TraceTest : public RefServerTest {
  protected:
    TraceTest() { unsetenv("QALTRACE"); }
    ~TraceTest() override {
        port::fault_set(nullptr);
        unsetenv("QALTRACE");
        ccr::trace::restart();
    }
    void trace_to(const std::string& value) {
        setenv("QALTRACE", value.c_str(), 1);
        ccr::trace::restart();
    }
    std::string path() const { return install.native("app.trace"); }
    std::vector<Fields> read_back() const {
        std::vector<Fields> out;
        std::string rest;
        for (const std::string& l : lines_of(install.read("app.trace"), &rest)) {
            out.push_back(parse(l));
            EXPECT_TRUE(out.back().ok) << l;
        }
        EXPECT_EQ(rest, "");
        return out;
    }
};

// An entry pointer that is in no list: run, stop and free refuse it (-212) without a server.
CcrSysEntry* const kStranger = reinterpret_cast<CcrSysEntry*>(0x40);

TEST_F(TraceTest, SessionLinesReadBack) {
    ASSERT_TRUE(start());
    trace_to(path());
    uint8_t data[128] = {}, reply[128] = {};
    const char text[] = "SELECT * FROM t\\u\xff";
    memcpy(data, text, sizeof text - 1);
    data[60] = 7;  // the length runs to the last byte that is not zero
    CcrSysEntry* e = nullptr;
    ASSERT_EQ(CcrSetProcExitF("DB01", 0x10, nullptr, 0), 0);
    ASSERT_EQ(CcrConnectSv("DB01", qalrefd::kOpHello, nullptr, 0, 0, reply, &e, 0, 1, 0), 0);
    int32_t id = -1;
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpEcho, data, 5, -6, reply, &id, 7), 0);
    EXPECT_EQ(memcmp(reply, data, sizeof data), 0);
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpFail, nullptr, -777, 0, reply, nullptr, 0), -777);
    EXPECT_EQ(CcrExtStopIdt(e, id), 0);
    EXPECT_EQ(CcrExtFreeIdt(e, 0), 0);
    EXPECT_EQ(CcrExtWaitC(8, 3, e), -9999);
    EXPECT_EQ(CcrExtPostS(8, nullptr), -9999);
    EXPECT_EQ(CcrExtRunIdt(kStranger, 1, nullptr, 0, 0, reply, &id, 0), -212);
    EXPECT_EQ(CcrExtBreak(e), 0);
    EXPECT_EQ(CcrAttachSv(nullptr, &e, 1, 0), -9999);
    EXPECT_EQ(CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1)), 0);

    const std::vector<Fields> lines = read_back();
    using Keys = std::vector<std::string>;
    struct Want {
        const char* call;
        const char* sys;
        Keys keys;  // after t, pid, tid, call, sys
        std::map<std::string, std::string> values;
    };
    const Keys words = {"w1", "w2", "w3", "w4", "len", "data"};
    auto with = [](Keys a, const Keys& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string echoed(text, sizeof text - 1);
    const Want want[] = {
        {"register", "DB01", {"flags", "rc", "dur"}, {{"flags", "0x10"}, {"rc", "0"}}},
        {"connect",
         "DB01",
         with(with({"access"}, words), {"rc", "runid", "dur"}),
         {{"access", "0x1"}, {"w1", "0"}, {"len", "0"}, {"data", ""}, {"runid", "0"}}},
        {"run",
         "DB01",
         with(words, {"rc", "runid", "dur"}),
         {{"w1", "1"},
          {"w2", "5"},
          {"w3", "-6"},
          {"w4", "7"},
          {"len", "61"},
          {"data", echoed + std::string(32 - echoed.size(), '\0')},
          {"rc", "0"},
          {"runid", std::to_string(id)}}},
        {"run", "DB01", with(words, {"rc", "dur"}), {{"w2", "-777"}, {"rc", "-777"}}},
        {"stop", "DB01", {"runid", "rc", "dur"}, {{"runid", "1"}, {"rc", "0"}}},
        {"free", "DB01", {"runid", "rc", "dur"}, {{"runid", "0"}, {"rc", "0"}}},
        {"wait",
         "DB01",
         {"off", "secs", "rc", "dur"},
         {{"off", "8"}, {"secs", "3"}, {"rc", "-9999"}}},
        {"post", "?", {"off", "rc", "dur"}, {{"rc", "-9999"}}},
        {"run", "?", with(words, {"rc", "dur"}), {{"rc", "-212"}}},
        // The break unregisters its entry: no line of its own for that.
        {"break", "DB01", {"rc", "dur"}, {{"rc", "0"}}},
        {"attach", "-", {"access", "rc", "dur"}, {{"rc", "-9999"}}},
        {"break", "*", {"rc", "dur"}, {{"rc", "0"}}},
    };
    ASSERT_EQ(lines.size(), std::size(want));
    long long last_t = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Fields& f = lines[i];
        const Want& w = want[i];
        SCOPED_TRACE(testing::Message() << "line " << i + 1 << ": " << w.call);
        EXPECT_EQ(f.keys(), with({"t", "pid", "tid", "call", "sys"}, w.keys));
        EXPECT_EQ(f["call"], w.call);
        EXPECT_EQ(f["sys"], w.sys);
        EXPECT_EQ(f.num("pid"), getpid());
        EXPECT_EQ(f.num("tid"), gettid());
        EXPECT_GE(f.num("t"), last_t);
        EXPECT_GE(f.num("dur"), 0);
        if (i + 1 < lines.size()) {
            EXPECT_LE(f.num("t") + f.num("dur"), lines[i + 1].num("t"));
        }
        last_t = f.num("t");
        for (const auto& [k, v] : w.values) EXPECT_EQ(f[k], v) << k;
    }
    EXPECT_GT(lines[0].num("dur"), 1000);  // a registration crosses the pipe twice
    EXPECT_EQ(ccr::trace::lost(), 0u);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The trace's descriptor: appending, closed for programs the process starts.
TEST_F(TraceTest, FileIsOpenedOnceForAppending) {
    trace_to(path());
    const mode_t old = umask(0);
    EXPECT_EQ(CcrExtFreeIdt(kStranger, 3), -212);
    umask(old);
    EXPECT_EQ(CcrExtStopIdt(kStranger, 3), -212);
    int found = 0;
    for (const auto& d : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(d.path(), ec) != fs::path(path())) continue;
        ++found;
        const int fd = std::stoi(d.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    }
    EXPECT_EQ(found, 1);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_back().size(), 2u);
}

// Each child makes its calls with long lines from two threads at once; every line of the file
// is whole and each thread's lines are all there, in its own order.
TEST_F(TraceTest, ProcessesAppendWithoutMixing) {
    trace_to(path());
    EXPECT_EQ(CcrExtFreeIdt(kStranger, 0), -212);  // the file is open before the children fork
    constexpr int kChildren = 6, kThreads = 2, kCalls = 300;
    std::vector<pid_t> kids;
    for (int k = 0; k < kChildren; ++k) {
        kids.push_back(spawn([k] {
            // Half of them open the file themselves, both threads racing to the first call.
            if (k % 2 == 1) ccr::trace::restart();
            std::atomic<int> failed{0};
            auto calls = [&failed](int thread) {
                uint8_t data[128];
                memset(data, '\\', sizeof data);  // 4 bytes each in the line
                for (int i = 0; i < kCalls; ++i) {
                    if (CcrExtRunIdt(kStranger, thread, data, i, 0, nullptr, nullptr, 0) != -212)
                        ++failed;
                }
            };
            std::thread other(calls, 1);
            calls(0);
            other.join();
            return failed == 0 && ccr::trace::lost() == 0 ? 0 : 1;
        }));
    }
    for (pid_t p : kids) EXPECT_EQ(reap(p), 0);
    const std::vector<Fields> lines = read_back();
    ASSERT_EQ(lines.size(), 1u + kChildren * kThreads * kCalls);
    std::map<std::pair<long long, long long>, int> next;  // (pid, tid) -> the next call number
    for (size_t i = 1; i < lines.size(); ++i) {
        const Fields& f = lines[i];
        ASSERT_EQ(f["call"], "run");
        ASSERT_EQ(f["data"], std::string(32, '\\'));
        const auto who = std::make_pair(f.num("pid"), f.num("tid"));
        ASSERT_EQ(f.num("w2"), next[who]++) << "pid " << f["pid"] << " tid " << f["tid"];
        ASSERT_EQ(f.num("w1") == 0, who.first == who.second) << "the main thread's lines say 0";
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kChildren * kThreads));
    for (const auto& [who, n] : next) EXPECT_EQ(n, kCalls) << "pid " << who.first;
}

// Once the file is open, a traced call makes no system call but the write of its line: under a
// filter that lets only write(2) and the process's end through (anything else kills it), the
// calls go on and every one leaves its line.
TEST_F(TraceTest, TracedCallMakesNoSystemCallButItsWrite) {
    trace_to(path());
    constexpr int kCalls = 50;
    const pid_t child = spawn([] {
        if (CcrExtFreeIdt(kStranger, 0) != -212) return 1;  // opens the file, learns the thread
        struct sock_filter only_write[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(only_write)), only_write};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return 2;
        uint8_t data[128] = {'x'};
        long status = 0;
        for (int i = 0; i < kCalls && status == 0; ++i) {
            if (CcrExtRunIdt(kStranger, 1, data, i, 0, nullptr, nullptr, 0) != -212) status = 3;
            if (CcrExtStopIdt(kStranger, 1) != -212) status = 4;
        }
        // Straight out: a sanitizer's checks at the exit would make system calls of their own.
        syscall(SYS_exit_group, status);
        return 5;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(read_back().size(), 1u + 2 * kCalls);
}

// A writer killed at some moment: every call that returned has its line, and at most the call
// under way has more: its whole line, or (the kernel may stop a write at a page boundary when
// the process is killed) the start of it at the end of the file.
TEST_F(TraceTest, KilledWriterLosesAtMostItsUnfinishedLine) {
    trace_to(path());
    auto* done = static_cast<std::atomic<uint64_t>*>(mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                          PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    uint8_t data[128];
    memset(data, 'x', sizeof data);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ::unlink(path().c_str());
        done->store(0);
        pid_t child = spawn([done, &data] {
            ccr::trace::restart();
            for (;;) {
                CcrExtRunIdt(kStranger, 1, data, 0, 0, nullptr, nullptr, 0);
                done->fetch_add(1);
            }
            return 0;
        });
        while (done->load() < 2000u * (round + 1)) usleep(200);
        kill(child, SIGKILL);
        EXPECT_EQ(reap(child), 128 + SIGKILL);
        const uint64_t returned = done->load();
        std::string rest;
        const std::vector<std::string> lines = lines_of(install.read("app.trace"), &rest);
        for (const std::string& l : lines) ASSERT_TRUE(parse(l).ok) << l;
        EXPECT_GE(lines.size(), returned);
        EXPECT_LE(lines.size() + (rest.empty() ? 0 : 1), returned + 1);
        // What follows the last line feed is the start of the line the call under way wrote.
        if (!rest.empty()) {
            EXPECT_EQ(rest.rfind("t=", 0), 0u) << rest;
        }
    }
    munmap(done, sizeof(std::atomic<uint64_t>));
}

// Anything but a regular file (or a new one) is refused: tracing stays off, the call goes on
// as without it, and nothing reaches what is at the name.
TEST_F(TraceTest, RefusesWhatIsNotARegularFile) {
    const std::string target = install.native("target");
    install.write("target", "kept\n");
    const std::string link = install.native("link"), fifo = install.native("fifo"),
                      dir = install.native("dir");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO with a reader
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"symbolic link", link},
        {"FIFO with a reader", fifo},
        {"directory", dir},
        {"missing folder", install.native("nowhere/app.trace")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace_to(c.value);
        EXPECT_EQ(CcrExtStopIdt(kStranger, 1), -212);
        EXPECT_EQ(ccr::trace::g_mode.load(), ccr::trace::Mode::kOff);
        EXPECT_EQ(CcrExtFreeIdt(kStranger, 1), -212);
    }
    close(reader);
    // Without a reader the FIFO is refused too, and the open does not wait for one.
    trace_to(fifo);
    EXPECT_EQ(CcrExtStopIdt(kStranger, 1), -212);
    EXPECT_EQ(ccr::trace::g_mode.load(), ccr::trace::Mode::kOff);
    EXPECT_EQ(install.read("target"), "kept\n");
    char byte;
    const int again = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(read(again, &byte, 1), 0);  // nothing was written into it
    close(again);
    EXPECT_TRUE(fs::is_empty(dir));
    // Unset and empty: off, no file anywhere.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value == nullptr) {
            unsetenv("QALTRACE");
        } else {
            setenv("QALTRACE", value, 1);
        }
        ccr::trace::restart();
        EXPECT_EQ(CcrExtStopIdt(kStranger, 1), -212);
        EXPECT_EQ(ccr::trace::g_mode.load(), ccr::trace::Mode::kOff);
    }
}

// Writes that fail (planned, or on a closed standard error) are counted; the calls give what
// they give without a trace, and the next line that gets out carries the count.
TEST_F(TraceTest, FailedWritesAreCountedNotReported) {
    trace_to(path());
    port::fault_set("NTapi_write@1=28");  // ENOSPC
    EXPECT_EQ(CcrExtRunIdt(kStranger, 1, nullptr, 0, 0, nullptr, nullptr, 0), -212);
    EXPECT_EQ(ccr::trace::lost(), 1u);
    port::fault_set(nullptr);
    EXPECT_EQ(CcrExtPostS(0, nullptr), -9999);
    std::vector<Fields> lines = read_back();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["call"], "post");
    EXPECT_EQ(lines[0]["lost"], "1");

    trace_to("stderr");
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    close(2);
    EXPECT_EQ(CcrExtFreeIdt(kStranger, 1), -212);
    EXPECT_EQ(CcrExtStopIdt(kStranger, 1), -212);
    EXPECT_EQ(ccr::trace::lost(), 2u);
    dup2(saved, 2);
    close(saved);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CcrExtFreeIdt(kStranger, 1), -212);
    const std::string err = testing::internal::GetCapturedStderr();
    lines = {parse(err.substr(0, err.size() - 1))};
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(lines[0]["call"], "free");
    EXPECT_EQ(lines[0]["lost"], "2");
}

// A line cut by the file size limit: the part that got out is ended by the line feed in front
// of the next line that gets out, so that line is whole and says how many were lost.
TEST_F(TraceTest, CutLineEndsBeforeTheNext) {
    trace_to(path());
    const pid_t child = spawn([] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit was;
        getrlimit(RLIMIT_FSIZE, &was);
        struct rlimit limit = was;
        limit.rlim_cur = 40;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        if (CcrExtStopIdt(kStranger, 2) != -212) return 2;  // 40 bytes of its line get out
        if (CcrExtStopIdt(kStranger, 3) != -212) return 3;  // nothing
        setrlimit(RLIMIT_FSIZE, &was);
        if (CcrExtFreeIdt(kStranger, 4) != -212) return 4;
        return ccr::trace::lost() == 2 ? 0 : 5;
    });
    EXPECT_EQ(reap(child), 0);
    std::string rest;
    const std::vector<std::string> lines = lines_of(install.read("app.trace"), &rest);
    EXPECT_EQ(rest, "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 40u);
    EXPECT_EQ(lines[0].rfind("t=", 0), 0u);
    const Fields f = parse(lines[1]);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f["call"], "free");
    EXPECT_EQ(f["runid"], "4");
    EXPECT_EQ(f["lost"], "2");
    // ccr trace reads the whole line and leaves the part aside.
    const ToolResult r = testing_support::ccr("trace " + path());
    EXPECT_NE(r.out.find("\nfree        ?                1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 lines lost by their writers; 1 line not understood\n"),
              std::string::npos)
        << r.out;
}

// ccr trace on a fixture: the table by call and system (in the order of a session), the
// percentiles by nearest rank, the errors by code, the lost lines of each writer, a line that
// is no trace line, keys it does not know, the start of a killed writer's line with the next
// line right after it, and an unfinished last line.
TEST(TraceTool, SummaryOfAFixture) {
    const ToolResult r =
        testing_support::ccr("trace " TESKCLI_SOURCE_DIR "/tests/fixtures/session.trace");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "call        system       count       p50_us       p99_us       max_us  errors\n"
              "register    DB01             1       61.000       61.000       61.000  -\n"
              "register    DB02             1       40.000       40.000       40.000  -203:1\n"
              "attach      -                1        2.500        2.500        2.500  -9999:1\n"
              "connect     DB01             1        9.000        9.000        9.000  -\n"
              "run         DB01            10        5.000       10.000       10.000  -777:1 "
              "-212:2\n"
              "free        DB01             1        0.130        0.130        0.130  -\n"
              "break       *                1        1.500        1.500        1.500  -\n"
              "break       DB01             1       80.000       80.000       80.000  -\n"
              "wait        DB01             1  2000100.000  2000100.000  2000100.000  -301:1\n"
              "post        ?                1        0.700        0.700        0.700  -9999:1\n"
              "19 lines from 2 processes; 3 lines lost by their writers; 2 lines not understood; "
              "an unfinished last line, not counted\n");
}

TEST(TraceTool, ArgumentsAndFiles) {
    TempInstall install;
    install.write("empty.trace", "");
    fs::create_directory(install.native("dir"));
    struct Case {
        std::string args;
        int status;
        std::string first;  // the first line of what it printed (stdout and stderr)
    };
    const Case cases[] = {
        {install.native("empty.trace"), 0,
         "call        system       count       p50_us       p99_us       max_us  errors"},
        {"", 2, "ccr trace: no FILE"},
        {"a b", 2, "ccr trace: one FILE only"},
        {"--since 3 a", 2, "ccr trace: unknown option '--since'"},
        {install.native("dir"), 1,
         "ccr trace: '" + install.native("dir") + "': not a regular file"},
        {install.native("none"), 1,
         "ccr trace: '" + install.native("none") + "': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolResult r = testing_support::ccr("trace " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(first_line(r.all()), c.first);
    }
    const std::string empty = testing_support::ccr("trace " + install.native("empty.trace")).out;
    EXPECT_EQ(empty.substr(empty.find('\n') + 1), "0 lines from 0 processes\n");
    EXPECT_EQ(first_line(testing_support::ccr("trace --help").out),
              "usage: ccr trace FILE [--follow]");
}

// A ccr trace --follow child: its standard output read as it comes.
class Follower {
  public:
    explicit Follower(const std::string& path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(TESKCLI_BINARY_DIR "/tools/ccr", "ccr", "trace", path.c_str(), "--follow",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Follower() {
        if (pid_ > 0) kill_child(pid_);
        if (out_ >= 0) close(out_);
    }
    // Reads until what came holds want (true), or ms passed.
    bool wait_for(const std::string& want, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text_.find(want, seen_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            struct pollfd p = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<size_t>(n));
        }
        seen_ = text_.find(want, seen_) + want.size();
        return true;
    }
    // Interrupts it: its exit status.
    int interrupt() {
        kill(pid_, SIGINT);
        const int status = reap(pid_);
        pid_ = -1;
        return status;
    }
    const std::string& text() const { return text_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
    size_t seen_ = 0;  // what earlier waits matched
};

// --follow: the summary of what is there, again when lines came (a line completed, new lines),
// from the start when the file is cut, and a plain end on an interrupt.
TEST(TraceTool, FollowReadsOnAsTheFileGrows) {
    TempInstall install;
    const std::string path = install.native("live.trace");
    const std::string line = "t=1 pid=7 tid=7 call=run sys=DB01 rc=0 dur=2000";
    install.write("live.trace", line + "\n" + line.substr(0, 20));
    Follower f(path);
    ASSERT_TRUE(f.wait_for("1 line from 1 process\n")) << f.text();
    auto append = [&](const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    append(line.substr(20) + "\n");
    ASSERT_TRUE(f.wait_for("2 lines from 1 process\n")) << f.text();
    append("t=2 pid=8 tid=8 call=stop sys=DB01 runid=1 rc=-212 dur=500\n");
    ASSERT_TRUE(
        f.wait_for("stop        DB01             1        0.500        0.500        "
                   "0.500  -212:1\n3 lines from 2 processes\n"))
        << f.text();
    install.write("live.trace", line + "\n");  // cut to one line: counted again from there
    ASSERT_TRUE(f.wait_for("1 line from 1 process\n")) << f.text();
    EXPECT_EQ(f.interrupt(), 0);
}

}  // namespace
