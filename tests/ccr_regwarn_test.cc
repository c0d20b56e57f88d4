// ccr paths and ccr env tell the user when the registry gives nothing: one warning line on the
// standard error stream naming the registry file and why, and nothing when the file is sound.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/tool.h"

namespace {

using testing_support::TempInstall;

using testing_support::ccr;
using testing_support::ToolResult;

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
            ToolResult r = ccr(command);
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
        ToolResult r = ccr(args);
        EXPECT_EQ(r.err.find("warning: registry"), std::string::npos) << r.err;
    }
}

}  // namespace
