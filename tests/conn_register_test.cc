// Registration with a qalrefd child: the slot the library fills, the entry it keeps, a second
// call, unregistration, and every failure with its code, its report and nothing left behind.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "qalrefd.h"
#include "state/procstate.h"
#include "support/leftovers.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "support/sysreport.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

using RegisterTest = RefServerTest;

// Views of the area in this process: what a failed call must not leave.
int area_views() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find("qal2extmem") != std::string::npos;
    return n;
}

// The error record names record, the report (jvt13806i) names report: the two may differ.
void expect_failure(const TempInstall& install, const char* record, int err) {
    std::string rec = record;
    std::string report = rec.substr(0, rec.find(' '));  // "ReadFile 4.2" is reported as "ReadFile"
    const ccr::ext::ErrorRecord& e = ccr::ext::g_state.error;
    ASSERT_NE(e.call, nullptr);
    EXPECT_EQ(e.call, rec);
    EXPECT_EQ(e.err, err);
    EXPECT_STREQ(e.file, "register.cc");
    std::string text = sys_error_text(report.c_str(), err, "register", e.line);
    EXPECT_NE(install.read("events.log").find(text), std::string::npos)
        << install.read("events.log");
}

TEST_F(RegisterTest, FillsTheSlotAndKeepsTheEntry) {
    ASSERT_TRUE(start());
    void* part = nullptr;
    ASSERT_EQ(CcrSetProcExitF("DB01", 0x4, &part, 0), 0);
    CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->slot, nullptr);
    EXPECT_EQ(memcmp(ccr::ext::g_state.list_tag, "FACR", 4), 0);
    EXPECT_EQ(memcmp(e->tag, "FACS", 4), 0);
    EXPECT_STREQ(e->sysname, "DB01");
    EXPECT_EQ(e->prjcode, 219);
    EXPECT_EQ(e->sysid, 1);
    EXPECT_EQ(e->view_size, view.header()->area_size);  // the whole area, from the view table

    // The slot, read as bytes through the test's own view of the area.
    const uint8_t* raw = view.base() + e->slot_offset;
    auto word = [&](uint32_t off) {
        uint32_t w;
        memcpy(&w, raw + off, 4);
        return w;
    };
    const uint32_t block = view.at<QalShmConnDir>(view.header()->conn_dir)->block;
    EXPECT_EQ(word(0x00), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(word(0x10), 0u);
    EXPECT_EQ(word(0x14), 0xFFFFFFFFu);
    EXPECT_EQ(word(0x18), 0u);
    EXPECT_EQ(word(0x1C), 1u);
    uint64_t addr;
    memcpy(&addr, raw + 0x20, 8);
    EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(e->view));
    EXPECT_EQ(word(0x28), block);
    EXPECT_EQ(word(0x30), 0x4u);
    EXPECT_EQ(word(0x3C), e->slot_offset);
    for (uint32_t k = 0; k < 512; ++k) ASSERT_EQ(word(0x1088 + 4 * k), 0u) << k;
    EXPECT_EQ(part, e->slot + 0x38);

    // Again: only flags are added, nothing is sent.
    void* again = nullptr;
    ASSERT_EQ(CcrSetProcExitF("DB01", 0x10, &again, 0), 0);
    EXPECT_EQ(again, part);
    EXPECT_EQ(word(0x30), 0x14u);
    EXPECT_EQ(server_counters(view)[qalrefd::kRegistrations], 1u);

    int32_t prj = 0, sid = 0;
    CcrGetProjectCodeAndSystemId(e, &prj, &sid);
    EXPECT_EQ(prj, 219);
    EXPECT_EQ(sid, 1);
    int dummy;
    CcrGetProjectCodeAndSystemId(reinterpret_cast<CcrSysEntry*>(&dummy), &prj, &sid);
    EXPECT_EQ(prj, -1);
    EXPECT_EQ(sid, -1);

    // Unregistration: the entry and its view go, and the server learns of it.
    const int views = area_views();
    EXPECT_EQ(CcrUnsetProcExit(e), 0);
    EXPECT_EQ(ccr::ext::entry_find(0, "DB01"), nullptr);
    EXPECT_EQ(area_views(), views - 1);
    ASSERT_TRUE(raw_register(pipe).ok);
    EXPECT_EQ(server_counters(view)[qalrefd::kUnregistrations], 1u);
    EXPECT_EQ(CcrSetProcExitForSecure(), -202);
}

