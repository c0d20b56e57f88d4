// qalrefd's side of the request exchange, driven by a client loop written out in the test:
// the live area's bytes, the request set, run identifiers, stop and break, post and wait.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/process.h"
#include "support/refserver_fixture.h"

namespace {

using namespace testing_support;

using ExchangeTest = RefServerTest;

Request run(int32_t op, int32_t w2 = 0, int32_t w3 = 0) {
    Request r;
    r.word1 = op;
    r.word2 = w2;
    r.word3 = w3;
    return r;
}

// The live area as bytes: what the server wrote at every offset a client reads.
TEST_F(ExchangeTest, LiveAreaBytes) {
    ASSERT_TRUE(start({"--fault", "mode=0x100002,optcheck=1"}));
    const unsigned char* raw = view.base();
    auto word = [&](uint32_t off) {
        uint32_t v;
        memcpy(&v, raw + off, 4);
        return v;
    };
    EXPECT_EQ(memcmp(raw, "FSHM", 4), 0);
    EXPECT_EQ(word(0x08), 0u);  // no preferred base
    EXPECT_EQ(word(0x10), 1u);  // ready
    EXPECT_EQ(word(0x20), static_cast<uint32_t>(server.pid()));
    EXPECT_EQ(word(0x24), static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(memcmp(raw + 0x2C, "DB01\0\0\0\0", 8), 0);
    EXPECT_EQ(word(0x38), 0x100002u);
    EXPECT_EQ(word(0x3C), 1u);
    EXPECT_EQ(word(0x40), QAL_SHM_STATUS_RUNNING);
    EXPECT_EQ(word(0x44), 0u);
    uint32_t probe = word(0x48);
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(memcmp(raw + probe, "PROB", 4), 0);
    uint32_t dir = word(0x58);
    ASSERT_NE(dir, 0u);
    uint32_t block = word(dir + 4);
    ASSERT_NE(block, 0u);
    ASSERT_LE(block + sizeof(QalShmConnBlock), word(0x0C));
    struct Sem {
        uint32_t off;
        const char* name;
    };
    for (const Sem& s :
         {Sem{0x08, "db01qal2lock"}, Sem{0x28, "db01qal2wake"}, Sem{0x48, "db01qal2rply"}}) {
        SCOPED_TRACE(s.name);
        EXPECT_STREQ(reinterpret_cast<const char*>(raw + block + s.off), s.name);
        EXPECT_EQ(static_cast<int32_t>(word(block + s.off + 0x10)), -1);
        HANDLE h =
            OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (std::string("Global\\") + s.name).c_str());
        EXPECT_NE(h, nullptr);
        if (h != nullptr) CloseHandle(h);
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + block + 0x88), "db01qal2lkcp");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + block + 0x98), "db01qal2rpcp");
    // The lock has exactly one count.
    HANDLE lock = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\db01qal2lock");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT);
    ReleaseSemaphore(lock, 1, nullptr);
    CloseHandle(lock);
    // The stop event exists.
    HANDLE stop = OpenEventA(EVENT_ALL_ACCESS, FALSE, stop_event_name(219, 1).c_str());
    EXPECT_NE(stop, nullptr);
    if (stop != nullptr) CloseHandle(stop);
}

TEST_F(ExchangeTest, RequestSet) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);

    Answer hello = exchange(view, run(qalrefd::kOpHello));
    ASSERT_TRUE(hello.ok) << hello.failure;
    EXPECT_EQ(hello.result, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hello.reply)),
              "qalrefd DB01 pid " + std::to_string(server.pid()));
    // 'T' turns into 'E' just after the reply's post: seen at once, or a moment later when the
    // server lost its CPU in between.
    EXPECT_TRUE(hello.client_word == 'E' || hello.client_word == 'T') << hello.client_word;
    uint32_t* word = &view.block()->client_word;
    for (int i = 0; i < 1000 && __atomic_load_n(word, __ATOMIC_ACQUIRE) != 'E'; ++i) usleep(1000);
    EXPECT_EQ(__atomic_load_n(word, __ATOMIC_ACQUIRE), static_cast<uint32_t>('E'));

    Request echo = run(qalrefd::kOpEcho);
    for (int i = 0; i < QAL_SHM_DATA_SIZE; ++i)
        echo.data[i] = static_cast<unsigned char>(i * 7 + 1);
    Answer e = exchange(view, echo);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(memcmp(e.reply, echo.data, sizeof e.reply), 0);

    struct Case {
        const char* name;
        Request rq;
        int32_t result;
    };
    const Case cases[] = {
        {"fail -4711", run(qalrefd::kOpFail, -4711), -4711},
        {"fail with 0", run(qalrefd::kOpFail, 0), qalrefd::kBadArgument},
        {"sleep 30", run(qalrefd::kOpSleep, 30), 0},
        {"sleep -1", run(qalrefd::kOpSleep, -1), qalrefd::kBadArgument},
        {"sleep too long", run(qalrefd::kOpSleep, 60001), qalrefd::kBadArgument},
        {"unknown op", run(99), qalrefd::kUnknownOp},
        {"channel 8", run(qalrefd::kOpPostLater, 8, 0), qalrefd::kBadArgument},
        {"record -1", run(qalrefd::kOpArmPost, -1, 1), qalrefd::kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t t0 = now_ms();
        Answer a = exchange(view, c.rq);
        ASSERT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.result, c.result);
        if (c.rq.word1 == qalrefd::kOpSleep && c.result == 0) {
            EXPECT_GE(now_ms() - t0, 30u);
        }
        if (c.result != 0) {
            EXPECT_EQ(a.run_id, 0u);
        }
    }
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kRuns], 3u);  // hello, echo, sleep 30
    EXPECT_EQ(n[qalrefd::kBadRequests], 6u);
    EXPECT_EQ(n[qalrefd::kLiveRuns], 3u);
    EXPECT_EQ(n[qalrefd::kClients], 1u);
}

