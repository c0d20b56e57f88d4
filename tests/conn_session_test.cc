// Attach, connect, run, stop, free and break against a qalrefd child: the states the server
// sees, the mode-check table, the run-id table, and the break's clean-up across systems.
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "state/procstate.h"
#include "support/refserver_fixture.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

class SessionTest : public RefServerTest {
  protected:
    bool up(const std::vector<std::string>& extra = {}) {
        return start(extra) && CcrSetProcExitF("DB01", 0, nullptr, 0) == 0;
    }
    QalShmSlot* slot(CcrSysEntry* e) const { return reinterpret_cast<QalShmSlot*>(e->slot); }
    std::vector<uint32_t> counters() { return server_counters(view); }
};

TEST_F(SessionTest, ModeCheckTable) {
    ASSERT_TRUE(up());
    struct Case {
        uint32_t mode, optcheck;
        int32_t access;
        int32_t code;
    };
    const Case cases[] = {
        {0x1, 0, 0x1, 0},     {0x8, 0, 0x1, 0},        {0x1, 0, 0x0, -601}, {0x1, 0, 0x2, -602},
        {0x2, 0, 0x2, 0},     {0x1, 0, 0x101, -612},   {0x1, 0, 0x401, 0},  {0x1, 1, 0x401, -612},
        {0x101, 1, 0x101, 0}, {0x201, 1, 0x101, -612},
    };
    CcrSysEntry* e = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " check " << c.optcheck << " access " << c.access);
        view.header()->mode = c.mode;
        view.header()->option_check = c.optcheck;
        ccr::ext::g_state.detail = 0x77;
        EXPECT_EQ(CcrAttachSv("DB01", &e, c.access, 0), c.code);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(slot(e)->state, c.code == 0 ? QAL_SLOT_ATTACHED : QAL_SLOT_REGISTERED);
        int32_t want = c.code == -602 || c.code == -612 ? static_cast<int32_t>(c.mode) : 0x77;
        EXPECT_EQ(CcrExtGetError(), want);
        slot(e)->state = QAL_SLOT_REGISTERED;
    }
}

TEST_F(SessionTest, AttachChecks) {
    CcrSysEntry* e = nullptr;
    EXPECT_EQ(CcrAttachSv("DB01", &e, 1, 0), -9999);
    EXPECT_STREQ(ccr::ext::g_state.error.call, "No-SetProcExit");
    EXPECT_EQ(e, nullptr);
    ASSERT_TRUE(up());
    ASSERT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
    EXPECT_EQ(CcrAttachSv("DB01", &e, 1, 0), -201);
    EXPECT_EQ(slot(e)->state, QAL_SLOT_ATTACHED);
    slot(e)->state = QAL_SLOT_REGISTERED;
    memcpy(view.header()->system_name, "OTHER\0\0\0", 8);
    EXPECT_EQ(CcrAttachSv("DB01", &e, 1, 0), -9);
    EXPECT_EQ(slot(e)->state, QAL_SLOT_REGISTERED);
    memcpy(view.header()->system_name, "dB01\0\0\0\0", 8);  // letter case does not matter
    EXPECT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
}

TEST_F(SessionTest, ConnectRunStopFree) {
    ASSERT_TRUE(up({"--fault", "states"}));
    CcrSysEntry* e = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    EXPECT_EQ(CcrConnectSv("DB01", qalrefd::kOpHello, data, 0, 0, reply, &e, 0, 1, 0), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply)).rfind("qalrefd DB01 pid ", 0), 0u);
    EXPECT_EQ(slot(e)->state, QAL_SLOT_ATTACHED);
    EXPECT_EQ(slot(e)->in_use[0], 1u);
    EXPECT_NE(slot(e)->run_ids[0], 0u);
    EXPECT_EQ(counters()[qalrefd::kLastState], QAL_SLOT_CONNECT_LOCKED);

    int32_t id = -1;
    memcpy(data, "ping", 5);
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0), 0);
    EXPECT_EQ(id, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(reply), "ping");
    EXPECT_EQ(counters()[qalrefd::kLastState], QAL_SLOT_RUN_LOCKED);
    ASSERT_EQ(CcrExtStopIdt(e, 1), 0);
    EXPECT_EQ(slot(e)->in_use[1], 0u);
    std::vector<uint32_t> n = counters();
    EXPECT_EQ(n[qalrefd::kLastState], QAL_SLOT_STOP_LOCKED);
    EXPECT_EQ(n[qalrefd::kStops], 1u);
    EXPECT_EQ(CcrExtStopIdt(e, 1), 0);  // free already: nothing sent
    EXPECT_EQ(counters()[qalrefd::kStops], 1u);
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), 0);
    EXPECT_EQ(id, 1);  // the lowest free one again

    // A server result is passed on: no run id taken, the reply not copied.
    memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpFail, data, -4711, 0, reply, &id, 0), -4711);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_EQ(slot(e)->in_use[2], 0u);
    EXPECT_EQ(slot(e)->state, QAL_SLOT_ATTACHED);

    // Free: only the flag goes, the server is not told.
    const uint64_t kept = slot(e)->run_ids[1];
    EXPECT_EQ(CcrExtFreeIdt(e, 1), 0);
    EXPECT_EQ(slot(e)->in_use[1], 0u);
    EXPECT_EQ(slot(e)->run_ids[1], kept);
    EXPECT_EQ(counters()[qalrefd::kStops], 1u);

    // Break: every identifier in use is dropped, the slot cleared, the entry unregistered.
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), 0);
    ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(CcrExtBreak(e), 0);
    EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), -212);
    EXPECT_EQ(CcrExtStopIdt(e, 0), -212);
    EXPECT_EQ(CcrExtFreeIdt(e, 0), -212);
    EXPECT_EQ(CcrExtBreak(e), 0);
    ASSERT_TRUE(raw_register(pipe).ok);
    n = counters();
    EXPECT_EQ(n[qalrefd::kBreaks], 1u);
    EXPECT_EQ(n[qalrefd::kBreakIds], 3u);  // run ids 0, 1 and 2
    EXPECT_EQ(n[qalrefd::kUnregistrations], 1u);
}

