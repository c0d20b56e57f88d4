// Out of memory in the port's calls: with each allocation a call makes failing in turn, the call
// gives its failure result with ERROR_NOT_ENOUGH_MEMORY, throws nothing, and leaves nothing
// behind (no file, no object, no pipe); the same call goes through once memory is back.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"

namespace {

using testing_support::TempInstall;

struct Call {
    const char* name;
    // Makes the call; true when it succeeded (releasing what it made), false when it failed
    // with the out-of-memory result (anything else fails the test).
    std::function<bool()> run;
    // Whether nothing of a failed call is left (checked after each failure).
    std::function<bool()> nothing_left;
};

bool closed(HANDLE h) { return CloseHandle(h) != FALSE; }

bool out_of_memory(bool failed_as_documented) {
    EXPECT_TRUE(failed_as_documented);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    return false;
}

TEST(PortAlloc, EveryAllocationOfACallFailsCleanly) {
    TempInstall inst;
    const std::string file = TempInstall::win("qal/TMP/new.txt");
    auto exists = [&](const std::string& rel) {
        struct stat st;
        return stat(inst.native(rel).c_str(), &st) == 0;
    };
    // An object of another handle, so that the opens below find it.
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "Global\\held");
    ASSERT_NE(held, nullptr);
    HANDLE server =
        CreateNamedPipeA("\\\\.\\pipe\\served", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);

    const std::vector<Call> calls = {
        {"CreateFileA, a new file",
         [&] {
             HANDLE h =
                 CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
             if (h != INVALID_HANDLE_VALUE) return closed(h) && DeleteFileA(file.c_str());
             return out_of_memory(true);
         },
         [&] { return !exists("qal/TMP/new.txt"); }},
        {"CreateSemaphoreA",
         [&] {
             HANDLE h = CreateSemaphoreA(nullptr, 0, 1, "Global\\sem");
             return h != nullptr ? closed(h) : out_of_memory(true);
         },
         [&] { return !exists("ipc/Global/sem"); }},
        {"CreateMutexA",
         [&] {
             HANDLE h = CreateMutexA(nullptr, FALSE, "Global\\mtx");
             return h != nullptr ? closed(h) : out_of_memory(true);
         },
         [] { return true; }},  // a named mutex persists, made or not by this call
        {"CreateFileMappingA",
         [&] {
             HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                           "Global\\map");
             return h != nullptr ? closed(h) : out_of_memory(true);
         },
         [&] { return !exists("ipc/Global/map"); }},
        {"OpenEventA of an object this process holds",
         [&] {
             HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\held");
             return h != nullptr ? closed(h) : out_of_memory(true);
         },
         [&] { return exists("ipc/Global/held") && SetEvent(held) && ResetEvent(held); }},
        {"CreateNamedPipeA",
         [&] {
             HANDLE h = CreateNamedPipeA("\\\\.\\pipe\\new", PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
             return h != INVALID_HANDLE_VALUE ? closed(h) : out_of_memory(true);
         },
         [&] { return !exists("ipc/pipe/new"); }},
        {"CreateFileA, a pipe's client end",
         [&] {
             HANDLE h = CreateFileA("\\\\.\\pipe\\served", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
             if (h == INVALID_HANDLE_VALUE) return out_of_memory(true);
             bool ok = ConnectNamedPipe(server, nullptr) && closed(h);
             return DisconnectNamedPipe(server) && ok;
         },
         [&] { return exists("ipc/pipe/served"); }},
        {"RegOpenKeyExA",
         [&] {
             HKEY k = nullptr;
             LSTATUS r =
                 RegOpenKeyExA(HKEY_LOCAL_MACHINE, testing_support::kQalKey, 0, KEY_READ, &k);
             if (r == ERROR_SUCCESS) return RegCloseKey(k) == ERROR_SUCCESS;
             EXPECT_EQ(r, ERROR_NOT_ENOUGH_MEMORY);
             return false;
         },
         [] { return true; }},
        {"_putenv of a long name",
         [&] {
             std::string name(300, 'N');
             errno = 0;
             if (_putenv((name + "=1").c_str()) == 0) return unsetenv(name.c_str()) == 0;
             EXPECT_EQ(errno, ENOMEM);
             return false;
         },
         [] { return getenv(std::string(300, 'N').c_str()) == nullptr; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        int failures = 0;
        for (int n = 1;; ++n) {
            port::fault_set(("Alloc@" + std::to_string(n) + "=8").c_str());
            bool done = c.run();
            bool reached = port::fault_calls("Alloc") >= static_cast<uint64_t>(n);
            port::fault_set(nullptr);
            if (!reached) {
                EXPECT_TRUE(done) << "the call failed without an allocation failing";
                break;
            }
            EXPECT_FALSE(done) << "allocation " << n << " failed and the call succeeded";
            EXPECT_TRUE(c.nothing_left()) << "after allocation " << n << " failed";
            ++failures;
            ASSERT_LT(n, 10);
        }
        EXPECT_GT(failures, 0) << "the call allocates nothing";
        EXPECT_TRUE(c.run()) << "without a plan";
    }
    CloseHandle(server);
    CloseHandle(held);
}

// A pipe read that needs room for a message's tail and finds none takes nothing off the pipe:
// the whole message comes with the next read.
TEST(PortAlloc, PipeReadWithoutMemoryKeepsTheMessage) {
    TempInstall inst;
    HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\rd", PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileA("\\\\.\\pipe\\rd", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(client, "message", 7, &done, nullptr));
    char buf[16] = {};
    port::fault_set("Alloc@1=8");
    EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    port::fault_set(nullptr);
    ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "message");
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