TEST_F(RegisterTest, PreferredBaseAddress) {
    const uintptr_t base = 0x6a000000;  // below 4 GiB, where this process maps nothing itself
    ASSERT_TRUE(start({"--fault", "base=" + std::to_string(base)}));
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->view), base);
}

TEST_F(RegisterTest, PreferredBaseAddressTakenIsRefusedNotReplaced) {
    const uintptr_t base = 0x6b000000;
    ASSERT_TRUE(start({"--fault", "base=" + std::to_string(base)}));
    void* mine =
        VirtualAlloc(reinterpret_cast<void*>(base), 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(mine, reinterpret_cast<void*>(base));
    memset(mine, 0x5a, 4096);
    const int views = area_views();
    EXPECT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), -101);
    EXPECT_EQ(static_cast<uint8_t*>(mine)[4095], 0x5a);  // still this process's memory
    EXPECT_EQ(area_views(), views);
    EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    VirtualFree(mine, 0, MEM_RELEASE);
}

// Server faults: each code, its report, and no view, descriptor or entry left behind.
TEST_F(RegisterTest, ServerFaults) {
    struct Case {
        const char* fault;  // nullptr: no server at all
        int32_t code;
        const char* record;  // reported call, or nullptr for none
        int err;
    };
    const Case cases[] = {
        {nullptr, -203, nullptr, 0},
        {"kind=5", -203, nullptr, 0},
        {"refuse=1", -207, nullptr, 0},
        {"refuse=2", -403, nullptr, 0},
        {"refuse=3", -404, nullptr, 0},
        {"refuse=4", -9999, "regist", 4},
        {"short-reply", -9999, "ReadFile 4.2", 28},
        {"die-at-register", -203, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault != nullptr ? c.fault : "no server");
        RefServer s(install);
        if (c.fault != nullptr) {
            ASSERT_TRUE(s.start({"--system", "DB01", "--fault", c.fault}, area));
        }
        clear_error_record();
        install.write("events.log", "");
        const int views = area_views(), fds = open_fds();
        EXPECT_EQ(CcrSetProcExitF("DB01", 1, nullptr, 0), c.code);
        EXPECT_EQ(area_views(), views);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ccr::ext::g_state.head, nullptr);
        if (c.record != nullptr) {
            expect_failure(install, c.record, c.err);
        } else {
            expect_not_reported(install);
        }
    }
}

TEST_F(RegisterTest, NotReady) {
    ASSERT_FALSE(server.start({"--system", "DB01", "--fault", "not-ready"}, area, 300));
    AreaView v;
    for (int t = 0; t < 500 && !v.open(area); ++t) usleep(10000);
    for (int t = 0; t < 500 && v.header()->status != QAL_SHM_STATUS_RUNNING; ++t) usleep(10000);
    EXPECT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), -203);
    EXPECT_EQ(ccr::ext::g_state.head, nullptr);
}

// Offsets in the header that another process may have spoiled: a connection directory or block
// outside the area, or not aligned for its structure, makes the area unusable (-203), and
// nothing of the call stays mapped or open.
TEST_F(RegisterTest, SpoiledDirectoryOffsetsAreRefused) {
    ASSERT_TRUE(start());
    const uint32_t dir = view.header()->conn_dir;
    const uint32_t block = view.at<QalShmConnDir>(dir)->block;
    struct Case {
        const char* what;
        uint32_t dir, block;
    };
    const Case cases[] = {
        {"directory misaligned", dir + 2, block},
        {"directory past the area", view.header()->area_size - 2, block},
        {"block misaligned", dir, block + 4},
        {"block past the area", dir, view.header()->area_size - 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int views = area_views(), fds = open_fds();
        view.header()->conn_dir = c.dir;
        view.at<QalShmConnDir>(dir)->block = c.block;
        EXPECT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), -203);
        view.header()->conn_dir = dir;
        view.at<QalShmConnDir>(dir)->block = block;
        EXPECT_EQ(area_views(), views);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    }
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);  // mended, it registers again
}

