// Failure sweep: for each phase of a client's life (registration, connect, run, stop, break, the
// report log, the catalogue, the environments) every port operation the phase calls is made to
// fail at its 1st, 2nd, ... call in turn, until the phase no longer reaches that call. Each try
// runs in a child of its own under a watchdog; it must end with one of the phase's documented
// codes, and leave no more descriptors, mappings of IPC files or IPC objects than a clean run of
// the same phase leaves (a failing close is allowed to leave what it was closing).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "qalrefd.h"
#include "report/ulog.h"
#include "state/procstate.h"
#include "support/catalogue.h"
#include "support/leftovers.h"
#include "support/process.h"
#include "support/refserver_fixture.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

// Every operation the seam knows; a phase is swept over those it calls.
const char* const kOps[] = {
    "Alloc",
    "CloseHandle",
    "ConnectNamedPipe",
    "CreateEventA",
    "CreateFileA",
    "CreateFileMappingA",
    "CreateMutexA",
    "CreateNamedPipeA",
    "CreateSemaphoreA",
    "DeleteFileA",
    "DisconnectNamedPipe",
    "FlushFileBuffers",
    "FormatMessageA",
    "FreeLibrary",
    "GetDiskFreeSpaceA",
    "GetDriveTypeA",
    "GetEnvironmentVariableA",
    "GetFileAttributesA",
    "GetFullPathNameA",
    "GetLogicalDrives",
    "GetModuleHandleA",
    "GetNamedPipeClientProcessId",
    "GetProcAddress",
    "GetTempFileNameA",
    "GetVolumeInformationA",
    "InitializeSecurityDescriptor",
    "LoadLibraryA",
    "MapViewOfFile",
    "MapViewOfFileEx",
    "MoveFileExA",
    "NTapi_close",
    "NTapi_lseek",
    "NTapi_open",
    "NTapi_read",
    "NTapi_write",
    "OpenEventA",
    "OpenFileMappingA",
    "OpenSemaphoreA",
    "QueryPerformanceCounter",
    "ReadFile",
    "RegOpenKeyExA",
    "RegQueryValueExA",
    "ReleaseMutex",
    "ReleaseSemaphore",
    "ResetEvent",
    "SetEvent",
    "SetFilePointer",
    "SetSecurityDescriptorDacl",
    "TeskmsgReportEvent",
    "UnmapViewOfFile",
    "VirtualAlloc",
    "VirtualFree",
    "VirtualQuery",
    "WaitForMultipleObjects",
    "WaitForSingleObject",
    "WaitNamedPipeA",
    "WriteFile",
    "_putenv",
};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];

// Operations that give something back: when one of them fails, what it was giving back may stay.
bool is_release(const std::string& op) {
    static const std::set<std::string> ops = {"CloseHandle", "UnmapViewOfFile",
                                              "NTapi_close", "VirtualFree",
                                              "FreeLibrary", "DisconnectNamedPipe"};
    return ops.count(op) != 0;
}

// What a try hands back to the test: through an anonymous shared page.
struct Outcome {
    int32_t code;
    int32_t setup_ok;
    int32_t fds, maps, objects;  // after minus before
    uint64_t calls[kOpCount];
};

// The state a phase's steps share inside one try.
struct Session {
    CcrSysEntry* entry = nullptr;
    int32_t runid = -1;
    uint8_t data[128] = {};
    uint8_t reply[128] = {};
};

struct Phase {
    const char* name;
    std::function<bool(Session&)> setup;     // no faults; false when it failed
    std::function<int32_t(Session&)> step;   // under the plan
    std::function<void(Session&)> teardown;  // no faults; leaves the process as setup found it
    std::set<int32_t> codes;                 // documented outcomes of step
    bool may_panic = false;                  // a failing lock or unlock ends it by the panic
};

// A known fault of the library found by the sweep: skipped visibly until it is fixed.
struct KnownFault {
    const char* phase;
    const char* op;
    const char* reason;
};
// None today: the last sweep found every phase sound.
const std::vector<KnownFault> kKnown = {};

const char* known(const std::string& phase, const std::string& op) {
    for (const KnownFault& k : kKnown)
        if (phase == k.phase && op == k.op) return k.reason;
    return nullptr;
}

constexpr int32_t kUnsound = 9000;  // a result the phase's own check refused

void break_all(Session&) {
    CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1));
    while (ccr::ext::g_state.head != nullptr) CcrUnsetProcExit(ccr::ext::g_state.head);
}

bool registered(Session& s) {
    if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0) return false;
    s.entry = ccr::ext::entry_find(0, "DB01");
    return s.entry != nullptr;
}

bool connected(Session& s) {
    return CcrConnectSv("DB01", qalrefd::kOpHello, s.data, 0, 0, s.reply, &s.entry, 0, 1, 0) == 0;
}

