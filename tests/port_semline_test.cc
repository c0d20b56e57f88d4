// Semaphore waiters across real processes take counts in the order they asked, and a waiter
// killed in line neither keeps a count nor holds up the others: the count stays in the
// semaphore's word, where a try-wait takes it at once.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/win.h"
#include "support/install.h"
#include "support/process.h"

namespace {

using testing_support::kill_child;
using testing_support::reap;
using testing_support::spawn;
using testing_support::TempInstall;

class PortSemLine : public ::testing::Test {
  protected:
    void SetUp() override {
        void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        log_ = static_cast<Log*>(m);
    }
    void TearDown() override { munmap(log_, 4096); }

    // n bytes of the object file of `leaf` from `off`.
    std::vector<unsigned char> bytes(const char* leaf, size_t off, size_t n) const {
        std::vector<unsigned char> b(n, 0);
        int fd = open((inst_.native("ipc/Global/") + leaf).c_str(), O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, b.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
                b.assign(n, 0);
            close(fd);
        }
        return b;
    }
    // The number of waiters in line: tail - head, the 16-bit halves at 70 and 68.
    unsigned queued(const char* leaf) const {
        std::vector<unsigned char> b = bytes(leaf, 68, 4);
        return static_cast<uint16_t>((b[2] | b[3] << 8) - (b[0] | b[1] << 8));
    }
    // Waits (up to 10 s) until n waiters are in line.
    bool await_queued(const char* leaf, unsigned n) const {
        for (int i = 0; i < 1000; ++i) {
            if (queued(leaf) == n) return true;
            usleep(10000);
        }
        return false;
    }
    // A child that opens `name` and waits for it up to ms: exit 0 when it got a count, 1 when
    // the wait timed out, 2 otherwise.
    static pid_t waiter(const char* name, DWORD ms) {
        return spawn([name, ms] {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
            if (h == nullptr) return 2;
            DWORD r = WaitForSingleObject(h, ms);
            return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2;
        });
    }

