// ccr status and ccr register against a qalrefd child.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/tool.h"

namespace {

using namespace testing_support;

using ConnToolTest = RefServerTest;

TEST_F(ConnToolTest, StatusOfAStartedServer) {
    ASSERT_TRUE(start({"--fault", "mode=0x100002"}));
    ToolResult r = ccr("status DB01");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "system DB01: started");
    EXPECT_NE(r.out.find("  server process   " + std::to_string(server.pid()) + " (user "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  status           2 (running)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  HS state         2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  start options    0x100000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  probe area       0 clients registered, "), std::string::npos) << r.out;
}

TEST_F(ConnToolTest, StatusWithoutServerAndBadArguments) {
    ToolResult r = ccr("status DB01");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "system DB01: not started\n");
    r = ccr("status NOSUCH");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ccr status: system NOSUCH: "), std::string::npos) << r.err;
    EXPECT_EQ(ccr("status 'bad name'").status, 2);
    EXPECT_EQ(ccr("status --what").status, 2);
    EXPECT_EQ(ccr("status a b").status, 2);
    EXPECT_EQ(ccr("status --help").status, 0);
}

TEST_F(ConnToolTest, RegisterShowsTheSlotAndLeaves) {
    ASSERT_TRUE(start());
    ToolResult r = ccr("register DB01");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "system DB01: registered (project code 219, system id 1)");
    EXPECT_NE(r.out.find("  process slot     at offset 0x4000 of the shared area, for process "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("system DB01: unregistered\n"), std::string::npos);
    // The server saw one registration and one unregistration.
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kRegistrations], 2u);
    EXPECT_EQ(n[qalrefd::kUnregistrations], 1u);
}

TEST_F(ConnToolTest, RegisterFailures) {
    ToolResult r = ccr("register DB01");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ccr register: system DB01: the server is not running or not ready (-203)\n");
    RefServer s(install);
    ASSERT_TRUE(s.start({"--system", "DB01", "--fault", "refuse=1"}, area));
    r = ccr("register DB01");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ccr register: system DB01: refused by the server (reason 1: no free process "
              "slot) (-207)\n");
}

TEST_F(ConnToolTest, ConnectRunStop) {
    ASSERT_TRUE(start());
    ToolResult r = ccr("connect DB01");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "system DB01: connected");
    EXPECT_NE(r.out.find("  reply            \"qalrefd DB01 pid "), std::string::npos) << r.out;
    r = ccr("run DB01 echo 'hello there'");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "echo on system DB01: result 0");
    EXPECT_NE(r.out.find("  run id           1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  reply            \"hello there\"\n"), std::string::npos) << r.out;
    r = ccr("run DB01 counters");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("\n  requests           "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  registrations      "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("reply "), std::string::npos) << r.out;  // never guessed as a text

    // Each failure: its exit status and the one line on standard error; nothing on stdout for
    // a usage error.
    struct Case {
        const char* args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"run DB01 fail -1234", 1,
         "ccr run: fail on system DB01: the server answered with result -1234\n"},
        {"run DB01 sleep -5", 1,
         "ccr run: sleep on system DB01: result -1002: a request word is out of range\n"},
        {"run DB01 99", 1,
         "ccr run: request 99 on system DB01: result -1001: the server has no such request\n"},
        {"run DB01 sleep abc", 2, "ccr run: sleep: 'abc' is not a number\nTry 'ccr run --help'.\n"},
        {"run DB01 sleep", 2, "ccr run: sleep needs a number\nTry 'ccr run --help'.\n"},
        {"run DB01 fail", 2, "ccr run: fail needs a number\nTry 'ccr run --help'.\n"},
        {"run DB01", 2, "ccr run: no request given\nTry 'ccr run --help'.\n"},
        {"run DB01 nosuchop", 2, "ccr run: unknown request 'nosuchop'\nTry 'ccr run --help'.\n"},
        {"status -x", 2, "ccr status: unknown option '-x'\nTry 'ccr status --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolResult f = ccr(c.args);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.err, c.err);
        if (c.status == 2) {
            EXPECT_EQ(f.out, "");
        }
    }
    r = ccr("run DB01 99");
    EXPECT_EQ(r.out, "");
    r = ccr("stop DB01");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, "system DB01: stop event signalled\n");
    EXPECT_EQ(server.wait_exit(10000), 0);
    r = ccr("connect DB01");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
    r = ccr("stop DB01");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ccr stop: system DB01: the server is not running (its stop event could "
                         "not be opened)\n"),
              std::string::npos)
        << r.err;
}

