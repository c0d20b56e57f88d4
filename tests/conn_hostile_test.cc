// A member of the server's group who writes into the shared area while qalrefd lives: a request
// whose letter is changed after it was published, a result word that no server gives, and a
// connection directory that names a block where none can lie. Each call ends with the
// corrupted-area code (-203) within its bound, and the lock goes back for the other clients.
// qalrefd is held stopped (SIGSTOP) while this process plays the writer, so the writes land
// between the client's publication and the server's look.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "formats/shmlayout.h"
#include "port/win.h"
#include "qalrefd.h"
#include "state/procstate.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/sysreport.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

constexpr uint64_t kBoundMs = 5000;  // liveness bound of a call given up (about 1 s expected)

// The state letter of a process in /proc/PID/stat ('T' when stopped), 0 when unreadable.
char proc_state(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[512] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    const char* close = strrchr(line, ')');
    return close != nullptr && close + 2 < line + n ? close[2] : 0;
}

class HostileTest : public RefServerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(start());
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
        b = view.block();
    }
    void TearDown() override {
        if (held) resume();
        CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1));
    }

    // Holds qalrefd stopped; true once the kernel shows it stopped.
    bool hold() {
        kill(server.pid(), SIGSTOP);
        held = true;
        for (uint64_t end = now_ms() + kBoundMs; now_ms() < end; usleep(1000))
            if (proc_state(server.pid()) == 'T') return true;
        return false;
    }
    void resume() {
        kill(server.pid(), SIGCONT);
        held = false;
    }
    // Waits until the client word holds letter (the request is published).
    bool published(uint32_t letter) {
        for (uint64_t end = now_ms() + kBoundMs; now_ms() < end; usleep(200))
            if (__atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE) == letter) return true;
        return false;
    }
    void set_word(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }
    // Whether the lock's count is there to take (taken and given back at once).
    bool lock_free() {
        std::string name = std::string("Global\\") + b->lock.name;
        HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
        if (h == nullptr) return false;
        bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        if (free) ReleaseSemaphore(h, 1, nullptr);
        CloseHandle(h);
        return free;
    }
    uint32_t slot_state() const { return reinterpret_cast<const QalShmSlot*>(e->slot)->state; }
    // A run on the intact block: the server still serves this client.
    int32_t hello() {
        int32_t id = -1;
        int32_t r = CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0);
        if (r == 0) CcrExtFreeIdt(e, id);
        return r;
    }
    // The report of a request given up: the wait's call name, Windows error 13 (invalid data).
    void expect_given_up_report() {
        std::string events = install.read("events.log");
        EXPECT_NE(events.find("System function 'OpenEvent or OpenSemaphore (in "),
                  std::string::npos)
            << events;
        EXPECT_NE(events.find("Error code = 13 "), std::string::npos) << events;
    }

    CcrSysEntry* e = nullptr;
    QalShmConnBlock* b = nullptr;
    uint8_t data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    bool held = false;
};

// A run whose letter the writer changed into a word in which qalrefd never answers it: the run
// gives up after about a second with -203 and its report, gives the lock back and leaves no run
// id in use; the next run is served.
TEST_F(HostileTest, ChangedLetterEndsTheRun) {
    struct Case {
        const char* what;
        uint32_t word;
    } const cases[] = {
        {"the block being filled", QAL_SHM_LETTER_FILLING},
        {"zero", 0},
        {"a word nobody writes", 83640},
        {"answered, but no reply posted", QAL_SHM_LETTER_ENDED},
        {"taken while the server sleeps", QAL_SHM_LETTER_TAKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install.write("events.log", "");
        ASSERT_TRUE(hold());
        std::atomic<int32_t> code{1};
        int32_t id = -1;
        uint64_t t0 = now_ms();
        std::thread client(
            [&] { code = CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0); });
        ASSERT_TRUE(published(QAL_SHM_LETTER_RUN));
        set_word(&b->client_word, c.word);
        resume();  // it wakes, finds no request letter and goes back to sleep ('S')
        client.join();
        EXPECT_EQ(code.load(), -203);
        EXPECT_LT(now_ms() - t0, kBoundMs);
        expect_given_up_report();
        EXPECT_EQ(id, -1);
        EXPECT_EQ(slot_state(), QAL_SLOT_ATTACHED);
        EXPECT_EQ(b->lock.holder, -1);
        EXPECT_TRUE(lock_free());
        EXPECT_EQ(hello(), 0);
    }
}

