// ccr paths [SYSTEM]: every home-path kind of the installation and a system's configuration
// file names, as the library finds them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "commands.h"
#include "teskcli.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr paths [SYSTEM]\n"
    "Shows the directory of every home-path kind (CcrGetHomePathCl kinds 0-20,\n"
    "CcrGetHomePathClYrn and CcrGetHomePathClYrnDb kinds 0-7) and the names of the system\n"
    "configuration file and the YRN configuration file of SYSTEM (1 to 8 letters or digits),\n"
    "or of the default system when SYSTEM is left out. A kind without a directory shows\n"
    "(none), the always-empty kind (empty).\n";

void show(int kind, const char* path) {
    printf("  %2d  %s\n", kind,
           path == nullptr   ? "(none)"
           : path[0] == '\0' ? "(empty)"
                             : printable(path).c_str());
}

}  // namespace

int ccr_tool::cmd_paths(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("paths", kHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    ccr_tool::warn_registry("paths");

    // The configuration file names first: a bad name is reported before anything is printed.
    if (!check_system("paths", sysname, NameUse::kSystem)) return kUsage;
    char cfg[260];
    char yrn[260];
    if (CcrGetSysConfigPath(sysname, cfg) != 0 || CcrGetSysConfigPathYrn(sysname, yrn) != 0) {
        fail("paths", "the configuration file names of %s cannot be made",
             system_label(sysname).c_str());
        return kFailed;
    }

    printf("installation (CcrGetHomePathCl)\n");
    for (int k = 0; k <= 20; ++k) show(k, CcrGetHomePathCl(static_cast<int8_t>(k)));
    printf("YRN component (CcrGetHomePathClYrn)\n");
    for (int k = 0; k <= 7; ++k) show(k, CcrGetHomePathClYrn(k));
    printf("YRN database-side package (CcrGetHomePathClYrnDb)\n");
    for (int k = 0; k <= 7; ++k) show(k, CcrGetHomePathClYrnDb(k));

    if (sysname != nullptr) {
        printf("configuration files of system %s\n", sysname);
    } else {
        printf("configuration files of the default system\n");
    }
    for (const char* var : {"QALSYSTEMNAMECCR", "QALNAMEDUMMY"}) {
        if (const char* v = getenv(var)) printf("  (%s=%s)\n", var, printable(v).c_str());
    }
    printf("  system  %s\n", printable(cfg).c_str());
    printf("  YRN     %s\n", printable(yrn).c_str());
    return kOk;
}
