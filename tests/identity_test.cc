// The system identity: project code and system id from the configuration files.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::TempInstall;

struct Result {
    int32_t rc;
    int32_t prjcode;
    int32_t sysid;
    std::string key;
};

Result get(const char* sysname, int32_t flag) {
    Result r{0, -7, -7, ""};
    char key[16] = "";
    r.rc = CcrGetPidSidNTSys(sysname, &r.prjcode, &r.sysid, key, flag);
    r.key = key;
    return r;
}

TEST(Identity, QalConfigurationTable) {
    TempInstall inst;
    struct Case {
        const char* name;
        std::string body;
        int32_t rc, prjcode, sysid;
        const char* key;
    };
    const std::string l1023 = "X=" + std::string(1021, 'v') + "\n";
    const Case cases[] = {
        {"empty file", "", 0, 219, 0, ""},
        {"both", "QALPRJCODE=5\nQALSYSTEMID=9\n", 0, 5, 9, ""},
        {"hexadecimal", "QALPRJCODE=0xdb\n", 0, 219, 0, ""},
        {"blanks and comment", "QALPRJCODE = 5 # comment\n", 0, 5, 0, ""},
        {"key alone", "QALPRJCODE\n", 0, 219, 0, ""},
        {"no value", "QALPRJCODE=\nQALSYSTEMID=\n", 0, 219, 0, ""},
        {"bounds", "QALPRJCODE=255\nQALSYSTEMID=31\n", 0, 255, 31, ""},
        {"zero", "QALPRJCODE=0\nQALSYSTEMID=0\n", 0, 0, 0, ""},
        {"lower-case key ignored", "qalprjcode=5\n", 0, 219, 0, ""},
        {"other keys ignored", "QALREPORT=x,y\nYRNPRJCODE=1\n", 0, 219, 0, ""},
        {"line of 1023", l1023 + "QALSYSTEMID=4\n", 0, 219, 4, ""},
        {"line of 1024", "X=" + std::string(1022, 'v') + "\n", -1, -7, -7, ""},
        {"project code 256", "QALPRJCODE=256\n", 4, -7, -7, "QALPRJCODE"},
        {"project code -1", "QALPRJCODE=-1\n", 4, -7, -7, "QALPRJCODE"},
        {"system id 32", "QALSYSTEMID=32\n", 4, -7, -7, "QALSYSTEMID"},
        {"two values", "QALPRJCODE=1,2\n", 4, -7, -7, "QALPRJCODE"},
        {"two words", "QALPRJCODE=1 2\n", 4, -7, -7, "QALPRJCODE"},
        {"empty then comma", "QALPRJCODE=,\n", 4, -7, -7, "QALPRJCODE"},
        {"not a number", "QALSYSTEMID=one\n", 4, -7, -7, "QALSYSTEMID"},
        {"twice", "QALPRJCODE=1\nQALPRJCODE=1\n", 3, -7, -7, "QALPRJCODE"},
        {"twice, first empty", "QALPRJCODE=\nQALPRJCODE=1\n", 3, -7, -7, "QALPRJCODE"},
        {"system id twice", "QALSYSTEMID=1\nQALSYSTEMID\n", 3, -7, -7, "QALSYSTEMID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write("qal/ETC/DB1.cfg", c.body);
        Result r = get("DB1", 0);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.prjcode, c.prjcode);
        EXPECT_EQ(r.sysid, c.sysid);
        EXPECT_EQ(r.key, c.key);
    }
}

TEST(Identity, YrnConfigurationTable) {
    TempInstall inst;
    struct Case {
        const char* name;
        std::string body;
        int32_t rc, prjcode, sysid;
        const char* key;
    };
    const Case cases[] = {
        {"empty file", "", 0, 172, 0, ""},
        {"both", "YRNPRJCODE=7\nYRNSYSTEMID=2\n", 0, 7, 2, ""},
        {"parenthesised", "YRNPRJCODE=(8)\n", 0, 8, 0, ""},
        {"QAL keys ignored", "QALPRJCODE=9\n", 0, 172, 0, ""},
        {"long entry is read", "X=(" + std::string(3000, 'v') + ")\nYRNSYSTEMID=3\n", 0, 172, 3,
         ""},
        {"bad value", "YRNSYSTEMID=40\n", 4, -7, -7, "YRNSYSTEMID"},
        {"twice", "YRNPRJCODE=1\nYRNPRJCODE=2\n", 3, -7, -7, "YRNPRJCODE"},
        {"malformed parentheses end the reading", "YRNPRJCODE=3\nX=((a))\nYRNPRJCODE=4\n", 0, 3, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write("yrn/ETC/DB1.yrn", c.body);
        Result r = get("DB1", 1);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.prjcode, c.prjcode);
        EXPECT_EQ(r.sysid, c.sysid);
        EXPECT_EQ(r.key, c.key);
    }
}

TEST(Identity, FilesAndArguments) {
    TempInstall inst;
    EXPECT_EQ(get("NOSUCH", 0).rc, 1);
    EXPECT_EQ(get("NOSUCH", 1).rc, 1);
    EXPECT_EQ(get("BAD_1", 0).rc, -1);
    EXPECT_EQ(get("ABCDEFGHI", 0).rc, -1);
    EXPECT_EQ(get("DB1", 2).rc, -1);
    inst.write("qal/ETC/qalsysconfig", "QALSYSTEMID=6\n");
    Result d = get(nullptr, 0);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.sysid, 6);
    // A configuration file that cannot be opened for another reason than its absence.
    inst.write("qal/ETC/DB1.cfg", "");
    port::fault_set("NTapi_open@1=13");
    EXPECT_EQ(get("DB1", 0).rc, 2);
    port::fault_set(nullptr);
    int32_t p = 0;
    EXPECT_EQ(CcrGetPidSidNTSys("DB1", nullptr, &p, nullptr, 0), -1);
    EXPECT_EQ(CcrGetPidSidNTSys("DB1", &p, nullptr, nullptr, 0), -1);
    inst.write("qal/ETC/DB1.cfg", "QALPRJCODE=300\n");
    int32_t s = 0;
    EXPECT_EQ(CcrGetPidSidNTSys("DB1", &p, &s, nullptr, 0), 4);  // key NULL: not written
}

}  // namespace
