// ccr status and ccr register against a qalrefd child.
#include <string>

#include <gtest/gtest.h>

#include "qalrefd.h"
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

}  // namespace