// Failures of the system calls, through the port's fault seam.
TEST_F(RegisterTest, SystemCallFaults) {
    ASSERT_TRUE(start());
    struct Case {
        const char* plan;
        int32_t code;
        const char* record;  // error record and report, or nullptr
        int err;
    };
    const Case cases[] = {
        {"CreateFileA@1=231", 0, nullptr, 0},  // busy: waits, then connects
        {"CreateFileA@1=231,CreateFileA@2=231,WaitNamedPipeA@1=121", 0, nullptr, 0},
        {"CreateFileA@1=231,WaitNamedPipeA@1=5", -9999, "WaitNamedPipe 3.2", 5},
        {"CreateFileA@1=231,WaitNamedPipeA@1=2", -203, nullptr, 0},
        {"CreateFileA@1=5", -9999, "CreateFile", 5},
        {"CreateFileA@1=2", -203, nullptr, 0},
        {"InitializeSecurityDescriptor@1=8", -9999, "InitializeSecurityDescriptor", 8},
        {"OpenFileMappingA@1=2", -203, nullptr, 0},
        {"MapViewOfFile@1=8", -101, nullptr, 0},
        {"WriteFile@1=232", -203, nullptr, 0},
        {"WriteFile@1=5", -9999, "WriteFile 4.1", 5},
        {"ReadFile@1=109", -203, nullptr, 0},
        {"ReadFile@1=31", -9999, "ReadFile 4.2", 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        clear_error_record();
        install.write("events.log", "");
        const int views = area_views(), fds = open_fds();
        port::fault_set(c.plan);
        int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
        port::fault_set(nullptr);
        EXPECT_EQ(r, c.code);
        if (c.record != nullptr) {
            expect_failure(install, c.record, c.err);
        } else if (r != 0) {
            expect_not_reported(install);
        }
        if (r == 0) {
            CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
            ASSERT_NE(e, nullptr);
            CcrUnsetProcExit(e);
        }
        EXPECT_EQ(area_views(), views);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    }
}

// An unregistration whose pipe fails at its connect, its write or its read still returns 0 and
// leaves nothing of the registration: the view (unmapped while the server reads, when the
// message went out), the mapping, the connection and the entry.
TEST_F(RegisterTest, UnregistrationFailuresLeaveNothingBehind) {
    ASSERT_TRUE(start());
    struct Case {
        const char* op;
        int err;
    };
    const Case cases[] = {{"CreateFileA", 2}, {"CreateFileA", 5}, {"WriteFile", 232},
                          {"WriteFile", 5},   {"ReadFile", 109},  {"ReadFile", 31}};
    for (const Case& c : cases) {
        const std::string plan = std::string(c.op) + "@1=" + std::to_string(c.err);
        SCOPED_TRACE(plan);
        const int views = area_views(), fds = open_fds();
        ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
        CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
        ASSERT_NE(e, nullptr);
        EXPECT_GT(area_views(), views);
        port::fault_set(plan.c_str());
        EXPECT_EQ(CcrUnsetProcExit(e), 0);
        EXPECT_GE(port::fault_calls(c.op), 1u);  // the failure was reached
        port::fault_set(nullptr);
        EXPECT_EQ(area_views(), views);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    }
}

// A cold registration (nothing of the area known to the process yet) failed at each call of
// each operation in turn: whatever the code, nothing stays mapped or open. Every try runs in a
// process of its own, forked from one that was forked before the server started and so never
// touched the area.
TEST_F(RegisterTest, ColdFailuresLeaveNothingBehind) {
    const char* const ops[] = {"CreateFileA",
                               "WaitNamedPipeA",
                               "OpenFileMappingA",
                               "MapViewOfFile",
                               "UnmapViewOfFile",
                               "WriteFile",
                               "ReadFile",
                               "FlushFileBuffers",
                               "InitializeSecurityDescriptor",
                               "SetSecurityDescriptorDacl",
                               "GetEnvironmentVariableA",
                               "RegOpenKeyExA",
                               "RegQueryValueExA",
                               "NTapi_open",
                               "NTapi_read",
                               "NTapi_close",
                               "Alloc"};
    int ask[2], tell[2];
    // Not inherited by the server: the forker sees the end of its requests.
    ASSERT_EQ(::pipe2(ask, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(tell, O_CLOEXEC), 0);
    // The forker: reads "op n" lines, runs each try in a child, and writes back its exit code
    // (0: failed or succeeded and clean; 1: the plan was not reached; 2: something was left).
    pid_t forker = spawn([&] {
        close(ask[1]);
        close(tell[0]);
        FILE* in = fdopen(ask[0], "r");
        char op[64];
        int n;
        while (fscanf(in, "%63s %d", op, &n) == 2) {
            pid_t child = spawn([&] {
                const std::string plan = std::string(op) + "@" + std::to_string(n) + "=8";
                const int maps = ipc_mappings(install), fds = open_fds();
                port::fault_set(plan.c_str());
                int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
                const bool reached = port::fault_calls(op) >= static_cast<uint64_t>(n);
                port::fault_set(nullptr);
                if (r == 0) CcrUnsetProcExit(ccr::ext::entry_find(0, "DB01"));
                if (ipc_mappings(install) != maps || open_fds() != fds) {
                    fprintf(stderr, "%s: code %d, mappings %d -> %d, descriptors %d -> %d\n",
                            plan.c_str(), r, maps, ipc_mappings(install), fds, open_fds());
                    return 2;
                }
                return reached ? 0 : 1;
            });
            char rc = static_cast<char>(reap(child));
            if (write(tell[1], &rc, 1) != 1) return 1;
        }
        return 0;
    });
    close(ask[0]);
    close(tell[1]);
    ASSERT_TRUE(server.start({"--system", "DB01"}, area));
    int leaks = 0;
    for (const char* op : ops) {
        for (int n = 1; n <= 40; ++n) {
            SCOPED_TRACE(std::string(op) + "@" + std::to_string(n));
            std::string line = std::string(op) + " " + std::to_string(n) + "\n";
            ASSERT_EQ(write(ask[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
            char rc = 0;
            ASSERT_EQ(read(tell[0], &rc, 1), 1);
            EXPECT_TRUE(rc == 0 || rc == 1) << static_cast<int>(rc);
            leaks += rc == 2;
            if (rc == 1) break;
        }
    }
    close(ask[1]);
    EXPECT_EQ(reap(forker), 0);
    close(tell[0]);
    EXPECT_EQ(leaks, 0);
}

TEST_F(RegisterTest, OpenFileMappingRefusedIsReportedWithoutRecord) {
    ASSERT_TRUE(start());
    clear_error_record();
    port::fault_set("OpenFileMappingA@1=5");
    EXPECT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), -203);
    port::fault_set(nullptr);
    EXPECT_EQ(ccr::ext::g_state.error.call, nullptr);
    EXPECT_NE(install.read("events.log")
                  .find("jvt13806i:System function 'OpenFileMapping (in "
                        "register:"),
              std::string::npos)
        << install.read("events.log");
}

// With the server environment loaded, its keys give the numbers; an entry that existed stays
// listed and unregistered when they are unusable.
TEST_F(RegisterTest, ServerEnvironmentNumbers) {
    struct Case {
        const char* cfg;
        int32_t code;
    };
    const Case cases[] = {
        {"QALPRJCODE=256\n", -5},
        {"QALPRJCODE=219,1\n", -5},
        {"QALPRJCODE=219\nQALSYSTEMID=32\n", -5},
        {"QALPRJCODE=x\n", -5},
        {"QALSYSTEMID=7\n", -203},  // default 219, system 7: nobody serves it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        install.write("qal/ETC/DB03.cfg", c.cfg);
        CcrSysEntry* e = nullptr;
        ASSERT_EQ(CcrExtOpenEnvFileF("DB03", &e, 0), 0);
        EXPECT_EQ(CcrSetProcExitF("DB03", 0, nullptr, 0), c.code);
        EXPECT_EQ(ccr::ext::entry_find(0, "DB03"), e);
        EXPECT_EQ(e->slot, nullptr);
        CcrUnsetProcExit(e);
        EXPECT_EQ(ccr::ext::g_state.head, nullptr);
    }
    // And a good one registers through the environment's numbers.
    ASSERT_TRUE(start());
    CcrSysEntry* e = nullptr;
    ASSERT_EQ(CcrExtOpenEnvFileF("DB01", &e, 0), 0);
    ASSERT_EQ(CcrSetProcExitF("DB01", 0, nullptr, 0), 0);
    EXPECT_NE(e->slot, nullptr);
    EXPECT_EQ(ccr::ext::entry_find(0, "DB01"), e);
}

TEST(RegisterEnvTest, ClientEnvironmentCodeIsPassedOn) {
    TempInstall install;
    EXPECT_EQ(CcrSetProcExitF("NOSUCH", 0, nullptr, 0), -1);  // no configuration file
    EXPECT_EQ(ccr::ext::g_state.head, nullptr);
}

TEST(RegisterDeathTest, NullEntryPanics) {
    int32_t a, b;
    EXPECT_EXIT(CcrGetProjectCodeAndSystemId(nullptr, &a, &b), ::testing::ExitedWithCode(1),
                "param: NULL");
}

}  // namespace
