// The semaphore primitives on semaphores this test makes, through descriptors laid out as in
// the shared area: counts taken and given, the holder field, errno and the Windows error left.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::TempInstall;

QalShmSemDesc desc_of(const char* name) {
    QalShmSemDesc d;
    memset(&d, 0, sizeof d);
    strncpy(d.name, name, sizeof d.name - 1);
    d.holder = -1;
    return d;
}

// The semaphore's count, left as it was.
int count_of(HANDLE h) {
    int n = 0;
    while (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) ++n;
    if (n > 0) ReleaseSemaphore(h, n, nullptr);
    return n;
}

// Makes the next call of op fail with ERROR_INVALID_HANDLE (nullptr: no fault).
void port_fault(const char* op) {
    port::fault_set(op == nullptr ? nullptr : (std::string(op) + "@1=6").c_str());
}

class SemTest : public ::testing::Test {
  protected:
    TempInstall install;
};

TEST_F(SemTest, DrainTakesAtMostOne) {
    HANDLE h = CreateSemaphoreA(nullptr, 3, 5, "Global\\t1sem");
    ASSERT_NE(h, nullptr);
    QalShmSemDesc d = desc_of("t1sem");
    errno = 1234;
    EXPECT_EQ(CcrSemaphorPrepareNT(&d), 0);
    EXPECT_EQ(errno, 1234);  // untouched on success
    EXPECT_EQ(count_of(h), 2);
    while (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    }
    EXPECT_EQ(CcrSemaphorPrepareNT(&d), 0);  // nothing pending: at once, success
    EXPECT_EQ(count_of(h), 0);
    CloseHandle(h);
}

TEST_F(SemTest, LockRecordsTheHolderUnlockClearsIt) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "Global\\t2lock");
    ASSERT_NE(h, nullptr);
    QalShmSemDesc d = desc_of("t2lock");
    ASSERT_EQ(CcrSemaphorLockNT(&d, "companion"), 0);
    EXPECT_EQ(d.holder, static_cast<int32_t>(getpid()));
    EXPECT_EQ(count_of(h), 0);
    ASSERT_EQ(CcrSemaphorUnLockNT(&d), 0);
    EXPECT_EQ(d.holder, -1);
    EXPECT_EQ(count_of(h), 1);
    // A post past the maximum is not the caller's failure.
    EXPECT_EQ(CcrSemaphorPostNT(&d), 0);
    EXPECT_EQ(CcrSemaphorUnLockNT(&d), 0);
    EXPECT_EQ(count_of(h), 1);
    ASSERT_EQ(CcrSemaphorWaitNT(&d, nullptr), 0);
    EXPECT_EQ(count_of(h), 0);
    CloseHandle(h);
}

TEST_F(SemTest, MissingSemaphoreIsErrno22AndLeavesTheHolder) {
    using Prim = int32_t (*)(QalShmSemDesc*);
    const struct {
        const char* what;
        Prim call;
    } cases[] = {
        {"drain", [](QalShmSemDesc* d) { return CcrSemaphorPrepareNT(d); }},
        {"wait", [](QalShmSemDesc* d) { return CcrSemaphorWaitNT(d, nullptr); }},
        {"post", [](QalShmSemDesc* d) { return CcrSemaphorPostNT(d); }},
        {"lock", [](QalShmSemDesc* d) { return CcrSemaphorLockNT(d, nullptr); }},
        {"unlock", [](QalShmSemDesc* d) { return CcrSemaphorUnLockNT(d); }},
    };
    // Never made, or used a moment ago (its closed handles kept by the port) and then removed.
    HANDLE gone = CreateSemaphoreA(nullptr, 1, 1, "Global\\t2gone");
    ASSERT_NE(gone, nullptr);
    QalShmSemDesc used = desc_of("t2gone");
    ASSERT_EQ(CcrSemaphorPrepareNT(&used), 0);
    ASSERT_EQ(CcrSemaphorPostNT(&used), 0);
    CloseHandle(gone);
    for (const char* name : {"nosuchsem", "t2gone"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ", " + c.what);
            QalShmSemDesc d = desc_of(name);
            d.holder = 4242;
            errno = 0;
            EXPECT_EQ(c.call(&d), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(d.holder, 4242);
        }
    }
}

// A descriptor whose name fills its 16 bytes without a NUL: the name ends there, the holder
// behind it is not read as part of it.
TEST_F(SemTest, UnterminatedNameStopsAtSixteenBytes) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "Global\\abcdefghijklmnop");
    ASSERT_NE(h, nullptr);
    QalShmSemDesc d;
    memcpy(d.name, "abcdefghijklmnop", 16);
    d.holder = 0x41414141;  // "AAAA" if it were read on
    ASSERT_EQ(CcrSemaphorLockNT(&d, nullptr), 0);
    EXPECT_EQ(d.holder, static_cast<int32_t>(getpid()));
    CloseHandle(h);
}

TEST_F(SemTest, FailedWaitIsErrno13AndLeavesTheHolder) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "Global\\t3lock");
    ASSERT_NE(h, nullptr);
    for (const char* op : {"WaitForMultipleObjects", "WaitForSingleObject"}) {
        SCOPED_TRACE(op);
        QalShmSemDesc d = desc_of("t3lock");
        d.holder = 4242;
        port_fault(op);
        int32_t r = strcmp(op, "WaitForSingleObject") == 0 ? CcrSemaphorPrepareNT(&d)
                                                           : CcrSemaphorLockNT(&d, nullptr);
        port_fault(nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(d.holder, 4242);
        EXPECT_EQ(count_of(h), 1);  // nothing was taken
    }
    CloseHandle(h);
}

// A wait on a semaphore whose server is killed ends, as a failed wait, within about a second.
TEST_F(SemTest, WaitOnADeadCreatorEnds) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        HANDLE h = CreateSemaphoreA(nullptr, 0, 1, "Global\\t4reply");
        char c = h != nullptr ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    QalShmSemDesc d = desc_of("t4reply");
    auto t0 = std::chrono::steady_clock::now();
    pid_t killer = fork();
    if (killer == 0) {
        usleep(100000);
        kill(child, SIGKILL);
        _exit(0);
    }
    EXPECT_EQ(CcrSemaphorWaitNT(&d, nullptr), -1);
    EXPECT_EQ(errno, EACCES);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 5.0);  // a second and a little in practice; never for ever
    waitpid(killer, nullptr, 0);
    waitpid(child, nullptr, 0);
}

}  // namespace
