// Two client processes on one server: a request that sleeps holds the connection block while
// the other client's requests wait for the lock and then go through; a client killed in the
// middle of a request does not stop the next client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "state/procstate.h"
#include "support/refserver_fixture.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

using ClientsTest = RefServerTest;

// A child that registers, connects, says so through the pipe, and runs a sleep of ms.
pid_t sleeper(int ms, int* ready_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        CcrSysEntry* e = nullptr;
        unsigned char data[128] = {}, reply[128] = {};
        if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0 ||
            CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0) != 0)
            _exit(2);
        char c = 'y';
        (void)!write(fds[1], &c, 1);
        usleep(20000);
        int32_t id;
        int32_t r = CcrExtRunIdt(e, qalrefd::kOpSleep, data, ms, 0, reply, &id, 0);
        CcrExtBreak(e);
        _exit(r == 0 ? 0 : 3);
    }
    close(fds[1]);
    *ready_fd = fds[0];
    return pid;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(ClientsTest, RequestsWaitForASleepingRequestsLock) {
    ASSERT_TRUE(start());
    int ready = -1;
    pid_t child = sleeper(400, &ready);
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(ready, &c, 1), 1);
    close(ready);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    usleep(100000);  // the child's sleep request now holds the block
    auto t0 = std::chrono::steady_clock::now();
    CcrSysEntry* e = nullptr;
    unsigned char data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
    EXPECT_GT(since(t0), 0.1);  // it waited for the lock
    int32_t id = -1;
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), 0);
    EXPECT_EQ(CcrExtStopIdt(e, id), 0);
    EXPECT_EQ(CcrExtBreak(e), 0);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(ClientsTest, AClientKilledInARequestDoesNotStopTheNext) {
    ASSERT_TRUE(start());
    int ready = -1;
    pid_t child = sleeper(1500, &ready);
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(ready, &c, 1), 1);
    close(ready);
    usleep(150000);  // inside its sleep request, holding the lock
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    CcrSysEntry* e = nullptr;
    unsigned char data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
    EXPECT_LT(since(t0), 10.0);
    int32_t id = -1;
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(CcrExtBreak(e), 0);
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_GE(n[qalrefd::kSlotsReclaimed], 1u);
}

}  // namespace