TEST_F(SessionTest, FailedConnectLeavesTheSlotIdle) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    EXPECT_EQ(CcrConnectSv("DB01", qalrefd::kOpFail, data, -77, 0, reply, &e, 0, 1, 0), -77);
    EXPECT_EQ(slot(e)->state, QAL_SLOT_REGISTERED);
    EXPECT_EQ(slot(e)->in_use[0], 0u);
    int32_t id;
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0), -212);
}

TEST_F(SessionTest, RegisteredButIdleBreakOnlyUnregisters) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
    EXPECT_EQ(CcrExtBreak(e), 0);
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> n = counters();
    EXPECT_EQ(n[qalrefd::kBreaks], 0u);
    EXPECT_EQ(n[qalrefd::kUnregistrations], 1u);
    EXPECT_EQ(CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1)), 0);  // empty list
}

TEST_F(SessionTest, BreakAcrossTwoSystems) {
    ASSERT_TRUE(up());
    RefServer second(install);
    ASSERT_TRUE(second.start({"--system", "DB02"}, area_name(219, 2)));
    ASSERT_EQ(CcrSetProcExitF("DB02", 0, nullptr, 0), 0);
    CcrSysEntry *a = nullptr, *b = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &a, 0, 1, 0), 0);
    ASSERT_EQ(CcrConnectSv("DB02", 0, data, 0, 0, reply, &b, 0, 1, 0), 0);
    EXPECT_EQ(CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1)), 0);
    EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    AreaView v2;
    ASSERT_TRUE(v2.open(area_name(219, 2)));
    ASSERT_TRUE(raw_register(pipe).ok);
    ASSERT_TRUE(raw_register(pipe_name(219, 2)).ok);
    EXPECT_EQ(server_counters(view)[qalrefd::kBreakIds], 1u);
    EXPECT_EQ(server_counters(v2)[qalrefd::kBreakIds], 1u);
    EXPECT_EQ(server_counters(v2)[qalrefd::kUnregistrations], 1u);
}

// A break that finds its own published run pending takes its reply and stops it with the rest.
TEST_F(SessionTest, BreakSettlesAPublishedRun) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = nullptr;
    uint8_t data[128] = {}, reply[128] = {};
    ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
    // As a run left at state 20 would: lock held, request published, reply not taken.
    QalShmConnBlock* b = view.block();
    ASSERT_EQ(CcrSemaphorLockNT(&b->lock, nullptr), 0);
    slot(e)->state = QAL_SLOT_RUN_LOCKED;
    b->requester_pid = static_cast<uint32_t>(getpid());
    b->word1 = qalrefd::kOpHello;
    ASSERT_EQ(CcrSemaphorPrepareNT(&b->reply), 0);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word), 'R');
    if (b->server_word == QAL_SHM_SERVER_SLEEPS) CcrSemaphorPostNT(&b->wake);
    EXPECT_EQ(CcrExtBreak(e), 0);
    ASSERT_TRUE(raw_register(pipe).ok);
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kBreakIds], 2u);  // run id 0 and the settled run
    EXPECT_EQ(b->lock.holder, -1);
}

TEST_F(SessionTest, CallerErrorsPanic) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = nullptr;
    ASSERT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
    EXPECT_EXIT(CcrExtStopIdt(e, 512), testing::ExitedWithCode(1), "Illegal run_id");
    EXPECT_EXIT(CcrExtStopIdt(e, -1), testing::ExitedWithCode(1), "Illegal run_id");
    EXPECT_EXIT(CcrExtFreeIdt(e, 512), testing::ExitedWithCode(1), "Illegal run_id");
    EXPECT_EXIT(CcrExtRunIdt(nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0),
                testing::ExitedWithCode(1), "param: NULL");
    EXPECT_EXIT(CcrExtBreak(nullptr), testing::ExitedWithCode(1), "param: NULL");
}

TEST_F(SessionTest, AllRunIdsInUse) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = nullptr;
    ASSERT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
    for (int k = 0; k < 512; ++k) slot(e)->in_use[k] = 1;
    int32_t id;
    EXPECT_EQ(CcrExtRunIdt(e, 0, nullptr, 0, 0, nullptr, &id, 0), -213);
}

}  // namespace
