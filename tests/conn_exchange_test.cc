// The request exchange through the connection block, against a qalrefd child: the states the
// server sees while it holds a request, what is read back, the leftover reply count, and every
// failure with its code and report, also when the server dies or a semaphore disappears.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "exchange/exchange.h"
#include "port/port.h"
#include "qalrefd.h"
#include "state/procstate.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/sysreport.h"
#include "teskcli.h"

namespace {

using namespace testing_support;
namespace ext = ccr::ext;

class ConnExchangeTest : public RefServerTest {
  protected:
    // Starts the server and registers this process through the library.
    bool up(const std::vector<std::string>& extra = {}) {
        if (!start(extra)) return false;
        if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0) return false;
        entry = ext::entry_find(0, "DB01");
        return entry != nullptr;
    }
    uint32_t state() const { return reinterpret_cast<const QalShmSlot*>(entry->slot)->state; }
    void set_state_registered() { ext::set_state(entry, QAL_SLOT_REGISTERED); }
    void set_state_attached() { ext::set_state(entry, QAL_SLOT_ATTACHED); }
    // The connection state of this process's slot when the server took the previous request.
    uint32_t state_seen() { return server_counters(view)[qalrefd::kLastState]; }
    ext::Outcome run(int32_t op, ext::Reply* reply, int32_t word2 = 0,
                     ext::Variant v = ext::Variant::kRun) {
        ext::Request rq;
        rq.word1 = op;
        rq.word2 = word2;
        return ext::exchange(entry, v, rq, reply);
    }

    CcrSysEntry* entry = nullptr;
};

TEST_F(ConnExchangeTest, RunReadsBackTheReplyAndTheRunIdentifier) {
    ASSERT_TRUE(up());
    ext::Request rq;
    rq.word1 = qalrefd::kOpEcho;
    uint8_t data[QAL_SHM_DATA_SIZE];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7);
    rq.data = data;
    ext::Reply reply;
    ext::Outcome o = ext::exchange(entry, ext::Variant::kRun, rq, &reply);
    EXPECT_EQ(o.step, ext::Step::kNone);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(memcmp(reply.data, data, sizeof data), 0);
    EXPECT_NE(reply.run_id, 0u);
    EXPECT_EQ(view.block()->lock.holder, -1);  // the lock went back
    EXPECT_EQ(view.block()->requester_pid, static_cast<uint32_t>(getpid()));
}

// The state the server sees while it holds each variant's request, and the letter it took.
TEST_F(ConnExchangeTest, StatesWhileTheServerHoldsTheRequest) {
    ASSERT_TRUE(up({"--fault", "states"}));
    ext::Reply reply;
    ASSERT_EQ(run(qalrefd::kOpHello, &reply, 0, ext::Variant::kConnect).step, ext::Step::kNone);
    EXPECT_EQ(state(), QAL_SLOT_CONNECT_LOCKED);  // the caller sets the state after
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kLastState], QAL_SLOT_CONNECT_LOCKED);
    EXPECT_EQ(n[qalrefd::kLastLetter], static_cast<uint32_t>('R'));
    EXPECT_EQ(view.block()->connect_zero, 0);

    // The counters request itself was a run (state 20); stop and break go with 21.
    ext::Request stop;
    stop.run_ids = &reply.run_id;
    stop.count = 1;
    ASSERT_EQ(ext::exchange(entry, ext::Variant::kStop, stop, nullptr).step, ext::Step::kNone);
    EXPECT_EQ(state(), QAL_SLOT_STOP_LOCKED);
    n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kLastState], QAL_SLOT_STOP_LOCKED);
    EXPECT_EQ(n[qalrefd::kLastLetter], static_cast<uint32_t>('C'));
    EXPECT_EQ(n[qalrefd::kStops], 1u);

    ext::Reply a, b;
    ASSERT_EQ(run(qalrefd::kOpHello, &a).step, ext::Step::kNone);
    ASSERT_EQ(run(qalrefd::kOpHello, &b).step, ext::Step::kNone);
    uint64_t ids[2] = {a.run_id, b.run_id};
    ext::Request brk;
    brk.run_ids = ids;
    brk.count = 2;
    ASSERT_EQ(ext::exchange(entry, ext::Variant::kBreak, brk, nullptr).step, ext::Step::kNone);
    n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kLastLetter], static_cast<uint32_t>('M'));
    EXPECT_EQ(n[qalrefd::kBreakIds], 2u);
}

