// Post and wait: wait channels and post records of a qalrefd child, and post chains in a
// hand-made area (loops, offsets past the area, bad flag indexes, a group without nodes).
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "state/procstate.h"
#include "support/refserver_fixture.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

using PostWaitTest = RefServerTest;

uint32_t reply_word0(const uint8_t* reply) {
    uint32_t w;
    memcpy(&w, reply, 4);
    return w;
}

TEST_F(PostWaitTest, WaitChannelsOfALiveServer) {
    ASSERT_TRUE(start());
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    CcrSysEntry* e = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
    int32_t id;
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpPostLater, data, 0, 100, reply, &id, 0), 0);
    const uint32_t ch0 = reply_word0(reply);
    EXPECT_EQ(CcrExtWaitC(ch0, 5, e), 0);
    EXPECT_EQ(CcrExtWaitC(ch0, 1, e), -301);  // nobody posts again
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpPostLater, data, 0, 50, reply, &id, 0), 0);
    EXPECT_EQ(CcrExtWaitC(ch0, 0, e), 0);  // no time limit
    EXPECT_EQ(CcrExtPrepareC(ch0, e), 0);
    HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2wch0");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // the count as it was
    CloseHandle(h);

    // A channel not tagged 'U' is refused.
    view.at<QalShmWaitChannel>(ch0)->tag = 'X';
    EXPECT_EQ(CcrExtWaitC(ch0, 1, e), -9999);
    EXPECT_STREQ(ccr::ext::g_state.error.call, "non");
    view.at<QalShmWaitChannel>(ch0)->tag = 'U';

    // The server dies during a wait without a limit: it ends, reported, within about a second.
    auto t0 = std::chrono::steady_clock::now();
    pid_t killer = fork();
    if (killer == 0) {
        usleep(100000);
        kill(server.pid(), SIGKILL);
        _exit(0);
    }
    EXPECT_EQ(CcrExtWaitC(ch0, 0, e), -203);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    waitpid(killer, nullptr, 0);
}

TEST_F(PostWaitTest, PostRecordsOfALiveServer) {
    ASSERT_TRUE(start());
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    CcrSysEntry* e = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
    int32_t id;
    for (int32_t rec : {0, 5}) {  // a plain chain, and one through a node group
        SCOPED_TRACE(rec);
        ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpArmPost, data, rec, 1, reply, &id, 0), 0);
        EXPECT_EQ(CcrExtPostS(reply_word0(reply), e), 0);
    }
    std::vector<uint32_t> n;
    for (int t = 0; t < 500; ++t) {
        n = server_counters(view);
        if (n[qalrefd::kPostsConsumed] >= 2) break;
        usleep(2000);
    }
    EXPECT_EQ(n[qalrefd::kPostsConsumed], 2u);
    EXPECT_EQ(n[qalrefd::kPostsUnexpected], 0u);
}

// A hand-made area: post record at 0x100, node group at 0x140, flag nodes from 0x200, the
// connection block at 0x1000 (its server awake, so no semaphore is needed).
struct Area {
    static constexpr uint32_t kRecord = 0x100, kGroup = 0x140, kNodes = 0x200, kBlock = 0x1000;
    Area() : buf(0x3000, 0) {
        entry.view = buf.data();
        entry.view_size = buf.size();
        rec()->tag = 'U';
        rec()->conn_block = kBlock;
        rec()->waiter = 1;
        at<QalShmConnBlock>(kBlock)->server_word = 'W';
        // Chain: node 0 flag 2 -> node 1 flag 5 -> end.
        rec()->first_node = node_off(0);
        rec()->first_flag = 2;
        node(0)->next = node_off(1);
        node(0)->next_flag = 5;
    }
    template <typename T>
    T* at(uint32_t off) {
        return reinterpret_cast<T*>(buf.data() + off);
    }
    QalShmPostRecord* rec() { return at<QalShmPostRecord>(kRecord); }
    static uint32_t node_off(int i) { return kNodes + 64 * static_cast<uint32_t>(i); }
    QalShmFlagNode* node(int i) { return at<QalShmFlagNode>(node_off(i)); }
    int32_t post() { return CcrExtPostS(kRecord, &entry); }
    uint32_t flags_set() {
        uint32_t n = 0;
        for (int i = 0; i < 8; ++i)
            for (uint32_t f : node(i)->flags) n += f;
        return n;
    }

