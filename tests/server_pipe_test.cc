// qalrefd's registration pipe: hand-made 40-byte messages and the 56-byte replies.
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal.h"
#include "support/process.h"
#include "support/refserver_fixture.h"

namespace {

using namespace testing_support;

// Whether a forked child can become another user (nobody, 65534): root can.
bool can_become_nobody() {
    if (geteuid() != 0) return false;
    return reap(spawn([] {
               return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                              setresuid(65534, 65534, 65534) == 0
                          ? 0
                          : 1;
           })) == 0;
}

#define NEED_ANOTHER_USER()                                                          \
    do {                                                                             \
        if (!can_become_nobody())                                                    \
            GTEST_SKIP() << "needs root to run a child as another user (setresuid)"; \
    } while (0)

using PipeTest = RefServerTest;

// Messages that must be refused as bad, each one byte field away from a good one.
TEST_F(PipeTest, MalformedMessagesAreRefusedAndHarmless) {
    ASSERT_TRUE(start());
    const uint32_t me = static_cast<uint32_t>(getpid());
    struct Case {
        const char* name;
        size_t length;
        void (*spoil)(unsigned char*);
    };
    const Case cases[] = {
        {"short", 39, [](unsigned char*) {}},
        {"one byte", 1, [](unsigned char*) {}},
        {"long", 48, [](unsigned char*) {}},
        {"version 2", 40, [](unsigned char* m) { m[0] = 2; }},
        {"product", 40, [](unsigned char* m) { m[4] = 'X'; }},
        {"command", 40, [](unsigned char* m) { memcpy(m + 8, "REGX", 4); }},
        {"trailer", 40, [](unsigned char* m) { m[39] = 'X'; }},
        {"word 24", 40, [](unsigned char* m) { m[24] = 99; }},
        {"word 28", 40, [](unsigned char* m) { m[28] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char raw[64] = {};
        QalRegMessage m = reg_message("REGP", me);
        memcpy(raw, &m, sizeof m);
        c.spoil(raw);
        PipeReply r = pipe_exchange(pipe, raw, c.length);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.got, 56u);
        EXPECT_EQ(r.reply.slot, QAL_REG_REFUSED);
        EXPECT_EQ(r.reply.reason, QAL_REG_BAD_MESSAGE);
    }
    // Nothing was registered, and the server still serves a good message.
    EXPECT_EQ(view.at<QalShmProbe>(view.header()->probe)->clients, 0u);
    RawClient c = raw_register(pipe);
    ASSERT_TRUE(c.ok);
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kBadPipeMessages], sizeof cases / sizeof cases[0]);
    EXPECT_EQ(n[qalrefd::kRegistrations], 1u);
}

TEST_F(PipeTest, GoodRegistrationGivesASlotAndUnregistrationFreesIt) {
    ASSERT_TRUE(start({"--max-clients", "4"}));
    RawClient c = raw_register(pipe);
    ASSERT_TRUE(c.ok) << c.reg.error;
    EXPECT_EQ(c.reg.got, 56u);
    EXPECT_EQ(memcmp(c.reg.reply.command, "REGP", 4), 0);
    const QalShmHeader* h = view.header();
    EXPECT_GE(c.slot, h->slot_table);
    EXPECT_LT(c.slot, h->area_size);
    EXPECT_EQ((c.slot - h->slot_table) % h->slot_size, 0u);
    EXPECT_EQ(view.at<QalShmProbe>(h->probe)->clients, 1u);
    // Registering again gives the same slot.
    RawClient again = raw_register(pipe);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.slot, c.slot);

    QalRegMessage un = reg_message("UNRE", static_cast<uint32_t>(getpid()));
    PipeReply r = pipe_exchange(pipe, &un, sizeof un);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.reply.slot, c.slot);
    EXPECT_EQ(view.at<QalShmProbe>(h->probe)->clients, 0u);
}

// The pid of a message must be the sender's: nobody registers or unregisters another process.
TEST_F(PipeTest, AnotherProcessesPidIsRefused) {
    ASSERT_TRUE(start());
    Gate registered, done;
    pid_t child = spawn([&] {
        RawClient c = raw_register(pipe);
        registered.post();
        done.wait();
        return c.ok ? 0 : 1;
    });
    ASSERT_TRUE(registered.wait());
    const uint32_t other = static_cast<uint32_t>(child);
    for (const char* cmd : {"REGP", "UNRE"}) {
        SCOPED_TRACE(cmd);
        QalRegMessage m = reg_message(cmd, other);
        PipeReply r = pipe_exchange(pipe, &m, sizeof m);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.reply.slot, QAL_REG_REFUSED);
        EXPECT_EQ(r.reply.reason, QAL_REG_PID_MISMATCH);
    }
    EXPECT_EQ(view.at<QalShmProbe>(view.header()->probe)->clients, 1u);  // the child's stays
    done.post();
    EXPECT_EQ(reap(child), 0);
}

TEST_F(PipeTest, NoFreeSlotIsReasonOne) {
    ASSERT_TRUE(start({"--max-clients", "1"}));
    Gate registered, done;
    pid_t child = spawn([&] {
        RawClient c = raw_register(pipe);
        registered.post();
        done.wait();
        return c.ok ? 0 : 1;
    });
    ASSERT_TRUE(registered.wait());
    RawClient c = raw_register(pipe);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reg.reply.slot, QAL_REG_REFUSED);
    EXPECT_EQ(c.reg.reply.reason, QAL_REG_NO_SLOT);
    done.post();
    EXPECT_EQ(reap(child), 0);
}

// A process of another user gets no slot: the pipe's mode keeps it out, or the server refuses it.
TEST_F(PipeTest, AnotherUserGetsNoSlot) {
    NEED_ANOTHER_USER();
    ASSERT_TRUE(start());
    pid_t child = spawn([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 3;
        RawClient c = raw_register(pipe);
        if (c.ok) return 1;
        if (!c.reg.ok) return c.reg.error == ERROR_ACCESS_DENIED ? 0 : 2;
        return c.reg.reply.reason == QAL_REG_NOT_PERMITTED ? 0 : 4;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(view.at<QalShmProbe>(view.header()->probe)->clients, 0u);
}

// The server's own check, on a live process of another user.
TEST(PeerCheck, OnlyRootTheServersUserOrItsGroup) {
    EXPECT_TRUE(qalrefd::peer_permitted(getpid()));
    NEED_ANOTHER_USER();
    Gate ready, done;
    pid_t child = spawn([&] {
        if (setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 3;
        ready.post();
        done.wait();
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_FALSE(qalrefd::peer_permitted(child));
    done.post();
    EXPECT_EQ(reap(child), 0);
    EXPECT_FALSE(qalrefd::peer_permitted(child));  // gone
}

}  // namespace
