// The client environment of an instance: project code, system id and map path from its system
// configuration file (Q:\qal\ETC\DB01.cfg) or YRN configuration file (Q:\yrn\ETC\DB01.yrn).
#include <errno.h>
#include <stdlib.h>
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

struct EnvCase {
    const char* name;
    int32_t flag;
    std::string content;
    int32_t result;
    int32_t project;
    int32_t sysid;
    std::string map;  // expected map path on success
};

const std::string kTmpMap = "Q:\\qal\\TMP\\DB01.map";
const char kNulLine[] = "QALSYS\0TEMID=\r3\r\n";

TEST(ReadEnvFileForCl, Table) {
    const std::string line1023 = "# " + std::string(1021, 'c');
    const std::string dir1014 = "D:\\" + std::string(1011, 'm');
    const std::vector<EnvCase> cases = {
        {"empty file", 0, "", 0, 219, 0, kTmpMap},
        {"both keys", 0, "QALPRJCODE=1\nQALSYSTEMID=5\n", 0, 1, 5, kTmpMap},
        {"hexadecimal", 0, "QALPRJCODE=0xdb\n", 0, 219, 0, kTmpMap},
        {"comment after the value", 0, "QALPRJCODE = 5 # comment\r\n", 0, 5, 0, kTmpMap},
        {"limits", 0, "QALPRJCODE=255\nQALSYSTEMID=31\n", 0, 255, 31, kTmpMap},
        {"key alone", 0, "QALPRJCODE\nQALSYSTEMID\n", 0, 219, 0, kTmpMap},
        {"empty value", 0, "QALPRJCODE=\nQALSYSTEMID= # none\n", 0, 219, 0, kTmpMap},
        {"other case is another key", 0, "qalprjcode=5\n", 0, 219, 0, kTmpMap},
        {"other keys", 0, "QALREPORT=D:\\x\nA=1,2,3\n= 7\n", 0, 219, 0, kTmpMap},
        {"project code 256", 0, "QALPRJCODE=256\n", -5, 0, 0, ""},
        {"project code -1", 0, "QALPRJCODE=-1\n", -5, 0, 0, ""},
        {"system id 32", 0, "QALSYSTEMID=32\n", -5, 0, 0, ""},
        {"system id negative", 0, "QALSYSTEMID=-0x1\n", -5, 0, 0, ""},
        {"two values", 0, "QALPRJCODE=1,2\n", -5, 0, 0, ""},
        {"trailing comma", 0, "QALPRJCODE=1,\n", -5, 0, 0, ""},
        {"empty first value", 0, "QALPRJCODE=,1\n", -5, 0, 0, ""},
        {"blank inside", 0, "QALPRJCODE=1 2\n", -5, 0, 0, ""},
        {"not a number", 0, "QALPRJCODE=x\n", -5, 0, 0, ""},
        {"out of 32 bits", 0, "QALSYSTEMID=99999999999\n", -5, 0, 0, ""},
        {"project code twice", 0, "QALPRJCODE=1\nQALPRJCODE=1\n", -5, 0, 0, ""},
        {"twice, the first empty", 0, "QALPRJCODE=\nQALPRJCODE=1\n", -5, 0, 0, ""},
        {"system id twice", 0, "QALSYSTEMID\nQALSYSTEMID\n", -5, 0, 0, ""},
        {"map directory", 0, "QALMMAPFILE=D:\\maps\n", 0, 219, 0, "D:\\maps\\DB01.map"},
        {"map directory with backslash", 0, "QALMMAPFILE = D:\\maps\\ \n", 0, 219, 0,
         "D:\\maps\\DB01.map"},
        {"map directory empty", 0, "QALMMAPFILE=\n", -5, 0, 0, ""},
        {"map directory alone", 0, "QALMMAPFILE\n", -5, 0, 0, ""},
        {"map directory twice", 0, "QALMMAPFILE=a\nQALMMAPFILE=a\n", -5, 0, 0, ""},
        {"map directory two values", 0, "QALMMAPFILE=a,b\n", -5, 0, 0, ""},
        {"map directory trailing comma", 0, "QALMMAPFILE=a,\n", -5, 0, 0, ""},
        {"line of 1023", 0, line1023 + "\nQALPRJCODE=7\n", 0, 7, 0, kTmpMap},
        {"line of 1024", 0, line1023 + "c\nQALPRJCODE=7\n", -5, 0, 0, ""},
        {"no final line feed", 0, "QALSYSTEMID=3", 0, 219, 3, kTmpMap},
        {"nul and carriage returns", 0, std::string(kNulLine, sizeof kNulLine - 1), 0, 219, 3,
         kTmpMap},
        {"yrn defaults", 1, "", 0, 172, 0, kTmpMap},
        {"yrn keys", 7, "YRNPRJCODE = (5)\nYRNSYSTEMID=(\n 9)\nQALPRJCODE=300\n", 0, 5, 9, kTmpMap},
        {"yrn unclosed", 1, "YRNPRJCODE = (5", -5, 0, 0, ""},
        {"yrn nested", 1, "YRNPRJCODE = ((5))\n", -5, 0, 0, ""},
        {"yrn twice", 1, "YRNPRJCODE = 5\nYRNPRJCODE = 5\n", -5, 0, 0, ""},
        {"yrn map directory over lines", 1, "QALMMAPFILE = (\n D:\\m )\n", 0, 172, 0,
         "D:\\m\\DB01.map"},
        {"yrn long entry", 1, "K = (" + std::string(3000, 'k') + ")\nYRNSYSTEMID=2\n", 0, 172, 2,
         kTmpMap},
        // The map path is built in 1020 characters: a directory of 1014 and "DB01" just fit.
        {"map path that fits", 1, "QALMMAPFILE = (\n" + dir1014 + ")\n", 0, 172, 0,
         dir1014 + "\\DB01.map"},
        {"map path that does not fit", 1, "QALMMAPFILE = (\n" + dir1014 + "m)\n", -5, 0, 0, ""},
        {"map directory of 1024", 1, "QALMMAPFILE = (\n" + std::string(1024, 'm') + ")\n", -5, 0, 0,
         ""},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        inst.write(c.flag == 0 ? "qal/ETC/DB01.cfg" : "yrn/ETC/DB01.yrn", c.content);
        int32_t project = -7;
        int32_t sysid = -7;
        char map[1024];
        memset(map, 'x', sizeof map);
        EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, map, c.flag, 0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(project, c.project);
            EXPECT_EQ(sysid, c.sysid);
            EXPECT_EQ(std::string(map), c.map);
        } else {
            EXPECT_EQ(project, -7);
            EXPECT_EQ(sysid, -7);
            EXPECT_EQ(std::string(map, sizeof map), std::string(sizeof map, 'x'));
        }
        // Without a map path the same numbers come back.
        if (c.result == 0) {
            project = sysid = -7;
            EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, c.flag, 0), 0);
            EXPECT_EQ(project, c.project);
        }
        testing_support::expect_not_reported(inst);
    }
}

