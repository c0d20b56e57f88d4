// ccr paths and ccr env tell the user when the registry gives nothing: one warning line on the
// standard error stream naming the registry file and why, and nothing when the file is sound.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/install.h"

namespace {

using testing_support::TempInstall;

struct ToolRun {
    int status;
    std::string err;  // the standard error stream only
};

ToolRun ccr_stderr(const std::string& args) {
    std::string cmd = std::string(TESKCLI_BINARY_DIR) + "/tools/ccr " + args + " 2>&1 >/dev/null";
    ToolRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.err.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(CcrRegistryWarning, OneLineNamingTheFileAndWhy) {
    struct Case {
        const char* name;
        const char* file;  // registry text; NULL: no file
        bool unreadable;
        const char* why;  // after "registry <path>: "; NULL: no warning
    };
    const Case cases[] = {
        {"sound", nullptr, false, nullptr},  // the installation's own registry
        {"missing", nullptr, false, "missing"},
        {"unreadable", "[SOFTWARE\\A]\n", true, "not readable (Permission denied)"},
        {"malformed", "[SOFTWARE\\A]\n\"InstallPath\"=\"Q:\\qal\"\n", false,
         "line 2 malformed: the text has a backslash that is neither \\\\ nor \\\""},
        {"no key", "; nothing here\n", false, "holds no key of HKEY_LOCAL_MACHINE"},
    };
    for (const char* command : {"paths", "env"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.name);
            if (c.unreadable && geteuid() == 0) continue;  // root reads it all the same
            TempInstall inst;
            inst.write("qal/ETC/qalsysconfig", "QALPRJCODE=1\n");
            const std::string reg = inst.native(c.why == nullptr ? "registry.reg" : "other.reg");
            if (c.why != nullptr) setenv("QALPORT_REGISTRY", reg.c_str(), 1);
            if (c.file != nullptr) inst.write("other.reg", c.file);
            if (c.unreadable) chmod(reg.c_str(), 0);
            ToolRun r = ccr_stderr(command);
            const std::string warning = std::string("ccr ") + command + ": warning: registry ";
            if (c.why == nullptr) {
                EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
                continue;
            }
            const std::string line = warning + reg + ": " + c.why + "\n";
            ASSERT_EQ(r.err.substr(0, line.size()), line) << "the first line: " << r.err;
            EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << "one line only: " << r.err;
        }
    }
}

// A usage error says only what is wrong with the command line.
TEST(CcrRegistryWarning, NotForUsageErrors) {
    TempInstall inst;
    setenv("QALPORT_REGISTRY", inst.native("none.reg").c_str(), 1);
    for (const char* args : {"paths A B", "env --nonsense", "paths --help"}) {
        SCOPED_TRACE(args);
        ToolRun r = ccr_stderr(args);
        EXPECT_EQ(r.err.find("warning: registry"), std::string::npos) << r.err;
    }
}

}  // namespace
