// Named semaphores, events and mutexes, waits and the interlocked operations, across real
// processes: counts and maximums, reset modes, abandoned mutexes, names that try to escape the
// IPC folder, object lifetime and dead creators, the open cache, faults and the file layout.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"
#include "support/process.h"

namespace {

using testing_support::Gate;
using testing_support::kill_child;
using testing_support::reap;
using testing_support::spawn;
using testing_support::TempInstall;

// Checks named semaphores, events, mutexes and waits of the port layer, mostly together with child
// processes, so that the objects are really shared. The PortSync fixture gives each test its own
// installation, in which a named object appears as a file under ipc/Global. Parent and child keep
// their order through Gates, or through short sleeps where one side should already be asleep in a
// wait. A child usually reports by exit code, 0 for success, which the parent reads with reap. The
// function here returns monotonic milliseconds, so measured waits do not jump when the system
// clock is set.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Handles a child leaves open on purpose when it exits: kept reachable, so that the leak
// checker of sanitised builds does not count them.
HANDLE g_left_open[8];
// Stores the handle in a ring of eight slots and returns it unchanged, null included, so callers
// can wrap a create call and still test the result. A ninth handle in one process would replace
// the first; the child in ReopenedHandlesAcrossNamesAndThreads stores the most, six.
HANDLE leave_open(HANDLE h) {
    static int n = 0;
    g_left_open[n++ % 8] = h;
    return h;
}

class PortSync : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT leaves a test early, so a fault armed there cannot reach the
    // next test.
    void TearDown() override { port::fault_set(nullptr); }
    // The leaf is the object's name without its "Global\" prefix: "Global\counts" lies in
    // ipc/Global/counts.
    std::string object_file(const char* leaf) const { return inst_.native("ipc/Global/") + leaf; }
    bool object_file_exists(const char* leaf) const {
        struct stat st;
        return stat(object_file(leaf).c_str(), &st) == 0;
    }
    TempInstall inst_;
};

// Drains a semaphore with time limit 0; returns how many counts it held.
int drain(HANDLE h) {
    // Each successful wait takes one count, so the semaphore is empty afterwards. The loop also
    // stops on WAIT_FAILED, so a bad handle gives 0 as an empty semaphore does.
    int n = 0;
    while (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) ++n;
    return n;
}

TEST_F(PortSync, SemaphoreCountsAndMaximum) {
    HANDLE s = CreateSemaphoreA(nullptr, 3, 5, "Global\\counts");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // No count can be -1, so a previous count that was not written would show.
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    // The previous count is the one before the release: 3, which 2 more bring to the maximum of 5.
    EXPECT_EQ(prev, 3);
    // Past the maximum: refused, the count stays.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    // A release of 0 is a bad argument, with a different code from the one for going past the
    // maximum.
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 3 + 2 = 5: neither refused release changed the count.
    EXPECT_EQ(drain(s), 5);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(s));
}