// The default system's server names no system in its hello, and ccr names it "the default
// system".
TEST_F(ConnToolTest, TheDefaultSystemsHello) {
    install.write("qal/ETC/qalsysconfig", "QALPRJCODE=219\nQALSYSTEMID=3\n");
    RefServer s(install);
    ASSERT_TRUE(s.start({}, area_name(219, 3))) << s.output();
    ToolResult r = ccr("connect");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "the default system: connected");
    EXPECT_NE(r.out.find("  reply            \"qalrefd pid " + std::to_string(s.pid()) + "\"\n"),
              std::string::npos)
        << r.out;
}

// A refused IPC folder is named with the reason, by qalrefd and by each ccr command that fails
// on it (the port's calls say only Windows error 5).
TEST_F(ConnToolTest, ARefusedIpcFolderIsNamed) {
    const std::string ipc = install.native("ipc");
    mkdir(ipc.c_str(), 0770);
    ASSERT_EQ(chmod(ipc.c_str(), 0777), 0);
    const std::string why =
        "the IPC folder is refused: " + ipc + ": others may write it (mode 0777)";
    RunResult q = run_qalrefd("--system DB01 --foreground");
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.out.find("(Windows error 5): " + why), std::string::npos) << q.out;
    struct Case {
        const char* args;
        std::string err;
    };
    const Case cases[] = {
        {"run DB01 hello", "ccr run: system DB01: " + why + " (-9999)\n"},
        {"connect DB01", "ccr connect: system DB01: " + why + " (-9999)\n"},
        {"register DB01", "ccr register: system DB01: " + why + " (-9999)\n"},
        {"status DB01", "ccr status: system DB01: cannot be looked at: " + why + "\n"},
        {"stop DB01", "ccr stop: system DB01: its stop event cannot be opened: " + why + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolResult r = ccr(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The tool's line ends what stderr holds (ccr stop's library prints its 02250 before).
        EXPECT_TRUE(r.err.size() >= c.err.size() &&
                    r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << r.err;
        EXPECT_EQ(r.err.find("ccr " + std::string(c.args).substr(0, 3)),
                  r.err.rfind("ccr " + std::string(c.args).substr(0, 3)))
            << "said once: " << r.err;
    }
    // A link in its place.
    const std::string real = install.native("ipc-real");
    ASSERT_EQ(rename(ipc.c_str(), real.c_str()), 0);
    ASSERT_EQ(chmod(real.c_str(), 0770), 0);
    ASSERT_EQ(symlink(real.c_str(), ipc.c_str()), 0);
    ToolResult r = ccr("status DB01");
    EXPECT_EQ(r.err, "ccr status: system DB01: cannot be looked at: the IPC folder is refused: " +
                         ipc + ": a symbolic link (to " + real + ")\n");
    unlink(ipc.c_str());
    ASSERT_EQ(rename(real.c_str(), ipc.c_str()), 0);
    // Another user's folder (a root test gives it away; QALPORT_IPCOWNER is not set here).
    if (geteuid() == 0 && chown(ipc.c_str(), 65534, 65534) == 0) {
        r = ccr("status DB01", "QALPORT_IPCOWNER=");
        EXPECT_NE(r.err.find(ipc + ": owned by "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(uid 65534), not root, this process's user or a service user "
                             "(QALPORT_IPCOWNER is not set)\n"),
                  std::string::npos)
            << r.err;
        ASSERT_EQ(chown(ipc.c_str(), 0, 0), 0);
    }
}

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A ccr started with args, its stdout and stderr kept in files.
struct Child {
    pid_t pid = -1;
    std::string out, err;
};
Child start_ccr(const std::vector<const char*>& args) {
    Child c;
    char out[] = "/tmp/teskcli-ccr-out-XXXXXX", err[] = "/tmp/teskcli-ccr-err-XXXXXX";
    int outfd = mkstemp(out), errfd = mkstemp(err);
    c.out = out;
    c.err = err;
    std::vector<char*> argv = {const_cast<char*>("ccr")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(outfd, 1);
        dup2(errfd, 2);
        execv(TESKCLI_BINARY_DIR "/tools/ccr", argv.data());
        _exit(127);
    }
    close(outfd);
    close(errfd);
    return c;
}

// Waits up to ms for the child; its wait status, or -1 (then killed) when it did not end.
int wait_child(const Child& c, uint64_t ms) {
    const uint64_t from = now_ms();
    int st = 0;
    pid_t done = 0;
    while ((done = waitpid(c.pid, &st, WNOHANG)) == 0 && now_ms() - from < ms) usleep(5000);
    if (done == c.pid) return st;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &st, 0);
    return -1;
}

