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
    const std::string missing =
        "jvt02883u:Message control code '02250' was not found in message control file.";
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
        {"default: made on standard output", "02250 qalstop", "", 0, stop + "\n", "", ""},
        {"make", "-m b 02250 qalstop", "", 0, stop + "\n", "", ""},
        {"make with a system name", "-m b -s DB01 02250 qalstop", "", 0,
         stop + "(SYSTEMNAME=DB01 )\n", "", ""},
        {"system name from the environment", "02250 qalstop", "QALSYSTEMNAMECCR=DB02", 0,
         stop + "(SYSTEMNAME=DB02 )\n", "", ""},
        {"number insert and order", "00012 /tmp '#7'", "", 0, "jvt00012w:7 files in /tmp.\n", "",
         ""},
        {"print: an event", "-m p 02250 qalstop", "", 0, "", "", stop},
        {"print with event output off: stderr", "-m p 02250 qalstop", "QALCMDMSGEVENTLOG=NO", 0, "",
         stop + "\n", ""},
        {"console event", "-m n 02250 qalstop", "", 0, "", stop + "\n", stop},
        {"unknown code", "09999", "", 1, "",
         "ccr msg: control code '09999' is not in the message catalogue, or its text is not one "
         "the library prints\n",
         ""},
        {"an insert missing: only why, on stderr", "02250", "", 1, "",
         "ccr msg: message '02250' takes 1 insert, 0 given\n", ""},
        {"an insert too many", "00012 a '#1' b", "", 1, "",
         "ccr msg: message '00012' takes 2 inserts, 3 given\n", ""},
        {"an insert missing, console event", "-m n 02250", "", 1, "",
         missing + "\nccr msg: message '02250' takes 1 insert, 0 given\n", missing},
        {"event output failing", "-m p 02250 qalstop", "QALPORT_FAULTS=TeskmsgReportEvent@1+=5", 1,
         "",
         "ccr msg: message '02250' was not put out: the output in mode p failed (the event output "
         "could not be written)\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(inst.native("events.log").c_str());
        Outcome r = ccr(inst, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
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

// Bad arguments: exit status 2, a message naming what is wrong, and nothing else done.
TEST(CcrMsg, UsageErrors) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    struct Case {
        std::string args;
        std::string first;  // the first line on standard error
    };
    const Case cases[] = {
        {"-m", "ccr msg: option '-m' needs a value"},
        {"-s", "ccr msg: option '-s' needs a value"},
        {"-m b -s", "ccr msg: option '-s' needs a value"},
        {"-m q 02250 x", "ccr msg: unknown mode 'q' for -m (b, p, c, n or l)"},
        {"-m 02250", "ccr msg: unknown mode '02250' for -m (b, p, c, n or l)"},
        {"-x 02250", "ccr msg: unknown option '-x'"},
        {"-s ../x 02250 a",
         "ccr msg: invalid system name '../x': a system name has 1 to 8 letters or digits"},
        {"-s ABCDEFGHI 02250 a",
         "ccr msg: invalid system name 'ABCDEFGHI': a system name has 1 "
         "to 8 letters or digits"},
        {"00012 x '#7x'", "ccr msg: '#7x' is not a number insert (#N, N a 32-bit number)"},
        {"", "ccr msg: a message control code is needed"},
        {"02250 1 2 3 4 5 6 7 8 9", "ccr msg: 9 inserts given; a message takes at most 8"},
        {"--list 02250", "ccr msg: --list takes no code: '02250'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        remove(inst.native("events.log").c_str());
        Outcome r = ccr(inst, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first);
        // A bad system name is the one message every command gives for it; the rest say where
        // the usage is, in one line.
        if (c.first.find("invalid system name") == std::string::npos) {
            EXPECT_EQ(r.err, c.first + "\nTry 'ccr msg --help'.\n");
        }
        EXPECT_TRUE(read_events(inst).empty());
    }
    Outcome r = ccr(inst, "02250 x", "QALSYSTEMNAMECCR=bad_name");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "ccr msg: invalid system name 'bad_name' in QALSYSTEMNAMECCR: a system name has 1 "
              "to 8 letters or digits\n");
}

// A text whose severity letter the output modes do not know is made, but not printed.
TEST(CcrMsg, UnknownSeverityLetter) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    inst.write("qal/MSG/C/ostrabase", text_file({{2250, "jvt02250q:%s stopped.%s"}}));
    Outcome r = ccr(inst, "02250 x");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "jvt02250q:x stopped.\n");
    r = ccr(inst, "-m c 02250 x");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ccr msg: message '02250' has no severity letter e, u, w or i as its "
                         "ninth character, so the output modes do not print it\n"),
              std::string::npos)
        << r.err;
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
    for (const char* args : {"--list", "02250 x", "-m p 02250 x"}) {
        SCOPED_TRACE(args);
        Outcome r = ccr(inst, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was not found.\n"
                  "ccr msg: cannot open the message catalogue of locale C in Q:\\qal\\MSG (the "
                  "message above says why)\n");
    }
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
    Outcome r = ccr(inst, "-s DB01 02250 qalstop");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 19), "jvt02250e:qalstop: ");
    EXPECT_EQ(r.out.substr(r.out.size() - 19), "(SYSTEMNAME=DB01 )\n");
}

}  // namespace
