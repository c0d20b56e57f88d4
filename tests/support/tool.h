// Running the ccr tool as a program from a test.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

struct ToolResult {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error

    std::string all() const { return out + err; }
};

// The first line of text, without its line feed.
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs "ccr ARGS" through the shell (args are shell words; env, shell assignments such as
// "QALMSGPRINT=ALL", goes before the program) and collects what it printed on each stream.
inline ToolResult ccr(const std::string& args, const std::string& env = "") {
    ToolResult r{-1, {}, {}};
    char errfile[] = "/tmp/teskcli-ccr-err-XXXXXX";
    int fd = mkstemp(errfile);
    if (fd < 0) return r;
    close(fd);
    std::string cmd = env + " " + TESKCLI_BINARY_DIR "/tools/ccr " + args + " 2>" + errfile;
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::ifstream f(errfile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    r.err = ss.str();
    unlink(errfile);
    return r;
}

}  // namespace testing_support
