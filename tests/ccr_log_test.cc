// ccr log run as a program: appending to and showing a system's report log.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/tool.h"

namespace {

using testing_support::TempInstall;

using Result = testing_support::ToolResult;
using testing_support::ccr;

TEST(CcrLog, AppendThenShow) {
    TempInstall inst;
    mkdir(inst.native("qal/TMP/rep").c_str(), 0755);
    inst.write("qal/ETC/DB1.cfg", "QALREPORT=Q:\\qal\\TMP\\rep\n");
    EXPECT_EQ(ccr("log DB1 'jvt00001w:first 100%'").status, 0);
    EXPECT_EQ(ccr("log DB1 'second'").status, 0);
    Result r = ccr("log DB1");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\r\nqal: WARNING: jvt00001w:first 100%\r\n\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\r\nqal: ERROR: second\r\n\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, inst.read("qal/TMP/rep/DB1.log"));
}

TEST(CcrLog, DefaultSystemWritesQalreportLog) {
    TempInstall inst;
    inst.write("qal/ETC/qalsysconfig", "QALREPORT=Q:\\qal\\TMP\n");
    EXPECT_EQ(ccr("log - 'jvt00002i:x'").status, 0);
    EXPECT_NE(inst.read("qal/TMP/qalreport.log").find("qal: INFO: jvt00002i:x"), std::string::npos);
    EXPECT_EQ(ccr("log -").out, inst.read("qal/TMP/qalreport.log"));
}

TEST(CcrLog, FailuresAndUsage) {
    TempInstall inst;
    inst.write("qal/ETC/NOLOG.cfg", "QALPRJCODE=5\n");
    inst.write("qal/ETC/ZERO.cfg", "QALREPORT=Q:\\qal\\TMP\nQALREPORTSIZE=0\n");
    struct Case {
        const char* args;
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {"log NOLOG text", 1,
         "ccr log: system NOLOG has no report log: Q:\\qal\\ETC\\NOLOG.cfg has no QALREPORT "
         "line\n"},
        {"log NOLOG", 1, "system NOLOG has no report log: Q:\\qal\\ETC\\NOLOG.cfg has no"},
        {"log MISSING text", 1,
         "system MISSING has no report log: its configuration file "
         "Q:\\qal\\ETC\\MISSING.cfg does not exist\n"},
        {"log ZERO text", 1,
         "ccr log: the record was not written to the report log of ZERO (the event log says "
         "why)\n"},
        {"log ZERO", 0, ""},  // an empty log: the record was dropped
        {"log NOLOG2", 1, "ccr log: system NOLOG2 has no report log: its configuration file "},
        {"log ../x text", 2, "ccr log: invalid system name '../x': a system name has 1 to 8"},
        {"log SYS_1", 2, "ccr log: invalid system name 'SYS_1'"},
        {"log", 2, "ccr log: a system is needed\nTry 'ccr log --help'.\n"},
        {"log A B C", 2, "ccr log: too many arguments\nTry 'ccr log --help'.\n"},
        {"log --help", 0, "usage: ccr log SYSTEM [TEXT]"},
        {"--help", 0, "log SYSTEM [TEXT]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = ccr(c.args);
        EXPECT_EQ(r.status, c.status) << r.all();
        EXPECT_NE(r.all().find(c.shown), std::string::npos) << r.all();
    }
}

}  // namespace