TEST(ReadEnvFileForCl, SystemNamesAndMapFileNames) {
    TempInstall inst;
    inst.write("qal/ETC/qalsysconfig", "QALPRJCODE=1\n");
    inst.write("qal/ETC/DB01.cfg", "QALPRJCODE=2\n");
    inst.write("qal/ETC/DB02.cfg", "QALPRJCODE=3\n");
    int32_t project = 0;
    int32_t sysid = 0;
    char map[1024];

    EXPECT_EQ(CcrReadEnvFileForCl(nullptr, &project, &sysid, map, 0, 0), 0);
    EXPECT_EQ(project, 1);
    EXPECT_STREQ(map, "Q:\\qal\\TMP\\QALII.map");

    // The configuration may come from another system; the map file keeps the caller's name.
    setenv("QALSYSTEMNAMECCR", "DB01", 1);
    EXPECT_EQ(CcrReadEnvFileForCl(nullptr, &project, &sysid, map, 0, 0), 0);
    EXPECT_EQ(project, 2);
    EXPECT_STREQ(map, "Q:\\qal\\TMP\\QALII.map");
    setenv("QALNAMEDUMMY", "DB02", 1);
    EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, map, 0, 0), 0);
    EXPECT_EQ(project, 3);
    EXPECT_STREQ(map, "Q:\\qal\\TMP\\DB01.map");
    // A name that is no system name never becomes part of a path.
    EXPECT_EQ(CcrReadEnvFileForCl("..\\..\\x", &project, &sysid, map, 0, 0), -1);
    EXPECT_EQ(CcrReadEnvFileForCl("..\\..\\x", &project, &sysid, nullptr, 0, 0), 0);
    unsetenv("QALNAMEDUMMY");
    unsetenv("QALSYSTEMNAMECCR");

    for (const char* bad : {"", "DB_1", "ABCDEFGHI"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcrReadEnvFileForCl(bad, &project, &sysid, map, 0, 0), -1);
        EXPECT_EQ(CcrReadEnvFileForCl(bad, &project, &sysid, nullptr, 1, 0), -1);
    }
    EXPECT_EQ(CcrReadEnvFileForCl("DB09", &project, &sysid, map, 0, 0), -1);  // no file
    EXPECT_EQ(CcrReadEnvFileForCl("DB01", nullptr, &sysid, map, 0, 0), -1);
    EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, nullptr, map, 0, 0), -1);
    testing_support::expect_not_reported(inst);
}

