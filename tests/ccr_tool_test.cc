// The ccr tool run as a program in a temporary installation: what it prints and its exit status.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalogue.h"
#include "support/install.h"
#include "support/tool.h"

namespace {

using testing_support::TempInstall;

using Result = testing_support::ToolResult;
using testing_support::ccr;

// The version in the name of the built libteskcli.so.X.Y.Z, or an empty text.
std::string library_version() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(TESKCLI_BINARY_DIR "/ccr", ec)) {
        const std::string name = e.path().filename().string();
        const std::string stem = "libteskcli.so.";
        if (name.rfind(stem, 0) == 0 && std::count(name.begin(), name.end(), '.') == 4)
            return name.substr(stem.size());
    }
    return "";
}

// An installation with a database system, a YRN system, the product's information, a message
// catalogue and a report log.
struct Installation : TempInstall {
    Installation() {
        write_registry(
            {{"SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server", {"DesPath", win("setup")}}});
        write("qal/ETC/DB01.cfg", "QALPRJCODE=0x10\nQALSYSTEMID=3\nQALREPORT=Q:\\qal\\TMP\n");
        write("qal/ETC/qalsysparm", "QALBUFFERS = 128, 4k\n");
        write("qal/TMP/DB01.log", "Wed Dec 23 17:55:44 2026\r\nqal: INFO: jvt00001i:up\r\n\r\n");
        write("qal/ETC/NOLOG.cfg", "QALPRJCODE=5\n");
        write("qal/ETC/BIN.cfg", "K=a\x01\x1b[31mb\xff\xc3\xa9\n\x7f\x80=\t\n");
        write("yrn/ETC/YRN1.yrn", "YRNSYSTEMID = (2)\nSQLSERVER = (SRV1,\n DB01)\n");
        write("setup/product.inf", "MAJOR:5\nMINOR:0\nMICRO:12\nEDITION:Standard\n");
        write("setup/env.inf", "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n");
        testing_support::install_catalogue(
            *this,
            "02250 2250 1 jvt02250e:%s: the server is not running.%s\n"
            "00012 12 2 order=2,1 jvt00012w:%d files in %s.%s\n");
    }
};

// Each invocation's exit status and the first lines of its standard output and standard error
// (an empty expectation: nothing on that stream).
TEST(CcrTool, Invocations) {
    Installation inst;
    const std::string version = library_version();
    ASSERT_FALSE(version.empty());
    const std::string name_rule = ": a system name has 1 to 8 letters or digits\n";
    const std::string long_name(5000, 'A');
    struct Case {
        std::string args;
        std::string env;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"--version", "", 0, "ccr (teskcli) " + version + "\n", ""},
        {"--help", "", 0, "usage: ccr COMMAND [ARG...]\n", ""},
        {"", "", 2, "", "ccr: a command is needed\nTry 'ccr --help'.\n"},
        {"frob", "", 2, "", "ccr: unknown command 'frob'\nTry 'ccr --help'.\n"},
        {"'" + long_name + "'", "", 2, "",
         "ccr: unknown command '" + long_name.substr(0, 40) + "...' (5000 bytes)\n"},
        {"paths DB01", "", 0, "installation (CcrGetHomePathCl)\n   0  Q:\\qal\\BIN\n", ""},
        {"paths DB01", "QALPORT_DRIVES=garbage", 2, "",
         "ccr: QALPORT_DRIVES='garbage' is not a list of drive mappings (such as C=/,D=/srv/d): "
         "item 'garbage' is not LETTER=FOLDER\n"},
        {"env DB01", "QALPORT_DRIVES=C=/,Q=rel", 2, "",
         "ccr: QALPORT_DRIVES='C=/,Q=rel' is not a list of drive mappings (such as "
         "C=/,D=/srv/d): the folder of drive Q is not an absolute path\n"},
        {"paths --help", "QALPORT_DRIVES=garbage", 0, "usage: ccr paths", ""},
        {"paths " + long_name, "", 2, "",
         "ccr paths: invalid system name '" + long_name.substr(0, 40) + "...' (5000 bytes)" +
             name_rule},
        {"paths --bad", "", 2, "", "ccr paths: unknown option '--bad'\nTry 'ccr paths --help'.\n"},
        {"paths", "QALSYSTEMNAMECCR=no/name", 2, "",
         "ccr paths: invalid system name 'no/name' in QALSYSTEMNAMECCR" + name_rule},
        {"env DB01", "", 0,
         "client environment of DB01\n  project code    16 (object-name prefix 1003)\n", ""},
        {"env DB09", "", 1, "client environment of DB09\n",
         "ccr env: cannot read the client environment of DB09: Q:\\qal\\ETC\\DB09.cfg does "
         "not exist (code -1)\n"},
        {"env ../x", "", 2, "", "ccr env: invalid system name '../x'" + name_rule},
        {"env DB01", "QALNAMEDUMMY=bad_name", 2, "",
         "ccr env: invalid system name 'bad_name' in QALNAMEDUMMY" + name_rule},
        {"env --yrn YRN1", "", 0, "client environment of YRN1 (YRN)\n", ""},
        {"env --yrn " + long_name, "", 2, "",
         "ccr env: invalid system name '" + long_name.substr(0, 40) + "...' (5000 bytes)" +
             name_rule},
        {"env --file BIN", "", 0,
         "Q:\\qal\\ETC\\BIN.cfg\n  K = a\\x01\\x1b[31mb\\xff\xc3\xa9\n  \\x7f\\x80 =\n", ""},
        {"env --bad", "", 2, "", "ccr env: unknown option '--bad'\nTry 'ccr env --help'.\n"},
        {"log DB01 'jvt00001i:hello'", "", 0, "", ""},
        {"log ../x TEXT", "", 2, "", "ccr log: invalid system name '../x'" + name_rule},
        {"log NOLOG", "", 1, "",
         "ccr log: system NOLOG has no report log: Q:\\qal\\ETC\\NOLOG.cfg has no QALREPORT "
         "line\n"},
        {"log", "", 2, "", "ccr log: a system is needed\nTry 'ccr log --help'.\n"},
        {"msg 02250 qalstop", "", 0, "jvt02250e:qalstop: the server is not running.\n", ""},
        {"msg -m", "", 2, "", "ccr msg: option '-m' needs a value\nTry 'ccr msg --help'.\n"},
        {"msg -s", "", 2, "", "ccr msg: option '-s' needs a value\nTry 'ccr msg --help'.\n"},
        {"msg -s ../x 02250 a", "", 2, "", "ccr msg: invalid system name '../x'" + name_rule},
        {"msg -m n 02250", "", 1, "",
         "jvt02883u:Message control code '02250' was not found in message control file.\n"
         "ccr msg: message '02250' takes 1 insert, 0 given\n"},
        {"msg --help", "", 0, "usage: ccr msg [-m MODE] [-s SYSTEM] CODE [INSERT...]\n", ""},
        {"core --help", "", 0, "usage: ccr core FILE [--region ADDR]\n", ""},
        {"core", "", 2, "", "ccr core: a core file is needed\nTry 'ccr core --help'.\n"},
        {"core '/no/such\x1b[31m'", "", 1, "",
         "ccr core: cannot read /no/such\\x1b[31m: No such file or directory\n"},
        {"conv --from UTF8 --to UTF8 '/no/such\xff'", "", 1, "",
         "ccr conv: cannot open /no/such\\xff: No such file or directory\n"},
        {"pm list '/no/such\x7f' 2026010100 2026010200", "", 1, "",
         "ccr pm: /no/such\\x7f: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env + " ccr " + c.args.substr(0, 60));
        Result r = ccr(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.all();
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        }
    }
}

