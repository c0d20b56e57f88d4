// Running the ccr tool as a program from a test.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testing_support {

struct ToolResult {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // standard output and standard error
};

// Runs "ccr ARGS" through the shell (args are shell words) and collects what it printed.
inline ToolResult ccr(const std::string& args) {
    std::string cmd = std::string(TESKCLI_BINARY_DIR) + "/tools/ccr " + args + " 2>&1";
    ToolResult r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace testing_support