TEST_F(PortSync, SemaphoreBadArguments) {
    struct Case {
        const char* name;
        LONG initial, maximum;
    } const cases[] = {{"negative initial", -1, 5},
                       {"zero maximum", 0, 0},
                       {"initial over max", 6, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, "Global\\bad"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(object_file_exists("bad"));
}

TEST_F(PortSync, SemaphoreAcrossProcesses) {
    HANDLE req = CreateSemaphoreA(nullptr, 0, 10, "Global\\req");
    HANDLE rep = CreateSemaphoreA(nullptr, 0, 10, "Global\\rep");
    ASSERT_NE(req, nullptr);
    ASSERT_NE(rep, nullptr);
    // The child opens both by name, as a client does, and answers each request with two posts.
    pid_t child = spawn([] {
        for (int i = 0; i < 3; ++i) {
            HANDLE a = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\req");
            if (a == nullptr) return 10;
            // A single handle is passed to the multiple wait on purpose, so that the array form is
            // tried across processes too.
            DWORD w = WaitForMultipleObjects(1, &a, FALSE, INFINITE);
            // The child opens and closes both objects anew in each round. They live on between
            // rounds because the parent, which created them, keeps its handles open.
            CloseHandle(a);
            if (w != WAIT_OBJECT_0) return 11;
            HANDLE b = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "Global\\rep");
            if (b == nullptr || !ReleaseSemaphore(b, 2, nullptr)) return 12;
            CloseHandle(b);
        }
        return 0;
    });
    for (int i = 0; i < 3; ++i) {
        usleep(20000);  // let the child fall asleep first, so the release must wake it
        EXPECT_TRUE(ReleaseSemaphore(req, 1, nullptr));
        EXPECT_EQ(WaitForSingleObject(rep, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(rep, 10000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(reap(child), 0);
    // Three requests with two posts each make six, and the loop took all six, so one left over
    // would mean a wake or a post too many.
    EXPECT_EQ(WaitForSingleObject(rep, 0), WAIT_TIMEOUT);
    CloseHandle(req);
    CloseHandle(rep);
}

TEST_F(PortSync, WaitTimeLimits) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\limit");
    ASSERT_NE(s, nullptr);
    for (DWORD ms : {0u, 50u, 300u}) {
        SCOPED_TRACE(ms);
        int64_t t0 = now_ms();
        EXPECT_EQ(WaitForSingleObject(s, ms), WAIT_TIMEOUT);
        int64_t took = now_ms() - t0;
        // The wait may come out at most 1 ms short. The upper bound is wide, 2 seconds more than
        // asked, so that a busy machine does not fail the test.
        EXPECT_GE(took, static_cast<int64_t>(ms) - 1);
        EXPECT_LT(took, static_cast<int64_t>(ms) + 2000);
        // The same handle twice makes a true wait for several objects without needing a second
        // object. Only its result is checked, not its duration.
        HANDLE hs[2] = {s, s};
        EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, ms), WAIT_TIMEOUT);
    }
    CloseHandle(s);
}

TEST_F(PortSync, EventResetModes) {
    struct Case {
        const char* name;
        BOOL manual;
        int waits_after_one_set;  // successful polls after one SetEvent
    } const cases[] = {{"Global\\manual", TRUE, 3}, {"Global\\auto", FALSE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, c.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_TRUE(SetEvent(e));  // setting a set event changes nothing
        int got = 0;
        // A manual-reset event stays set, so all three polls succeed. An auto-reset event is
        // cleared by the first successful poll, which leaves 1, even though SetEvent was called
        // twice.
        for (int i = 0; i < 3; ++i) got += WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
        EXPECT_EQ(got, c.waits_after_one_set);
        // Needed for the manual event, which is still set here. The auto event is already clear,
        // and resetting it again is no error.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);
    }
    // Created in the set state with auto reset: the first wait succeeds without any SetEvent and
    // clears it, so the second times out.
    HANDLE initially = CreateEventA(nullptr, FALSE, TRUE, "Global\\initially");
    EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_TIMEOUT);
    CloseHandle(initially);
}

// Two children sleep on one event: a manual-reset event releases both at one SetEvent, an
// auto-reset event exactly one per SetEvent.
TEST_F(PortSync, EventWakesSleepersAcrossProcesses) {
    // Both rounds use the same two names. That works because the creator closes its handles at the
    // end of a round, which removes the objects.
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        HANDLE e = CreateEventA(nullptr, manual, FALSE, "Global\\stop");
        HANDLE done = CreateSemaphoreA(nullptr, 0, 10, "Global\\done");
        ASSERT_NE(e, nullptr);
        ASSERT_NE(done, nullptr);
        std::vector<pid_t> kids;
        for (int i = 0; i < 2; ++i) {
            kids.push_back(spawn([] {
                HANDLE ev = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\stop");
                HANDLE d = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "Global\\done");
                if (ev == nullptr || d == nullptr) return 10;
                if (WaitForSingleObject(ev, INFINITE) != WAIT_OBJECT_0) return 11;
                ReleaseSemaphore(d, 1, nullptr);
                return 0;
            }));
        }
        // Time for both children to open the event and fall asleep on it, so that SetEvent meets
        // real sleepers.
        usleep(100000);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        if (manual) {
            EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        } else {
            // The other child must still be asleep: no second post arrives within 300 ms until the
            // event is set again.
            EXPECT_EQ(WaitForSingleObject(done, 300), WAIT_TIMEOUT);
            EXPECT_TRUE(SetEvent(e));
            EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        }
        for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
        CloseHandle(e);
        CloseHandle(done);
    }
}

TEST_F(PortSync, MutexCreateOrOpenAndRecursion) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Creating an existing mutex opens it and gives a valid handle. Only the last error tells the
    // caller that it was there before.
    HANDLE again = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Ownership is recursive: two waits need two releases.
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    // Ownership belongs to the waiting thread, not to the handle, so a wait through the second
    // handle deepens the same ownership and does not block.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    pid_t child = spawn([] {
        HANDLE c = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
        if (c == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 10;
        // The object is open in the child but owned by the parent, so the wait must run out and a
        // release must be refused.
        if (WaitForSingleObject(c, 100) != WAIT_TIMEOUT) return 11;
        if (ReleaseMutex(c) || GetLastError() != ERROR_NOT_OWNER) return 12;
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
    // One release through each handle undoes the two waits. A third has nothing left to release
    // and gives ERROR_NOT_OWNER.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(again));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
    CloseHandle(again);
    // Named mutexes persist after their creator closed them.
    EXPECT_TRUE(object_file_exists("db00reportmutex"));
    // Asking for initial ownership has no effect when the mutex already exists, so there is
    // nothing to release before the close.
    HANDLE later = CreateMutexA(nullptr, TRUE, "Global\\db00reportmutex");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(later);
}

