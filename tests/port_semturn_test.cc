// Semaphores hand their counts to waiters in the order they came, across real processes: a
// release goes to the longest waiter (not to whoever asks next), a waiter that gives up passes
// its turn on, and a count handed to a waiter that was killed comes back.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/win.h"
#include "support/install.h"
#include "support/process.h"

namespace {

using testing_support::kill_child;
using testing_support::reap;
using testing_support::spawn;
using testing_support::TempInstall;

class PortSemTurn : public ::testing::Test {
  protected:
    void SetUp() override {
        void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        log_ = static_cast<Log*>(m);
    }
    void TearDown() override { munmap(log_, 4096); }

    // The number of waiters queued on the semaphore `leaf`, from its object file.
    unsigned queued(const char* leaf) const {
        int fd = open((inst_.native("ipc/Global/") + leaf).c_str(), O_RDONLY);
        uint32_t word = 0;
        if (fd >= 0) {
            if (pread(fd, &word, 4, 64) != 4) word = 0;
            close(fd);
        }
        return word >> 24;
    }
    // Waits (up to 10 s) until `n` waiters are queued on `leaf`.
    bool await_queued(const char* leaf, unsigned n) const {
        for (int i = 0; i < 1000; ++i) {
            if (queued(leaf) == n) return true;
            usleep(10000);
        }
        return false;
    }

    struct Log {
        uint32_t go;  // the parent lets the first waiter go on
        uint32_t next;
        uint32_t order[16];
    };
    Log* log_ = nullptr;
    TempInstall inst_;
};

TEST_F(PortSemTurn, ReleasesGoToTheLongestWaiter) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\turns");
    ASSERT_NE(s, nullptr);
    constexpr uint32_t kWaiters = 5;
    pid_t kids[kWaiters];
    Log* log = log_;
    for (uint32_t k = 0; k < kWaiters; ++k) {
        kids[k] = spawn([k, log] {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\turns");
            if (h == nullptr) return 10;
            if (WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return 11;
            log->order[__atomic_fetch_add(&log->next, 1, __ATOMIC_SEQ_CST)] = k;
            // Held until the parent has tried to take the count itself.
            for (int i = 0; i < 2000 && __atomic_load_n(&log->go, __ATOMIC_SEQ_CST) == 0; ++i)
                usleep(10000);
            ReleaseSemaphore(h, 1, nullptr);
            CloseHandle(h);
            return 0;
        });
        ASSERT_TRUE(await_queued("turns", k + 1)) << "waiter " << k << " never queued";
    }
    // The count goes to the queue, not to a newcomer: this process cannot take it back.
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    __atomic_store_n(&log_->go, 1u, __ATOMIC_SEQ_CST);
    for (pid_t p : kids) EXPECT_EQ(reap(p), 0);
    ASSERT_EQ(log_->next, kWaiters);
    for (uint32_t k = 0; k < kWaiters; ++k) EXPECT_EQ(log_->order[k], k) << "turn " << k;
    // The last one gave the count back to the semaphore itself.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(queued("turns"), 0u);
    CloseHandle(s);
}

TEST_F(PortSemTurn, WaiterThatGivesUpPassesItsTurnOn) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\giveup");
    ASSERT_NE(s, nullptr);
    pid_t quitter = spawn([] {
        HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\giveup");
        return h != nullptr && WaitForSingleObject(h, 300) == WAIT_TIMEOUT ? 0 : 1;
    });
    ASSERT_TRUE(await_queued("giveup", 1));
    pid_t patient = spawn([] {
        HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\giveup");
        return h != nullptr && WaitForSingleObject(h, 20000) == WAIT_OBJECT_0 ? 0 : 1;
    });
    ASSERT_TRUE(await_queued("giveup", 2));
    EXPECT_EQ(reap(quitter), 0);  // timed out: its place stays queued until a release reaches it
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(reap(patient), 0);
    EXPECT_EQ(queued("giveup"), 0u);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // the one count went to the patient one
    CloseHandle(s);
}

// A waiter killed with SIGKILL: before the release reaches it (its place is given up by the
// waiters behind it, or the count handed to it comes back), whoever waits next gets the count.
TEST_F(PortSemTurn, CountHandedToAKilledWaiterComesBack) {
    struct Case {
        const char* what;
        bool release_before_next;  // the count reaches the dead waiter before anyone else waits
    } const cases[] = {{"killed, then another waits, then a release", false},
                       {"killed, then a release, then another waits", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\killed");
        ASSERT_NE(s, nullptr);
        pid_t victim = spawn([] {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\killed");
            return h != nullptr && WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 ? 3 : 1;
        });
        ASSERT_TRUE(await_queued("killed", 1));
        EXPECT_EQ(kill_child(victim), 128 + SIGKILL);
        if (c.release_before_next) {
            ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
        }
        pid_t next = spawn([] {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\killed");
            return h != nullptr && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 ? 0 : 1;
        });
        if (!c.release_before_next) {
            ASSERT_TRUE(await_queued("killed", 2));
            ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
        }
        EXPECT_EQ(reap(next), 0);
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // one count, taken once
        CloseHandle(s);
    }
}

}  // namespace