TEST_F(ConnExchangeTest, NonZeroResultIsReturnedAfterTheUnlockWithoutTheReply) {
    ASSERT_TRUE(up());
    ext::Reply reply;
    memset(reply.data, 0xEE, sizeof reply.data);
    ext::Outcome o = run(qalrefd::kOpFail, &reply, -4711);
    EXPECT_EQ(o.step, ext::Step::kNone);
    EXPECT_EQ(reply.result, -4711);
    EXPECT_EQ(reply.data[0], 0xEE);
    EXPECT_EQ(reply.run_id, 0u);
    EXPECT_EQ(view.block()->lock.holder, -1);
}

// A connect or run that the server answers with a non-zero result, and whose unlock then fails:
// the failure code, and neither reply data nor a run id taken from the block. The unlock's open
// is failed through the fault seam; when the server slept, the plan hits the wait instead, so
// the case is tried until the unlock itself failed (the lock is then still this process's).
TEST_F(ConnExchangeTest, FailedUnlockAfterANonZeroResultKeepsNoRun) {
    ASSERT_TRUE(up());
    CcrSysEntry* e = nullptr;
    ASSERT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
    const auto* slot = reinterpret_cast<const QalShmSlot*>(entry->slot);
    for (bool connect : {true, false}) {
        SCOPED_TRACE(connect ? "connect" : "run");
        bool unlock_failed = false;
        for (int attempt = 0; attempt < 50 && !unlock_failed; ++attempt) {
            ext::Reply warm;  // a request just before, so that the server spins on the next
            ASSERT_EQ(run(qalrefd::kOpHello, &warm).step, ext::Step::kNone);
            connect ? set_state_registered() : set_state_attached();
            uint8_t reply[QAL_SHM_DATA_SIZE];
            memset(reply, 0xEE, sizeof reply);
            int32_t runid = -7;
            port::fault_set("OpenSemaphoreA@4+=2");
            int32_t r = connect ? CcrConnectSv("DB01", qalrefd::kOpFail, nullptr, -1003, 0, reply,
                                               nullptr, 0, 1, 0)
                                : CcrExtRunIdt(entry, qalrefd::kOpFail, nullptr, -1003, 0, reply,
                                               &runid, 0);
            port::fault_set(nullptr);
            EXPECT_EQ(r, -203);
            EXPECT_EQ(reply[0], 0xEE);
            EXPECT_EQ(reply[QAL_SHM_DATA_SIZE - 1], 0xEE);
            EXPECT_EQ(runid, -7);
            for (int k = 0; k < QAL_SHM_RUN_IDS; ++k) ASSERT_EQ(slot->in_use[k], 0u) << k;
            unlock_failed = view.block()->lock.holder == static_cast<int32_t>(getpid());
            if (unlock_failed) {
                ASSERT_EQ(CcrSemaphorUnLockNT(&view.block()->lock), 0);
            } else {
                usleep(50000);  // the failed wait's reply lands; the next request drains it
            }
            set_state_attached();
        }
        EXPECT_TRUE(unlock_failed) << "the unlock itself never failed";
    }
}

// A reply semaphore with a count left from an earlier exchange loses exactly that one before
// the next request is published, so the next reply is the right one.
TEST_F(ConnExchangeTest, LeftoverReplyCountIsDrained) {
    ASSERT_TRUE(up({"--fault", "extra-reply"}));
    for (int i = 0; i < 20; ++i) {
        ext::Request rq;
        rq.word1 = qalrefd::kOpEcho;
        uint8_t data[QAL_SHM_DATA_SIZE] = {};
        data[0] = static_cast<uint8_t>(i + 1);
        rq.data = data;
        ext::Reply reply;
        ASSERT_EQ(ext::exchange(entry, ext::Variant::kRun, rq, &reply).step, ext::Step::kNone);
        ASSERT_EQ(reply.result, 0);
        ASSERT_EQ(reply.data[0], i + 1) << i;
        usleep(2000);  // the extra post comes just after the reply
    }
}