// A request that qalrefd serves for longer than that bound is waited for: 'T' beside an awake
// server is a request under way.
TEST_F(HostileTest, LongServedRequestIsWaitedFor) {
    int32_t id = -1;
    uint64_t t0 = now_ms();
    EXPECT_EQ(CcrExtRunIdt(e, qalrefd::kOpSleep, data, 2500, 0, reply, &id, 0), 0);
    EXPECT_GE(now_ms() - t0, 2500u);
    EXPECT_GE(id, 0);
}

// A break's 'M' changed by the writer: the break still returns 0 within the bound, and the lock it
// held is free at once for the next client.
TEST_F(HostileTest, ChangedBreakLetterEndsTheBreak) {
    ASSERT_TRUE(hold());
    std::atomic<int32_t> code{1};
    uint64_t t0 = now_ms();
    std::thread client([&] { code = CcrExtBreak(e); });
    ASSERT_TRUE(published(QAL_SHM_LETTER_BREAK));
    set_word(&b->client_word, 83640);
    resume();
    client.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_LT(now_ms() - t0, kBoundMs);
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(ccr::ext::entry_find(0, "DB01"), nullptr);
    CcrSysEntry* e2 = nullptr;
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    EXPECT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e2, 0, 1, 0), 0);
    e = e2;
}

// A break that finds its own published run pending while the writer changed its letter: it waits
// no longer than the bound either, and gives the lock back.
TEST_F(HostileTest, BreakSettlingAChangedRun) {
    ASSERT_TRUE(hold());
    ASSERT_EQ(CcrSemaphorLockNT(&b->lock, nullptr), 0);
    reinterpret_cast<QalShmSlot*>(e->slot)->state = QAL_SLOT_RUN_LOCKED;
    b->requester_pid = static_cast<uint32_t>(getpid());
    b->word1 = qalrefd::kOpHello;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word), 'R');
    set_word(&b->client_word, QAL_SHM_LETTER_FILLING + 1);
    resume();
    uint64_t t0 = now_ms();
    EXPECT_EQ(CcrExtBreak(e), 0);
    EXPECT_LT(now_ms() - t0, kBoundMs);
    EXPECT_TRUE(lock_free());
}

// A result word that the writer left positive is not the server's (its codes are negative): the
// connect or run ends with -203 and its report, copies no reply, keeps no run id and leaves the
// slot as a failed call does. The writer answers in place of the stopped server: result, 'E' and
// a post of the reply semaphore.
TEST_F(HostileTest, PositiveResultIsNotPassedOn) {
    for (int32_t result : {1, 75, INT32_MAX}) {
        for (bool connect : {false, true}) {
            SCOPED_TRACE(std::to_string(result) + (connect ? " connect" : " run"));
            install.write("events.log", "");
            if (connect) {
                CcrExtBreak(e);
                ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
            }
            ASSERT_TRUE(hold());
            std::atomic<int32_t> code{1};
            int32_t id = -1;
            uint8_t out[QAL_SHM_DATA_SIZE];
            memset(out, 0xEE, sizeof out);
            CcrSysEntry* got = nullptr;
            std::thread client([&] {
                code = connect ? CcrConnectSv("DB01", 0, data, 0, 0, out, &got, 0, 1, 0)
                               : CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, out, &id, 0);
            });
            ASSERT_TRUE(published(QAL_SHM_LETTER_RUN));
            __atomic_store_n(&b->result, result, __ATOMIC_RELEASE);
            memset(b->reply_data, 0x11, sizeof b->reply_data);
            set_word(&b->client_word, QAL_SHM_LETTER_ENDED);
            HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE,
                                      (std::string("Global\\") + b->reply.name).c_str());
            ASSERT_NE(h, nullptr);
            ReleaseSemaphore(h, 1, nullptr);
            CloseHandle(h);
            client.join();
            resume();
            EXPECT_EQ(code.load(), -203);
            expect_given_up_report();
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_TRUE(lock_free());
            if (connect) {
                ASSERT_NE(got, nullptr);
                e = got;
                EXPECT_EQ(slot_state(), QAL_SLOT_REGISTERED);
                EXPECT_EQ(reinterpret_cast<QalShmSlot*>(e->slot)->in_use[0], 0u);
                ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &got, 0, 1, 0), 0);
            } else {
                EXPECT_EQ(id, -1);
                EXPECT_EQ(slot_state(), QAL_SLOT_ATTACHED);
            }
            EXPECT_EQ(hello(), 0);
        }
    }
}

