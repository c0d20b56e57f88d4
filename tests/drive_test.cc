// Drives, terminal and platform information.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/drive.h"
#include "port/port.h"
#include "port/win.h"
#include "support/drive.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::TempInstall;

using testing_support::Cwd;
using testing_support::is_tmpfs;
using testing_support::map_drives;

// ------------------------------------------------------------------------------------------------
// CcrFreeSpaceCheck

TEST(CcrFreeSpaceCheck, ClusterRounding) {
    struct Case {
        const char* name;
        uint32_t bytes, per_cluster, per_sector, free_clusters;
        int32_t result;
    };
    const Case cases[] = {
        {"nothing needed on a full drive", 0, 8, 512, 0, 0},
        {"one byte needs a cluster", 1, 8, 512, 0, 20},
        {"one byte, one cluster", 1, 8, 512, 1, 0},
        {"whole clusters", 3 * 4096, 8, 512, 3, 0},
        {"one more byte than whole clusters", 3 * 4096 + 1, 8, 512, 3, 20},
        {"the cluster after them", 3 * 4096 + 1, 8, 512, 4, 0},
        {"every byte, byte clusters", UINT32_MAX, 1, 1, UINT32_MAX, 0},
        {"every byte, one cluster short", UINT32_MAX, 1, 1, UINT32_MAX - 1, 20},
        {"clusters beyond 32 bits", UINT32_MAX, 0x80000000u, 4096, 1, 0},
        {"no cluster size", 1, 0, 512, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ccr::util::free_space_verdict(c.bytes, c.per_cluster, c.per_sector,
                                                c.free_clusters),
                  c.result);
    }
}

TEST(CcrFreeSpaceCheck, Drives) {
    TempInstall inst;
    Cwd cwd(inst.native("qal"));
    map_drives("C=/nonexistent,Q=" + inst.root());
    EXPECT_EQ(CcrFreeSpaceCheck(nullptr, 0), 3);
    EXPECT_EQ(CcrFreeSpaceCheck("Q:\\qal\\TMP", 0), 0);
    EXPECT_EQ(CcrFreeSpaceCheck("q:", 1), 0);
    EXPECT_EQ(CcrFreeSpaceCheck("Z:\\x", 0), 2);
    EXPECT_EQ(CcrFreeSpaceCheck("C:\\x", 0), 2);
    // Without a drive letter the current directory's drive answers, whatever the path says.
    EXPECT_EQ(CcrFreeSpaceCheck("\\x", 0), 0);
    EXPECT_EQ(CcrFreeSpaceCheck("C", 0), 0);
    EXPECT_EQ(CcrFreeSpaceCheck("", 0), 0);
    {
        Cwd outside("/");
        EXPECT_EQ(CcrFreeSpaceCheck("x", 0), 2);
    }
    port::fault_set("GetDiskFreeSpaceA@1=21");
    EXPECT_EQ(CcrFreeSpaceCheck("Q:\\", 0), 2);
    port::fault_set(nullptr);
}

// ------------------------------------------------------------------------------------------------
// CcrGetDriveInf

TEST(CcrGetDriveInf, Results) {
    TempInstall inst;
    map_drives("C=/,Q=" + inst.root() + ",P=/proc,R=/dev/shm,M=/nonexistent");
    struct Case {
        const char* path;
        int32_t result;
        int32_t type;  // when the result is 0
    };
    const Case cases[] = {
        {"P:", 0, 0},                // proc: a fixed drive of no listed file system
        {"p:\\self\\status", 0, 0},  // the rest of the path is not looked at
        {"Z:", 1, 0},                // no such drive
        {"Z:\\x", 1, 0},
        {"\\\\srv\\share\\x", 1, 0},  // network paths have no drive letter
        {"M:\\", 10, 0},              // mapped to a folder that is missing
        {"\\\\.\\Q:", 0, 6},          // a device path that opens
        {"\\\\.\\q:", 0, 6},
        {"\\\\.\\Z:", 1, 0},
        {"\\\\.\\nosuch", 1, 0},  // a device that cannot be opened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int32_t type = 77;
        EXPECT_EQ(CcrGetDriveInf(c.path, &type), c.result);
        EXPECT_EQ(type, c.result == 0 ? c.type : 77);
    }
    if (is_tmpfs("/dev/shm")) {
        int32_t type = 77;
        EXPECT_EQ(CcrGetDriveInf("R:\\", &type), 10);  // a RAM disk is not a fixed drive
        EXPECT_EQ(type, 77);
    }
    EXPECT_EQ(CcrGetDriveInf("P:", nullptr), 11);
    EXPECT_EQ(CcrGetDriveInf(nullptr, nullptr), 11);
    int32_t type = 77;
    EXPECT_EQ(CcrGetDriveInf(nullptr, &type), 1);
    {
        // A relative path is on the drive of the current directory.
        Cwd cwd("/proc");
        EXPECT_EQ(CcrGetDriveInf("self", &type), 0);
        EXPECT_EQ(type, 0);
    }
    for (const char* plan : {"GetLogicalDrives@1=21", "GetVolumeInformationA@1=21"}) {
        SCOPED_TRACE(plan);
        port::fault_set(plan);
        type = 77;
        EXPECT_EQ(CcrGetDriveInf("P:", &type), 1);
        EXPECT_EQ(type, 77);
    }
    port::fault_set("GetDriveTypeA@1=21");
    EXPECT_EQ(CcrGetDriveInf("P:", &type), 10);
    port::fault_set(nullptr);
}

