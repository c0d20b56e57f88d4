// qalrefd holds on to nothing for a client that is dead or silent: connections to the
// registration pipe that never send, a stop with the socket file gone, a lock nobody gives back,
// a wake-up that was never posted, a request whose requester died while it was served. Each case
// with qalrefd as a child and the hostile party written here (a connection, a child process, or
// a fault of the port in the client).
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "qalrefd.h"
#include "support/install.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/tool.h"

namespace {

using namespace testing_support;

using HoldTest = RefServerTest;

// A connection to the registration pipe that sends nothing.
HANDLE silent_connection(const std::string& pipe) {
    return CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Four silent connections tie up every pipe worker; each is closed unanswered after the message
// time-out, and a registration behind them is served.
TEST_F(HoldTest, SilentConnectionsAreClosedAndRegistrationGoesOn) {
    ASSERT_TRUE(start());
    std::vector<HANDLE> silent;
    for (int i = 0; i < 4; ++i) {
        HANDLE h = silent_connection(pipe);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        silent.push_back(h);
    }
    usleep(100000);  // the workers have taken them
    const uint64_t t0 = now_ms();
    RawClient c = raw_register(pipe);
    EXPECT_TRUE(c.ok) << c.reg.error;
    EXPECT_LT(now_ms() - t0, 5000u);
    for (HANDLE h : silent) {
        char b[64];
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, nullptr));  // closed, no reply
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        CloseHandle(h);
    }
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kRegistrations], 1u);
    EXPECT_EQ(n[qalrefd::kBadPipeMessages], 0u);  // not counted as messages: none came
}

// A stop ends the server at once whatever holds its pipe: a connection that never sends, or no
// socket file at all (a cleaner of temporary files removed it).
TEST_F(HoldTest, StopWaitsForNoClientAndNoSocketFile) {
    struct Case {
        const char* name;
        bool remove_socket;
        bool by_stop_command;
    };
    const Case cases[] = {
        {"SIGTERM, a silent connection", false, false},
        {"--stop, a silent connection", false, true},
        {"SIGTERM, the socket file removed", true, false},
        {"--stop, the socket file removed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.start({"--system", "DB01"}, area)) << server.output();
        HANDLE h = silent_connection(pipe);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (c.remove_socket) {
            ASSERT_EQ(unlink(install.native("ipc/pipe/db01qal2pipe_s").c_str()), 0);
        }
        const uint64_t t0 = now_ms();
        if (c.by_stop_command) {
            RunResult r = run_qalrefd("--system DB01 --stop");
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            ::kill(server.pid(), SIGTERM);
        }
        EXPECT_EQ(server.wait_exit(5000), 0) << server.output();
        EXPECT_LT(now_ms() - t0, 3000u);
        CloseHandle(h);
        HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, area.c_str());
        EXPECT_EQ(m, nullptr);
        if (m != nullptr) CloseHandle(m);
    }
}

Request hello() {
    Request r;
    r.word1 = qalrefd::kOpHello;
    return r;
}

// A child that takes the lock and keeps it, as a process that is no client (or a client that
// went quiet) would: the server gives it back after its bound, and the next client is served.
TEST_F(HoldTest, LockNobodyGivesBackIsGivenBack) {
    struct Case {
        const char* name;
        bool registered;       // the child is a registered client
        bool record;           // it records itself as the holder
        uint32_t client_word;  // what it leaves in the client word
    };
    const Case cases[] = {
        {"no client, holder recorded", false, true, QAL_SHM_LETTER_FILLING},
        {"no client, nothing recorded", false, false, 0},
        {"a client, quiet while filling", true, true, QAL_SHM_LETTER_FILLING},
        {"a client, quiet after its reply", true, true, QAL_SHM_LETTER_ENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefServer srv(install);
        ASSERT_TRUE(srv.start({"--system", "DB01"}, area)) << srv.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        pid_t child = spawn_lock_holder(pipe, v, c.registered, c.record, c.client_word);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(raw_register(pipe).ok);
        const uint64_t t0 = now_ms();
        Answer a = exchange(v, hello(), 10000);
        ASSERT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.result, 0);
        EXPECT_LT(now_ms() - t0, 5000u);
        EXPECT_EQ(server_counters(v)[qalrefd::kLocksReclaimed], 1u);
        EXPECT_EQ(kill(child, 0), 0);  // given back from a live holder
        kill_child(child);
        EXPECT_EQ(srv.stop(), 0);
    }
}

// A request published without its wake-up (the post failed): the monitor thread finds the server
// asleep beside it and wakes it. The exchange's wake-up is the first ReleaseSemaphore of this process
// when the server sleeps as it publishes; a try in which the server had just woken by itself
// fails the unlock instead (the server gives that lock back) and is made again.
TEST_F(HoldTest, LostWakeUpCostsOneSleep) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    QalShmConnBlock* b = view.block();
    uint64_t posts = 0;
    for (int tries = 0; tries < 10 && posts != 2; ++tries) {
        for (int i = 0; i < 500 && __atomic_load_n(&b->server_word, __ATOMIC_ACQUIRE) != 'S'; ++i)
            usleep(1000);
        port::fault_set("ReleaseSemaphore@1=6");
        Answer a = exchange(view, hello(), 5000);
        posts = port::fault_calls("ReleaseSemaphore");
        port::fault_set(nullptr);
        ASSERT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.result, 0);
    }
    EXPECT_EQ(posts, 2u);  // the failed wake-up and the unlock
}

// The library's own client with every semaphore post failing: its unlocks leave the lock at
// count 0 with holder -1 and its wake-ups never come. The session still ends, and the server
// serves the next client.
TEST_F(HoldTest, ClientWhosePostsAllFail) {
    ASSERT_TRUE(start());
    const uint64_t t0 = now_ms();
    ToolResult r = ccr("run DB01 hello", "QALPORT_FAULTS='ReleaseSemaphore@1+=6'");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_LT(now_ms() - t0, 15000u);
    ASSERT_TRUE(raw_register(pipe).ok);
    Answer a = exchange(view, hello(), 5000);
    ASSERT_TRUE(a.ok) << a.failure;
    EXPECT_EQ(a.result, 0);
    EXPECT_GE(server_counters(view)[qalrefd::kLocksReclaimed], 1u);
}

// "ccr run DB01 sleep 20000" ended by Ctrl-C or killed while the server sleeps for it: the
// request is abandoned once the death is seen, and the next client is served at once, not when
// the sleep would have ended.
TEST_F(HoldTest, RequestOfADeadRequesterIsAbandoned) {
    ASSERT_TRUE(start());
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
        const std::string tool = std::string(TESKCLI_BINARY_DIR) + "/tools/ccr";
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execl(tool.c_str(), "ccr", "run", "DB01", "sleep", "20000",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        QalShmConnBlock* b = view.block();
        auto sleeping = [&] {
            return __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE) == QAL_SHM_LETTER_TAKEN &&
                   b->word1 == qalrefd::kOpSleep;
        };
        for (int i = 0; i < 1000 && !sleeping(); ++i) usleep(5000);
        ASSERT_TRUE(sleeping());
        kill(child, sig);
        EXPECT_EQ(reap(child), 128 + sig);
        ASSERT_TRUE(raw_register(pipe).ok);
        const uint64_t t0 = now_ms();
        Answer a = exchange(view, hello(), 15000);
        ASSERT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.result, 0);
        EXPECT_LT(now_ms() - t0, 3000u);
    }
    EXPECT_EQ(server_counters(view)[qalrefd::kLocksReclaimed], 2u);
}

}  // namespace
