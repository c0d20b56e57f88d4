// ccr msg as a program: printing a catalogue message in each mode, and listing the catalogue.
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/catalogue.h"
#include "support/install.h"

namespace {

using namespace testing_support;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome ccr(const TempInstall& inst, const std::string& args, const std::string& env = "") {
    std::string cmd = env + " " + TESKCLI_BINARY_DIR "/tools/ccr msg " + args + " >" +
                      inst.native("out.txt") + " 2>" + inst.native("err.txt");
    int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, inst.read("out.txt"), inst.read("err.txt")};
}

const char kSource[] =
    "suffix (SYSTEMNAME=%s )\n"
    "02250 2250 1 jvt02250e:%s: the server is not running.%s\n"
    "00012 12 2 order=2,1 jvt00012w:%d files in %s.%s\n";

TEST(CcrMsg, PrintsInEachMode) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    // The default system, without a report log: the console modes look for one.
    inst.write("qal/ETC/qalsysconfig", "QALPRJCODE = 0xdb\n");
    const std::string stop = "jvt02250e:qalstop: the server is not running.";
    struct Case {
        const char* name;
        std::string args;
        std::string env;
        int status;
        std::string out;
        std::string err;
        std::string event;  // the one event expected, or none
    };
    const Case cases[] = {
        {"make", "-m b 02250 qalstop", "", 0, stop + "\n", "", ""},
        {"make with a system name", "-m b -s DB01 02250 qalstop", "", 0,
         stop + "(SYSTEMNAME=DB01 )\n", "", ""},
        {"system name from the environment", "-m b 02250 qalstop", "QALSYSTEMNAMECCR=DB02", 0,
         stop + "(SYSTEMNAME=DB02 )\n", "", ""},
        {"number insert and order", "-m b 00012 /tmp '#7'", "", 0, "jvt00012w:7 files in /tmp.\n",
         "", ""},
        {"print: an event", "02250 qalstop", "", 0, "", "", stop},
        {"print with event output off: stderr", "02250 qalstop", "QALCMDMSGEVENTLOG=NO", 0, "",
         stop + "\n", ""},
        {"console event", "-m n 02250 qalstop", "", 0, "", stop + "\n", stop},
        {"unknown code", "-m b 09999", "", 1,
         "jvt02883u:Message control code '09999' was not found in message control file.\n", "", ""},
        {"bad mode", "-m q 02250 x", "", 2, "", "", ""},
        {"bad number", "-m b 00012 x '#7x'", "", 2, "", "", ""},
        {"no code", "", "", 2, "", "", ""},
        {"nine inserts", "-m b 02250 1 2 3 4 5 6 7 8 9", "", 2, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(inst.native("events.log").c_str());
        Outcome r = ccr(inst, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status != 2) {
            EXPECT_EQ(r.err, c.err);
        }
        auto events = read_events(inst);
        if (c.event.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].text, c.event);
            EXPECT_EQ(events[0].type, "error");
        }
    }
}

TEST(CcrMsg, ListsTheCatalogue) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    Outcome r = ccr(inst, "--list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# Q:\\qal\\MSG\\C\\qalmsgctl, suffix format \"(SYSTEMNAME=%s )\"\n"
              "02250         2250 jvt02250e:%s: the server is not running.%s\n"
              "00012           12 order=2,1 jvt00012w:%d files in %s.%s\n");
}

TEST(CcrMsg, MissingCatalogueFails) {
    TempInstall inst;
    Outcome r = ccr(inst, "--list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was not found."),
        std::string::npos)
        << r.err;
}

// The shipped catalogue of locale C, as the build compiled it, holds the stop signal's message
// with its one insert.
TEST(CcrMsg, ShippedCatalogueHasTheStopMessage) {
    TempInstall inst;
    for (const char* name : {"qalmsgctl", "ostrabase"}) {
        std::ifstream f(std::string(TESKCLI_BINARY_DIR "/msg/C/") + name, std::ios::binary);
        std::stringstream bytes;
        bytes << f.rdbuf();
        ASSERT_FALSE(bytes.str().empty()) << name;
        inst.write(std::string("qal/MSG/C/") + name, bytes.str());
    }
    Outcome r = ccr(inst, "-m b -s DB01 02250 qalstop");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 19), "jvt02250e:qalstop: ");
    EXPECT_EQ(r.out.substr(r.out.size() - 19), "(SYSTEMNAME=DB01 )\n");
}

}  // namespace