TEST_F(ExchangeTest, ServerSleepsWithSOnlyWhenIdle) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    QalShmConnBlock* b = view.block();
    uint32_t w = 0;
    for (int i = 0; i < 200 && (w = __atomic_load_n(&b->server_word, __ATOMIC_ACQUIRE)) != 'S'; ++i)
        usleep(1000);
    EXPECT_EQ(w, static_cast<uint32_t>('S'));
    // A request while it sleeps wakes it; while it serves, the word is not 'S'.
    std::atomic<uint32_t> seen{0};
    std::thread t([&] {
        Answer a = exchange(view, run(qalrefd::kOpSleep, 200));
        EXPECT_TRUE(a.ok);
    });
    usleep(100000);
    seen = __atomic_load_n(&b->server_word, __ATOMIC_ACQUIRE);
    t.join();
    EXPECT_NE(seen.load(), static_cast<uint32_t>('S'));
}

TEST_F(ExchangeTest, RequestFromAnUnregisteredProcessIsRefused) {
    ASSERT_TRUE(start());
    Answer a = exchange(view, run(qalrefd::kOpHello));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.result, qalrefd::kNotRegistered);
}

TEST_F(ExchangeTest, RunIdentifiersStopAndBreak) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    std::set<uint64_t> ids;
    std::vector<uint64_t> order;
    for (int i = 0; i < 5; ++i) {
        Answer a = exchange(view, run(qalrefd::kOpHello));
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.result, 0);
        ids.insert(a.run_id);
        order.push_back(a.run_id);
    }
    EXPECT_EQ(ids.size(), 5u);  // each one fresh
    EXPECT_EQ(ids.count(0), 0u);

    Request stop;
    stop.letter = 'C';
    stop.run_ids = {order[0]};
    Answer s = exchange(view, stop);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.result, 0);
    Answer again = exchange(view, stop);  // no longer known
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.result, qalrefd::kUnknownRun);

    Request brk;
    brk.letter = 'M';
    brk.run_ids = {order[1], order[2], 0x1234, order[4]};
    Answer m = exchange(view, brk);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.result, 0);
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(view.block()->break_flags[k], 0) << k;  // read and cleared

    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kStops], 1u);
    EXPECT_EQ(n[qalrefd::kStopsUnknown], 1u);
    EXPECT_EQ(n[qalrefd::kBreaks], 1u);
    EXPECT_EQ(n[qalrefd::kBreakIds], 3u);
    EXPECT_EQ(n[qalrefd::kLiveRuns], 1u);  // order[3]
    EXPECT_EQ(n[qalrefd::kLastLetter], static_cast<uint32_t>('M'));
}

// A slot keeps the last 512 identifiers it was given, however many runs go by: the older ones
// are unknown to a stop, the oldest kept one is still stopped.
TEST_F(ExchangeTest, SlotKeepsItsLast512RunIdentifiers) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    const int runs = 1100;  // past twice the table, so the dropping happens more than once
    std::vector<uint64_t> order;
    for (int i = 0; i < runs; ++i) {
        Answer a = exchange(view, run(qalrefd::kOpHello));
        ASSERT_TRUE(a.ok && a.result == 0) << i;
        order.push_back(a.run_id);
    }
    std::vector<uint32_t> n = server_counters(view);  // a run too: it pushes one more out
    EXPECT_EQ(n[qalrefd::kLiveRuns], 512u);
    EXPECT_EQ(n[qalrefd::kRunsEvicted], static_cast<uint32_t>(runs - 512));
    const size_t oldest_kept = static_cast<size_t>(runs + 1 - 512);
    struct Case {
        size_t index;
        int32_t result;
    } cases[] = {{oldest_kept - 1, qalrefd::kUnknownRun},
                 {oldest_kept, 0},
                 {static_cast<size_t>(runs - 1), 0},
                 {0, qalrefd::kUnknownRun}};
    for (const Case& c : cases) {
        Request stop;
        stop.letter = 'C';
        stop.run_ids = {order[c.index]};
        Answer s = exchange(view, stop);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.result, c.result) << c.index;
    }
    EXPECT_EQ(server_counters(view)[qalrefd::kLiveRuns], 510u);  // still 512 kept, less 2 stopped
}

