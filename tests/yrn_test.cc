// The SQL server lookup in a YRN configuration file, over files written into a temporary
// installation (Q:\yrn\ETC holds the YRN configuration files).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "support/sysreport.h"
#include "teskcli.h"

using testing_support::TempInstall;

namespace {

struct LookupCase {
    const char* name;
    std::string content;
    const char* server;
    bool with_out;
    int32_t outsize;
    int32_t result;
    std::string value;
};

TEST(FindSqlServer, Table) {
    const std::string big(2000, 'v');
    const std::vector<LookupCase> cases = {
        {"listed with out", "SQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8, 1, "DB1"},
        {"listed without out", "SQLSERVER = (SRV1, DB1)\n", "SRV1", false, 0, 1, ""},
        {"case-sensitive", "SQLSERVER = (SRV1, DB1)\n", "srv1", true, 8, 0, ""},
        {"no second value with out", "SQLSERVER = (SRV1)\n", "SRV1", true, 8, -5, ""},
        {"no second value without out", "SQLSERVER = (SRV1)\n", "SRV1", false, 0, 1, ""},
        {"over two lines", "SQLSERVER = (SRV1,\n DB1)\n", "SRV1", true, 8, 1, "DB1"},
        {"comment inside", "SQLSERVER = (SRV1, # the first\r\n  DB1) # end\r\n", "SRV1", true, 8, 1,
         "DB1"},
        {"without parentheses", "SQLSERVER = SRV1, DB1, X\n", "SRV1", true, 8, 1, "DB1"},
        {"further values ignored", "SQLSERVER = (SRV1, DB1, A, B)\n", "SRV1", true, 8, 1, "DB1"},
        {"empty entry before", "SQLSERVER =\nSQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8, -5, ""},
        {"bare key before", "SQLSERVER\nSQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8, -5, ""},
        // An empty word is a word: a name that differs, or an empty second value.
        {"empty name before", "SQLSERVER = (, X)\nSQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8, 1,
         "DB1"},
        {"empty name before, without out", "SQLSERVER = (, X)\nSQLSERVER = (SRV1, DB1)\n", "SRV1",
         false, 0, 1, ""},
        {"empty name only", "SQLSERVER = (, X)\n", "SRV1", true, 8, 0, ""},
        {"empty name asked for", "SQLSERVER = (, X)\n", "", true, 8, 1, "X"},
        {"empty second value", "SQLSERVER = (SRV1, , DB1)\n", "SRV1", true, 8, 1, ""},
        {"empty second value, out size 1", "SQLSERVER = (SRV1, , DB1)\n", "SRV1", true, 1, 1, ""},
        // Nothing after the last comma is no word at all.
        {"nothing after a comma", "SQLSERVER = SRV1,\n", "SRV1", true, 8, -5, ""},
        {"nothing after a comma in parentheses", "SQLSERVER = (SRV1,)\n", "SRV1", true, 8, -5, ""},
        {"no name after the key", "SQLSERVER = # none\nSQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8,
         -5, ""},
        {"value of out size", "SQLSERVER = (SRV1, DB1)\n", "SRV1", true, 3, -50, ""},
        {"value of out size - 1", "SQLSERVER = (SRV1, DB1)\n", "SRV1", true, 4, 1, "DB1"},
        {"out size 0", "SQLSERVER = (SRV1, DB1)\n", "SRV1", true, 0, -50, ""},
        {"unclosed at end of file", "SQLSERVER = (SRV1, DB1", "SRV1", true, 8, -999, ""},
        {"malformed before", "A = ((x))\nSQLSERVER = (SRV1, DB1)\n", "SRV1", true, 8, -999, ""},
        {"first match decides", "SQLSERVER=(SRV1,A)\nSQLSERVER=(SRV1,B)\n", "SRV1", true, 8, 1,
         "A"},
        {"nothing after the match is read", "SQLSERVER=(SRV1,A)\nB = ((x\n", "SRV1", true, 8, 1,
         "A"},
        {"other keys", "SQLSERVERX = (SRV1, X)\nsqlserver = (SRV1, Y)\nK=1\n", "SRV1", true, 8, 0,
         ""},
        {"no entry", "# only a comment\nYRNPRJCODE = 5\n", "SRV1", true, 8, 0, ""},
        {"empty file", "", "SRV1", true, 8, 0, ""},
        {"long entry", "SQLSERVER = (SRV1,\n " + big + ")\n", "SRV1", true, 4096, 1, big},
        {"long value too long", "SQLSERVER = (SRV1,\n " + big + ")\n", "SRV1", true, 2000, -50, ""},
        {"no final line feed", "SQLSERVER = (SRV1, DB1)", "SRV1", true, 8, 1, "DB1"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        inst.write("yrn/ETC/yrnsysconfig", c.content);
        std::vector<char> out(static_cast<size_t>(c.outsize) + 1, 'x');
        int32_t r = CcrExtFindSQLSERVERfromYRN(nullptr, c.server, c.with_out ? out.data() : nullptr,
                                               c.outsize);
        EXPECT_EQ(r, c.result);
        if (c.with_out && r == 1) {
            EXPECT_EQ(std::string(out.data()), c.value);
        } else {
            EXPECT_EQ(std::string(out.begin(), out.end()),
                      std::string(out.size(), 'x'));  // untouched
        }
        testing_support::expect_not_reported(inst);
    }
}

TEST(FindSqlServer, SystemNameChoosesTheFile) {
    TempInstall inst;
    inst.write("yrn/ETC/yrnsysconfig", "SQLSERVER = (SRV0, D0)\n");
    inst.write("yrn/ETC/YRN1.yrn", "SQLSERVER = (SRV1, D1)\n");
    char out[8];
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN("YRN1", "SRV1", out, sizeof out), 1);
    EXPECT_STREQ(out, "D1");
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN("YRN1", "SRV0", out, sizeof out), 0);
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV0", out, sizeof out), 1);
    EXPECT_STREQ(out, "D0");
    // The YRN file names follow no environment variable.
    setenv("QALSYSTEMNAMECCR", "YRN1", 1);
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV0", nullptr, 0), 1);

    for (const char* bad : {"", "YRN_1", "ABCDEFGHI", "a/b", "\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(bad, "SRV0", out, sizeof out), -1);
    }
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN("YRN2", "SRV0", out, sizeof out), -1);  // no file
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN("YRN1", nullptr, out, sizeof out), -1);
    testing_support::expect_not_reported(inst);
}

TEST(FindSqlServer, OpenAndReadFailures) {
    for (bool open : {true, false}) {
        const auto& table = open ? testing_support::kOpenErrnos : testing_support::kReadErrnos;
        for (const testing_support::ErrnoCase& c : table) {
            SCOPED_TRACE(std::string(open ? "open " : "read ") + std::to_string(c.err));
            TempInstall inst;
            testing_support::clear_error_record();
            inst.write("yrn/ETC/yrnsysconfig", "SQLSERVER = (SRV1, DB1)\n");
            port::fault_set(
                ((open ? "NTapi_open@1=" : "NTapi_read@1=") + std::to_string(c.err)).c_str());
            EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV1", nullptr, 0), c.server);
            port::fault_set(nullptr);
            if (c.server == -9999) {
                testing_support::expect_reported(inst, open ? "open" : "read", c.err, "yrn");
            } else {
                testing_support::expect_not_reported(inst);
            }
        }
    }
}

TEST(FindSqlServer, UnusualFiles) {
    {
        SCOPED_TRACE("directory");
        TempInstall inst;
        std::filesystem::create_directories(inst.native("yrn/ETC/yrnsysconfig"));
        EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV1", nullptr, 0), -9999);
        testing_support::expect_reported(inst, "read", EISDIR, "yrn");
    }
    if (geteuid() != 0) {
        SCOPED_TRACE("mode 000");
        TempInstall inst;
        testing_support::clear_error_record();
        inst.write("yrn/ETC/yrnsysconfig", "SQLSERVER = (SRV1, DB1)\n");
        chmod(inst.native("yrn/ETC/yrnsysconfig").c_str(), 0);
        EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV1", nullptr, 0), -2);
        testing_support::expect_not_reported(inst);
    }
    {
        SCOPED_TRACE("no memory for a long entry");
        TempInstall inst;
        inst.write("yrn/ETC/yrnsysconfig", "SQLSERVER = (SRV1, " + std::string(3000, 'v') + ")\n");
        port::fault_set("VirtualAlloc@1=8");
        EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV1", nullptr, 0), -351);
        port::fault_set(nullptr);
    }
}

TEST(FindSqlServer, UnexpectedFailureGoesToTheReportLog) {
    TempInstall inst;
    testing_support::report_log_on(inst);
    inst.write("yrn/ETC/yrnsysconfig", "SQLSERVER = (SRV1, DB1)\n");
    port::fault_set("NTapi_open@1=77");
    EXPECT_EQ(CcrExtFindSQLSERVERfromYRN(nullptr, "SRV1", nullptr, 0), -9999);
    port::fault_set(nullptr);
    std::string text = testing_support::expect_reported(inst, "open", 77, "yrn");
    EXPECT_NE(testing_support::report_log(inst).find("qal: INFO: " + text + "\r\n"),
              std::string::npos)
        << testing_support::report_log(inst);
}

}  // namespace
