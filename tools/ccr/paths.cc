// ccr paths [SYSTEM]: every home-path kind of the installation and a system's configuration
// file names, as the library finds them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "commands.h"
#include "teskcli.h"

namespace {

const char kUsage[] =
    "usage: ccr paths [SYSTEM]\n"
    "Shows the directory of every home-path kind (CcrGetHomePathCl kinds 0-20,\n"
    "CcrGetHomePathClYrn and CcrGetHomePathClYrnDb kinds 0-7) and the names of the system\n"
    "configuration file and the YRN configuration file of SYSTEM (1 to 8 letters or digits),\n"
    "or of the default system when SYSTEM is left out. A kind without a directory shows\n"
    "(none), the always-empty kind (empty).\n";

void show(int kind, const char* path) {
    printf("  %2d  %s\n", kind, path == nullptr ? "(none)" : path[0] == '\0' ? "(empty)" : path);
}

}  // namespace

int ccr_tool::cmd_paths(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char* sysname = argc == 2 ? argv[1] : nullptr;
    ccr_tool::warn_registry("paths");

    // The configuration file names first: a bad name is reported before anything is printed.
    char cfg[260];
    char yrn[260];
    if (CcrGetSysConfigPath(sysname, cfg) != 0) {
        const char* dummy = getenv("QALNAMEDUMMY");
        const char* from = getenv("QALSYSTEMNAMECCR");
        if (dummy != nullptr) {
            fprintf(stderr, "ccr paths: invalid system name '%s' in QALNAMEDUMMY\n", dummy);
        } else if (sysname == nullptr && from != nullptr) {
            fprintf(stderr, "ccr paths: invalid system name '%s' in QALSYSTEMNAMECCR\n", from);
        } else {
            fprintf(stderr, "ccr paths: invalid system name '%s'\n", sysname ? sysname : "");
        }
        fprintf(stderr, "a system name has 1 to 8 letters or digits\n");
        return 2;
    }
    if (CcrGetSysConfigPathYrn(sysname, yrn) != 0) {
        fprintf(stderr, "ccr paths: invalid system name '%s'\n", sysname);
        return 2;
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
        if (const char* v = getenv(var)) printf("  (%s=%s)\n", var, v);
    }
    printf("  system  %s\n", cfg);
    printf("  YRN     %s\n", yrn);
    return 0;
}