// Another registered process cannot stop this one's runs.
TEST_F(ExchangeTest, RunIdentifiersBelongToTheirSlot) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    Answer a = exchange(view, run(qalrefd::kOpHello));
    ASSERT_TRUE(a.ok);
    pid_t child = testing_support::spawn([&] {
        AreaView v;
        if (!v.open(area) || !raw_register(pipe).ok) return 2;
        Request stop;
        stop.letter = 'C';
        stop.run_ids = {a.run_id};
        Answer s = exchange(v, stop);
        return s.ok && s.result == qalrefd::kUnknownRun ? 0 : 1;
    });
    EXPECT_EQ(testing_support::reap(child), 0);
    EXPECT_EQ(server_counters(view)[qalrefd::kLiveRuns], 1u);
}

// A slot given out anew starts without the run identifiers of its last holder, whether that
// one unregistered or died, and a process registering again keeps its own.
TEST_F(ExchangeTest, ReusedSlotHoldsNoRunOfItsLastHolder) {
    ASSERT_TRUE(start({"--max-clients", "1"}));
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "the last holder died" : "the last holder unregistered");
        uint64_t id = 0;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t first = spawn([&] {
            AreaView v;
            if (!v.open(area) || !raw_register(pipe).ok) return 2;
            Answer a = exchange(v, run(qalrefd::kOpHello));
            if (!a.ok || a.result != 0) return 3;
            if (write(fds[1], &a.run_id, sizeof a.run_id) != sizeof a.run_id) return 4;
            if (!dies) {
                QalRegMessage un = reg_message("UNRE", static_cast<uint32_t>(getpid()));
                if (!pipe_exchange(pipe, &un, sizeof un).ok) return 5;
            }
            return 0;
        });
        ASSERT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(reap(first), 0);
        RawClient me;
        for (int i = 0; i < 400 && !(me = raw_register(pipe)).ok; ++i) usleep(5000);
        ASSERT_TRUE(me.ok);  // the one slot, once the dead holder's is reclaimed
        Request stop;
        stop.letter = 'C';
        stop.run_ids = {id};
        Answer s = exchange(view, stop);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.result, qalrefd::kUnknownRun);
        ASSERT_TRUE(exchange(view, run(qalrefd::kOpHello)).ok);
        ASSERT_TRUE(raw_register(pipe).ok);  // registered again: the same slot, its runs kept
        EXPECT_EQ(server_counters(view)[qalrefd::kLiveRuns], 1u);
        QalRegMessage un = reg_message("UNRE", static_cast<uint32_t>(getpid()));
        ASSERT_TRUE(pipe_exchange(pipe, &un, sizeof un).ok);
    }
}

TEST_F(ExchangeTest, ChannelPostedAfterTheDelay) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    auto* pw = view.at<QalShmPostWaitDir>(view.header()->postwait);
    ASSERT_EQ(pw->channel_count, 8u);
    auto* ch = view.at<QalShmWaitChannel>(pw->channels) + 2;
    EXPECT_EQ(ch->tag, 'U');
    HANDLE sem =
        OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (std::string("Global\\") + ch->name).c_str());
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    uint64_t t0 = now_ms();
    Answer a = exchange(view, run(qalrefd::kOpPostLater, 2, 80));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.result, 0);
    uint32_t off;
    memcpy(&off, a.reply, 4);
    EXPECT_EQ(off, pw->channels + 2 * sizeof(QalShmWaitChannel));
    EXPECT_EQ(WaitForSingleObject(sem, 5000), WAIT_OBJECT_0);
    EXPECT_GE(now_ms() - t0, 75u);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // once
    CloseHandle(sem);
}