TEST_F(PortSync, MutexOfKilledOwnerIsAbandoned) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\mx");
    ASSERT_NE(m, nullptr);
    Gate owned;
    pid_t child = spawn([&] {
        HANDLE c = CreateMutexA(nullptr, TRUE, "Global\\mx");  // exists: not taken at create
        if (c == nullptr || WaitForSingleObject(c, INFINITE) != WAIT_OBJECT_0) return 10;
        owned.post();
        // Keeps the owner alive and holding the mutex until it is killed, so that no release of
        // its own can come first.
        pause();
        return 0;
    });
    ASSERT_TRUE(owned.wait());
    // With the owner still alive the mutex is simply busy, and must not be called abandoned yet.
    EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
    // A death by signal is reported as 128 plus the signal number, so SIGKILL, 9, gives 137.
    EXPECT_EQ(kill_child(child), 128 + SIGKILL);
    // The next waiter gets it as abandoned and then owns it.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    // The abandoned state is reported once. After the new owner's release the mutex behaves like
    // an ordinary free one.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(PortSync, MutexInitialOwner) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\owned");
    ASSERT_NE(m, nullptr);
    // The parent made no wait of its own, so the child's timeout shows that creation alone gave it
    // ownership.
    pid_t child = spawn([] {
        HANDLE c = CreateMutexA(nullptr, FALSE, "Global\\owned");
        return c != nullptr && WaitForSingleObject(c, 0) == WAIT_TIMEOUT ? 0 : 1;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_TRUE(ReleaseMutex(m));
    // Initial ownership counts as one level, which the first release has used up.
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(PortSync, WaitForMultipleObjectsAny) {
    HANDLE s[3];
    const char* names[3] = {"Global\\m0", "Global\\m1", "Global\\m2"};
    for (int i = 0; i < 3; ++i) s[i] = CreateSemaphoreA(nullptr, 0, 5, names[i]);
    EXPECT_EQ(WaitForMultipleObjects(3, s, FALSE, 0), WAIT_TIMEOUT);
    // Only the third semaphore has a count, so the result must be index 2. The wait takes that
    // count, leaving all three empty for the sleeping wait below.
    ReleaseSemaphore(s[2], 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, s, FALSE, 0), WAIT_OBJECT_0 + 2);
    // A sleeping wait-any is woken by a release in another process.
    pid_t child = spawn([] {
        // Gives the parent time to fall asleep first, so that the release has to wake it.
        usleep(100000);
        HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "Global\\m1");
        return h != nullptr && ReleaseSemaphore(h, 1, nullptr) ? 0 : 1;
    });
    EXPECT_EQ(WaitForMultipleObjects(3, s, FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(reap(child), 0);
    // A mutex among them: taken when free.
    HANDLE mixed[2] = {s[0], CreateMutexA(nullptr, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 1000), WAIT_OBJECT_0 + 1);
    ReleaseMutex(mixed[1]);
    CloseHandle(mixed[1]);
    for (HANDLE h : s) CloseHandle(h);
}

TEST_F(PortSync, WaitArgumentErrors) {
    // The single count here is free throughout the failing cases and is taken only by the last
    // valid wait, which depends on none of them having used it.
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, "Global\\args");
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = s;
    // A valid handle of a kind that cannot be waited on, to tell a wrong kind of object from a
    // null handle.
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE not_waitable[2] = {s, mapping};
    HANDLE null_handle[2] = {s, nullptr};
    struct Case {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL wait_all;
        DWORD error;
    } const cases[] = {
        {"no handles", 0, many, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"wait-all", 2, many, TRUE, ERROR_INVALID_PARAMETER},
        {"not waitable", 2, not_waitable, FALSE, ERROR_INVALID_HANDLE},
        {"null handle", 2, null_handle, FALSE, ERROR_INVALID_HANDLE},
    };
    // In four rows the first handle could be taken at once, so WAIT_FAILED shows that the whole
    // argument list is checked before anything is taken. Waiting for all of several objects is
    // refused as a bad parameter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.wait_all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The largest number of handles is itself accepted, and with every entry the same ready
    // semaphore the lowest index is reported.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(mapping, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(mapping);
    CloseHandle(s);
}

TEST_F(PortSync, NamesThatTryToEscape) {
    // The limit of 64 counts the part after "Global\"; the prefix is not included.
    std::string longest = "Global\\" + std::string(64, 'n');  // the longest name accepted
    std::string too_long = longest + "n";
    struct Case {
        std::string name;
        DWORD error;
    } const cases[] = {
        {"Global\\..\\x", ERROR_INVALID_NAME},  {"Global\\a/b", ERROR_INVALID_NAME},
        {"Global\\..", ERROR_INVALID_NAME},     {"Global\\.", ERROR_INVALID_NAME},
        {"Global\\", ERROR_INVALID_NAME},       {"Global\\../../etc", ERROR_INVALID_NAME},
        {too_long, ERROR_FILENAME_EXCED_RANGE},
    };
    // Each name goes through a semaphore create, an event open and a mutex create. The open must
    // report the bad name too, and not just a missing object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Nothing was made anywhere but in the IPC folder's own places.
    struct stat st;
    // Read as a path from ipc/Global, "..\x" would end up as ipc/x, and one folder higher as x, so
    // these are the places to look.
    EXPECT_NE(stat(inst_.native("ipc/x").c_str(), &st), 0);
    EXPECT_NE(stat(inst_.native("x").c_str(), &st), 0);
    HANDLE ok = CreateSemaphoreA(nullptr, 0, 1, longest.c_str());
    EXPECT_NE(ok, nullptr);
    CloseHandle(ok);
}

// A closed handle is dead even though its object lives on: using or closing it again fails.
TEST_F(PortSync, ClosedHandleIsRefused) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 5, "Global\\closed");
    pid_t child = spawn([] {
        HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "Global\\closed");
        if (h == nullptr || !CloseHandle(h)) return 10;
        // The parent still holds the semaphore open, so the refusal must come from the handle
        // itself and not from a missing object.
        if (ReleaseSemaphore(h, 1, nullptr) || GetLastError() != ERROR_INVALID_HANDLE) return 11;
        if (CloseHandle(h) || GetLastError() != ERROR_INVALID_HANDLE) return 12;
        HANDLE again = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "Global\\closed");
        if (again == nullptr || !ReleaseSemaphore(again, 1, nullptr)) return 13;
        return CloseHandle(again) ? 0 : 14;
    });
    EXPECT_EQ(reap(child), 0);
    // Exactly one count: the release through the new handle arrived, the one through the closed
    // handle did not.
    EXPECT_EQ(drain(s), 1);
    CloseHandle(s);
}

