// The message catalogue: the open count, the locale from the registry, the control file's name,
// the system-name suffix, and every way the first open fails.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "report/catalog.h"
#include "report/sysname.h"
#include "support/catalogue.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

const char kSource[] =
    "02250 2250 1 jvt02250e:%s is not running.%s\n"
    "00001 1 0 jvt00001i:ready%s\n";

// Makes the message with one insert into a string; "" when the catalogue gives none.
std::string make(const char* code, const char* insert = "x") {
    char buf[CCR_UMSG_TEXT_SIZE] = "";
    intptr_t ins[] = {reinterpret_cast<intptr_t>(insert)};
    int32_t r = CcrUmsgIntMake(code, strcmp(code, "00001") == 0 ? 0 : 1, ins, buf);
    return r == 0 ? std::string(buf) : "result " + std::to_string(r) + ": " + buf;
}

bool is_open() {
    char buf[CCR_UMSG_TEXT_SIZE];
    return CcrUmsgIntMake("00001", 0, nullptr, buf) != 1;
}

TEST(MsgCatalog, OpenCountAcrossNestedOpensAndCloses) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    EXPECT_FALSE(is_open());
    ASSERT_EQ(CcrUmsgOpen(), 0);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    EXPECT_EQ(ccr::msg::catalog().open_count, 2);
    EXPECT_EQ(CcrUmsgClose(), 0);
    EXPECT_TRUE(is_open());
    EXPECT_EQ(make("02250"), "jvt02250e:x is not running.");
    EXPECT_EQ(CcrUmsgClose(), 0);
    EXPECT_FALSE(is_open());
    EXPECT_EQ(ccr::msg::catalog().reserve, nullptr);

    // A close too many makes the count negative: the next open only brings it back to 0.
    EXPECT_EQ(CcrUmsgClose(), 0);
    EXPECT_EQ(CcrUmsgOpen(), 0);
    EXPECT_FALSE(is_open());
    EXPECT_EQ(CcrUmsgOpen(), 0);
    EXPECT_TRUE(is_open());
    EXPECT_NE(ccr::msg::catalog().reserve, nullptr);
    CcrUmsgClose();
}

TEST(MsgCatalog, LocaleFromTheRegistry) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> registry;
        const char* locale;
    };
    const std::string fifteen(15, 'L');
    const Case cases[] = {
        {"no Lang value", {}, "C"},
        {"Lang of the QAL key", {{kQalKey, {"Lang", "ja"}}}, "ja"},
        {"QAL key wins", {{kQalKey, {"Lang", "ja"}}, {kZeptKey, {"Lang", "de"}}}, "ja"},
        {"QAL key without Lang: no fallback", {{kZeptKey, {"Lang", "de"}}}, "C"},
        {"15 characters", {{kQalKey, {"Lang", fifteen}}}, fifteen.c_str()},
        {"16 characters", {{kQalKey, {"Lang", fifteen + "M"}}}, "C"},
        {"empty", {{kQalKey, {"Lang", ""}}}, "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        inst.write_registry(c.registry);
        install_catalogue(inst, kSource, c.locale);
        char out[16] = "?";
        EXPECT_EQ(CcrUmsgOpen(), 0);
        CcrUmsgGetLocaleInf(out);
        EXPECT_STREQ(out, c.locale);
        CcrUmsgClose();
    }
}

// Without the QAL key the ZEPT key's Lang is used.
TEST(MsgCatalog, LocaleFromTheSecondKey) {
    TempInstall inst;
    inst.write("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" +
                                   std::string(kZeptKey) + "]\r\n\"Lang\"=\"de\"\r\n");
    char out[16] = "?";
    CcrUmsgSetLocale();
    CcrUmsgGetLocaleInf(out);
    EXPECT_STREQ(out, "de");
}