// A client's post as the client walks it: posted mark, waiter mark, every node of the chain,
// the group flag, then the server woken if it sleeps.
void post_as_client(const AreaView& v, uint32_t record_off) {
    auto* r = v.at<QalShmPostRecord>(record_off);
    if ((InterlockedExchange(reinterpret_cast<volatile LONG*>(&r->posted), 0xFF) & 0xFF) != 0)
        return;
    if ((InterlockedExchange(reinterpret_cast<volatile LONG*>(&r->waiter), 0xFF) & 0xFF) == 0)
        return;
    uint32_t node;
    int flag;
    QalShmNodeGroup* g = nullptr;
    if (r->group != 0) {
        g = v.at<QalShmNodeGroup>(r->group);
        node = g->nodes + 64 * r->group_first;
        flag = static_cast<int>(r->group_flag);
    } else {
        node = r->first_node;
        flag = r->first_flag;
    }
    for (int guard = 0; node != 0 && guard < 64; ++guard) {
        auto* n = v.at<QalShmFlagNode>(node);
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&n->flags[flag]), 1);
        flag = n->next_flag;
        node = n->next;
    }
    if (g != nullptr && g->active != 0)
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&g->flag), 1);
    auto* b = v.at<QalShmConnBlock>(r->conn_block);
    if (__atomic_load_n(&b->server_word, __ATOMIC_SEQ_CST) == 'S') {
        HANDLE wake = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE,
                                     (std::string("Global\\") + b->wake.name).c_str());
        if (wake != nullptr) {
            ReleaseSemaphore(wake, 1, nullptr);
            CloseHandle(wake);
        }
    }
}

TEST_F(ExchangeTest, ClientPostsAreConsumed) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(raw_register(pipe).ok);
    auto* pw = view.at<QalShmPostWaitDir>(view.header()->postwait);
    ASSERT_EQ(pw->record_count, 8u);
    // Records 0 (a plain chain), 4 (an active group) and 5 (a group that is not active).
    for (uint32_t i : {0u, 4u, 5u}) {
        SCOPED_TRACE(i);
        uint32_t off = pw->records + i * sizeof(QalShmPostRecord);
        auto* r = view.at<QalShmPostRecord>(off);
        EXPECT_EQ(r->tag, 'U');
        EXPECT_EQ(r->conn_block, view.header()->conn_dir == 0
                                     ? 0
                                     : view.at<QalShmConnDir>(view.header()->conn_dir)->block);
        post_as_client(view, off);
        for (int t = 0; t < 500 && __atomic_load_n(&r->posted, __ATOMIC_ACQUIRE) != 0; ++t)
            usleep(2000);
        EXPECT_EQ(r->posted, 0u);  // consumed and re-armed
        EXPECT_EQ(r->waiter, 1u);
    }
    std::vector<uint32_t> n = server_counters(view);
    EXPECT_EQ(n[qalrefd::kPostsConsumed], 3u);
    EXPECT_EQ(n[qalrefd::kPostsUnexpected], 0u);

    // Disarmed, a post sets no flag and is counted as unexpected.
    Answer a = exchange(view, run(qalrefd::kOpArmPost, 1, 0));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.result, 0);
    uint32_t off;
    memcpy(&off, a.reply, 4);
    EXPECT_EQ(view.at<QalShmPostRecord>(off)->waiter, 0u);
    post_as_client(view, off);
    for (int t = 0; t < 500 && server_counters(view)[qalrefd::kPostsUnexpected] == 0; ++t)
        usleep(2000);
    EXPECT_EQ(server_counters(view)[qalrefd::kPostsUnexpected], 1u);
}

// The server in this process: the hook sees the letter and the state the client left in its slot.
TEST(InProcessServer, HookSeesTheSlotState) {
    TempInstall install;
    install.write("qal/ETC/DB03.cfg", "QALPRJCODE=219\nQALSYSTEMID=3\n");
    qalrefd::Server server;
    std::vector<qalrefd::Taken> taken;
    server.set_hook([&](const qalrefd::Taken& t) { taken.push_back(t); });
    qalrefd::Options o;
    o.system = "DB03";
    ASSERT_EQ(server.start(o), 0) << server.error();
    std::thread runner([&] { server.run(); });
    {
        AreaView v;
        ASSERT_TRUE(v.open(area_name(219, 3)));
        RawClient c = raw_register(pipe_name(219, 3));
        ASSERT_TRUE(c.ok);
        v.slot(c.slot)->state = QAL_SLOT_RUN_LOCKED;
        Answer a = exchange(v, run(qalrefd::kOpEcho));
        ASSERT_TRUE(a.ok);
        v.slot(c.slot)->state = QAL_SLOT_STOP_LOCKED;
        Request stop;
        stop.letter = 'C';
        stop.run_ids = {a.run_id};
        ASSERT_TRUE(exchange(v, stop).ok);
    }
    server.request_stop();
    runner.join();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].letter, 'R');
    EXPECT_EQ(taken[0].state, QAL_SLOT_RUN_LOCKED);
    EXPECT_EQ(taken[0].word1, qalrefd::kOpEcho);
    EXPECT_EQ(taken[1].letter, 'C');
    EXPECT_EQ(taken[1].state, QAL_SLOT_STOP_LOCKED);
    EXPECT_EQ(taken[1].requester, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(server.counter(qalrefd::kStops), 1u);
    // Everything it made is gone.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, area_name(219, 3).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