    std::vector<uint8_t> buf;
    CcrSysEntry entry = {};
};

TEST(HandMadeArea, PostSetsTheChainOnce) {
    Area area;
    Area* self = &area;
    EXPECT_EQ(self->post(), 0);
    EXPECT_EQ(self->node(0)->flags[2], 1u);
    EXPECT_EQ(self->node(1)->flags[5], 1u);
    EXPECT_EQ(self->flags_set(), 2u);
    EXPECT_EQ(self->rec()->posted, 0xFFu);
    EXPECT_EQ(self->rec()->waiter, 0xFFu);
    self->node(0)->flags[2] = 0;
    EXPECT_EQ(self->post(), 0);  // posted before: nothing set
    EXPECT_EQ(self->flags_set(), 1u);
}

TEST(HandMadeArea, NoWaiterSetsNoFlag) {
    Area area;
    Area* self = &area;
    self->rec()->waiter = 0;
    EXPECT_EQ(self->post(), 0);
    EXPECT_EQ(self->flags_set(), 0u);
    EXPECT_EQ(self->rec()->posted, 0xFFu);
    EXPECT_EQ(self->rec()->waiter, 0xFFu);
}

// A plain chain node is as large as the server makes it: a flag index past the 14 of a node in a
// group's array is taken while its word lies inside the area.
TEST(HandMadeArea, PlainNodeFlagsAreBoundedByTheArea) {
    Area area;
    area.node(0)->next_flag = 20;
    EXPECT_EQ(area.post(), 0);
    EXPECT_EQ(area.node(0)->flags[2], 1u);
    uint32_t word;
    memcpy(&word, area.buf.data() + Area::node_off(1) + 8 + 4 * 20, sizeof word);
    EXPECT_EQ(word, 1u);
}

TEST(HandMadeArea, NodeGroup) {
    Area area;
    Area* self = &area;
    QalShmNodeGroup* g = self->at<QalShmNodeGroup>(Area::kGroup);
    self->rec()->group = Area::kGroup;
    g->nodes = Area::node_off(4);
    self->rec()->group_first = 1;  // node 5
    self->rec()->group_flag = 3;
    g->active = 1;
    EXPECT_EQ(self->post(), 0);
    EXPECT_EQ(self->node(5)->flags[3], 1u);
    EXPECT_EQ(self->flags_set(), 1u);
    EXPECT_EQ(g->flag, 1u);
}