bool running(Session& s) {
    if (!connected(s)) return false;
    memcpy(s.data, "ping", 5);
    return CcrExtRunIdt(s.entry, qalrefd::kOpEcho, s.data, 0, 0, s.reply, &s.runid, 0) == 0;
}

size_t count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

std::vector<Phase> phases(const TempInstall& install) {
    const std::set<int32_t> reg = {0,    -1,   -2,   -3,   -4,   -5,   -98,  -99,
                                   -351, -999, -101, -203, -207, -403, -404, -9999};
    const std::set<int32_t> env = {0, -1, -2, -3, -4, -5, -98, -99, -351, -999, -9999};
    return {
        {"RegisterWarm",
         [](Session& s) {
             // Once registered and gone again: the process knows the area already.
             if (!registered(s)) return false;
             CcrUnsetProcExit(s.entry);
             s.entry = nullptr;
             return true;
         },
         [](Session&) { return CcrSetProcExitF("DB01", 0, nullptr, 0); }, break_all, reg},
        {"Connect",
         registered,
         [](Session& s) {
             return CcrConnectSv("DB01", qalrefd::kOpHello, s.data, 0, 0, s.reply, &s.entry, 0, 1,
                                 0);
         },
         break_all,
         {0, -9999, -201, -601, -602, -612, -9, -202, -203}},
        {"Run",
         [](Session& s) { return registered(s) && connected(s); },
         [](Session& s) {
             memcpy(s.data, "ping", 5);
             int32_t r =
                 CcrExtRunIdt(s.entry, qalrefd::kOpEcho, s.data, 0, 0, s.reply, &s.runid, 0);
             if (r == 0 && strcmp(reinterpret_cast<char*>(s.reply), "ping") != 0) return kUnsound;
             return r;
         },
         break_all,
         {0, -212, -213, -202, -203}},
        {"Stop",
         [](Session& s) { return registered(s) && running(s); },
         [](Session& s) { return CcrExtStopIdt(s.entry, s.runid); },
         break_all,
         {0, -212, -202, -203}},
        {"Break",
         [](Session& s) { return registered(s) && running(s); },
         [](Session& s) {
             int32_t r = CcrExtBreak(s.entry);
             // Whatever failed on the way, the entry is gone.
             return r == 0 && ccr::ext::entry_find(0, "DB01") != nullptr ? kUnsound : r;
         },
         break_all,
         {0},
         true},
        {"ReportLog",
         [](Session&) { return true; },
         [&install](Session&) {
             const intptr_t none[9] = {};
             remove(install.native("qal/LOG/DB01.log").c_str());
             ccr::msg::UlogResult r = ccr::msg::UlogResult::kOff;
             if (ccr::msg::CcrUlogSetupEnv("DB01") == 0)
                 r = ccr::msg::CcrUlogWriteRecord("jvt00001i:swept.", none);
             std::string log = install.read("qal/LOG/DB01.log");
             // Written means one whole record; anything else means nothing appended.
             if (r == ccr::msg::UlogResult::kWritten)
                 return count(log, "qal: INFO: jvt00001i:swept.\r\n\r\n") == 1 ? 0 : kUnsound;
             return log.empty() ? 1 : kUnsound;
         },
         [](Session&) {},
         {0, 1}},
        {"Catalogue",
         [](Session&) { return true; },
         [](Session&) {
             int32_t opened = CcrUmsgOpen();
             if (opened != 0) return opened;
             char buf[CCR_UMSG_TEXT_SIZE] = "";
             int32_t r = CcrUmsgIntMake("00011", 0, nullptr, buf);
             if (r == 0 && strcmp(buf, "jvt00011i:ready.") != 0) r = kUnsound;
             return r;
         },
         [](Session&) { CcrUmsgClose(); },
         {0, -1, 1}},
        {"Environments", [](Session&) { return true; },
         [](Session&) {
             int32_t project = 0, sysid = 0;
             char map[1024] = "";
             int32_t r = CcrReadEnvFileForCl("DB01", &project, &sysid, map, 0, 1);
             if (r == 0 && (project != 219 || sysid != 1)) return kUnsound;
             if (r != 0) return r;
             CcrSysEntry* entry = nullptr;
             int32_t o = CcrExtOpenEnvFileF("DB01", &entry, 0);
             if (o != 0) return o;
             const CcrEnvKey* k = CcrExtGetQalEnv("QALX", entry);
             return k != nullptr && k->count == 2 ? 0 : kUnsound;
         },
         break_all, env},
    };
}

