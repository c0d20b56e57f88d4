// The ccr tool run as a program in a temporary installation: what it prints and its exit status.
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/tool.h"

namespace {

using testing_support::TempInstall;

using Result = testing_support::ToolResult;
using testing_support::ccr;

TEST(CcrTool, Paths) {
    TempInstall inst;
    struct Case {
        const char* args;
        int status;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"paths",
         0,
         {"   0  Q:\\qal\\BIN\n", "   8  (empty)\n", "  20  Q:\\zept\\MSG\n", "   5  (none)\n",
          "   5  Q:\\yrn\\ETC\n", "  system  Q:\\qal\\ETC\\qalsysconfig\n",
          "  YRN     Q:\\yrn\\ETC\\yrnsysconfig\n"}},
        {"paths DB01",
         0,
         {"system DB01", "  system  Q:\\qal\\ETC\\DB01.cfg\n",
          "  YRN     Q:\\yrn\\ETC\\DB01.yrn\n"}},
        {"paths SYS_1", 2, {"invalid system name 'SYS_1'"}},
        {"paths ABCDEFGHI", 2, {"invalid system name 'ABCDEFGHI'"}},
        {"paths A B", 2, {"usage: ccr paths"}},
        {"paths --help", 0, {"usage: ccr paths [SYSTEM]"}},
        {"--help", 0, {"paths [SYSTEM]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = ccr(c.args);
        EXPECT_EQ(r.status, c.status) << r.all();
        for (const std::string& s : c.shown) EXPECT_NE(r.all().find(s), std::string::npos) << s;
    }
}

TEST(CcrTool, PathsWithoutRegistry) {
    TempInstall inst;
    setenv("QALPORT_REGISTRY", inst.native("none.reg").c_str(), 1);
    Result r = ccr("paths DB01");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("   0  (none)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  system  DB01.cfg\n"), std::string::npos);
}

TEST(CcrTool, PathsNameFromTheEnvironment) {
    TempInstall inst;
    setenv("QALNAMEDUMMY", "bad_name", 1);
    Result r = ccr("paths DB01");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'bad_name' in QALNAMEDUMMY"), std::string::npos) << r.err;
    setenv("QALNAMEDUMMY", "DB03", 1);
    r = ccr("paths DB01");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  system  Q:\\qal\\ETC\\DB03.cfg\n"), std::string::npos) << r.out;
}

TEST(CcrTool, Env) {
    TempInstall inst;
    inst.write("qal/ETC/DB01.cfg",
               "# system DB01\r\nQALPRJCODE = 219\r\n\r\n  QALREPORT=Q:\\qal\\TMP # the log\r\n"
               "QALOPTIONS = a, b c ,d\r\nQALALONE\r\nQALEMPTY =\r\nLAST=1");
    inst.write("qal/ETC/qalsysconfig", "QALPRJCODE=0xdb\n");
    inst.write("qal/ETC/LONG.cfg", "A=1\n" + std::string(2000, 'x') + "\nB=2\n");
    inst.write("qal/ETC/DIR.cfg/x", "");
    struct Case {
        const char* args;
        int status;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"env --file DB01",
         0,
         {"Q:\\qal\\ETC\\DB01.cfg\n  QALPRJCODE = 219\n  QALREPORT = Q:\\qal\\TMP\n"
          "  QALOPTIONS = a, b c, d\n  QALALONE =\n  QALEMPTY =\n  LAST = 1\n"}},
        {"env --file", 0, {"qalsysconfig\n  QALPRJCODE = 0xdb\n"}},
        {"env --instance --file DB01", 0, {"  QALPRJCODE = 219\n"}},
        {"env --file LONG",
         1,
         {"  A = 1\n", "line 2: 1024 characters or more, skipped", "  B = 2\n"}},
        {"env --file NONE",
         1,
         {"cannot read the system configuration file of NONE: Q:\\qal\\ETC\\NONE.cfg: No such "
          "file or directory"}},
        {"env --file DIR", 1, {"DIR.cfg: a read failed: Is a directory"}},
        {"env SYS_1", 2, {"invalid system name 'SYS_1'"}},
        {"env --bad DB01", 2, {"unknown option '--bad'"}},
        {"env A B", 2, {"usage: ccr env"}},
        {"env --help", 0, {"usage: ccr env [--instance | --file | --yrn] [SYSTEM]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = ccr(c.args);
        EXPECT_EQ(r.status, c.status) << r.all();
        for (const std::string& s : c.shown) EXPECT_NE(r.all().find(s), std::string::npos) << s;
    }
    EXPECT_EQ(ccr("env --file DB01").out.find("system DB01"), std::string::npos)
        << "comments left out";
}

}  // namespace
