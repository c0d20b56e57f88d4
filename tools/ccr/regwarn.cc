// The warning of ccr paths and ccr env when the registry gives nothing: the library goes on
// silently without its home paths (and then reads configuration files from the current
// directory), so the tool names the registry file and the reason in one line.
#include <stdio.h>

#include <string>

#include "commands.h"
#include "teskcli.h"

void ccr_tool::warn_registry(const char* command) {
    char why[600];
    if (CcrGetRegistryProblem(why, sizeof why) == 1)
        fprintf(stderr, "ccr %s: warning: registry %s\n", command, why);
}

std::string ccr_tool::ipc_folder_refused() {
    char why[600];
    if (CcrGetIpcFolderProblem(why, sizeof why) != 1) return "";
    return "the IPC folder is refused: " + printable(why);
}