class FailureSweep : public RefServerTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        mkdir(install.native("qal/LOG").c_str(), 0755);
        install.write("qal/ETC/DB01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\nQALX=a,b\nQALREPORT=" +
                                              TempInstall::win("qal/LOG") + "\n");
        install_catalogue(install, "00011 11 0 jvt00011i:ready.%s\n");
        void* page = mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        out = static_cast<Outcome*>(page);
    }
    void TearDown() override {
        if (out != nullptr) munmap(out, sizeof(Outcome));
    }

    // One try: plan empty for a clean run, else the plan to arm around the phase's step. The
    // child's exit status: 0 done, or 128 + the signal that ended it (the watchdog's SIGALRM
    // for a hang).
    int attempt(const Phase& p, const std::string& plan) {
        memset(out, 0, sizeof *out);
        const std::string err = install.native("child.err");
        pid_t child = spawn([&] {
            alarm(10);
            // What the child prints (a panic's report) goes to a file the test reads.
            FILE* f = fopen(err.c_str(), "w");
            if (f == nullptr) return 3;
            dup2(fileno(f), 2);
            fclose(f);
            Session s;
            const int fds = open_fds(), maps = ipc_mappings(install), objs = ipc_objects(install);
            if (!p.setup(s)) return 0;
            out->setup_ok = 1;
            port::fault_set(plan.empty() ? nullptr : plan.c_str());
            out->code = p.step(s);
            for (size_t k = 0; k < kOpCount; ++k) out->calls[k] = port::fault_calls(kOps[k]);
            port::fault_set(nullptr);
            p.teardown(s);
            out->fds = open_fds() - fds;
            out->maps = ipc_mappings(install) - maps;
            out->objects = ipc_objects(install) - objs;
            return 0;
        });
        const int status = reap(child);
        stderr_text = install.read("child.err");
        return status;
    }

    Outcome* out = nullptr;
    std::string stderr_text;  // of the last try
};

TEST_P(FailureSweep, EachCallOfEachOperation) {
    ASSERT_TRUE(start());
    std::vector<Phase> all = phases(install);
    const Phase* phase = nullptr;
    for (const Phase& p : all)
        if (strcmp(p.name, GetParam()) == 0) phase = &p;
    ASSERT_NE(phase, nullptr);

    // A clean run: what it leaves is the mark, and a plan that fails nothing counts the calls.
    ASSERT_EQ(attempt(*phase, ""), 0);
    ASSERT_TRUE(out->setup_ok);
    ASSERT_EQ(out->code, 0);
    const Outcome clean = *out;
    std::string counting;
    for (const char* op : kOps)
        counting += std::string(counting.empty() ? "" : ",") + op + "@1000000=8";
    ASSERT_EQ(attempt(*phase, counting), 0);
    ASSERT_EQ(out->code, 0);
    const Outcome counted = *out;

    std::vector<std::string> skipped;
    std::string swept;
    int tries = 0, panics = 0;
    for (size_t k = 0; k < kOpCount; ++k) {
        const std::string op = kOps[k];
        if (counted.calls[k] == 0) continue;
        swept += op + "x" + std::to_string(counted.calls[k]) + " ";
        if (const char* reason = known(phase->name, op)) {
            skipped.push_back(op + ": " + reason);
            continue;
        }
        for (uint64_t n = 1; n <= counted.calls[k] + 2; ++n) {
            const std::string plan = op + "@" + std::to_string(n) + "=8";
            SCOPED_TRACE(std::string(phase->name) + " " + plan);
            ++tries;
            const int status = attempt(*phase, plan);
            if (status != 0) {
                const bool panic = stderr_text.find("CCR-EXT-PANIC") != std::string::npos;
                EXPECT_TRUE(phase->may_panic && panic && out->setup_ok)
                    << (status == 128 + SIGALRM ? "hung" : "died") << " (status " << status
                    << "): " << stderr_text;
                ++panics;
                continue;
            }
            ASSERT_TRUE(out->setup_ok);
            if (out->calls[k] < n) {
                EXPECT_EQ(out->code, 0) << "the call was not reached, yet the phase failed";
                break;
            }
            EXPECT_TRUE(phase->codes.count(out->code)) << "code " << out->code;
            if (!is_release(op)) {
                EXPECT_LE(out->fds, clean.fds) << "descriptors left";
                EXPECT_LE(out->maps, clean.maps) << "IPC mappings left";
                EXPECT_LE(out->objects, clean.objects) << "IPC objects left";
            }
        }
    }
    RecordProperty("tries", tries);
    RecordProperty("panics", panics);
    RecordProperty("operations", swept);
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "; ";
        GTEST_SKIP() << "known faults: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, FailureSweep,
                         testing::Values("RegisterWarm", "Connect", "Run", "Stop", "Break",
                                         "ReportLog", "Catalogue", "Environments"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

}  // namespace
