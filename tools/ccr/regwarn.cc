// The warning of ccr paths and ccr env when the registry gives nothing: the library goes on
// silently without its home paths (and then reads configuration files from the current
// directory), so the tool names the registry file and the reason in one line.
#include <stdio.h>

#include "commands.h"
#include "port/port.h"

void ccr_tool::warn_registry(const char* command) {
    char why[600];
    if (port::registry_problem(why, sizeof why))
        fprintf(stderr, "ccr %s: warning: registry %s\n", command, why);
}
