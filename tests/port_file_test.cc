// Files on Windows paths: CreateFileA dispositions and share modes, reading, writing and
// seeking, drive devices, atomic replacement by MoveFileExA, deletion, temporary file names,
// attributes, and injected faults.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempInstall;

HANDLE open_rw(const std::string& win, DWORD disposition, DWORD share = FILE_SHARE_READ) {
    return CreateFileA(win.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(PortFile, CreateDispositions) {
    struct Case {
        const char* name;
        DWORD disposition;
        bool existed;
        bool opens;
        DWORD error;          // GetLastError after the call
        const char* content;  // of the file afterwards; nullptr: no file
    };
    const Case cases[] = {
        {"new on missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {"new on existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {"always on missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"always on existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {"existing on missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"existing on existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {"open always on missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"open always on existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {"truncate on missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"truncate on existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {"bad disposition", 9, true, false, ERROR_INVALID_PARAMETER, "old"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempInstall inst;
        if (k.existed) inst.write("qal/TMP/f.dat", "old");
        SetLastError(12345);
        HANDLE h = open_rw(TempInstall::win("qal/TMP/f.dat"), k.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.opens);
        EXPECT_EQ(GetLastError(), k.error);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(inst.exists("qal/TMP/f.dat"), k.content != nullptr);
        if (k.content != nullptr) {
            EXPECT_EQ(inst.read("qal/TMP/f.dat"), k.content);
        }
    }
}

TEST(PortFile, OpenErrors) {
    TempInstall inst;
    inst.write("qal/TMP/f.dat", "x");
    struct Case {
        std::string path;
        DWORD disposition;
        DWORD error;
    };
    const Case cases[] = {
        {TempInstall::win("qal/NOPE/f.dat"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {TempInstall::win("qal/NOPE/f.dat"), CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {TempInstall::win("qal/TMP/f.dat/x"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {TempInstall::win("qal/TMP"), OPEN_EXISTING, ERROR_ACCESS_DENIED},  // a folder
        {"Z:\\x", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},                     // no such drive
        {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(open_rw(k.path, k.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.error);
    }
}

// A FIFO under a file's name does not stall the caller: open returns at once.
TEST(PortFile, FifoDoesNotBlockOpen) {
    TempInstall inst;
    ASSERT_EQ(mkfifo(inst.native("qal/TMP/fifo").c_str(), 0600), 0);
    HANDLE h = CreateFileA(TempInstall::win("qal/TMP/fifo").c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

// A handle opened without sharing keeps every other port handle off the file; sharing handles
// coexist. Truncation waits until the file is known to be free.
TEST(PortFile, ShareModes) {
    TempInstall inst;
    std::string f = TempInstall::win("qal/CORE/CORE");
    HANDLE a = open_rw(f, CREATE_ALWAYS, 0);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(a, "dump", 4, &n, nullptr));
    EXPECT_EQ(open_rw(f, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(open_rw(f, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(inst.read("qal/CORE/CORE"), "dump");  // the refused CREATE_ALWAYS truncated nothing
    CloseHandle(a);

    HANDLE b = open_rw(f, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE c = open_rw(f, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_rw(f, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    CloseHandle(b);
    CloseHandle(c);
}

TEST(PortFile, ReadWriteAndSeek) {
    TempInstall inst;
    HANDLE h = open_rw(TempInstall::win("qal/TMP/rw"), CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_TRUE(FlushFileBuffers(h));

    struct Seek {
        LONG distance;
        DWORD method;
        DWORD position;
        const char* rest;  // what a read from there gives
    };
    const Seek seeks[] = {
        {0, FILE_BEGIN, 0, "hello world"},
        {6, FILE_BEGIN, 6, "world"},
        {-5, FILE_END, 6, "world"},
        {0, FILE_END, 11, ""},
    };
    for (const Seek& s : seeks) {
        SCOPED_TRACE(s.position);
        EXPECT_EQ(SetFilePointer(h, s.distance, nullptr, s.method), s.position);
        char buf[32] = {};
        ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(std::string(buf, n), s.rest);
    }
    SetFilePointer(h, 2, nullptr, FILE_BEGIN);
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u);  // unmoved
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // With the high word the distance is 64 bits wide: 1 + 2^32.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 1, &high, FILE_BEGIN), 1u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 1u);
    EXPECT_EQ(high, 1);
    CloseHandle(h);

    // A write in the middle overwrites; the file holds exactly the bytes written.
    h = open_rw(TempInstall::win("qal/TMP/rw"), OPEN_EXISTING);
    SetFilePointer(h, 6, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, "W", 1, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(inst.read("qal/TMP/rw").substr(0, 11), std::string("hello World"));
}

TEST(PortFile, HandlesOfTheWrongKind) {
    TempInstall inst;
    HANDLE s = CreateNamedPipeA("\\\\.\\pipe\\kind", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0,
                                0, nullptr);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(s, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FlushFileBuffers(s));  // nothing to flush on a pipe
    CloseHandle(s);
    char b[4];
    DWORD n = 7;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(nullptr, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// "\\.\X:" opens drive X's root as a device; other device names name nothing.
TEST(PortFile, DevicePaths) {
    TempInstall inst;
    struct Case {
        const char* path;
        bool opens;
        DWORD error;
    };
    const Case cases[] = {
        {"\\\\.\\Q:", true, ERROR_SUCCESS},
        {"\\\\.\\q:", true, ERROR_SUCCESS},
        {"\\\\.\\C:", true, ERROR_SUCCESS},
        {"\\\\.\\Z:", false, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive0", false, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\COM1", false, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\", false, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        HANDLE h =
            CreateFileA(k.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.opens);
        if (!k.opens) {
            EXPECT_EQ(GetLastError(), k.error);
        }
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

TEST(PortFile, MoveFileEx) {
    struct Case {
        const char* name;
        bool target_exists;
        DWORD flags;
        bool moves;
        DWORD error;
    };
    const Case cases[] = {
        {"replace", true, MOVEFILE_REPLACE_EXISTING, true, 0},
        {"replace nothing", false, MOVEFILE_REPLACE_EXISTING, true, 0},
        {"plain onto existing", true, 0, false, ERROR_ALREADY_EXISTS},
        {"plain", false, 0, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempInstall inst;
        inst.write("qal/TMP/r.log", "new");
        if (k.target_exists) inst.write("qal/TMP/r.old", "old");
        EXPECT_EQ(MoveFileExA(TempInstall::win("qal/TMP/r.log").c_str(),
                              TempInstall::win("qal/TMP/r.old").c_str(), k.flags),
                  k.moves ? TRUE : FALSE);
        if (!k.moves) {
            EXPECT_EQ(GetLastError(), k.error);
        }
        EXPECT_EQ(inst.read("qal/TMP/r.old"), k.moves ? "new" : "old");
        EXPECT_EQ(inst.exists("qal/TMP/r.log"), !k.moves);
    }
    TempInstall inst;
    EXPECT_FALSE(MoveFileExA(TempInstall::win("qal/TMP/none").c_str(),
                             TempInstall::win("qal/TMP/x").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    inst.write("qal/TMP/a", "a");
    EXPECT_FALSE(MoveFileExA(TempInstall::win("qal/TMP/a").c_str(),
                             TempInstall::win("qal/NOPE/a").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(MoveFileExA(TempInstall::win("qal/TMP/a").c_str(),
                             TempInstall::win("qal/TMP").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // onto a folder
    EXPECT_EQ(inst.read("qal/TMP/a"), "a");
}

TEST(PortFile, MoveFileExAcrossFileSystems) {
    TempInstall inst;
    char tmpl[] = "/dev/shm/teskcli-move-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
    std::string other = tmpl;
    struct stat a, b;
    stat(inst.root().c_str(), &a);
    stat(other.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        rmdir(other.c_str());
        GTEST_SKIP() << "one file system";
    }
    inst.write("qal/TMP/a", "a");
    EXPECT_FALSE(MoveFileExA(TempInstall::win("qal/TMP/a").c_str(), (other + "/a").c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_EQ(inst.read("qal/TMP/a"), "a");
    rmdir(other.c_str());
}

// While one thread replaces the log over and over, another opens it over and over: the name
// never goes missing, and every open finds one whole generation.
TEST(PortFile, ReplacementIsAtomic) {
    TempInstall inst;
    inst.write("qal/TMP/live", "gen-0000");
    std::string live = TempInstall::win("qal/TMP/live");
    std::string next = TempInstall::win("qal/TMP/next");
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0}, torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            HANDLE h = CreateFileA(live.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                ++missing;
                continue;
            }
            char buf[16];
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n != 8 || memcmp(buf, "gen-", 4) != 0)
                ++torn;
            CloseHandle(h);
            ++reads;
        }
    });
    int done = 0;
    for (int i = 1; i <= 2000; ++i, done = i - 1) {
        HANDLE h = open_rw(next, CREATE_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE);
        char text[16];
        snprintf(text, sizeof text, "gen-%04d", i);
        DWORD n;
        bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, text, 8, &n, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (!ok || !MoveFileExA(next.c_str(), live.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            ADD_FAILURE() << "generation " << i << ": error " << GetLastError();
            break;
        }
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(done, 2000);
    EXPECT_EQ(inst.read("qal/TMP/live"), "gen-2000");
}

TEST(PortFile, DeleteFile) {
    TempInstall inst;
    inst.write("qal/TMP/d", "x");
    struct Case {
        const char* rel;
        bool deletes;
        DWORD error;
    };
    const Case cases[] = {
        {"qal/TMP/d", true, 0},
        {"qal/TMP/d", false, ERROR_FILE_NOT_FOUND},  // already gone
        {"qal/NOPE/d", false, ERROR_PATH_NOT_FOUND},
        {"qal/TMP", false, ERROR_ACCESS_DENIED},  // a folder
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rel);
        EXPECT_EQ(DeleteFileA(TempInstall::win(k.rel).c_str()), k.deletes ? TRUE : FALSE);
        if (!k.deletes) {
            EXPECT_EQ(GetLastError(), k.error);
        }
    }
    EXPECT_TRUE(fs::is_directory(inst.native("qal/TMP")));
}

TEST(PortFile, TempFileNames) {
    TempInstall inst;
    std::string dir = TempInstall::win("qal/CORE");
    char out[260];
    // A given number only forms the name: "PRE<hex>.TMP", the prefix cut to three characters.
    struct Case {
        std::string dir;
        const char* prefix;
        DWORD unique;
        std::string name;
    };
    const Case cases[] = {
        {dir, "qal", 0x1A2B, dir + "\\qal1A2B.TMP"},
        {dir + "\\", "qalx", 0x12345, dir + "\\qal2345.TMP"},
        {dir, "ab", 7, dir + "\\ab7.TMP"},
        {dir, "", 0xF, dir + "\\F.TMP"},
        {".", "qal", 0xBEEF, ".\\qalBEEF.TMP"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(GetTempFileNameA(k.dir.c_str(), k.prefix, k.unique, out), k.unique);
        EXPECT_EQ(std::string(out), k.name);
    }
    EXPECT_TRUE(fs::is_empty(inst.native("qal/CORE")));

    // Number 0: a new empty file under a fresh name each time, its number returned.
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i) {
        DWORD n = GetTempFileNameA(dir.c_str(), "qal", 0, out);
        ASSERT_NE(n, 0u) << GetLastError();
        char want[32];
        snprintf(want, sizeof want, "\\qal%X.TMP", n);
        EXPECT_EQ(std::string(out), dir + want);
        EXPECT_TRUE(names.insert(out).second) << out;
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(inst.native("qal/CORE"))) {
        EXPECT_EQ(fs::file_size(e.path()), 0u);
        ++files;
    }
    EXPECT_EQ(files, 300u);
}

// Processes that make temporary files in one folder at once never get the same name.
TEST(PortFile, TempFileNamesUniqueAcrossProcesses) {
    TempInstall inst;
    std::string dir = TempInstall::win("qal/TMP");
    constexpr int kProcs = 4, kEach = 150;
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        if (pids[p] == 0) {
            char out[260];
            for (int i = 0; i < kEach; ++i)
                if (GetTempFileNameA(dir.c_str(), "qal", 0, out) == 0) _exit(1);
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(inst.native("qal/TMP"))) ++files;
    EXPECT_EQ(files, static_cast<size_t>(kProcs * kEach));
}

TEST(PortFile, TempFileNameErrors) {
    TempInstall inst;
    inst.write("qal/TMP/file", "x");
    char out[260];
    struct Case {
        std::string dir;
        DWORD error;
    };
    const Case cases[] = {
        {TempInstall::win("qal/NOPE"), ERROR_DIRECTORY},
        {TempInstall::win("qal/TMP/file"), ERROR_DIRECTORY},
        {"Z:\\x", ERROR_DIRECTORY},
        {"Q:\\" + std::string(250, 'd'), ERROR_BUFFER_OVERFLOW},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dir);
        EXPECT_EQ(GetTempFileNameA(k.dir.c_str(), "qal", 0, out), 0u);
        EXPECT_EQ(GetLastError(), k.error);
    }
    // A folder the process may not write to (unless it may write anywhere).
    if (geteuid() != 0) {
        chmod(inst.native("qal/CORE").c_str(), 0500);
        EXPECT_EQ(GetTempFileNameA(TempInstall::win("qal/CORE").c_str(), "qal", 0, out), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST(PortFile, Attributes) {
    TempInstall inst;
    inst.write("qal/TMP/f", "x");
    struct Case {
        std::string path;
        DWORD attributes;
        DWORD error;
    };
    const Case cases[] = {
        {TempInstall::win("qal/TMP"), FILE_ATTRIBUTE_DIRECTORY, 0},
        {TempInstall::win("qal/TMP/"), FILE_ATTRIBUTE_DIRECTORY, 0},
        {"Q:\\", FILE_ATTRIBUTE_DIRECTORY, 0},
        {TempInstall::win("qal/TMP/f"), FILE_ATTRIBUTE_NORMAL, 0},
        {TempInstall::win("qal/TMP/g"), INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {TempInstall::win("qal/NOPE/g"), INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {TempInstall::win("qal/TMP/f/g"), INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"Z:\\", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesA(k.path.c_str()), k.attributes);
        EXPECT_EQ(GetLastError(), k.error);
    }
}

// Each call fails as planned, exactly once, and leaves nothing behind.
TEST(PortFile, FaultsFailTheNamedCall) {
    TempInstall inst;
    inst.write("qal/TMP/a", "a");
    std::string a = TempInstall::win("qal/TMP/a");
    std::string b = TempInstall::win("qal/TMP/b");
    std::string dir = TempInstall::win("qal/TMP");
    char out[260];
    struct Case {
        const char* op;
        std::function<bool()> call;  // true when the call succeeded
    };
    const Case cases[] = {
        {"CreateFileA",
         [&] {
             HANDLE h = open_rw(b, CREATE_ALWAYS);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         }},
        {"MoveFileExA",
         [&] {
             return MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) &&
                    MoveFileExA(b.c_str(), a.c_str(), 0);
         }},
        {"DeleteFileA",
         [&] {
             inst.write("qal/TMP/c", "c");
             return DeleteFileA(TempInstall::win("qal/TMP/c").c_str()) != FALSE;
         }},
        {"GetTempFileNameA",
         [&] { return GetTempFileNameA(dir.c_str(), "qal", 0, out) != 0 && DeleteFileA(out); }},
        {"GetFileAttributesA",
         [&] { return GetFileAttributesA(a.c_str()) == FILE_ATTRIBUTE_NORMAL; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.op);
        port::fault_set((std::string(k.op) + "@1=29").c_str());
        EXPECT_FALSE(k.call());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
        EXPECT_TRUE(k.call());
        port::fault_set(nullptr);
        DeleteFileA(b.c_str());
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(inst.native("qal/TMP")))
            left.insert(e.path().filename());
        EXPECT_EQ(left, std::set<std::string>{"a"});
    }

    HANDLE h = open_rw(b, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    port::fault_set("WriteFile@1=112,ReadFile@1=30,SetFilePointer@1=6,FlushFileBuffers@1=29");
    DWORD n = 9;
    EXPECT_FALSE(WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    char buf[8];
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_TRUE(FlushFileBuffers(h));
    port::fault_set(nullptr);
    CloseHandle(h);
}

// The in-memory files of the fuzz targets: reads through the port come from memory, each open
// with its own offset, the latest bytes set win, and opening for writing still reaches the disk.
TEST(PortMemFile, ReadsComeFromMemory) {
    char tmpl[] = "/tmp/teskcli-memfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/f";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("on disk", f);
    fclose(f);
    auto read_all = [](int fd) {
        std::string out;
        char buf[4];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    };
    ASSERT_EQ(port::memfile_set(path.c_str(), "first", 5), 0);
    ASSERT_EQ(port::memfile_set(path.c_str(), "in memory", 9), 0);
    struct stat st;
    int a = port::open_nonblocking(path.c_str(), O_RDONLY, 0, &st);
    int b = port::open_regular(path.c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 9);
    EXPECT_EQ(read_all(a), "in memory");
    EXPECT_EQ(read_all(b), "in memory");  // an offset of its own
    close(a);
    close(b);
    int c = port::open_regular(path.c_str(), O_RDONLY);  // from the start again
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_all(c), "in memory");
    close(c);
    int w = port::open_nonblocking(path.c_str(), O_RDWR, 0, &st);
    ASSERT_GE(w, 0);
    EXPECT_EQ(read_all(w), "on disk");
    close(w);
    ASSERT_EQ(port::memfile_set(path.c_str(), "", 0), 0);
    int e = port::open_regular(path.c_str(), O_RDONLY);
    ASSERT_GE(e, 0);
    EXPECT_EQ(read_all(e), "");
    close(e);
    fs::remove_all(tmpl);
}

// New bytes replace the old ones whole whatever changed: a byte deep in a large file, the end
// moving in and out, a size past what was held before.
TEST(PortMemFile, EachSetReplacesTheWhole) {
    char tmpl[] = "/tmp/teskcli-memfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/f";
    std::string big(200000, '\0');
    std::string changed = big;
    changed[150000] = 'x';
    const std::string contents[] = {big,
                                    changed,
                                    big,
                                    "short",
                                    std::string(70000, 'a'),
                                    "",
                                    changed,
                                    changed + "tail",
                                    big.substr(0, 40000)};
    for (const std::string& want : contents) {
        ASSERT_EQ(port::memfile_set(path.c_str(), want.data(), want.size()), 0);
        struct stat st;
        int fd = port::open_nonblocking(path.c_str(), O_RDONLY, 0, &st);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
        std::string got(want.size() + 1, '?');
        size_t n = 0;
        for (ssize_t r; (r = read(fd, &got[n], got.size() - n)) > 0;) n += static_cast<size_t>(r);
        close(fd);
        got.resize(n);
        EXPECT_TRUE(got == want) << "size " << want.size() << ", read " << n;
    }
    fs::remove_all(tmpl);
}

}  // namespace