// Output that cannot be written is a failure, said once.
TEST(CcrTool, FullOutputIsAFailure) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "needs write access to /dev/full (" << strerror(errno) << ")";
    Installation inst;
    // paths writes through stdio; conv writes its blocks itself (300000 bytes, more than a
    // buffer) and leaves the report to the one place that makes it.
    const std::string text = inst.native("text.txt");
    inst.write("text.txt", std::string(300000, 'a'));
    for (const std::string& command : {std::string("paths DB01 >/dev/full"),
                                       "conv --from UTF8 --to UTF8 " + text + " >/dev/full"}) {
        SCOPED_TRACE(command);
        Result r = ccr(command, "");
        EXPECT_EQ(r.status, 1) << r.all();
        EXPECT_EQ(r.err, "ccr: cannot write the output: No space left on device\n");
    }
}

// What goes to a terminal is made printable (escape sequences and bytes that are not UTF-8 as
// \xHH), while a pipe or a file gets the bytes as they are.
TEST(CcrTool, TerminalGetsPrintableText) {
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script(1) for a terminal";
    Installation inst;
    inst.write("qal/TMP/DB01.log", "red \x1b[31mtext\xff \xc3\xa9\n");
    const std::string log = std::string(TESKCLI_BINARY_DIR) + "/tools/ccr log DB01";
    // script(1) runs the command through $SHELL, which a service account may not have.
    FILE* p = popen(("SHELL=/bin/sh script -qec '" + log + "' /dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("red \\x1b[31mtext\\xff \xc3\xa9"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    Result piped = ccr("log DB01");
    EXPECT_EQ(piped.out, "red \x1b[31mtext\xff \xc3\xa9\n");
}

// A read or an open that fails anywhere, the library's or the tool's own, ends the command with
// exit status 1 and a message saying what failed; a run that exits 0 shows everything.
TEST(CcrTool, EveryFailedCallIsReported) {
    Installation inst;
    const char* const commands[] = {"env DB01", "env --yrn YRN1",    "env --file DB01",
                                    "log DB01", "msg 02250 qalstop", "msg --list"};
    for (const char* command : commands) {
        Result clean = ccr(command);
        ASSERT_EQ(clean.status, 0) << command << ": " << clean.all();
        for (const char* op : {"NTapi_open", "NTapi_read"}) {
            int n = 1;
            for (; n <= 60; ++n) {
                const std::string plan = std::string(op) + "@" + std::to_string(n) + "=5";
                SCOPED_TRACE(std::string(command) + " with " + plan);
                Result r = ccr(command, "QALPORT_FAULTS=" + plan);
                if (r.status == 0) {
                    EXPECT_EQ(r.out, clean.out);
                    EXPECT_EQ(r.err, clean.err);
                    break;
                }
                EXPECT_EQ(r.status, 1) << r.all();
                EXPECT_NE(r.err.find(std::string("ccr ") + std::string(command).substr(0, 3) +
                                     ": "),
                          std::string::npos)
                    << r.all();
            }
            EXPECT_GT(n, 1) << command << ": no " << op << " to fail";
            EXPECT_LE(n, 60) << command;
        }
    }
}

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
        {"paths A B", 2, {"ccr paths: too many arguments\nTry 'ccr paths --help'.\n"}},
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
        {"env A B", 2, {"ccr env: more than one system given\nTry 'ccr env --help'.\n"}},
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
