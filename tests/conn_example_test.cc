// examples/session, the C client of the whole road, against a qalrefd child.
#include <stdio.h>
#include <sys/wait.h>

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

}  // namespace