TEST_F(PortSync, MissingAndWrongTypeObjects) {
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\none"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\none"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\none"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // One name is shared by all types of object, so this event also stands in the way of a
    // semaphore of the same name.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\typed");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\typed"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Creating must neither replace the event nor open it as a semaphore.
    EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, "Global\\typed"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // An operation of another type on the handle is refused too.
    EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    pid_t child = spawn([] {
        return OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\typed") == nullptr &&
                       GetLastError() == ERROR_INVALID_HANDLE
                   ? 0
                   : 1;
    });
    EXPECT_EQ(reap(child), 0);
    CloseHandle(e);
}

// How an object ends: the creator's last close and a clean exit remove it; a killed creator
// leaves a file that openers treat as missing and a new creator replaces.
TEST_F(PortSync, ObjectLifetime) {
    enum class End { kClose, kExit, kKill };
    struct Case {
        const char* name;
        End end;
        bool file_left;
    } const cases[] = {
        {"last close", End::kClose, false},
        {"clean exit", End::kExit, false},
        {"killed", End::kKill, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The creator posts made once both its handles exist, the parent then opens its own, and
        // go lets the creator end the object. In the close case made is posted a second time,
        // after the last close.
        Gate made, go;
        pid_t creator = spawn([&] {
            HANDLE s = leave_open(CreateSemaphoreA(nullptr, 0, 1, "Global\\life"));
            if (s == nullptr) return 10;
            // A second handle in the creator, to show that the file goes with its last close and
            // not with the first.
            HANDLE extra = leave_open(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\life"));
            made.post();
            go.wait();
            if (c.end == End::kClose) {
                CloseHandle(extra);
                if (!object_file_exists("life")) return 11;  // one handle is still open
                CloseHandle(s);
                made.post();
                // The creator stays alive after closing, so the file's removal cannot be put down
                // to its exit.
                pause();
            }
            // exit runs the process's exit handlers. A killed process gets no chance to, which is
            // why only the third case leaves its file behind.
            if (c.end == End::kExit) exit(0);
            pause();
            return 0;
        });
        ASSERT_TRUE(made.wait());
        // Held until after the checks, to show that another process's handle does not keep the
        // object alive once the creator is done with it.
        HANDLE mine = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\life");
        EXPECT_NE(mine, nullptr);
        go.post();
        if (c.end == End::kClose) {
            ASSERT_TRUE(made.wait());
            kill_child(creator);
        } else if (c.end == End::kExit) {
            EXPECT_EQ(reap(creator), 0);
        } else {
            EXPECT_EQ(kill_child(creator), 128 + SIGKILL);
            // This process still has the object cached; it looks at the creator again after at
            // most 100 ms.
            usleep(150000);
        }
        EXPECT_EQ(object_file_exists("life"), c.file_left);
        EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\life"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        CloseHandle(mine);
        // The dead object had count 0 and this one starts with 1, so the successful wait below
        // proves that the new object was reached.
        HANDLE again = CreateSemaphoreA(nullptr, 1, 1, "Global\\life");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new object, not the dead one
        EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
        CloseHandle(again);
        EXPECT_FALSE(object_file_exists("life"));
    }
}

// A wait without time limit on a dead creator's object ends within about a second.
TEST_F(PortSync, DeadCreatorWaitsEnd) {
    enum class End { kExit, kKill };
    enum class Call { kSingle, kMultipleOne, kMultipleTwo };
    struct Case {
        const char* name;
        End end;
        Call call;
    } const cases[] = {
        {"exit, single", End::kExit, Call::kSingle},
        {"kill, single", End::kKill, Call::kSingle},
        {"kill, multiple of one", End::kKill, Call::kMultipleOne},
        {"exit, multiple of two", End::kExit, Call::kMultipleTwo},
        {"kill, multiple of two", End::kKill, Call::kMultipleTwo},
    };
    for (const Case& c : cases) {
        // In each case the creator ends while the parent is inside a wait without a limit, so only
        // the wait's own check on the creator can end it.
        SCOPED_TRACE(c.name);
        Gate made, go;
        pid_t creator = spawn([&] {
            HANDLE s = leave_open(CreateSemaphoreA(nullptr, 0, 1, "Global\\srv"));
            HANDLE e = leave_open(CreateEventA(nullptr, FALSE, FALSE, "Global\\srvev"));
            if (s == nullptr || e == nullptr) return 10;
            made.post();
            go.wait();
            usleep(200000);  // the parent is asleep in its wait by now
            if (c.end == End::kExit) exit(0);
            pause();
            return 0;
        });
        ASSERT_TRUE(made.wait());
        // Both are opened before go is posted, while the creator is certain to be alive.
        HANDLE hs[2] = {OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\srv"),
                        OpenEventA(SYNCHRONIZE, FALSE, "Global\\srvev")};
        ASSERT_NE(hs[0], nullptr);
        ASSERT_NE(hs[1], nullptr);
        go.post();
        // The main thread is blocked in the wait, so another thread has to do the killing. It
        // strikes at 300 ms, after the creator's sleep of 200 ms.
        std::thread killer;
        if (c.end == End::kKill)
            killer = std::thread([&] {
                usleep(300000);
                kill(creator, SIGKILL);
            });
        int64_t t0 = now_ms();
        DWORD r = c.call == Call::kSingle        ? WaitForSingleObject(hs[0], INFINITE)
                  : c.call == Call::kMultipleOne ? WaitForMultipleObjects(1, hs, FALSE, INFINITE)
                                                 : WaitForMultipleObjects(2, hs, FALSE, INFINITE);
        // Read at once, before the calls that follow can change the last error.
        DWORD err = GetLastError();
        int64_t took = now_ms() - t0;
        if (killer.joinable()) killer.join();
        EXPECT_EQ(r, WAIT_FAILED);
        EXPECT_EQ(err, ERROR_INVALID_HANDLE);
        // The creator is gone after roughly 0.3 seconds and the wait should notice within about
        // one more, so 2.5 leaves a margin.
        EXPECT_LT(took, 2500);
        // The exit code is not compared, since it differs between the killed and the exited
        // creator; the call just collects the child.
        reap(creator);
        CloseHandle(hs[0]);
        CloseHandle(hs[1]);
    }
}

// The futex call a thread is blocked in, from /proc: its number and its timeout argument ("0x0"
// when it arms no timer); an empty number while the thread is not in a system call.
struct Blocked {
    std::string call, timeout;
};
Blocked blocked_in(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    Blocked b;
    std::string uaddr, op, val;
    in >> b.call >> uaddr >> op >> val >> b.timeout;
    return b;
}

// A wait without a time limit sleeps without a timer (the process's watcher looks at its object
// instead), and still ends when the object's creator dies, also in a child forked from a process
// whose watcher was running.
TEST_F(PortSync, UnlimitedWaitArmsNoTimerAndSeesDeath) {
    for (bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "in a forked child" : "in this process");
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer cannot start threads in a child forked from a threaded process.
        if (forked) continue;
#endif
        Gate made, go;
        pid_t creator = spawn([&] {
            HANDLE s = leave_open(CreateSemaphoreA(nullptr, 0, 1, "Global\\untimed"));
            if (s == nullptr) return 10;
            made.post();
            go.wait();
            pause();
            return 0;
        });
        ASSERT_TRUE(made.wait());
        auto waiter = [&]() -> int {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\untimed");
            if (h == nullptr) return 20;
            std::atomic<pid_t> tid{0};
            std::atomic<DWORD> r{0}, err{0};
            std::thread t([&] {
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                r = WaitForSingleObject(h, INFINITE);
                err = GetLastError();
            });
            while (tid.load() == 0) usleep(1000);
            Blocked b;
            for (int i = 0; i < 2000 && b.call != std::to_string(SYS_futex); ++i) {
                usleep(1000);
                b = blocked_in(tid.load());
            }
            int bad = b.call != std::to_string(SYS_futex) ? 21 : b.timeout != "0x0" ? 22 : 0;
            int64_t t0 = now_ms();
            go.post();
            kill(creator, SIGKILL);
            t.join();
            CloseHandle(h);
            if (bad != 0) return bad;
            if (r.load() != WAIT_FAILED || err.load() != ERROR_INVALID_HANDLE) return 23;
            return now_ms() - t0 < 2500 ? 0 : 24;
        };
        if (forked) {
            pid_t child = spawn(waiter);
            EXPECT_EQ(reap(child), 0);
        } else {
            EXPECT_EQ(waiter(), 0);
        }
        kill(creator, SIGKILL);  // also when the waiter gave up before it killed the creator
        reap(creator);
    }
}

// More unlimited sleepers than the watcher has places: those beyond them sleep in timed slices,
// and every one still wakes when the event is set.
TEST_F(PortSync, SleepersBeyondTheWatchersPlacesSleepTimed) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\manysleepers");
    ASSERT_NE(ev, nullptr);
    constexpr int kThreads = 72;  // the watcher has 64 places
    std::atomic<int> woke{0};
    std::vector<std::atomic<pid_t>> tids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            tids[static_cast<size_t>(i)] = static_cast<pid_t>(syscall(SYS_gettid));
            if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) ++woke;
        });
    int asleep = 0, timed = 0;
    for (int tries = 0; tries < 2000 && asleep < kThreads; ++tries) {
        usleep(1000);
        asleep = timed = 0;
        for (auto& tid : tids) {
            if (tid.load() == 0) continue;
            Blocked b = blocked_in(tid.load());
            if (b.call != std::to_string(SYS_futex)) continue;
            ++asleep;
            if (b.timeout != "0x0") ++timed;
        }
    }
    EXPECT_EQ(asleep, kThreads);
    EXPECT_GE(timed, kThreads - 64);
    SetEvent(ev);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), kThreads);
    CloseHandle(ev);
}