// Failures that a live server cannot produce, through the port's fault seam: the code, the
// report (call and Windows error), and whether the lock went back.
TEST_F(ConnExchangeTest, PrimitiveFailuresAreClassified) {
    ASSERT_TRUE(up());
    struct Case {
        const char* plan;
        ext::Step step;
        int32_t code;
        const char* report;  // nullptr: none
        int win;
    };
    const Case cases[] = {
        {"OpenSemaphoreA@1=5", ext::Step::kLock, -203, "OpenEvent or OpenSemaphore", 5},
        {"OpenSemaphoreA@1=2", ext::Step::kLock, -203, nullptr, 2},
        {"WaitForMultipleObjects@1=6", ext::Step::kLock, -202, "WaitForMultipleObjects", 6},
        {"OpenSemaphoreA@2=5", ext::Step::kDrain, -203, "OpenSemaphore", 5},
        {"WaitForSingleObject@1=6", ext::Step::kDrain, -202, "WaitForSingleObjects", 6},
        {"WaitForMultipleObjects@2=6", ext::Step::kWait, -202, "WaitForMultipleObjects", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        install.write("events.log", "");
        const int32_t holder_before = view.block()->lock.holder;
        port::fault_set(c.plan);
        ext::Reply reply;
        ext::Outcome o = run(qalrefd::kOpHello, &reply);
        port::fault_set(nullptr);
        EXPECT_EQ(o.step, c.step);
        EXPECT_EQ(static_cast<int>(o.win), c.win);
        EXPECT_EQ(ext::classify(o, "here.cc", 77), c.code);
        std::string events = install.read("events.log");
        if (c.report != nullptr) {
            EXPECT_NE(events.find(sys_error_text(c.report, c.win, "here", 77)), std::string::npos)
                << events;
        } else {
            EXPECT_EQ(events.find("jvt13806i"), std::string::npos) << events;
        }
        if (c.step == ext::Step::kLock) {
            EXPECT_EQ(view.block()->lock.holder, holder_before);  // no unlock after a failed lock
        } else {
            EXPECT_EQ(view.block()->lock.holder, -1);
        }
        if (c.step == ext::Step::kWait) {
            // The request was published and the server answers it later: wait for its post to
            // land, and take it, so the next case starts clean.
            usleep(50000);
        }
        // The lock is free and the block works for the next request.
        ext::Reply next;
        ASSERT_EQ(run(qalrefd::kOpHello, &next).step, ext::Step::kNone);
        ASSERT_EQ(next.result, 0);
    }
}

// A client that stays registered while its server is killed, or stopped, and started again under
// the same names: the successor serves other clients all the while, and the old client's next
// request fails soon as a failed wait, reported, leaving the successor's lock free.
TEST_F(ConnExchangeTest, SuccessorServerIsNotHeldByAClientOfTheOldOne) {
    for (int c = 0; c < 4; ++c) {
        const bool kill = c < 2, brk = c % 2 == 1;
        SCOPED_TRACE(std::string(kill ? "kill -9" : "stop") + (brk ? ", break" : ", run"));
        RefServer old_server(install);
        ASSERT_TRUE(old_server.start({"--system", "DB01"}, area));
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        CcrSysEntry* e = nullptr;
        ASSERT_EQ(CcrAttachSv("DB01", &e, 1, 0), 0);
        int32_t runid = -1;
        ASSERT_EQ(CcrExtRunIdt(e, qalrefd::kOpHello, nullptr, 0, 0, nullptr, &runid, 0), 0);
        if (kill) {
            old_server.kill();
        } else {
            old_server.stop();
        }

        RefServer successor(install);
        ASSERT_TRUE(successor.start({"--system", "DB01"}, area));
        AreaView now;
        ASSERT_TRUE(now.open(area));
        RawClient other = raw_register(pipe);
        ASSERT_TRUE(other.ok);
        Request hello;
        ASSERT_TRUE(exchange(now, hello).ok);

        install.write("events.log", "");
        auto t0 = std::chrono::steady_clock::now();
        int32_t r = brk ? CcrExtBreak(e)
                        : CcrExtRunIdt(e, qalrefd::kOpHello, nullptr, 0, 0, nullptr, &runid, 0);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r, brk ? 0 : -202);
        EXPECT_LT(secs, 3.0);  // within about a second; never for ever
        if (!brk) {
            EXPECT_NE(install.read("events.log").find("'WaitForMultipleObjects"), std::string::npos)
                << install.read("events.log");
        }
        EXPECT_EQ(now.block()->lock.holder, -1);  // what it took of the successor went back
        Answer again = exchange(now, hello, 2000);
        EXPECT_TRUE(again.ok) << again.failure;
        if (!brk) CcrUnsetProcExit(e);
    }
}