// A connection directory whose block offset the writer changed to a place where the block would
// overlap another structure of the area: registration refuses it (-203) before it asks the
// server, so nothing is left; the intact offset registers again.
TEST_F(HostileTest, BlockOverlappingAnotherStructureIsRefused) {
    CcrExtBreak(e);
    e = nullptr;
    QalShmHeader* h = view.header();
    auto* dir = view.at<QalShmConnDir>(h->conn_dir);
    const uint32_t good = dir->block;
    struct Case {
        const char* what;
        uint32_t offset;
    } const cases[] = {
        {"inside the header", 0x50},
        {"on the directory", h->conn_dir},
        {"just before the probe area", h->probe - 8},
        {"on the post/wait directory", h->postwait},
        {"on the first slot", h->slot_table},
        {"inside a later slot", h->slot_table + 3 * h->slot_size + 0x100},
        {"reaching into the slot table", h->slot_table - 8},
    };
    const auto* probe = view.at<QalShmProbe>(h->probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.offset % 8, 0u);
        dir->block = c.offset;
        EXPECT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), -203);
        EXPECT_EQ(ccr::ext::entry_find(0, "DB01"), nullptr);
    }
    dir->block = good;
    EXPECT_EQ(probe->clients, 0u);  // the server was never asked
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    EXPECT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
}

// A directory whose block offset the writer changed to a place clear of the other structures, so
// that the block's lock descriptor names a semaphore that is no lock (qalrefd's wake or reply
// semaphore, a wait channel's) or none: the registration goes through, and the connect ends with
// -203 within the bound, whatever it then finds there. With the offset intact again, a new
// client is served.
TEST_F(HostileTest, ShiftedBlockEndsTheConnect) {
    CcrExtBreak(e);
    e = nullptr;
    QalShmHeader* h = view.header();
    auto* dir = view.at<QalShmConnDir>(h->conn_dir);
    auto* pw = view.at<QalShmPostWaitDir>(h->postwait);
    const uint32_t good = dir->block;
    struct Case {
        const char* what;
        uint32_t offset;
    } const cases[] = {
        {"the wake semaphore as the lock", good + 32},
        {"the reply semaphore as the lock", good + 64},
        {"a wait channel's semaphore as the lock", pw->channels - 8},
        {"a part of the block with no names", good + 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir->block = c.offset;
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        dir->block = good;
        CcrSysEntry* got = nullptr;
        uint64_t t0 = now_ms();
        EXPECT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &got, 0, 1, 0), -203);
        EXPECT_LT(now_ms() - t0, kBoundMs);
        ASSERT_NE(got, nullptr);
        CcrExtBreak(got);
        // A fresh client of the intact block is served at once: nothing was left holding it.
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        t0 = now_ms();
        ASSERT_EQ(CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0), 0);
        EXPECT_LT(now_ms() - t0, 500u);
        EXPECT_EQ(hello(), 0);
        CcrExtBreak(e);
        e = nullptr;
    }
}

}  // namespace
