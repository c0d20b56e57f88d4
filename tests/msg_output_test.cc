// Message output: where each message goes by output mode, destination mask and event-log
// control number; the reports of the output's own failures; unsafe catalogue texts.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "report/catalog.h"
#include "support/catalogue.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

intptr_t txt(const char* s) { return reinterpret_cast<intptr_t>(s); }

const char kSource[] =
    "02250 2250 1 jvt02250e:%s: the server is not running.%s\n"
    "00010 10 1 jvt00010w:disk %s is nearly full.%s\n"
    "00011 11 0 jvt00011i:ready.%s\n"
    "00012 12 2 order=2,1 jvt00012u:%d files in %s.%s\n"
    "00013 13 8 jvt00013i:%s|%s|%s|%s|%s|%s|%s|%d%s\n"
    "00014 14 1 jvt00014i:[%s]%s\n";

// A temporary installation with the catalogue and a report log for system DB01.
class MsgOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        install_catalogue(inst_, kSource);
        inst_.write("qal/ETC/DB01.cfg", "QALREPORT=" + TempInstall::win("qal/LOG") + "\n");
        inst_.write("qal/LOG/.keep", "");
        CcrUmsgSetSysname("DB01");
    }
    void TearDown() override {
        while (ccr::msg::catalog().open_count > 0) CcrUmsgClose();
    }

    std::string report_log() const { return inst_.read("qal/LOG/DB01.log"); }

    // Runs body in a child process with the standard error stream in a file, so that the
    // catalogue's process-wide state starts empty; returns the child's exit status.
    struct Outcome {
        int status;
        std::string err;
    };
    Outcome in_child(const std::function<int()>& body) const {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(inst_.native("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int r = body();
            fflush(nullptr);
            _exit(r & 0xff);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, inst_.read("stderr.txt")};
    }

    void clear_outputs() const {
        remove(inst_.native("events.log").c_str());
        remove(inst_.native("qal/LOG/DB01.log").c_str());
        remove(inst_.native("stderr.txt").c_str());
    }

    // Whether some event carries exactly text.
    bool has_event(const std::string& text) const {
        for (const Event& e : read_events(inst_))
            if (e.text == text) return true;
        return false;
    }

    TempInstall inst_;
};

// Where a message went: E an event, S the standard error stream, B the caller's buffer, R the
// report log; '-' for each place it did not go.
TEST_F(MsgOutput, WhereEachMessageGoes) {
    const std::string msg = "jvt00010w:disk D: is nearly full.(SYSTEMNAME=DB01 )";
    struct Case {
        char mode;
        const char* print;     // QALMSGPRINT
        const char* where[3];  // for event-log control numbers 0, 1, 2
    };
    // Console events (mode n) also go to the standard error stream; mode p goes there instead of
    // an event only with the default mask and control number 1.
    const Case cases[] = {
        {'p', nullptr, {"E---", "-S--", "E---"}}, {'p', "CONSOLE", {"E--R", "E--R", "E--R"}},
        {'p', "ALL", {"E--R", "E--R", "E--R"}},   {'p', "REPORT", {"E--R", "E--R", "E--R"}},
        {'l', nullptr, {"E---", "E---", "E---"}}, {'l', "CONSOLE", {"E--R", "E--R", "E--R"}},
        {'l', "ALL", {"E--R", "E--R", "E--R"}},   {'l', "REPORT", {"E--R", "E--R", "E--R"}},
        {'c', nullptr, {"E--R", "E--R", "E--R"}}, {'c', "CONSOLE", {"E--R", "E--R", "E--R"}},
        {'c', "ALL", {"E--R", "E--R", "E--R"}},   {'c', "REPORT", {"E---", "E---", "E---"}},
        {'n', nullptr, {"ES-R", "ES-R", "ES-R"}}, {'n', "CONSOLE", {"ES-R", "ES-R", "ES-R"}},
        {'n', "ALL", {"ES-R", "ES-R", "ES-R"}},   {'n', "REPORT", {"ES--", "ES--", "ES--"}},
        {'b', nullptr, {"--B-", "--B-", "--B-"}}, {'b', "CONSOLE", {"--B-", "--B-", "--B-"}},
        {'b', "ALL", {"--B-", "--B-", "--B-"}},   {'b', "REPORT", {"--B-", "--B-", "--B-"}},
        {'z', nullptr, {"----", "----", "----"}}, {'z', "ALL", {"----", "----", "----"}},
    };
    for (const Case& c : cases) {
        for (int ctl = 0; ctl < 3; ++ctl) {
            SCOPED_TRACE(std::string("mode ") + c.mode + " QALMSGPRINT=" +
                         (c.print ? c.print : "(unset)") + " control " + std::to_string(ctl));
            clear_outputs();
            std::string buffer_file = inst_.native("buffer.txt");
            remove(buffer_file.c_str());
            Outcome r = in_child([&] {
                if (c.print) setenv("QALMSGPRINT", c.print, 1);
                if (ctl > 0) setenv("QALCMDMSGEVENTLOG", "NO", 1);
                if (ctl == 2) setenv("QALCMDMSGEVENTLOG_SERVICE", "YES", 1);
                if (CcrUmsgOpen() != 0) return 99;
                char buf[CCR_UMSG_TEXT_SIZE] = "";
                intptr_t ins[] = {txt("D:")};
                int32_t res = CcrUmsgPrinting("00010", 1, ins, buf, c.mode);
                FILE* f = fopen(buffer_file.c_str(), "w");
                fputs(buf, f);
                fclose(f);
                CcrUmsgClose();
                return res;
            });
            EXPECT_EQ(r.status, 0);
            std::string where;
            where += has_event(msg) ? 'E' : '-';
            where += r.err == msg + "\n" ? 'S' : (r.err.empty() ? '-' : '?');
            where += inst_.read("buffer.txt") == msg ? 'B' : '-';
            std::string log = report_log();
            where += log.find("qal: WARNING: " + msg + "\r\n\r\n") != std::string::npos ? 'R'
                     : log.empty()                                                      ? '-'
                                                                                        : '?';
            EXPECT_EQ(where, c.where[ctl]) << r.err;
            EXPECT_EQ(read_events(inst_).size(), static_cast<size_t>(c.where[ctl][0] == 'E'));
        }
    }
}