// ------------------------------------------------------------------------------------------------
// Terminal, network paths, affinity

// Runs f in a child whose standard input, output and error are the given descriptors (-1:
// /dev/null) and returns its exit status.
template <typename F>
int in_child(int in, int out, int err, F f) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(err >= 0 ? err : null, 2);
        _exit(f());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CcrGetTtyName, NoTerminalGivesTheFixedName) {
    // No terminal on any standard stream: "WINDOWS-TERMINAL", 16 characters and the terminator.
    EXPECT_EQ(in_child(-1, -1, -1,
                       [] {
                           char buf[64];
                           memset(buf, 'x', sizeof buf);
                           if (CcrGetTtyName(buf, 16) != -1) return 1;
                           if (buf[0] != 'x') return 2;  // nothing written when it does not fit
                           if (CcrGetTtyName(buf, 17) != 0) return 3;
                           if (memcmp(buf, "WINDOWS-TERMINAL\0x", 18) != 0) return 4;
                           if (CcrGetTtyName(buf, sizeof buf) != 0) return 5;
                           if (strcmp(buf, "WINDOWS-TERMINAL") != 0) return 6;
                           if (CcrGetTtyName(nullptr, 64) != -1 || CcrGetTtyName(buf, 0) != -1)
                               return 7;
                           return 0;
                       }),
              0);
}

TEST(CcrGetTtyName, PseudoTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    std::string name = ptsname(master);
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    static std::string expect;
    expect = name;
    auto check = [] {
        char buf[256];
        memset(buf, 'x', sizeof buf);
        int32_t exact = static_cast<int32_t>(expect.size() + 1);
        if (CcrGetTtyName(buf, exact - 1) != -1) return 1;
        if (buf[0] != 'x') return 2;  // nothing written when it does not fit
        if (CcrGetTtyName(buf, exact) != 0) return 3;
        if (expect != buf) return 4;
        if (CcrGetTtyName(nullptr, 256) != -1 || CcrGetTtyName(buf, 0) != -1) return 5;
        return 0;
    };
    // Standard input, output or error: the first that is a terminal.
    EXPECT_EQ(in_child(slave, -1, -1, check), 0);
    EXPECT_EQ(in_child(-1, slave, -1, check), 0);
    EXPECT_EQ(in_child(-1, -1, slave, check), 0);
    close(slave);
    close(master);
}

TEST(CcrGetWinNetInf, Cases) {
    struct Case {
        const char* text;
        int32_t result;
    };
    const Case cases[] = {
        {"\\\\ab\\c\\", 0},     {"\\\\server\\share\\dir\\file.txt", 0},
        {"\\\\ab\\c\\\\", 0},   {"\\\\a\\c\\", -1},     // a one-letter server
        {"\\\\ab\\c", -1},                              // no backslash after the share
        {"\\\\ab\\\\", -1},                             // an empty share
        {"\\\\ab", -1},         {"\\\\\\ab\\c\\", -1},  // an empty server
        {"\\\\.\\pipe\\x", -1},                         // the device namespace
        {"\\ab\\c\\", -1},      {"//ab/c/", -1},
        {"C:\\ab\\c\\", -1},    {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(CcrGetWinNetInf(c.text), c.result);
    }
}

TEST(CcrSetProcessAffinityUpdateMode, NotOfferedHere) {
    EXPECT_EQ(CcrSetProcessAffinityUpdateMode(0, 0), 0);
    EXPECT_EQ(CcrSetProcessAffinityUpdateMode(0xFFFFFFFFu, 1), 0);
}

}  // namespace
