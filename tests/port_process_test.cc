// Process calls: the environment with Windows sizes, run-time loading, the machine's figures,
// ExitProcess, the system's error texts, and injected faults.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempInstall;

// The folder comes from the build through PORT_TESTMOD_DIR. The tests append "/name" to it, so the
// macro has to expand to a string without relying on a slash at its end.
const std::string kModDir = PORT_TESTMOD_DIR;

// A handle the process still holds when it ends (kept reachable for the leak checker).
HANDLE volatile g_open_at_exit = nullptr;

// The values are set with setenv and read with GetEnvironmentVariableA, which shows that both work
// on one environment.
TEST(PortProcess, EnvironmentVariableSizes) {
    setenv("PORT_T_SEVEN", "abcdefg", 1);
    setenv("PORT_T_EMPTY", "", 1);
    unsetenv("PORT_T_UNSET");
    struct Case {
        const char* name;
        DWORD size;
        DWORD result;
        // A return of 0 can mean an empty value or a missing variable. Only the last error tells
        // them apart: ERROR_SUCCESS for the empty one, ERROR_ENVVAR_NOT_FOUND for the missing one.
        DWORD error;         // GetLastError afterwards (kept: 777 when not set by the call)
        const char* buffer;  // contents afterwards
    };
    const Case cases[] = {
        {"PORT_T_SEVEN", 8, 7, 777, "abcdefg"},  // fits with its terminator
        {"PORT_T_SEVEN", 64, 7, 777, "abcdefg"},
        {"PORT_T_SEVEN", 7, 8, 777, "########"},  // too small: the size needed, nothing written
        {"PORT_T_SEVEN", 0, 8, 777, "########"},
        {"PORT_T_EMPTY", 8, 0, ERROR_SUCCESS, ""},
        {"PORT_T_UNSET", 8, 0, ERROR_ENVVAR_NOT_FOUND, "########"},
        {"", 8, 0, ERROR_ENVVAR_NOT_FOUND, "########"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " in " + std::to_string(k.size));
        char buf[65];
        memset(buf, '#', sizeof buf);
        // Ending the fill here makes an untouched buffer read as eight '#', the string the table
        // expects when nothing was written. A 7-character value with its terminator fills exactly
        // bytes 0 to 7.
        buf[8] = '\0';
        // A marker that no row expects from the call itself. If 777 is still there afterwards, the
        // call left the last error alone.
        SetLastError(777);
        EXPECT_EQ(GetEnvironmentVariableA(k.name, buf, k.size), k.result);
        EXPECT_EQ(GetLastError(), k.error);
        EXPECT_STREQ(buf, k.buffer);
    }
    // The usual way to ask for the size: no buffer and size 0 give 7 characters plus the
    // terminator, 8.
    EXPECT_EQ(GetEnvironmentVariableA("PORT_T_SEVEN", nullptr, 0), 8u);
}

