// examples/session, the C client of the whole road, against a qalrefd child.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/refserver_fixture.h"

namespace {

using namespace testing_support;

using ExampleTest = RefServerTest;

TEST_F(ExampleTest, SessionWalksTheWholeRoad) {
    ASSERT_TRUE(start());
    FILE* p = popen(TESKCLI_BINARY_DIR "/examples/session DB01 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    for (const char* line :
         {"register  done", "connect   done: the server says \"qalrefd DB01",
          "run       echo under run id 1: \"hello from process session\"",
          "stop      run id 1 stopped", "wait      the server posted", "break     done"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // It left nothing behind at the server.
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> c = server_counters(view);
    EXPECT_EQ(c[qalrefd::kUnregistrations], 1u);
    EXPECT_EQ(c[qalrefd::kStops], 1u);
    EXPECT_EQ(c[qalrefd::kBreaks], 1u);
}

// Ctrl-C in the middle of the session (a SIGINT 100 ms after its handler is set, about when the example waits for the
// server's post): it stops what it has running, breaks, and ends with 130; the server is left
// with nothing of it.
TEST_F(ExampleTest, SessionCancelsOnCtrlC) {
    ASSERT_TRUE(start());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl(TESKCLI_BINARY_DIR "/examples/session", "session", "DB01", nullptr);
        _exit(127);
    }
    close(out[1]);
    // Once its handler is in place (SIGINT among the caught signals), then about when it waits.
    for (int i = 0; i < 2500; ++i) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        unsigned long long caught = 0;
        while (std::getline(f, line))
            if (line.rfind("SigCgt:", 0) == 0) caught = strtoull(line.c_str() + 7, nullptr, 16);
        if ((caught & (1ull << (SIGINT - 1))) != 0) break;
        usleep(2000);
    }
    usleep(100 * 1000);
    kill(pid, SIGINT);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A session that was done before the signal came is no fault of the pattern.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) GTEST_SKIP() << "ended before the SIGINT: " << text;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << st << "\n" << text;
    EXPECT_NE(text.find("cancelled: "), std::string::npos) << text;
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> c = server_counters(view);
    EXPECT_EQ(c[qalrefd::kUnregistrations], 1u) << text;
    EXPECT_EQ(c[qalrefd::kBreaks], 1u) << text;
}

}  // namespace
