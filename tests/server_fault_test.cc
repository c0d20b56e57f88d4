// qalrefd's test settings and faults (--fault), as a client sees them, and an area scribbled on
// by a client, which the server must survive.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/refserver_fixture.h"

namespace {

using namespace testing_support;

using FaultTest = RefServerTest;

Request hello() {
    Request r;
    r.word1 = qalrefd::kOpHello;
    return r;
}

TEST_F(FaultTest, HeaderSettings) {
    ASSERT_TRUE(start({"--fault", "mode=0x302,optcheck=1,kind=5,base=0x40000000"}));
    EXPECT_EQ(view.header()->mode, 0x302u);
    EXPECT_EQ(view.header()->option_check, 1u);
    EXPECT_EQ(view.header()->kind, 5u);
    EXPECT_EQ(view.header()->base_address, 0x40000000u);
}

TEST_F(FaultTest, NotReadyNeverSetsTheReadyFlag) {
    ASSERT_FALSE(server.start({"--system", "DB01", "--fault", "not-ready"}, area, 300));
    AreaView v;
    for (int t = 0; t < 500 && !v.open(area); ++t) usleep(10000);
    ASSERT_NE(v.base(), nullptr);  // the area is there, running, but not ready
    for (int t = 0; t < 500 && v.header()->status != QAL_SHM_STATUS_RUNNING; ++t) usleep(10000);
    EXPECT_EQ(v.header()->status, QAL_SHM_STATUS_RUNNING);
    EXPECT_EQ(v.header()->ready, 0u);
}

TEST_F(FaultTest, RegistrationFaults) {
    struct Case {
        const char* fault;
        bool ok;        // the exchange on the pipe completed
        DWORD got;      // reply length
        uint32_t slot;  // or QAL_REG_REFUSED
        uint32_t reason;
    };
    const Case cases[] = {
        {"refuse=2", true, 56, QAL_REG_REFUSED, 2},
        {"refuse=7", true, 56, QAL_REG_REFUSED, 7},
        {"short-reply", true, 28, 0, 0},
        {"die-at-register", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", c.fault}, area)) << s.output();
        RawClient r = raw_register(pipe);
        EXPECT_EQ(r.reg.ok, c.ok) << r.reg.error;
        if (!c.ok) {
            EXPECT_EQ(r.reg.error, ERROR_BROKEN_PIPE);
            EXPECT_EQ(s.wait_exit(5000), 128 + SIGKILL);
            continue;
        }
        EXPECT_EQ(r.reg.got, c.got);
        if (c.slot == QAL_REG_REFUSED) {
            EXPECT_EQ(r.reg.reply.slot, QAL_REG_REFUSED);
            EXPECT_EQ(r.reg.reply.reason, c.reason);
        } else {
            EXPECT_NE(r.reg.reply.slot, QAL_REG_REFUSED);  // the first 28 bytes only: no slot word
        }
    }
}

TEST_F(FaultTest, ReplyFaults) {
    {
        SCOPED_TRACE("no-reply");
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", "no-reply"}, area)) << s.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        ASSERT_TRUE(raw_register(pipe).ok);
        Answer a = exchange(v, hello(), 300);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.failure, "reply");
    }
    {
        SCOPED_TRACE("extra-reply");
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", "extra-reply"}, area)) << s.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        ASSERT_TRUE(raw_register(pipe).ok);
        ASSERT_TRUE(exchange(v, hello()).ok);
        HANDLE reply = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2rply");
        ASSERT_NE(reply, nullptr);
        // The leftover count (the second post may come just after the client took the first).
        EXPECT_EQ(WaitForSingleObject(reply, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(reply, 0), WAIT_TIMEOUT);
        CloseHandle(reply);
    }
    {
        SCOPED_TRACE("drop-reply");
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", "drop-reply"}, area)) << s.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        ASSERT_TRUE(raw_register(pipe).ok);
        Answer a = exchange(v, hello(), 5000);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2rply"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    {
        SCOPED_TRACE("die-in-request");
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", "die-in-request"}, area)) << s.output();
        AreaView v;
        ASSERT_TRUE(v.open(area));
        ASSERT_TRUE(raw_register(pipe).ok);
        Answer a = exchange(v, hello(), 5000);  // the wait fails once the creator is gone
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(s.wait_exit(5000), 128 + SIGKILL);
    }
}

// A client writes nonsense wherever it can: the server follows no offset from the area, takes
// requesters only from its own table, and goes on serving.
TEST_F(FaultTest, ScribbledAreaIsHarmless) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    auto* pw = view.at<QalShmPostWaitDir>(view.header()->postwait);
    auto* rec = view.at<QalShmPostRecord>(pw->records);
    for (uint32_t i = 0; i < pw->record_count; ++i) {
        rec[i].first_node = 0xFFFFFFF0u;
        rec[i].first_flag = -100;
        rec[i].group = 0x7FFFFFFFu;
        rec[i].group_first = 0xFFFFFFFFu;
        rec[i].group_flag = 0x80000000u;
        rec[i].posted = 0xFF;
    }
    auto* nodes = view.at<QalShmFlagNode>(pw->nodes);
    for (uint32_t i = 0; i < pw->node_count; ++i) {
        nodes[i].next = pw->nodes;  // a loop
        nodes[i].next_flag = 127;
    }
    // Published requests with impossible requesters and identifiers, bypassing the lock.
    QalShmConnBlock* b = view.block();
    for (int32_t holder : {0, -5, 0x7FFFFFFF}) {
        SCOPED_TRACE(holder);
        b->lock.holder = holder;
        b->requester_pid = static_cast<uint32_t>(holder);
        memset(b->break_flags, 0xFF, sizeof b->break_flags);
        for (char letter : {'C', 'M', 'R'}) {
            HANDLE reply = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2rply");
            ASSERT_NE(reply, nullptr);
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word), letter);
            HANDLE wake = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2wake");
            ReleaseSemaphore(wake, 1, nullptr);
            CloseHandle(wake);
            EXPECT_EQ(WaitForSingleObject(reply, 5000), WAIT_OBJECT_0);
            EXPECT_EQ(b->result, qalrefd::kNotRegistered);
            CloseHandle(reply);
        }
    }
    b->lock.holder = -1;
    Answer a = exchange(view, hello());
    ASSERT_TRUE(a.ok) << a.failure;
    EXPECT_EQ(a.result, 0);
    std::vector<uint32_t> n;
    for (int t = 0; t < 200; ++t, usleep(10000)) {  // incomplete posts are given 200 ms
        n = server_counters(view);
        if (n[qalrefd::kPostsUnexpected] == pw->record_count) break;
    }
    EXPECT_EQ(n[qalrefd::kBadRequests], 9u);
    EXPECT_EQ(n[qalrefd::kPostsConsumed], 0u);
    EXPECT_EQ(n[qalrefd::kPostsUnexpected], pw->record_count);  // flags missing, records reset
    EXPECT_EQ(rec[0].posted, 0u);
}

}  // namespace
