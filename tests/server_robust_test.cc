// qalrefd against dead clients, stops, kills and a second instance.
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/process.h"
#include "support/refserver_fixture.h"

namespace {

using namespace testing_support;

using RobustTest = RefServerTest;

Request hello() {
    Request r;
    r.word1 = qalrefd::kOpHello;
    return r;
}

// Files left in the IPC folder (objects and pipes), by name.
std::vector<std::string> ipc_files(const TempInstall& install) {
    std::vector<std::string> out;
    for (const char* dir : {"ipc/Global", "ipc/pipe"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(install.native(dir), ec))
            out.push_back(e.path().filename().string());
    }
    return out;
}

bool wait_for(const std::function<bool()>& cond, int ms) {
    for (uint64_t end = now_ms() + static_cast<uint64_t>(ms); now_ms() < end; usleep(5000))
        if (cond()) return true;
    return cond();
}

TEST_F(RobustTest, DeadClientsSlotIsReclaimed) {
    ASSERT_TRUE(start());
    pid_t child = spawn([&] { return raw_register(pipe).ok ? 0 : 1; });
    EXPECT_EQ(reap(child), 0);  // registered, then gone without unregistering
    auto* probe = view.at<QalShmProbe>(view.header()->probe);
    EXPECT_TRUE(wait_for([&] { return probe->clients == 0; }, 3000));
    EXPECT_EQ(probe->reclaimed, 1u);
    ASSERT_TRUE(raw_register(pipe).ok);
    EXPECT_EQ(server_counters(view)[qalrefd::kSlotsReclaimed], 1u);
}

// A client killed while it holds the lock, with or without having recorded itself as holder.
TEST_F(RobustTest, LockOfAKilledHolderIsGivenBack) {
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "holder recorded" : "holder not recorded");
        RefServer srv(install);
        ASSERT_TRUE(srv.start({"--system", "DB01"}, area)) << srv.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        pid_t child = spawn_lock_holder(pipe, v, true, recorded, 'N');
        ASSERT_GT(child, 0);
        ASSERT_TRUE(raw_register(pipe).ok);
        kill_child(child);
        uint64_t t0 = now_ms();
        Answer a = exchange(v, hello(), 10000);
        ASSERT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.result, 0);
        EXPECT_LT(now_ms() - t0, 5000u);
        std::vector<uint32_t> n = server_counters(v);
        EXPECT_EQ(n[qalrefd::kLocksReclaimed], 1u);
        EXPECT_EQ(n[qalrefd::kClients], 1u);
        EXPECT_EQ(srv.stop(), 0);
    }
}

// A live holder keeps the lock for as long as its request is served, beyond the bound after
// which a quiet holder loses it.
TEST_F(RobustTest, LiveHolderKeepsTheLockWhileServed) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    Answer slow;
    std::thread t([&] {
        Request r;
        r.word1 = qalrefd::kOpSleep;
        r.word2 = 2500;
        slow = exchange(view, r, 10000);
    });
    usleep(1800000);
    HANDLE lock = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2lock");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT);  // not given back behind its back
    CloseHandle(lock);
    t.join();
    ASSERT_TRUE(slow.ok) << slow.failure;
    EXPECT_EQ(slow.result, 0);
    EXPECT_EQ(server_counters(view)[qalrefd::kLocksReclaimed], 0u);
}

TEST_F(RobustTest, EveryWayOfStoppingRemovesEverything) {
    struct Case {
        const char* name;
        std::function<void(RefServer&)> stop;
    };
    const Case cases[] = {
        {"SIGTERM", [](RefServer& s) { ::kill(s.pid(), SIGTERM); }},
        {"SIGINT", [](RefServer& s) { ::kill(s.pid(), SIGINT); }},
        {"stop event",
         [](RefServer&) {
             HANDLE ev = OpenEventA(EVENT_ALL_ACCESS, FALSE, stop_event_name(219, 1).c_str());
             ASSERT_NE(ev, nullptr);
             SetEvent(ev);
             CloseHandle(ev);
         }},
        {"--stop",
         [](RefServer&) {
             RunResult r = run_qalrefd("--system DB01 --stop");
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(r.out, "qalrefd: system DB01: stopped\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.start({"--system", "DB01"}, area)) << server.output();
        EXPECT_FALSE(ipc_files(install).empty());
        c.stop(server);
        EXPECT_EQ(server.wait_exit(5000), 0) << server.output();
        EXPECT_EQ(ipc_files(install), std::vector<std::string>{});
    }
    RunResult r = run_qalrefd("--system DB01 --stop");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no server is running"), std::string::npos) << r.out;
}

// A request under way when the stop comes is answered with the stopping code; a client waiting
// for the lock then sees its wait fail instead of hanging.
TEST_F(RobustTest, StopAnswersWhatIsPending) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    Answer slow;
    std::thread t([&] {
        Request r;
        r.word1 = qalrefd::kOpSleep;
        r.word2 = 20000;
        slow = exchange(view, r, 15000);
    });
    usleep(200000);
    uint64_t t0 = now_ms();
    HANDLE ev = OpenEventA(EVENT_ALL_ACCESS, FALSE, stop_event_name(219, 1).c_str());
    ASSERT_NE(ev, nullptr);
    SetEvent(ev);
    CloseHandle(ev);
    t.join();
    EXPECT_TRUE(slow.ok) << slow.failure;
    EXPECT_EQ(slow.result, qalrefd::kStopping);
    EXPECT_LT(now_ms() - t0, 3000u);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_EQ(view.header()->ready, 0u);  // our view outlives the server's objects
}

TEST_F(RobustTest, KilledServersObjectsAreReplaced) {
    ASSERT_TRUE(start());
    uint32_t first_pid = static_cast<uint32_t>(server.pid());
    EXPECT_EQ(server.kill(), 128 + SIGKILL);
    EXPECT_FALSE(ipc_files(install).empty());  // left behind
    ASSERT_TRUE(server.start({"--system", "DB01"}, area)) << server.output();
    AreaView fresh;
    ASSERT_TRUE(fresh.open(area));
    EXPECT_NE(fresh.header()->server_pid, first_pid);
    EXPECT_EQ(fresh.header()->server_pid, static_cast<uint32_t>(server.pid()));
    ASSERT_TRUE(raw_register(pipe).ok);
    Answer a = exchange(fresh, hello());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.result, 0);
}

TEST_F(RobustTest, SecondInstanceOfTheSameSystemIsRefused) {
    ASSERT_TRUE(start());
    RunResult r = run_qalrefd("--system DB01 --foreground");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qalrefd: system DB01: already served by process " +
                         std::to_string(server.pid()) + " (Global\\db01qal2extmem exists)\n");
    // The first one is untouched.
    ASSERT_TRUE(raw_register(pipe).ok);
    EXPECT_EQ(exchange(view, hello()).result, 0);
}