TEST_F(MsgOutput, ClosedCatalogueOutputsNothing) {
    char buf[CCR_UMSG_TEXT_SIZE] = "untouched";
    intptr_t ins[] = {txt("x")};
    CcrUmsgConvRec rec;
    CcrUmsgConvInit(&rec);
    CcrUmsgConvSet(&rec, 0, txt("x"), 0);
    EXPECT_EQ(CcrUmsgPrinting("02250", 1, ins, buf, 'p'), 1);
    EXPECT_EQ(CcrUmsgPrinting("02250", 1, ins, buf, 'b'), 1);
    EXPECT_EQ(CcrUmsgIntPrint("02250", 1, ins), 1);
    EXPECT_EQ(CcrUmsgIntMake("02250", 1, ins, buf), 1);
    EXPECT_EQ(CcrUmsgIntPrint4ConsoleC("02250", 1, ins), 1);
    EXPECT_EQ(CcrUmsgPrint4Nomem("02250", 1, ins), 1);
    EXPECT_EQ(CcrUmsgConvPrint(0, "02250", 1, &rec), 1);
    EXPECT_EQ(CcrUmsgConvMake(0, "02250", 1, &rec, buf), 1);
    EXPECT_EQ(CcrUmsgConvPrint4ConsoleC(0, "02250", 1, &rec), 1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(ccr::msg::catalog().reserve, nullptr);
    EXPECT_TRUE(read_events(inst_).empty());
    EXPECT_TRUE(report_log().empty());
}

// A damaged or translated catalogue text may take an integer insert as a text: the message
// still goes out, with "(invalid)" for it, into the buffer, as an event and into the report log.
TEST_F(MsgOutput, IntegerInsertForATextConversion) {
    ASSERT_EQ(CcrUmsgOpen(), 0);
    const std::string msg = "jvt00010w:disk (invalid) is nearly full.(SYSTEMNAME=DB01 )";
    const intptr_t values[] = {1, 0x7fff, 0x41414141, static_cast<intptr_t>(0xdeadbeefu), -1};
    for (intptr_t v : values) {
        SCOPED_TRACE(v);
        clear_outputs();
        intptr_t ins[] = {v};
        char buf[CCR_UMSG_TEXT_SIZE] = "";
        EXPECT_EQ(CcrUmsgIntMake("00010", 1, ins, buf), 0);
        EXPECT_EQ(std::string(buf), msg);
        EXPECT_EQ(CcrUmsgIntPrint4ConsoleC("00010", 1, ins), 0);
        EXPECT_TRUE(has_event(msg));
        EXPECT_NE(report_log().find("qal: WARNING: " + msg + "\r\n\r\n"), std::string::npos);
    }
}

TEST_F(MsgOutput, InsertsSuffixAndOrder) {
    ASSERT_EQ(CcrUmsgOpen(), 0);
    struct Case {
        const char* code;
        std::vector<intptr_t> inserts;
        const char* expected;
    };
    const Case cases[] = {
        {"00011", {}, "jvt00011i:ready.(SYSTEMNAME=DB01 )"},  // n = 0: the suffix is first
        // Order 2, 1: the caller's first insert fills the text's second conversion.
        {"00012", {txt("/tmp"), 7}, "jvt00012u:7 files in /tmp.(SYSTEMNAME=DB01 )"},
        {"00013",
         {txt("a"), txt("b"), txt("c"), txt("d"), txt("e"), txt("f"), txt("g"), 8},
         "jvt00013i:a|b|c|d|e|f|g|8(SYSTEMNAME=DB01 )"},  // n = 8: the suffix is ninth
        {"00014", {txt("100% %s %n")}, "jvt00014i:[100% %s %n](SYSTEMNAME=DB01 )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char buf[CCR_UMSG_TEXT_SIZE] = "";
        EXPECT_EQ(CcrUmsgIntMake(c.code, static_cast<int32_t>(c.inserts.size()), c.inserts.data(),
                                 buf),
                  0);
        EXPECT_STREQ(buf, c.expected);
        // The conversion entry points format the same from a record, whatever the flags hold.
        CcrUmsgConvRec rec;
        CcrUmsgConvInit(&rec);
        for (size_t i = 0; i < c.inserts.size(); ++i)
            CcrUmsgConvSet(&rec, static_cast<int32_t>(i), c.inserts[i],
                           static_cast<uint8_t>(i + 1));
        char conv[CCR_UMSG_TEXT_SIZE] = "";
        EXPECT_EQ(CcrUmsgConvMake(12345, c.code, static_cast<int32_t>(c.inserts.size()), &rec,
                                  conv),
                  0);
        EXPECT_STREQ(conv, c.expected);
    }
}

// The finished message reaches the report log unchanged, "%" in an insert included.
TEST_F(MsgOutput, ReportLogGetsTheFinishedText) {
    setenv("QALMSGPRINT", "ALL", 1);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    intptr_t ins[] = {txt("50% %s%d%n")};
    EXPECT_EQ(CcrUmsgIntPrint("00014", 1, ins), 0);
    std::string msg = "jvt00014i:[50% %s%d%n](SYSTEMNAME=DB01 )";
    EXPECT_NE(report_log().find("\r\nqal: INFO: " + msg + "\r\n\r\n"), std::string::npos)
        << report_log();
    EXPECT_TRUE(has_event(msg));
}

// Failures of the output itself: reported as built-in messages (an event and the standard error
// stream) and, for 'b', in the buffer; nothing of the catalogue text goes out.
TEST_F(MsgOutput, FailuresAreReportedByMode) {
    // Texts the compiler would refuse, put into the text file by hand.
    inst_.write("qal/MSG/C/ostrabase", text_file({
                                           {2250, "jvt02250e:%s%s%s"},
                                           {10, "jvt00010q:odd severity %s.%s"},
                                           {11, "jvt00011i:%n%s"},
                                           {13, "jvt00013i:%*d%s"},
                                           // 14 is missing: the text lookup fails
                                       }));
    const std::string notfound = "' was not found in message control file.(SYSTEMNAME=DB01 )";
    const std::string q = "jvt02883u:Message control code '00010" + notfound;
    const std::string unsafe11 = "jvt02883u:Message control code '00011" + notfound;
    const std::string unsafe2250 = "jvt02883u:Message control code '02250" + notfound;
    const std::string unsafe13 = "jvt02883u:Message control code '00013" + notfound;
    const std::string missing = "jvt02883u:Message control code '09999" + notfound;
    const std::string fetch =
        "jvt02885u:Error occurred in SYSTEM CALL 'lookup' for message control file. errno = 2; "
        "Message control code = 00014 (SYSTEMNAME=DB01 )";
    struct Row {
        const char* code;
        int32_t n;
        std::string report;
    };
    const Row rows[] = {
        {"09999", 0, missing},    {"00010", 1, q},     {"00011", 0, unsafe11},
        {"02250", 1, unsafe2250},  // one conversion more than the insert and the suffix
        {"00013", 0, unsafe13},   {"00014", 1, fetch},
    };
    ASSERT_EQ(CcrUmsgOpen(), 0);
    for (const Row& row : rows) {
        for (char mode : {'p', 'c', 'n', 'l', 'b'}) {
            SCOPED_TRACE(std::string(row.code) + " mode " + mode);
            clear_outputs();
            intptr_t ins[] = {txt("X"), 0};
            char buf[CCR_UMSG_TEXT_SIZE] = "";
            testing::internal::CaptureStderr();
            int32_t r = CcrUmsgPrinting(row.code, row.n, ins, buf, mode);
            std::string err = testing::internal::GetCapturedStderr();
            if (mode == 'b' && std::string(row.code) == "00010") {
                // Making does not look at the severity letter.
                EXPECT_EQ(r, 0);
                EXPECT_STREQ(buf, "jvt00010q:odd severity X.(SYSTEMNAME=DB01 )");
                continue;
            }
            EXPECT_EQ(r, -1);
            if (mode == 'b') {
                EXPECT_EQ(std::string(buf), row.report);
                EXPECT_TRUE(read_events(inst_).empty());
            } else {
                auto events = read_events(inst_);
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].text, row.report);
                EXPECT_EQ(events[0].type, "error");
                EXPECT_EQ(err, row.report + "\n");
                EXPECT_STREQ(buf, "");
            }
            // Default mask: the report log gets the report of the console modes only.
            bool logged = report_log().find(row.report) != std::string::npos;
            EXPECT_EQ(logged, mode == 'c' || mode == 'n');
        }
    }
}

