// ccr status [SYSTEM]: whether a system's database server has started, and what its shared area
// tells about it, through the library's status probes.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr status [SYSTEM]\n"
    "Tells whether the database server of SYSTEM (1 to 8 letters or digits; the default\n"
    "system when left out) has started, and shows its process, user and group, its status,\n"
    "HS state and start options as its shared area gives them. Nothing is registered.\n"
    "exit status: 0 started, 1 not started or not ready (or the system's configuration\n"
    "cannot be read), 2 bad arguments.\n";

const char* status_word(int32_t status) {
    switch (status) {
        case 1:
            return "starting";
        case 2:
            return "running";
        case 3:
            return "stopping";
        default:
            return "a status of the server's own";
    }
}

// The reference server's probe area: "PROB", status, clients, requests served.
void show_probe(const void* probe) {
    if (probe == nullptr || memcmp(probe, "PROB", 4) != 0) return;
    uint32_t w[4];
    memcpy(w, probe, sizeof w);
    printf("  probe area       %u client%s registered, %u request%s served\n", w[2],
           w[2] == 1 ? "" : "s", w[3], w[3] == 1 ? "" : "s");
}

}  // namespace

int ccr_tool::cmd_status(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("status", kHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    if (!check_system("status", sysname, NameUse::kSystem)) return kUsage;
    const std::string label = system_named(sysname);

    // The start check compares the area's system name with the name given, byte for byte: give
    // it the name the configuration is read for (QALNAMEDUMMY replaces every other, and the
    // default system is QALSYSTEMNAMECCR's).
    const char* checked = NTapi_getenv("QALNAMEDUMMY");
    if (checked == nullptr)
        checked = sysname != nullptr ? sysname : NTapi_getenv("QALSYSTEMNAMECCR");
    void* probe = nullptr;
    int32_t r = CcrExtChkStart(checked, &probe);
    if (r == -203) {
        // A refused IPC folder hides whatever is there: this process cannot tell.
        if (const std::string refused = ipc_folder_refused(); !refused.empty()) {
            fail("status", "%s: cannot be looked at: %s", label.c_str(), refused.c_str());
            return kFailed;
        }
        // Not this system's started server: an area that is there but not ready still tells
        // its status.
        int32_t status = 0;
        if (CcrExtGetStatus(sysname, &status) == 0 && status == 2) {
            printf(
                "%s: not ready (status 2, running, but its shared area is not marked ready or "
                "names another system)\n",
                label.c_str());
        } else if (CcrExtGetStatus(sysname, &status) == 0) {
            printf("%s: not ready (status %d, %s)\n", label.c_str(), status, status_word(status));
        } else {
            printf("%s: not started\n", label.c_str());
        }
        return kFailed;
    }
    if (r == -101) {
        fail("status", "%s: its shared area exists but cannot be mapped", label.c_str());
        return kFailed;
    }
    if (r != 0) {
        fail("status", "%s: %s", label.c_str(),
             config_reason(r, "its system configuration file " + config_path(sysname)).c_str());
        return kFailed;
    }
    int32_t pid = 0, uid = 0, gid = 0;
    bool ids = CcrGetQalSpacePidUid(sysname, &pid, &uid, &gid) == 0;
    const int32_t status = CcrExtChkStatus();
    const int32_t options = CcrExtChkStartOpt();
    printf("%s: started\n", label.c_str());
    if (ids) {
        printf("  server process   %d (user %d, group %d)\n", pid, uid, gid);
    } else {
        printf("  server process   %d\n", CcrExtChkPid());
    }
    printf("  status           %d (%s)\n", status, status_word(status));
    printf("  HS state         %d\n", CcrExtChkHSGetStat());
    printf("  start options    0x%06x%s\n", static_cast<unsigned>(options),
           options == 0 ? " (none)" : "");
    show_probe(probe);
    return kOk;
}