// A break that waits for the lock when the server removes its semaphores (a stop's order may
// take the lock before the area) does not panic: the lock is gone, as when it could not be opened.
// The break runs in a child, which a panic would end with another status.
TEST_F(ConnExchangeTest, BreakWhoseLockIsRemovedUnderItsWaitReturns) {
    ASSERT_TRUE(start());
    Gate ready, go;
    pid_t child = spawn([&] {
        if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0) return 10;
        CcrSysEntry* e = nullptr;
        if (CcrAttachSv("DB01", &e, 1, 0) != 0) return 11;
        int32_t id = -1;
        if (CcrExtRunIdt(e, qalrefd::kOpHello, nullptr, 0, 0, nullptr, &id, 0) != 0) return 12;
        ready.post();
        if (!go.wait()) return 13;
        return CcrExtBreak(e) == 0 ? 0 : 14;  // sends the break for the run id still in use
    });
    ASSERT_TRUE(ready.wait());
    // Hold the lock, so that the child's break waits for it, then remove the lock's file.
    const std::string lock = std::string("Global\\") + view.block()->lock.name;
    HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, lock.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    go.post();
    usleep(100000);
    ASSERT_EQ(unlink(install.native(std::string("ipc/Global/") + view.block()->lock.name).c_str()),
              0);
    EXPECT_EQ(reap(child), 0);
    ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
}

// Waits on a server that dies, or whose reply semaphore goes, end within about a second as a
// failed wait (-202), reported.
TEST_F(ConnExchangeTest, DeadServerEndsTheWait) {
    for (const char* fault : {"die-in-request", "drop-reply"}) {
        SCOPED_TRACE(fault);
        RefServer s(install);
        ASSERT_TRUE(s.start({"--system", "DB01", "--fault", fault}, area));
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        CcrSysEntry* e = ext::entry_find(0, "DB01");
        ASSERT_NE(e, nullptr);
        install.write("events.log", "");
        auto t0 = std::chrono::steady_clock::now();
        ext::Request rq;
        ext::Reply reply;
        ext::Outcome o = ext::exchange(e, ext::Variant::kRun, rq, &reply);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(o.step, ext::Step::kWait);
        EXPECT_LT(secs, 5.0);
        if (o.err == EINVAL) {
            // The reply semaphore was gone before the wait opened it: missing, not reported.
            EXPECT_STREQ(fault, "drop-reply");
            EXPECT_EQ(o.win, ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(ext::classify(o, "here.cc", 5), -203);
            EXPECT_EQ(install.read("events.log").find("jvt13806i"), std::string::npos);
        } else {
            EXPECT_EQ(o.err, EACCES);
            EXPECT_EQ(ext::classify(o, "here.cc", 5), -202);
            EXPECT_NE(install.read("events.log").find("'WaitForMultipleObjects (in here:5)'"),
                      std::string::npos);
        }
        s.kill();
        CcrUnsetProcExit(e);
    }
}

// After the server is gone, its semaphores are missing: -203 and no report.
TEST_F(ConnExchangeTest, GoneServerIsNotThere) {
    ASSERT_TRUE(up());
    server.kill();
    usleep(300000);  // past the open cache's look at the creator
    install.write("events.log", "");
    ext::Reply reply;
    ext::Outcome o = run(qalrefd::kOpHello, &reply);
    EXPECT_NE(o.step, ext::Step::kNone);
    int32_t code = ext::classify(o, "here.cc", 9);
    if (o.err == EINVAL) {
        EXPECT_EQ(code, -203);
        EXPECT_EQ(install.read("events.log").find("jvt13806i"), std::string::npos);
    } else {
        EXPECT_EQ(code, -202);  // a wait that noticed the dead creator first
    }
}

TEST_F(ConnExchangeTest, BlockOutsideTheAreaIsRefused) {
    ASSERT_TRUE(up());
    auto* slot = reinterpret_cast<QalShmSlot*>(entry->slot);
    const uint32_t good = slot->conn_block;
    for (uint32_t bad : {0u, static_cast<uint32_t>(entry->view_size - 16), 0xFFFFFFF0u}) {
        slot->conn_block = bad;
        ext::Reply reply;
        ext::Outcome o = run(qalrefd::kOpHello, &reply);
        EXPECT_EQ(o.step, ext::Step::kBlock);
        EXPECT_EQ(ext::classify(o, "here.cc", 1), -203);
    }
    slot->conn_block = good;
    ext::Reply reply;
    EXPECT_EQ(run(qalrefd::kOpHello, &reply).step, ext::Step::kNone);
}

}  // namespace