// A server that dies and comes back makes a new object under the old name: the open cache must
// hand out the new one, whether the old one was removed or left by a killed creator.
// Opens "Global\\NAME" by OpenSemaphoreA, or by the 16-byte field the client's primitives pass.
HANDLE open_sem(const char* rest, bool field) {
    if (!field) return OpenSemaphoreA(SYNCHRONIZE, FALSE, ("Global\\" + std::string(rest)).c_str());
    char f[16];
    memset(f, 'x', sizeof f);  // after the NUL: not part of the name
    memcpy(f, rest, strnlen(rest, sizeof f) + (strlen(rest) < sizeof f ? 1 : 0));
    return port::open_semaphore_global(f);
}

TEST_F(PortSync, RecreatedObjectIsNotTheCachedOne) {
    for (int c = 0; c < 4; ++c) {
        const bool killed = (c & 1) != 0, field = (c & 2) != 0;
        SCOPED_TRACE(std::string(killed ? "killed" : "exited") + (field ? ", by field" : ""));
        Gate made, go;
        pid_t first = spawn([&] {
            if (leave_open(CreateSemaphoreA(nullptr, 0, 3, "Global\\again")) == nullptr) return 10;
            made.post();
            go.wait();
            if (!killed) exit(0);
            pause();
            return 0;
        });
        ASSERT_TRUE(made.wait());
        HANDLE old = open_sem("again", field);
        ASSERT_NE(old, nullptr);
        CloseHandle(old);  // stays in this process's cache
        go.post();
        if (killed)
            kill_child(first);
        else
            reap(first);
        Gate remade, done;
        pid_t second = spawn([&] {
            if (CreateSemaphoreA(nullptr, 2, 3, "Global\\again") == nullptr) return 10;
            remade.post();
            done.wait();
            return 0;
        });
        ASSERT_TRUE(remade.wait());
        HANDLE now = open_sem("again", field);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(drain(now), 2);
        CloseHandle(now);
        done.post();
        EXPECT_EQ(reap(second), 0);
    }
}