TEST(HandMadeArea, CorruptChainsAreRefusedBeforeAnythingIsMarked) {
    struct Case {
        const char* what;
        void (*spoil)(Area*);
    };
    const Case cases[] = {
        {"loop", [](Area* a) { a->node(1)->next = Area::node_off(0); }},
        {"self loop", [](Area* a) { a->node(0)->next = Area::node_off(0); }},
        {"node past the area", [](Area* a) { a->node(1)->next = 0x2FFC; }},
        {"node far past", [](Area* a) { a->rec()->first_node = 0xFFFFFF00u; }},
        {"negative flag", [](Area* a) { a->rec()->first_flag = -1; }},
        {"flag past the area",
         [](Area* a) {
             a->node(1)->next = 0x2FC0;   // a node head 64 bytes before the end
             a->node(1)->next_flag = 14;  // its flag word is the area's last but one
             a->at<QalShmFlagNode>(0x2FC0)->next_flag = 0;
             a->at<QalShmFlagNode>(0x2FC0)->next = 0x2FF8;
             a->at<QalShmFlagNode>(0x2FF8)->next_flag = 0;  // flag word at 0x3000: outside
         }},
        {"misaligned node", [](Area* a) { a->node(0)->next = Area::node_off(1) + 2; }},
        {"misaligned record's block", [](Area* a) { a->rec()->conn_block = Area::kBlock + 4; }},
        {"group without nodes",
         [](Area* a) {
             a->rec()->group = Area::kGroup;
             a->at<QalShmNodeGroup>(Area::kGroup)->nodes = 0;
         }},
        {"group past the area", [](Area* a) { a->rec()->group = 0x2FFC; }},
        {"group index far",
         [](Area* a) {
             a->rec()->group = Area::kGroup;
             a->at<QalShmNodeGroup>(Area::kGroup)->nodes = Area::node_off(0);
             a->rec()->group_first = 0x7FFFFFFF;
         }},
        {"block past the area", [](Area* a) { a->rec()->conn_block = 0x2F00; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a;
        c.spoil(&a);
        ccr::ext::g_state.error = {};
        EXPECT_EQ(a.post(), -9999);
        EXPECT_STREQ(ccr::ext::g_state.error.call, "bad chain");
        EXPECT_EQ(a.rec()->posted, 0u);
        EXPECT_EQ(a.rec()->waiter, 1u);
        EXPECT_EQ(a.flags_set(), 0u);
    }
}

TEST(HandMadeArea, Refusals) {
    Area area;
    Area* self = &area;
    self->rec()->tag = 'x';
    EXPECT_EQ(self->post(), -9999);
    EXPECT_STREQ(ccr::ext::g_state.error.call, "non");
    EXPECT_EQ(CcrExtPostS(0x2FF0, &self->entry), -9999);  // record past the area
    EXPECT_EQ(CcrExtWaitC(0, 1, &self->entry), -9999);
    EXPECT_EQ(CcrExtPrepareC(0x2FFF, &self->entry), -9999);
    QalShmWaitChannel* c = self->at<QalShmWaitChannel>(0x400);
    memset(c->name, 'a', sizeof c->name);  // no NUL within its 32 bytes
    c->tag = 'U';
    EXPECT_EQ(CcrExtWaitC(0x400, 1, &self->entry), -203);
}

}  // namespace

// Prepare and wait refuse a channel alike, before any semaphore is touched or waited on.
TEST(HandMadeArea, PrepareAndWaitRefuseTheSameChannels) {
    using Call = int32_t (*)(uint32_t, CcrSysEntry*);
    const Call calls[] = {
        [](uint32_t off, CcrSysEntry* e) { return CcrExtPrepareC(off, e); },
        [](uint32_t off, CcrSysEntry* e) { return CcrExtWaitC(off, 1, e); },
    };
    constexpr uint32_t kChannel = 0x400;
    struct Case {
        const char* what;
        bool no_entry;
        uint32_t offset;
        char tag;
        int32_t result;
        const char* call;  // the refusal recorded, for -9999
    };
    const Case cases[] = {
        {"no entry", true, kChannel, 'U', -9999, "param: NULL"},
        {"past the area", false, 0x2FFF, 'U', -9999, "bad chain"},
        {"not usable", false, kChannel, 'X', -9999, "non"},
        {"name without a NUL", false, kChannel, 'U', -203, nullptr},
    };
    for (Call call : calls) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Area area;
            QalShmWaitChannel* ch = area.at<QalShmWaitChannel>(kChannel);
            memset(ch->name, 'a', sizeof ch->name);  // never a name that can be opened
            ch->tag = c.tag;
            ccr::ext::g_state.error = {};
            EXPECT_EQ(call(c.offset, c.no_entry ? nullptr : &area.entry), c.result);
            if (c.call != nullptr) {
                EXPECT_STREQ(ccr::ext::g_state.error.call, c.call);
            }
        }
    }
}