    struct Log {
        uint32_t go;  // the parent lets the holders go on
        uint32_t next;
        uint32_t order[16];
    };
    Log* log_ = nullptr;
    TempInstall inst_;
};

TEST_F(PortSemLine, WaitersTakeCountsInTheOrderTheyAsked) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\turns");
    ASSERT_NE(s, nullptr);
    constexpr uint32_t kWaiters = 6;
    pid_t kids[kWaiters];
    Log* log = log_;
    for (uint32_t k = 0; k < kWaiters; ++k) {
        kids[k] = spawn([k, log] {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\turns");
            if (h == nullptr) return 10;
            if (WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return 11;
            log->order[__atomic_fetch_add(&log->next, 1, __ATOMIC_SEQ_CST)] = k;
            for (int i = 0; i < 2000 && __atomic_load_n(&log->go, __ATOMIC_SEQ_CST) == 0; ++i)
                usleep(1000);
            ReleaseSemaphore(h, 1, nullptr);
            CloseHandle(h);
            return 0;
        });
        ASSERT_TRUE(await_queued("turns", k + 1)) << "waiter " << k << " never queued";
    }
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    __atomic_store_n(&log_->go, 1u, __ATOMIC_SEQ_CST);
    for (pid_t p : kids) EXPECT_EQ(reap(p), 0);
    ASSERT_EQ(log_->next, kWaiters);
    for (uint32_t k = 0; k < kWaiters; ++k) EXPECT_EQ(log_->order[k], k) << "turn " << k;
    EXPECT_EQ(queued("turns"), 0u);
    // The last one gave the count back to the semaphore.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

// Waiters killed with SIGKILL while in line, first or further back, or stopped with SIGSTOP: the
// live ones get every count released (the wait's limit is the bound on how long a dead or stopped
// one holds up the line), no count is left over or made twice, and the line ends empty. A stopped
// one queues again when it goes on and gets the next count.
TEST_F(PortSemLine, KilledWaiterKeepsNoCountAndHoldsNobodyUp) {
    struct Case {
        const char* what;
        const char* line;  // in order: 'k' a waiter killed later, 's' one stopped, 'w' a live one
    } const cases[] = {
        {"the first killed", "kw"},          {"the first stopped", "sw"},
        {"one in the middle killed", "wkw"}, {"the first two killed", "kkww"},
        {"the last killed", "wwk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE s = CreateSemaphoreA(nullptr, 0, 10, "Global\\killed");
        ASSERT_NE(s, nullptr);
        std::vector<pid_t> victims, stopped, live;
        unsigned n = 0;
        for (const char* p = c.line; *p != '\0'; ++p) {
            pid_t kid = waiter("Global\\killed", *p == 'k' ? INFINITE : 20000);
            (*p == 'k' ? victims : *p == 's' ? stopped : live).push_back(kid);
            ASSERT_TRUE(await_queued("killed", ++n));
        }
        for (pid_t v : victims) EXPECT_EQ(kill_child(v), 128 + SIGKILL);
        for (pid_t v : stopped) kill(v, SIGSTOP);
        ASSERT_TRUE(ReleaseSemaphore(s, static_cast<LONG>(live.size()), nullptr));
        for (pid_t p : live) EXPECT_EQ(reap(p), 0);
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // each count taken once
        for (pid_t v : stopped) {
            kill(v, SIGCONT);
            ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
            EXPECT_EQ(reap(v), 0);
        }
        // The dead left in line (the last) hold up a later waiter no more than the first did.
        pid_t late = waiter("Global\\killed", 10000);
        ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
        EXPECT_EQ(reap(late), 0);
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
        EXPECT_EQ(queued("killed"), 0u);
        CloseHandle(s);
    }
}

// A try-wait takes a released count at once, whoever is in line: here a killed waiter (first)
// and a live one behind it. The live one then gets the next count.
TEST_F(PortSemLine, TryWaitSeesEveryCountAtOnce) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 10, "Global\\drain");
    ASSERT_NE(s, nullptr);
    pid_t victim = waiter("Global\\drain", INFINITE);
    ASSERT_TRUE(await_queued("drain", 1));
    EXPECT_EQ(kill_child(victim), 128 + SIGKILL);
    ASSERT_TRUE(ReleaseSemaphore(s, 3, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    pid_t patient = waiter("Global\\drain", 10000);
    ASSERT_TRUE(await_queued("drain", 2));
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(reap(patient), 0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST_F(PortSemLine, WaiterThatGivesUpPassesItsTurnOn) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\giveup");
    ASSERT_NE(s, nullptr);
    pid_t quitter = waiter("Global\\giveup", 300);
    ASSERT_TRUE(await_queued("giveup", 1));
    pid_t patient = waiter("Global\\giveup", 20000);
    ASSERT_TRUE(await_queued("giveup", 2));
    EXPECT_EQ(reap(quitter), 1);  // timed out
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(reap(patient), 0);
    EXPECT_EQ(queued("giveup"), 0u);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // the one count went to the patient one
    CloseHandle(s);
}

// Threads that take and give back the counts of a semaphore in every way at once (waits without a
// limit, short time-outs that leave the line, polls, waits on it beside an event): never more
// holders than counts, and at the end every count is back and the line is empty.
TEST_F(PortSemLine, CountsAreKeptThroughTimeoutsPollsAndWaitAny) {
    constexpr LONG kCounts = 3;
    HANDLE s = CreateSemaphoreA(nullptr, kCounts, kCounts, "Global\\mixed");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(e, nullptr);
    std::atomic<int> holders{0}, most{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            HANDLE both[2] = {e, s};
            for (int i = 0; i < 4000; ++i) {
                DWORD r;
                switch ((i + k) % 4) {
                    case 0:
                        r = WaitForSingleObject(s, INFINITE);
                        break;
                    case 1:
                        r = WaitForSingleObject(s, 1);
                        break;
                    case 2:
                        r = WaitForSingleObject(s, 0);
                        break;
                    default:
                        r = WaitForMultipleObjects(2, both, FALSE, 1);
                        if (r == WAIT_OBJECT_0) bad = true;  // nobody sets the event
                        r = r == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : r;
                        break;
                }
                if (r == WAIT_TIMEOUT) continue;
                if (r != WAIT_OBJECT_0) {
                    bad = true;
                    return;
                }
                int now = holders.fetch_add(1) + 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                if (i % 16 == 0) usleep(50);
                holders.fetch_sub(1);
                if (!ReleaseSemaphore(s, 1, nullptr)) bad = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_LE(most.load(), kCounts);
    for (LONG i = 0; i < kCounts; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_EQ(queued("mixed"), 0u);
    CloseHandle(e);
    CloseHandle(s);
}

// The line's bytes in the object file: head and tail at 68 and 70, the ring of 16-byte slots
// from 128 (state word: ticket << 16 | state; then the waiter's process id and start time).
TEST_F(PortSemLine, SlotLayout) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\slots");
    ASSERT_NE(s, nullptr);
    pid_t kid = waiter("Global\\slots", 20000);
    ASSERT_TRUE(await_queued("slots", 1));
    std::vector<unsigned char> b = bytes("slots", 64, 96);
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, b.data() + off - 64, 4);
        return v;
    };
    EXPECT_EQ(u32(64), 0u);        // count
    EXPECT_EQ(u32(68), 1u << 16);  // head 0, tail 1
    EXPECT_EQ(u32(72), 1u);        // maximum
    EXPECT_LE(u32(128), 2u);       // ticket 0: waiting (1) or sleeping (2)
    EXPECT_GE(u32(128), 1u);       //
    EXPECT_EQ(u32(132), static_cast<uint32_t>(kid));
    EXPECT_NE(u32(136) | static_cast<uint64_t>(u32(140)) << 32, 0u);  // start time
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(reap(kid), 0);
    b = bytes("slots", 64, 96);
    EXPECT_EQ(u32(68), 1u << 16 | 1u);  // head 1, tail 1: the line is empty
    CloseHandle(s);
}

}  // namespace