TEST_F(PortSync, CachedOpenSeesRemoval) {
    for (bool field : {false, true}) {
        SCOPED_TRACE(field ? "by field" : "by name");
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\gone");
        pid_t child = spawn([&] {
            HANDLE h = open_sem("gone", field);
            if (h == nullptr) return 10;
            CloseHandle(h);
            usleep(200000);  // meanwhile the creator closes it
            return open_sem("gone", field) == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND
                       ? 0
                       : 11;
        });
        usleep(100000);
        CloseHandle(s);
        EXPECT_EQ(reap(child), 0);
    }
}

// The 16-byte field names what "Global\\" and the field up to its NUL name, all 16 bytes when it
// has none; an empty one fails as the name "Global\\" does.
TEST_F(PortSync, OpenByFieldAsByName) {
    struct Case {
        const char* field;  // 16 bytes
        const char* name;
    } const cases[] = {
        {"short\0xxxxxxxxxx", "Global\\short"},           {"short\0yyyyyyyyyy", "Global\\short"},
        {"sixteen_letters_", "Global\\sixteen_letters_"}, {"\0zzzzzzzzzzzzzzz", "Global\\"},
        {"no\\slash\0xxxxxx", "Global\\no\\slash"},
    };
    HANDLE mine[2] = {CreateSemaphoreA(nullptr, 0, 9, "Global\\short"),
                      CreateSemaphoreA(nullptr, 0, 9, "Global\\sixteen_letters_")};
    ASSERT_NE(mine[0], nullptr);
    ASSERT_NE(mine[1], nullptr);
    for (int round = 0; round < 2; ++round) {  // the second one finds the closed handles
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SetLastError(0);
            HANDLE by_name = OpenSemaphoreA(SYNCHRONIZE, FALSE, c.name);
            DWORD name_err = GetLastError();
            SetLastError(0);
            HANDLE by_field = port::open_semaphore_global(c.field);
            EXPECT_EQ(GetLastError(), name_err);
            ASSERT_EQ(by_field == nullptr, by_name == nullptr);
            if (by_field == nullptr) continue;
            EXPECT_NE(by_field, by_name);
            EXPECT_TRUE(ReleaseSemaphore(by_field, 1, nullptr));
            EXPECT_EQ(WaitForSingleObject(by_name, 0), WAIT_OBJECT_0);  // the same object
            CloseHandle(by_field);
            CloseHandle(by_name);
        }
    }
    CloseHandle(mine[0]);
    CloseHandle(mine[1]);
    // Removed: at once, also for the handle just parked.
    EXPECT_EQ(port::open_semaphore_global("short\0xxxxxxxxxx"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Handles of another process's objects, closed and opened again by name: going round more names
// than a thread keeps closed handles of, and from threads that then exit (what they kept goes
// with them; the leak checker of sanitised builds sees any handle left behind).
TEST_F(PortSync, ReopenedHandlesAcrossNamesAndThreads) {
    constexpr int kNames = 6, kRounds = 10, kThreads = 3;
    auto name = [](int i) { return "Global\\reopen" + std::to_string(i); };
    Gate made, go;
    pid_t creator = spawn([&] {
        // The creator's own handles, kept open from creation to the final count, so the objects
        // outlast every open and close in the parent.
        HANDLE s[kNames];
        for (int i = 0; i < kNames; ++i) {
            s[i] = leave_open(CreateSemaphoreA(nullptr, 0, 100, name(i).c_str()));
            if (s[i] == nullptr) return 10;
        }
        made.post();
        go.wait();
        // Ten rounds release each name once, so 10 counts are expected, and name 0 has 3 more from
        // the threads, 13 in all. The exit code 20 + i tells which name was wrong.
        for (int i = 0; i < kNames; ++i)
            if (drain(s[i]) != kRounds + (i == 0 ? kThreads : 0)) return 20 + i;
        return 0;
    });
    ASSERT_TRUE(made.wait());
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNames; ++i) {
            HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name(i).c_str());
            ASSERT_NE(h, nullptr);
            EXPECT_TRUE(ReleaseSemaphore(h, 1, nullptr));
            EXPECT_TRUE(CloseHandle(h));
        }
    }
    std::vector<std::thread> threads;
    // Failures are counted here and checked after the joins, because a fatal check inside a thread
    // would leave only that thread's function.
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name(0).c_str());
            if (h == nullptr || !ReleaseSemaphore(h, 1, nullptr) || !CloseHandle(h)) ++failed;
        });
    }
    // All threads must be finished before go is posted, since the creator counts the releases as
    // soon as it passes the gate.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    go.post();
    EXPECT_EQ(reap(creator), 0);
}