// Whether the process blocks SIGINT in its main thread within 5 s: ccr has its Ctrl-C thread
// then, and is registering or past it. (The counters request would queue behind the sleep.)
bool takes_ctrl_c(pid_t pid) {
    for (uint64_t from = now_ms(); now_ms() - from < 5000; usleep(2000)) {
        const std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("SigBlk:\t");
        if (at != std::string::npos &&
            (strtoull(status.c_str() + at + 8, nullptr, 16) & (1ull << (SIGINT - 1))) != 0)
            return true;
    }
    return false;
}

// Ctrl-C in the middle of a long request: ccr ends at once with 130 and says what it cancelled,
// and the server drops the request of the client that ended, so the next client is served
// without waiting out the sleep.
TEST_F(ConnToolTest, CtrlCCancelsARunningRequest) {
    ASSERT_TRUE(start());
    Child c = start_ccr({"run", "DB01", "sleep", "20000"});
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(takes_ctrl_c(c.pid));
    usleep(200 * 1000);
    kill(c.pid, SIGINT);
    const int st = wait_child(c, 5000);
    const std::string err = file_text(c.err);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 130)
        << "status " << st << ", stderr: " << err;
    EXPECT_EQ(err,
              "ccr run: cancelled: sleep on system DB01 abandoned (no stop can be sent before its "
              "reply; the server drops the request and the slot of a client that has ended)\n");
    unlink(c.out.c_str());
    unlink(c.err.c_str());
    // The next request is served well before the 20 s sleep would have ended.
    const uint64_t next = now_ms();
    ToolResult r = ccr("run DB01 hello");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(first_line(r.out), "hello on system DB01: result 0");
    EXPECT_LT(now_ms() - next, 10000u);
}

// Ctrl-C to a client that waits its turn behind another's request: it ends, and the other's
// request is served to its end as if nothing happened.
TEST_F(ConnToolTest, CtrlCWhileWaitingItsTurnLeavesTheOtherAlone) {
    ASSERT_TRUE(start());
    Child busy = start_ccr({"run", "DB01", "sleep", "2500"});
    ASSERT_TRUE(takes_ctrl_c(busy.pid));
    usleep(300 * 1000);
    Child waiting = start_ccr({"run", "DB01", "hello"});
    ASSERT_TRUE(takes_ctrl_c(waiting.pid));
    usleep(200 * 1000);
    kill(waiting.pid, SIGINT);
    const int st = wait_child(waiting, 5000);
    const std::string err = file_text(waiting.err);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 130)
        << "status " << st << ", stderr: " << err;
    // Its connect waits for the lock the sleep holds.
    EXPECT_EQ(err.rfind("ccr run: cancelled: the connect to system DB01 given up", 0), 0u) << err;
    const int busy_st = wait_child(busy, 10000);
    EXPECT_TRUE(busy_st != -1 && WIFEXITED(busy_st) && WEXITSTATUS(busy_st) == 0)
        << busy_st << " " << file_text(busy.err);
    EXPECT_NE(file_text(busy.out).find("\"slept 2500 ms\""), std::string::npos)
        << file_text(busy.out);
    for (const Child* c : {&busy, &waiting}) {
        unlink(c->out.c_str());
        unlink(c->err.c_str());
    }
}

}  // namespace