TEST(PortProcess, PutenvSetsACopyAndRemoves) {
    char text[] = "PORT_T_SERVICE=YES";
    ASSERT_EQ(_putenv(text), 0);
    // Index 15 is the 'Y': the name takes 0 to 13 and the '=' is at 14. Had the environment kept
    // this pointer, as putenv(3) does, the value would now read "NES".
    text[15] = 'N';  // the environment holds its own copy
    char buf[16];
    EXPECT_EQ(GetEnvironmentVariableA("PORT_T_SERVICE", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "YES");
    // An empty value after the '=' removes the variable, so getenv gives null here and not an
    // empty string.
    ASSERT_EQ(_putenv("PORT_T_SERVICE="), 0);
    EXPECT_EQ(getenv("PORT_T_SERVICE"), nullptr);
    EXPECT_EQ(GetEnvironmentVariableA("PORT_T_SERVICE", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(_putenv("PORT_T_SERVICE="), 0);  // removing what is not there is no error
    EXPECT_EQ(_putenv("PORT_T_A=b=c"), 0);     // the first '=' ends the name
    EXPECT_STREQ(getenv("PORT_T_A"), "b=c");

    // No '=', an empty name and an empty string are all refused. errno is cleared before each call
    // so that an old EINVAL cannot pass for a new one.
    for (const char* bad : {"NOEQUALS", "=value", ""}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(_putenv(bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(_putenv(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The test module by several spellings of its name; each load is one reference.
TEST(PortProcess, LoadLibraryNames) {
    TempInstall inst;
    // The copy gives the last name in the list, a Windows path into the temporary install, a file
    // to be found.
    fs::copy_file(kModDir + "/libteskporttest.so", inst.native("zept/LIB/libteskporttest.so"));
    // With or without an extension, and in either case of ".dll", the name leads to the same file:
    // the stem gets "lib" in front and ".so" behind. The real file name is accepted as it stands.
    const std::string names[] = {
        kModDir + "/teskporttest.dll",
        kModDir + "/teskporttest.DLL",
        kModDir + "/teskporttest",
        kModDir + "/libteskporttest.so",
        TempInstall::win("zept/LIB/teskporttest.dll"),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        HMODULE m = LoadLibraryA(name.c_str());
        ASSERT_NE(m, nullptr) << GetLastError();
        FARPROC f = GetProcAddress(m, "port_test_answer");
        ASSERT_NE(f, nullptr);
        // FARPROC says nothing about the real signature, so the pointer must be cast back to the
        // function's own type before it is called.
        EXPECT_EQ(reinterpret_cast<int (*)(void)>(f)(), 42);
        EXPECT_EQ(GetProcAddress(m, "no_such_entry"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        // Windows callers may pass a small number in place of the name pointer. It has to be
        // recognised by its value, since reading a string at address 8 would crash.
        EXPECT_EQ(GetProcAddress(m, reinterpret_cast<const char*>(8)), nullptr);  // an ordinal
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        // Gives back this round's one reference, so that the module does not stay loaded into the
        // next round or into ModuleReferences.
        EXPECT_TRUE(FreeLibrary(m));
    }
}

TEST(PortProcess, ModuleReferences) {
    std::string path = kModDir + "/teskporttest.dll";
    // This holds only while nothing else in the process has the module loaded, so a test that runs
    // earlier must free each of its loads.
    EXPECT_EQ(GetModuleHandleA("teskporttest"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    HMODULE a = LoadLibraryA(path.c_str());
    HMODULE b = LoadLibraryA(path.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Loaded modules are found by plain name, and looking does not add a reference.
    EXPECT_EQ(GetModuleHandleA("teskporttest.dll"), a);
    // The two loads make two references. Had either lookup added one, the module would still be
    // found after the second FreeLibrary below and the last check would fail.
    EXPECT_EQ(GetModuleHandleA("teskporttest"), a);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(GetModuleHandleA("teskporttest"), a);
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(GetModuleHandleA("teskporttest"), nullptr);

    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);  // the program
    EXPECT_EQ(GetModuleHandleA("kernel32"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A null module is an invalid handle here, although GetModuleHandleA takes a null name to mean
    // the program.
    EXPECT_EQ(GetProcAddress(nullptr, "port_test_answer"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(PortProcess, LoadLibraryFailures) {
    TempInstall inst;
    // This file is found under the name broken.dll but cannot be loaded as a library. The caller
    // gets the same ERROR_MOD_NOT_FOUND as for a file that does not exist.
    inst.write("zept/LIB/libbroken.so", "not a shared object");
    const std::string names[] = {
        "no_such_converter.dll", kModDir + "/no_such_converter.dll",
        TempInstall::win("zept/LIB/broken.dll"),
        "Z:\\LIB\\teskporttest.dll",  // no drive Z
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoadLibraryA(name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PortProcess, ErrorModeIsKept) {
    // SetErrorMode returns the mode it replaces, so each call checks what the one before it
    // stored, and the last one puts the first mode back.
    DWORD first = SetErrorMode(SEM_FAILCRITICALERRORS);
    EXPECT_EQ(SetErrorMode(SEM_NOOPENFILEERRORBOX), static_cast<DWORD>(SEM_FAILCRITICALERRORS));
    EXPECT_EQ(SetErrorMode(first), static_cast<DWORD>(SEM_NOOPENFILEERRORBOX));
}

TEST(PortProcess, IdentityAndSystemInfo) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    SYSTEM_INFO si;
    // The fill makes a field that the call forgets to set fail the equality checks below, instead
    // of passing or failing by chance.
    memset(&si, 0xEE, sizeof si);
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    // Both figures are the page size here. Windows usually reports a coarser granularity of 64
    // KiB, so callers must not count on that.
    EXPECT_EQ(si.dwAllocationGranularity, si.dwPageSize);
    EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_NE(si.dwActiveProcessorMask, 0u);
    EXPECT_LT(si.lpMinimumApplicationAddress, si.lpMaximumApplicationAddress);
}

// ExitProcess ends with the code, after stdio is flushed and the exit handlers have run, so a
// pipe the process served is gone with it.
// The clock counts nanoseconds forwards; the thread id is the kernel's, per thread, and a forked
// child's thread has its own.
TEST(PortProcess, ClockAndThreadId) {
    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    usleep(2000);
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    // At 1000000000 ticks a second a tick is one nanosecond, so the sleep of 2000 microseconds is
    // at least 2000000 ticks. The upper bound of two seconds catches a wrong unit and still leaves
    // room for a slow machine.
    EXPECT_GE(b.QuadPart - a.QuadPart, 2000000);
    EXPECT_LT(b.QuadPart - a.QuadPart, 2000000000);
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Counting starts at fault_set: the three good calls above do not matter, the next call passes
    // and the one after it fails with 31.
    port::fault_set("QueryPerformanceCounter@2=31");
    EXPECT_TRUE(QueryPerformanceCounter(&a));
    EXPECT_FALSE(QueryPerformanceCounter(&a));
    EXPECT_EQ(GetLastError(), 31u);
    port::fault_set(nullptr);

    const DWORD main_tid = GetCurrentThreadId();
    EXPECT_EQ(main_tid, static_cast<DWORD>(gettid()));
    DWORD other = 0, other_real = 0;
    // gettid answers for the calling thread, so the value to compare with must be taken inside the
    // thread. The join makes both results ready to read.
    std::thread([&] {
        other = GetCurrentThreadId();
        other_real = static_cast<DWORD>(gettid());
    }).join();
    EXPECT_EQ(other, other_real);
    EXPECT_NE(other, main_tid);
    fflush(nullptr);
    pid_t child = fork();
    // An id remembered from before the fork would be the parent's and fail here. The child reports
    // through its exit status and uses _exit, so none of the test program's exit handlers run in
    // it.
    if (child == 0) _exit(GetCurrentThreadId() == static_cast<DWORD>(gettid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentThreadId(), main_tid);
}

// ExitProcess ends its caller, so it runs in a forked child, and the parent judges it by three
// traces: the exit code, the text that came through stdout, and the pipe's files.
TEST(PortProcess, ExitProcessFlushesAndCleansUp) {
    TempInstall inst;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // With stdout on a pipe, stdio holds the short text in its buffer. It reaches the parent
        // only if ExitProcess flushes it.
        dup2(out[1], 1);
        HANDLE s = CreateNamedPipeA("\\\\.\\pipe\\exiting", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                    1, 0, 0, 0, nullptr);
        if (s == INVALID_HANDLE_VALUE) _exit(90);
        // The handle is never closed by hand, so the removal of the pipe's files has to come from
        // the exit path.
        g_open_at_exit = s;
        fputs("buffered, not flushed", stdout);
        ExitProcess(7);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the data and would hang.
    close(out[1]);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(text, "buffered, not flushed");
    EXPECT_FALSE(inst.exists("ipc/pipe/exiting"));
    EXPECT_FALSE(inst.exists("ipc/pipeinfo/exiting"));
}

TEST(PortProcess, SystemErrorTexts) {
    struct Case {
        DWORD id;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
        {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired.\r\n"},
        {ERROR_PIPE_BUSY, "All pipe instances are busy.\r\n"},
        {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
        {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe.\r\n"},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
        {ERROR_ENVVAR_NOT_FOUND,
         "The system could not find the environment option that was entered.\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        char buf[256];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, k.id, 0, buf, sizeof buf, nullptr);
        // The count includes the line break but not the terminator.
        EXPECT_EQ(n, strlen(k.text));
        EXPECT_STREQ(buf, k.text);
    }
    char buf[64];
    // One line: no line break at the end.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                             ERROR_ACCESS_DENIED, 0, buf, sizeof buf, nullptr),
              17u);
    // The text alone is 17 characters. With "\r\n" it is 19, and the terminator brings the buffer
    // it needs to 20, which is where the sizes 20 and 19 below come from.
    EXPECT_STREQ(buf, "Access is denied.");
    // Exactly the text, its line break and the terminator fit; one byte less does not.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 20,
                             nullptr),
              19u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 19,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, buf, sizeof buf,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // Error 2 has a text, but without FORMAT_MESSAGE_FROM_SYSTEM the call is given no source to
    // take it from, so the arguments are refused.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf, sizeof buf,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PortProcess, FaultsFailTheNamedCall) {
    std::string path = kModDir + "/teskporttest.dll";
    // This reference keeps the module loaded while the table runs, since the GetModuleHandleA and
    // GetProcAddress cases need it there.
    HMODULE m = LoadLibraryA(path.c_str());
    ASSERT_NE(m, nullptr);
    setenv("PORT_T_F", "v", 1);
    char buf[64];
    struct Case {
        const char* op;
        std::function<bool()> call;  // true when the call succeeded
    };
    const Case cases[] = {
        {"GetEnvironmentVariableA",
         [&] { return GetEnvironmentVariableA("PORT_T_F", buf, sizeof buf) == 1; }},
        {"LoadLibraryA",
         [&] {
             HMODULE h = LoadLibraryA(path.c_str());
             // When the injected fault makes the load return null, FreeLibrary is not reached and
             // so cannot replace the last error that is checked afterwards.
             return h != nullptr && FreeLibrary(h);
         }},
        {"GetModuleHandleA", [&] { return GetModuleHandleA("teskporttest") == m; }},
        {"GetProcAddress", [&] { return GetProcAddress(m, "port_test_answer") != nullptr; }},
        {"FreeLibrary",
         [&] { return LoadLibraryA(path.c_str()) != nullptr && FreeLibrary(m) != FALSE; }},
        {"FormatMessageA",
         [&] {
             return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, sizeof buf,
                                   nullptr) != 0;
         }},
        {"InitializeSecurityDescriptor",
         [&] {
             SECURITY_DESCRIPTOR sd;
             return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) != FALSE;
         }},
        {"SetSecurityDescriptorDacl",
         [&] {
             SECURITY_DESCRIPTOR sd;
             // The descriptor must be initialised first, or the call under test would fail for
             // that reason even without a fault. Only the named call is set to fail, so this one
             // works.
             InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
             return SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE) != FALSE;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.op);
        // Builds for example "LoadLibraryA@1=8": the call's name, which call is to fail, and the
        // error it leaves. Here 8 is ERROR_NOT_ENOUGH_MEMORY.
        port::fault_set((std::string(k.op) + "@1=8").c_str());
        EXPECT_FALSE(k.call());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        // The fault was for the first call only, so the same call now succeeds, which also shows
        // that the failure left nothing broken behind.
        EXPECT_TRUE(k.call());
    }
    // _putenv is a C run-time call: its failure is in errno.
    port::fault_set("_putenv@1=12");
    EXPECT_EQ(_putenv("PORT_T_F=w"), -1);
    EXPECT_EQ(errno, 12);
    // The old value is still there: an injected failure comes before any change to the
    // environment.
    EXPECT_STREQ(getenv("PORT_T_F"), "v");
    EXPECT_EQ(_putenv("PORT_T_F=w"), 0);
    EXPECT_STREQ(getenv("PORT_T_F"), "w");
    port::fault_set(nullptr);
    FreeLibrary(m);
}

}  // namespace