// Objects of the same name in two IPC folders: each open finds the object of the folder set at
// the time, however recently the other was opened.
TEST_F(PortSync, OpenFollowsTheIpcFolder) {
    const std::string a = inst_.native("ipc"), b = inst_.native("ipc2");
    Gate made, done;
    pid_t server = spawn([&] {
        setenv("QALPORT_IPCDIR", a.c_str(), 1);
        HANDLE in_a = CreateSemaphoreA(nullptr, 1, 5, "Global\\same");
        setenv("QALPORT_IPCDIR", b.c_str(), 1);
        HANDLE in_b = CreateSemaphoreA(nullptr, 3, 5, "Global\\same");
        if (in_a == nullptr || in_b == nullptr) return 10;
        made.post();
        done.wait();
        return 0;
    });
    ASSERT_TRUE(made.wait());
    auto take_all = [](bool field) {
        HANDLE h = open_sem("same", field);
        if (h == nullptr) return -1;
        int n = drain(h);
        CloseHandle(h);
        return n;
    };
    struct Step {
        const std::string* dir;
        int counts;
        bool field;  // opened by the 16-byte field, as the client's primitives do
    } const steps[] = {{&a, 1, false}, {&b, 3, true},  {&a, 0, true}, {nullptr, -1, true},
                       {&b, 0, false}, {&a, 0, false}, {&b, 0, true}};
    for (const Step& st : steps) {
        if (st.dir != nullptr)
            setenv("QALPORT_IPCDIR", st.dir->c_str(), 1);
        else
            unsetenv("QALPORT_IPCDIR");  // the default folder has no such object
        EXPECT_EQ(take_all(st.field), st.counts) << (st.dir != nullptr ? *st.dir : "unset");
    }
    setenv("QALPORT_IPCDIR", a.c_str(), 1);
    done.post();
    EXPECT_EQ(reap(server), 0);
}