// A failing seek or read of the control file names the call, its error number and the code.
TEST_F(MsgOutput, ControlFileFailuresNameTheCall) {
    ASSERT_EQ(CcrUmsgOpen(), 0);
    struct Case {
        const char* plan;
        const char* call;
        int err;
    };
    const Case cases[] = {{"NTapi_lseek64@1=9", "lseek", 9}, {"NTapi_read@1=5", "read", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        char buf[CCR_UMSG_TEXT_SIZE] = "";
        port::fault_set(c.plan);
        EXPECT_EQ(CcrUmsgIntMake("00011", 0, nullptr, buf), -1);
        port::fault_set(nullptr);
        EXPECT_EQ(std::string(buf),
                  std::string("jvt02885u:Error occurred in SYSTEM CALL '") + c.call +
                      "' for message control file. errno = " + std::to_string(c.err) +
                      "; Message control code = 00011 (SYSTEMNAME=DB01 )");
    }
}

TEST_F(MsgOutput, InsertOrderThatIsNoPermutationIsRefused) {
    std::string ctl = inst_.read("qal/MSG/C/qalmsgctl");
    // The one insert-order record (of 00012) sits at the end of the file: make it 1, 1.
    size_t at = ctl.size() - 40;
    ASSERT_EQ(ctl[at], 2);
    ctl[at] = 1;
    inst_.write("qal/MSG/C/qalmsgctl", ctl);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    char buf[CCR_UMSG_TEXT_SIZE] = "";
    intptr_t ins[] = {txt("/tmp"), 7};
    EXPECT_EQ(CcrUmsgIntMake("00012", 2, ins, buf), -1);
    EXPECT_STREQ(buf,
                 "jvt02883u:Message control code '00012' was not found in message control "
                 "file.(SYSTEMNAME=DB01 )");
}

TEST_F(MsgOutput, BadArgumentsAreRefused) {
    ASSERT_EQ(CcrUmsgOpen(), 0);
    char buf[CCR_UMSG_TEXT_SIZE] = "";
    intptr_t ins[9] = {};
    EXPECT_EQ(CcrUmsgPrinting("00011", 0, ins, nullptr, 'b'), -1);
    EXPECT_EQ(CcrUmsgPrinting("00011", 9, ins, buf, 'b'), -1);
    EXPECT_EQ(CcrUmsgPrinting("00011", -1, ins, buf, 'b'), -1);
    EXPECT_EQ(CcrUmsgPrinting("00014", 1, nullptr, buf, 'b'), -1);
    EXPECT_EQ(CcrUmsgPrinting(nullptr, 0, ins, buf, 'b'), -1);
    EXPECT_EQ(CcrUmsgConvMake(0, "00014", 1, nullptr, buf), -1);
}

// A message has at most 1023 characters: a longer one is cut there, in the buffer and on output.
TEST_F(MsgOutput, MessagesAreCutAt1023Characters) {
    std::string text1023 = "jvt00020i:" + std::string(1011, 'x') + "%s";
    install_catalogue(inst_, std::string(kSource) + "00020 20 0 " + text1023 + "\n");
    ASSERT_EQ(CcrUmsgOpen(), 0);
    std::string big(3000, 'y');
    struct Case {
        const char* code;
        intptr_t insert;
        std::string expected;
    };
    CcrUmsgSetSysname("");  // no suffix: the text alone is 1021 characters
    const Case cases[] = {
        {"00020", 0, text1023.substr(0, 1021)},
        {"00014", txt(big.c_str()), "jvt00014i:[" + big.substr(0, 1023 - 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::string buf(CCR_UMSG_TEXT_SIZE + 64, '#');
        intptr_t ins[] = {c.insert};
        EXPECT_EQ(CcrUmsgIntMake(c.code, c.insert ? 1 : 0, ins, buf.data()), 0);
        EXPECT_EQ(std::string(buf.c_str()), c.expected);
        EXPECT_EQ(buf.substr(CCR_UMSG_TEXT_SIZE), std::string(64, '#'));
        // Printed, the event carries the same cut text.
        clear_outputs();
        EXPECT_EQ(CcrUmsgIntPrint(c.code, c.insert ? 1 : 0, ins), 0);
        EXPECT_TRUE(has_event(c.expected));
    }
}

// A catalogue text of 1024 characters is longer than any message buffer: the text lookup refuses
// it, and the output reports the failed fetch instead of cutting the text.
TEST_F(MsgOutput, TextOf1024CharactersIsRefused) {
    std::string text1024 = "jvt00011i:" + std::string(1012, 'x') + "%s";
    ASSERT_EQ(text1024.size(), 1024u);
    inst_.write("qal/MSG/C/ostrabase", text_file({{11, text1024}}));
    ASSERT_EQ(CcrUmsgOpen(), 0);
    char buf[CCR_UMSG_TEXT_SIZE] = "";
    EXPECT_EQ(CcrUmsgIntMake("00011", 0, nullptr, buf), -1);
    EXPECT_EQ(std::string(buf).substr(0, 42), "jvt02885u:Error occurred in SYSTEM CALL 'f") << buf;
    EXPECT_NE(std::string(buf).find("; Message control code = 00011 (SYSTEMNAME=DB01 )"),
              std::string::npos)
        << buf;
}

TEST_F(MsgOutput, ConsoleEventLogFamilyFollowsTheControlNumber) {
    const std::string msg = "jvt02250e:qalstop: the server is not running.(SYSTEMNAME=DB01 )";
    for (int ctl = 0; ctl < 3; ++ctl) {
        SCOPED_TRACE(ctl);
        clear_outputs();
        Outcome r = in_child([&] {
            if (ctl > 0) setenv("QALCMDMSGEVENTLOG", "NO", 1);
            if (ctl == 2) setenv("QALCMDMSGEVENTLOG_SERVICE", "YES", 1);
            if (CcrUmsgOpen() != 0) return 99;
            intptr_t ins[] = {txt("qalstop")};
            CcrUmsgConvRec rec;
            CcrUmsgConvInit(&rec);
            CcrUmsgConvSet(&rec, 0, txt("qalstop"), 0);
            int bad = 0;
            bad |= CcrUmsgPrint4ConsoleCEventLog("02250", 1, ins) != 0;
            bad |= CcrUmsgIntPrint4ConsoleCEventLog("02250", 1, ins) != 0;
            bad |= CcrUmsgConvPrint4ConsoleCEventLog(0, "02250", 1, &rec) != 0;
            CcrUmsgClose();
            return bad;
        });
        EXPECT_EQ(r.status, 0);
        size_t expected = ctl == 1 ? 3 : 0;
        EXPECT_EQ(read_events(inst_).size(), expected);
        EXPECT_EQ(r.err, ctl == 1 ? msg + "\n" + msg + "\n" + msg + "\n" : "");
    }
}

TEST_F(MsgOutput, PrintWhenMemoryIsShortSwapsTheReserve) {
    ASSERT_EQ(CcrUmsgOpen(), 0);
    ASSERT_NE(ccr::msg::catalog().reserve, nullptr);
    intptr_t ins[] = {txt("D:")};
    EXPECT_EQ(CcrUmsgPrint4Nomem("00010", 1, ins), 0);
    EXPECT_NE(ccr::msg::catalog().reserve, nullptr);
    EXPECT_TRUE(has_event("jvt00010w:disk D: is nearly full.(SYSTEMNAME=DB01 )"));
    EXPECT_EQ(CcrUmsgPrint4Nomem("09999", 0, ins), -1);
    EXPECT_NE(ccr::msg::catalog().reserve, nullptr);
}

}  // namespace

namespace {

// Without memory for a new reserve the process cannot go on: it ends with exit code 1.
TEST(MsgOutputDeath, NoMemoryForANewReserveEndsTheProcess) {
    TempInstall inst;
    install_catalogue(inst, kSource);
    ASSERT_EQ(CcrUmsgOpen(), 0);
    intptr_t ins[] = {txt("D:")};
    EXPECT_EXIT(
        {
            port::fault_set("VirtualAlloc@1=8");
            CcrUmsgPrint4Nomem("00010", 1, ins);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
