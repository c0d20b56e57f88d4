// ccr register [SYSTEM]: registers this process with a system's database server, shows the
// process slot it was given, and unregisters again: a check that clients can reach the server.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "teskcli.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr register [SYSTEM]\n"
    "Registers this process with the database server of SYSTEM (1 to 8 letters or digits;\n"
    "the default system when left out) as every client does first, shows the process slot\n"
    "the server gave it, and unregisters again.\n"
    "Ctrl-C cancels: ccr ends at once, and the server reclaims the slot of a client that has\n"
    "ended; a Ctrl-C between the steps unregisters first.\n"
    "exit status: 0 registered and unregistered, 1 the registration failed, 2 bad arguments,\n"
    "130 cancelled by Ctrl-C.\n";

std::string refusal(int32_t code, const char* sysname) {
    switch (code) {
        case -203:
            return "the server is not running or not ready";
        case -101:
            return "the server's shared area cannot be mapped (or not at the address it asks for)";
        case -207:
            return "refused by the server (reason 1: no free process slot)";
        case -403:
            return "refused by the server (reason 2: it did not accept the message)";
        case -404:
            return "refused by the server (reason 3: the process id is not this process's)";
        case -5:
            return "its configuration holds an unusable project code or system id";
        case -9999:
            return "a system call failed or the server answered wrongly (reported as an event)";
        default:
            return config_reason(code, "its system configuration file " + config_path(sysname));
    }
}

}  // namespace

int ccr_tool::cmd_register(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("register", kHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    if (!check_system("register", sysname, NameUse::kSystem)) return kUsage;
    const std::string label = system_named(sysname);

    // The entry comes with the server environment, which registration then takes its project
    // code and system id from.
    CcrSysEntry* entry = nullptr;
    if (int32_t r = CcrExtOpenEnvFileF(sysname, &entry, 0)) {
        fail("register", "%s: %s", label.c_str(),
             config_reason(r, "its configuration file " + config_path(sysname)).c_str());
        return kFailed;
    }
    void* part = nullptr;
    catch_interrupts("register");
    int32_t registered = 0;
    {
        ServerWait w("the registration with " + label + " given up");
        registered = CcrSetProcExitF(sysname, 0, &part, 0);
    }
    if (int32_t r = registered) {
        const std::string refused = ipc_folder_refused();
        fail("register", "%s: %s (%d)", label.c_str(),
             (refused.empty() ? refusal(r, sysname) : refused).c_str(), r);
        CcrUnsetProcExit(entry);
        return kFailed;
    }
    int32_t prj = 0, sid = 0;
    CcrGetProjectCodeAndSystemId(entry, &prj, &sid);
    // The caller's part of the slot starts at slot offset 0x38; its word at 4 is the slot's own
    // offset, the slot's first word the process id.
    const auto* p = static_cast<const unsigned char*>(part);
    uint32_t offset = 0, pid = 0;
    memcpy(&offset, p + 4, 4);
    memcpy(&pid, p - 0x38, 4);
    printf("%s: registered (project code %d, system id %d)\n", label.c_str(), prj, sid);
    printf("  process slot     at offset 0x%x of the shared area, for process %u\n", offset, pid);
    {
        ServerWait w("the unregistration from " + label +
                     " cut short (the server reclaims the slot of a client that has ended)");
        CcrUnsetProcExit(entry);
    }
    printf("%s: unregistered\n", label.c_str());
    if (!interrupted()) return kOk;
    fail("register", "cancelled: unregistered from %s", label.c_str());
    return kInterrupted;
}