TEST_F(PortSync, InterlockedOnSharedWords) {
    // An anonymous shared mapping starts as zeros and stays common to parent and forked children,
    // which gives real contention between processes.
    auto* words = static_cast<LONG*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(words, MAP_FAILED);
    // The exchange returns the value it replaced, 0 for the fresh page and then the 'S' just
    // stored.
    EXPECT_EQ(InterlockedExchange(&words[0], 'S'), 0);
    EXPECT_EQ(InterlockedExchange(&words[0], 0xFF), 'S');
    EXPECT_EQ(InterlockedCompareExchange(&words[0], 7, 1), 0xFF);  // no match: unchanged
    EXPECT_EQ(words[0], 0xFF);
    EXPECT_EQ(InterlockedCompareExchange(&words[0], 7, 0xFF), 0xFF);
    EXPECT_EQ(words[0], 7);
    // Increments by compare-exchange from two processes lose nothing.
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            LONG v;
            // The store happens only if the word still holds v. If the other process changed it in
            // between, a different value comes back and the loop reads again, so no increment
            // overwrites another.
            do v = words[1];
            while (InterlockedCompareExchange(&words[1], v + 1, v) != v);
        }
        return 0;
    };
    pid_t a = spawn(add), b = spawn(add);
    EXPECT_EQ(reap(a), 0);
    EXPECT_EQ(reap(b), 0);
    // Two processes with 20000 increments each. A plain read, add and write could lose some of
    // them.
    EXPECT_EQ(words[1], 40000);
    munmap(words, 4096);
}

TEST_F(PortSync, Faults) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 5, "Global\\faulty");
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\faultev");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(e, nullptr);
    // Several faults are joined by commas, each with its own call number and error code. "@2=5"
    // fails the second call with 5, and the '+' in "@1+=298" fails the first call and those after
    // it.
    port::fault_set(
        "OpenSemaphoreA@2=5,WaitForSingleObject@1=6,ReleaseSemaphore@1+=298,"
        "SetEvent@1=31,CreateMutexA@1=8,WaitForMultipleObjects@1=87");
    // Call number one passes untouched; the fault waits for the second open.
    HANDLE first = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\faulty");
    EXPECT_NE(first, nullptr);
    CloseHandle(first);
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\faulty"), nullptr);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);  // the count was not taken by the fault
    // Two rounds, to show that a fault with '+' is not used up by its first hit.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
        EXPECT_EQ(GetLastError(), 298u);
    }
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), 31u);
    // The failed SetEvent must not have set the event before reporting the error.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\faultmx"), nullptr);
    EXPECT_EQ(GetLastError(), 8u);
    // The fault has to strike before the mutex's file is created.
    EXPECT_FALSE(object_file_exists("faultmx"));
    EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), 87u);
    // The ReleaseSemaphore fault has no last call, so it would stay armed until it is cleared.
    port::fault_set(nullptr);
    CloseHandle(s);
    CloseHandle(e);
}

// The object file byte by byte: header, then the semaphore's state at 64.
TEST_F(PortSync, ObjectFileLayout) {
    HANDLE s = CreateSemaphoreA(nullptr, 2, 7, "Global\\layout");
    ASSERT_NE(s, nullptr);
    int fd = open(object_file("layout").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char b[128];
    ASSERT_EQ(pread(fd, b, sizeof b, 0), static_cast<ssize_t>(sizeof b));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, b + off, 4);
        return v;
    };
    EXPECT_EQ(memcmp(b, "TKOB", 4), 0);
    EXPECT_EQ(b[4] | b[5] << 8, 2);  // version
    EXPECT_EQ(b[6] | b[7] << 8, 1);  // type: semaphore
    EXPECT_EQ(u32(8), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(u32(12), 0u);  // not persistent
    EXPECT_EQ(u32(32), 0u);  // not removed
    EXPECT_EQ(u32(64), 2u);  // count
    EXPECT_EQ(u32(68), 0u);  // head and tail of the line: nobody queued
    EXPECT_EQ(u32(72), 7u);  // maximum
    EXPECT_EQ(u32(76), 0u);  // waiters asleep on the count
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ReleaseSemaphore(s, 3, nullptr);
    fd = open(object_file("layout").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, b, 72, 0), 72);
    close(fd);
    EXPECT_EQ(u32(64), 5u);
    CloseHandle(s);
}

TEST_F(PortSync, ObjectModeNeverWorldWritable) {
    struct Case {
        const char* setting;
        unsigned mode;
    } const cases[] = {{"0600", 0600}, {"0666", 0664}, {"0640", 0640}};
    // This mask would cut 0666 down to 0644 if the mode were only passed to open. The expected
    // 0664 therefore shows that the group's write bit survives the umask and only the one for
    // others is dropped.
    umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        setenv("QALPORT_IPCMODE", c.setting, 1);
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Global\\moded");
        ASSERT_NE(e, nullptr);
        struct stat st;
        ASSERT_EQ(stat(object_file("moded").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // The creator's close removes the file, so the next row creates it anew with its own mode.
        CloseHandle(e);
    }
    // Later tests in the same process, such as one that expects the default mode, would otherwise
    // inherit the last setting.
    unsetenv("QALPORT_IPCMODE");
}

}  // namespace