TEST(ReadEnvFileForCl, OpenAndReadFailures) {
    for (int32_t flag : {0, 1}) {
        for (bool open : {true, false}) {
            const auto& table = open ? testing_support::kOpenErrnos : testing_support::kReadErrnos;
            for (const testing_support::ErrnoCase& c : table) {
                for (int32_t quiet : {0, 1}) {
                    SCOPED_TRACE(std::string(open ? "open " : "read ") + std::to_string(c.err) +
                                 " flag " + std::to_string(flag) + " quiet " +
                                 std::to_string(quiet));
                    TempInstall inst;
                    testing_support::clear_error_record();
                    inst.write(flag == 0 ? "qal/ETC/DB01.cfg" : "yrn/ETC/DB01.yrn",
                               "QALPRJCODE=1\nYRNPRJCODE=1\n");
                    port::fault_set(
                        ((open ? "NTapi_open@1=" : "NTapi_read@1=") + std::to_string(c.err))
                            .c_str());
                    int32_t project = -7;
                    int32_t sysid = -7;
                    EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, flag, quiet),
                              c.client);
                    port::fault_set(nullptr);
                    EXPECT_EQ(project, -7);
                    if (c.client == -9999 && quiet == 0) {
                        testing_support::expect_reported(inst, open ? "open" : "read", c.err,
                                                         "clenv");
                    } else {
                        testing_support::expect_not_reported(inst);
                    }
                }
            }
        }
    }
}

TEST(ReadEnvFileForCl, UnusualFiles) {
    int32_t project = 0;
    int32_t sysid = 0;
    {
        SCOPED_TRACE("directory");
        TempInstall inst;
        std::filesystem::create_directories(inst.native("qal/ETC/DB01.cfg"));
        EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, 0, 0), -9999);
        testing_support::expect_reported(inst, "read", EISDIR, "clenv");
    }
    if (geteuid() != 0) {
        SCOPED_TRACE("mode 000");
        TempInstall inst;
        testing_support::clear_error_record();
        inst.write("qal/ETC/DB01.cfg", "QALPRJCODE=1\n");
        chmod(inst.native("qal/ETC/DB01.cfg").c_str(), 0);
        EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, 0, 0), -2);
        testing_support::expect_not_reported(inst);
    }
    {
        SCOPED_TRACE("no memory for a long entry");
        TempInstall inst;
        inst.write("yrn/ETC/DB01.yrn", "K = (" + std::string(3000, 'k') + ")\n");
        port::fault_set("VirtualAlloc@1=8");
        EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, 1, 0), -351);
        port::fault_set(nullptr);
    }
}

TEST(ReadEnvFileForCl, UnexpectedFailureGoesToTheReportLog) {
    TempInstall inst;
    testing_support::report_log_on(inst);
    inst.write("qal/ETC/DB01.cfg", "QALPRJCODE=1\n");
    port::fault_set("NTapi_read@1=77");
    int32_t project = 0;
    int32_t sysid = 0;
    EXPECT_EQ(CcrReadEnvFileForCl("DB01", &project, &sysid, nullptr, 0, 0), -9999);
    port::fault_set(nullptr);
    std::string text = testing_support::expect_reported(inst, "read", 77, "clenv");
    EXPECT_NE(testing_support::report_log(inst).find("qal: INFO: " + text + "\r\n"),
              std::string::npos);
}

}  // namespace