// Without the installation's registry key there is no MSG directory: the locale directory is
// the locale alone, relative to the current directory.
TEST(MsgCatalog, NoMessageDirectory) {
    TempInstall inst;
    inst.write("registry.reg", "Windows Registry Editor Version 5.00\r\n");
    install_catalogue(inst, kSource);
    ASSERT_EQ(system(("mv " + inst.native("qal/MSG/C") + " " + inst.native("C")).c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(inst.root().c_str()), 0);
    EXPECT_EQ(CcrUmsgOpen(), 0);
    EXPECT_EQ(make("00001"), "jvt00001i:ready");
    CcrUmsgClose();
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(MsgCatalog, ControlFileNameFromTheEnvironment) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    // Move the compiled control file to the other name: only that name opens.
    inst.write("qal/MSG/C/mymsg", inst.read("qal/MSG/C/qalmsgctl"));
    inst.write("qal/MSG/C/qalmsgctl", "");
    setenv("QALMSGNUMBERCCR", "mymsg", 1);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    EXPECT_EQ(make("00001"), "jvt00001i:ready");
    CcrUmsgClose();
}

// The paths a caller is given are the ones the open uses: the locale directory in the MSG
// directory (relative without one), the control file's name from the environment.
TEST(MsgCatalog, CatalogPathsAreTheOpensPaths) {
    TempInstall inst;
    char ctl[260] = "?";
    char text[260] = "?";
    EXPECT_EQ(CcrUmsgGetCatalogPaths(nullptr, ctl, text), -1);  // no locale before an open
    EXPECT_STREQ(ctl, "?");
    EXPECT_EQ(CcrUmsgGetCatalogPaths("", ctl, text), -1);
    EXPECT_EQ(CcrUmsgGetCatalogPaths(std::string(16, 'L').c_str(), ctl, text), -1);
    EXPECT_EQ(CcrUmsgGetCatalogPaths("C", nullptr, text), -1);
    EXPECT_STREQ(text, "?");

    install_catalogue(inst, kSource);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    ASSERT_EQ(CcrUmsgGetCatalogPaths(nullptr, ctl, text), 0);
    EXPECT_STREQ(ctl, "Q:\\qal\\MSG\\C\\qalmsgctl");
    EXPECT_STREQ(text, "Q:\\qal\\MSG\\C\\ostrabase");
    CcrUmsgClose();
    setenv("QALMSGNUMBERCCR", "mymsg", 1);
    ASSERT_EQ(CcrUmsgGetCatalogPaths("ja", ctl, text), 0);
    EXPECT_STREQ(ctl, "Q:\\qal\\MSG\\ja\\mymsg");
}

TEST(MsgCatalog, CatalogPathsWithoutAMessageDirectory) {
    TempInstall inst;
    inst.write("registry.reg", "Windows Registry Editor Version 5.00\r\n");
    char ctl[260];
    char text[260];
    ASSERT_EQ(CcrUmsgGetCatalogPaths("C", ctl, text), 0);
    EXPECT_STREQ(ctl, "C\\qalmsgctl");
    EXPECT_STREQ(text, "C\\ostrabase");
}

TEST(MsgCatalog, Suffix) {
    TempInstall inst;
    install_catalogue(inst, std::string("suffix <sys %s>\n") + kSource);
    // Set before the open: the suffix is built at the open.
    CcrUmsgSetSysname("DB01");
    EXPECT_STREQ(ccr::msg::message_sysname(), "DB01");
    EXPECT_STREQ(ccr::msg::message_suffix(), "");
    ASSERT_EQ(CcrUmsgOpen(), 0);
    EXPECT_EQ(make("02250"), "jvt02250e:x is not running.<sys DB01>");

    struct Case {
        const char* name;  // given to CcrUmsgSetSysname
        const char* env;   // QALSYSTEMNAMECCR, or null
        const char* suffix;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", nullptr, "<sys ABCDEFGHIJKLMNO>"},
        {"", nullptr, ""},
        {nullptr, "ENVSYS", "<sys ENVSYS>"},
        {nullptr, nullptr, ""},
        {"%s%n", nullptr, "<sys %s%n>"},  // the name is an insert, never a format
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        if (c.env)
            setenv("QALSYSTEMNAMECCR", c.env, 1);
        else
            unsetenv("QALSYSTEMNAMECCR");
        CcrUmsgSetSysname(c.name);
        EXPECT_STREQ(ccr::msg::message_suffix(), c.suffix);
        EXPECT_EQ(make("00001"), std::string("jvt00001i:ready") + c.suffix);
    }
    CcrUmsgClose();
    // Closed: the name changes, the suffix stays until the next open.
    CcrUmsgSetSysname("DB02");
    EXPECT_STREQ(ccr::msg::message_suffix(), "<sys %s%n>");
    ASSERT_EQ(CcrUmsgOpen(), 0);
    EXPECT_STREQ(ccr::msg::message_suffix(), "<sys DB02>");
    CcrUmsgClose();
}

// Every failing first open reports through the message library, takes the count back and holds
// nothing; the next open starts afresh.
TEST(MsgCatalog, FailedOpensAreReported) {
    struct Case {
        const char* name;
        const char* setup;  // what to break
        const char* event;  // the beginning of the reported text
    };
    const Case cases[] = {
        {"no control file", "rm ctl",
         "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was not found."},
        {"no locale directory", "rm dir",
         "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was not found."},
        {"control file is a directory", "dir ctl",
         "jvt02881u:Error occurred in SYSTEM CALL 'read' for message control file. errno = 21 "},
        {"no text file", "rm text",
         "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\ostrabase' was not found."},
        {"short header", "short",
         "jvt02884u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' is damaged."},
        {"index past the end", "index",
         "jvt02884u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' is damaged."},
        {"index not whole entries", "length",
         "jvt02884u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' is damaged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        install_catalogue(inst, kSource);
        std::string ctl = inst.read("qal/MSG/C/qalmsgctl");
        std::string what = c.setup;
        std::string dir = inst.native("qal/MSG/C");
        if (what == "rm ctl") {
            remove((dir + "/qalmsgctl").c_str());
        } else if (what == "rm dir") {
            ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
        } else if (what == "dir ctl") {
            remove((dir + "/qalmsgctl").c_str());
            ASSERT_EQ(system(("mkdir " + dir + "/qalmsgctl").c_str()), 0);
        } else if (what == "rm text") {
            remove((dir + "/ostrabase").c_str());
        } else if (what == "short") {
            inst.write("qal/MSG/C/qalmsgctl", ctl.substr(0, 40));
        } else if (what == "index") {
            ctl[20] = 48;  // three entries where the file holds two
            inst.write("qal/MSG/C/qalmsgctl", ctl);
        } else if (what == "length") {
            ctl[20] = 31;
            inst.write("qal/MSG/C/qalmsgctl", ctl);
        }
        EXPECT_EQ(CcrUmsgOpen(), -1);
        EXPECT_EQ(ccr::msg::catalog().open_count, 0);
        EXPECT_EQ(ccr::msg::catalog().control_fd, -1);
        EXPECT_EQ(ccr::msg::catalog().reserve, nullptr);
        EXPECT_EQ(ccr::msg::catalog().text, nullptr);
        auto events = read_events(inst);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "error");
        EXPECT_EQ(events[0].id, 0xC0000067u);
        EXPECT_EQ(events[0].text.substr(0, strlen(c.event)), c.event) << events[0].text;
        EXPECT_FALSE(is_open());
        // Mended, the catalogue opens.
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
        install_catalogue(inst, kSource);
        ASSERT_EQ(CcrUmsgOpen(), 0);
        EXPECT_EQ(make("00001"), "jvt00001i:ready");
        CcrUmsgClose();
    }
}

// Failing calls of the first open, each reported with the call and its error number.
TEST(MsgCatalog, FailingCallsOfTheOpen) {
    struct Case {
        const char* plan;
        const char* event;  // the beginning of the reported text
    };
    const Case cases[] = {
        {"NTapi_open@1=13",
         "jvt02881u:Error occurred in SYSTEM CALL 'open' for message control file. errno = 13 "},
        {"NTapi_open@1=20", "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was"},
        {"NTapi_read@1=5",
         "jvt02881u:Error occurred in SYSTEM CALL 'read' for message control file. errno = 5 "},
        {"VirtualAlloc@1=8", "jvt02882u:Insufficient memory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        TempInstall inst;
        install_catalogue(inst, kSource);
        CcrUmsgSetSysname("DB01");  // the suffix of an earlier open, or none at the first
        port::fault_set(c.plan);
        EXPECT_EQ(CcrUmsgOpen(), -1);
        port::fault_set(nullptr);
        EXPECT_EQ(ccr::msg::catalog().open_count, 0);
        EXPECT_EQ(ccr::msg::catalog().control_fd, -1);
        EXPECT_EQ(ccr::msg::catalog().reserve, nullptr);
        auto events = read_events(inst);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text.substr(0, strlen(c.event)), c.event) << events[0].text;
        ASSERT_EQ(CcrUmsgOpen(), 0);
        CcrUmsgClose();
    }
}

// A registry that cannot be read gives the locale C.
TEST(MsgCatalog, LocaleWhenTheRegistryFails) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"Lang", "ja"}}, {kZeptKey, {"Lang", "de"}}});
    struct Case {
        const char* plan;
        const char* locale;
    };
    const Case cases[] = {
        {"RegOpenKeyExA@1=5", "de"},  // the QAL key fails: the ZEPT key is asked
        {"RegOpenKeyExA@1+=5", "C"},
        {"RegQueryValueExA@1=5", "C"},
        {"RegQueryValueExA@1=234", "C"},  // more data than the 16 bytes
        {"", "ja"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        port::fault_set(c.plan);
        CcrUmsgSetLocale();
        port::fault_set(nullptr);
        char out[16] = "?";
        CcrUmsgGetLocaleInf(out);
        EXPECT_STREQ(out, c.locale);
    }
}

TEST(MsgCatalog, DestinationMaskFromTheEnvironment) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    struct Case {
        const char* value;  // QALMSGPRINT, or null
        int32_t mask;       // after the first open
    };
    // Each first open changes the mask only for one of the three words.
    const Case cases[] = {
        {nullptr, 13}, {"console", 6}, {nullptr, 6}, {"NONE", 6},
        {"All", 15},   {"REPORT", 17}, {"ALL ", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("QALMSGPRINT", c.value, 1);
        else
            unsetenv("QALMSGPRINT");
        ASSERT_EQ(CcrUmsgOpen(), 0);
        EXPECT_EQ(ccr::msg::catalog().destination_mask, c.mask);
        CcrUmsgClose();
    }
}

}  // namespace
