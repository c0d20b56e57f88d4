// Allocation failures: the report-log, catalogue and environment paths run once for every
// allocation of the port they make, that allocation failing. Each run must end with one of the
// path's documented results, throw nothing and leave nothing behind that a clean run afterwards
// would trip over.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "report/ulog.h"
#include "support/catalogue.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::install_catalogue;
using testing_support::TempInstall;

// Runs body in a child process, so that every process-wide cache starts empty; its exit
// status, or -1 when it died.
int in_child(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) exit(body());  // exit, not _exit: leak checks run at the end
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs path with the port's Nth allocation failing, for N = 1, 2, ... until a run makes fewer
// than N allocations, each run in a child of its own; a clean run in a fresh child follows each
// (nothing left in files or kernel objects may trip it up), and with again also a clean run in
// the same child (nothing left in the process). path(clean) returns whether its outcome was
// sound. Returns the number of allocations a clean run makes.
int sweep(const std::function<bool(bool clean)>& path, bool again) {
    for (int n = 1; n <= 200; ++n) {
        int r = in_child([&] {
            port::fault_set(("Alloc@" + std::to_string(n) + "=8").c_str());
            bool sound = path(false);
            bool reached = port::fault_calls("Alloc") >= static_cast<uint64_t>(n);
            port::fault_set(nullptr);
            if (again) sound = sound && path(true);
            return !sound ? 2 : reached ? 1 : 0;
        });
        if (r == 1 || r == 0) r = in_child([&] { return path(true) ? r : 3; });
        if (r < 0 || r >= 2) {
            ADD_FAILURE() << "allocation " << n << " failing: "
                          << (r < 0    ? "the process died"
                              : r == 2 ? "unsound outcome"
                                       : "a clean run afterwards failed");
            return -1;
        }
        if (r == 0) return n - 1;
    }
    ADD_FAILURE() << "the path never ran to its end";
    return -1;
}

// Counts how often needle occurs in s.
size_t count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

TEST(AllocSweep, ReportLog) {
    TempInstall inst;
    mkdir(inst.native("qal/LOG").c_str(), 0755);
    inst.write("qal/ETC/DB01.cfg", "QALREPORT=" + TempInstall::win("qal/LOG") + "\n");
    const intptr_t none[9] = {};
    int allocations = sweep(
        [&](bool clean) {
            remove(inst.native("qal/LOG/DB01.log").c_str());
            ccr::msg::UlogResult r = ccr::msg::UlogResult::kOff;
            if (ccr::msg::CcrUlogSetupEnv("DB01") == 0)
                r = ccr::msg::CcrUlogWriteRecord("jvt00001i:swept.", none);
            std::string log = inst.read("qal/LOG/DB01.log");
            // Written means one whole record; anything else means nothing appended.
            bool whole = count(log, "qal: INFO: jvt00001i:swept.\r\n\r\n") == 1 &&
                         log.size() == 24 + 2 + strlen("qal: INFO: jvt00001i:swept.") + 4;
            if (clean) return r == ccr::msg::UlogResult::kWritten && whole;
            return r == ccr::msg::UlogResult::kWritten ? whole : log.empty();
        },
        true);
    EXPECT_GT(allocations, 0);
    RecordProperty("allocations", allocations);
}

TEST(AllocSweep, Catalogue) {
    TempInstall inst;
    install_catalogue(inst, "00011 11 0 jvt00011i:ready.%s\n");
    int allocations = sweep(
        [&](bool clean) {
            int32_t opened = CcrUmsgOpen();
            if (opened != 0) return !clean && opened == -1;
            char buf[CCR_UMSG_TEXT_SIZE] = "";
            int32_t r = CcrUmsgIntMake("00011", 0, nullptr, buf);
            CcrUmsgClose();
            return r == 0 && strcmp(buf, "jvt00011i:ready.") == 0;
        },
        false);  // the home-path cache keeps the directory the first lookup found
    EXPECT_GT(allocations, 0);
    RecordProperty("allocations", allocations);
}

TEST(AllocSweep, Environment) {
    TempInstall inst;
    inst.write("qal/ETC/DB01.cfg", "QALPRJCODE=7\nQALSYSTEMID=3\nQALX=a,b\n");
    int allocations = sweep(
        [&](bool clean) {
            int32_t project = 0, sysid = 0;
            char map[1024] = "";
            int32_t r = CcrReadEnvFileForCl("DB01", &project, &sysid, map, 0, 1);
            bool read = r == 0 && project == 7 && sysid == 3;
            CcrSysEntry* entry = nullptr;
            int32_t o = CcrExtOpenEnvFileF("DB01", &entry, 0);
            bool loaded = o == 0 && entry != nullptr && CcrExtGetQalEnv("QALX", entry) != nullptr &&
                          CcrExtGetQalEnv("QALX", entry)->count == 2;
            if (o == 0 && entry != nullptr) CcrExtCloseEnvFile(entry);
            if (clean) return read && loaded;
            // A failure is a documented negative code; a success is the whole result.
            return (read || r < 0) && (loaded || o < 0);
        },
        true);
    EXPECT_GT(allocations, 0);
    RecordProperty("allocations", allocations);
}

}  // namespace