TEST_F(RobustTest, TwoSystemsSideBySide) {
    ASSERT_TRUE(start());
    RefServer second(install);
    ASSERT_TRUE(second.start({"--system", "DB02"}, area_name(219, 2))) << second.output();
    AreaView other;
    ASSERT_TRUE(other.open(area_name(219, 2)));
    EXPECT_EQ(memcmp(other.header()->system_name, "DB02", 5), 0);
    EXPECT_STREQ(other.block()->lock.name, "db02qal2lock");
    ASSERT_TRUE(raw_register(pipe).ok);
    ASSERT_TRUE(raw_register(pipe_name(219, 2)).ok);
    EXPECT_EQ(exchange(view, hello()).result, 0);
    EXPECT_EQ(exchange(other, hello()).result, 0);
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(exchange(view, hello()).result, 0);  // the first goes on
    EXPECT_EQ(server_counters(view)[qalrefd::kClients], 1u);
}

TEST_F(RobustTest, DetachedStartAndStop) {
    RunResult r = run_qalrefd("--system DB02");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("qalrefd: serving system DB02 as Global\\db02qal2extmem (pid ", 0), 0u)
        << r.out;
    AreaView v;
    ASSERT_TRUE(v.open(area_name(219, 2)));
    EXPECT_EQ(v.header()->ready, 1u);
    RunResult s = run_qalrefd("--system DB02 --stop");
    EXPECT_EQ(s.status, 0) << s.out;
}

TEST(QalrefdProgram, UsageAndIdentityErrors) {
    TempInstall install;
    install.write("qal/ETC/BAD.cfg", "QALPRJCODE=300\n");
    struct Case {
        const char* args;
        int status;
        const char* out;  // the start of what it prints
    };
    const Case cases[] = {
        {"--help", 0, "usage: qalrefd [--system NAME]"},
        {"--version", 0, "qalrefd (teskcli) "},
        {"--bogus", 2, "qalrefd: unknown argument '--bogus'"},
        {"--max-clients 0", 2, "qalrefd: --max-clients must be 1 to 256"},
        {"--system", 2, "qalrefd: --system needs a name"},
        {"--system NONE --foreground", 1,
         "qalrefd: system NONE: no configuration file Q:\\qal\\ETC\\NONE.cfg"},
        {"--system BAD --foreground", 1,
         "qalrefd: system BAD: key QALPRJCODE has an invalid value"},
        {"--system BAD --fault nonsense --foreground", 1,
         "qalrefd: system BAD: unknown or malformed --fault item \"nonsense\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run_qalrefd(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
}

}  // namespace

namespace {

TEST(YrnInstance, NamesAndKindOfTheYrnServer) {
    testing_support::TempInstall install;
    install.write("yrn/ETC/YRN1.yrn", "YRNPRJCODE = (0xac)\nYRNSYSTEMID = 2\n");
    testing_support::RefServer server(install);
    const std::string area = "Global\\ac02yrnextmem";
    ASSERT_TRUE(server.start({"--system", "YRN1", "--yrn"}, area)) << server.output();
    testing_support::AreaView v;
    ASSERT_TRUE(v.open(area));
    EXPECT_EQ(v.header()->kind, 1u);
    EXPECT_STREQ(v.block()->lock.name, "ac02yrnlock");
    ASSERT_TRUE(testing_support::raw_register("\\\\.\\pipe\\ac02yrnpipe_s").ok);
    testing_support::Request r;
    r.word1 = qalrefd::kOpHello;
    EXPECT_EQ(testing_support::exchange(v, r).result, 0);
    testing_support::RunResult s = testing_support::run_qalrefd("--system YRN1 --yrn --stop");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(server.wait_exit(5000), 0);
}

}  // namespace
