// The report log: settings, set-up, record format, size limit and switch, failures, and many
// processes appending at once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "report/ulog.h"
#include "support/events.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using namespace ccr::msg;
using testing_support::Event;
using testing_support::events_of;
using testing_support::read_events;
using testing_support::TempInstall;

constexpr char kDir[] = "Q:\\qal\\TMP\\rep";
constexpr char kDirRel[] = "qal/TMP/rep";

class Ulog : public ::testing::Test {
  protected:
    Ulog() { mkdir(inst_.native(kDirRel).c_str(), 0755); }
    ~Ulog() override { CcrUlogTermEnv(); }

    // Writes the system configuration file of system (empty: the default system).
    void config(const std::string& body, const std::string& system = "DB1") const {
        inst_.write(system.empty() ? "qal/ETC/qalsysconfig" : "qal/ETC/" + system + ".cfg", body);
    }
    std::string log(const std::string& base = "DB1") const {
        return inst_.read(std::string(kDirRel) + "/" + base + ".log");
    }
    std::string old(const std::string& base = "DB1") const {
        return inst_.read(std::string(kDirRel) + "/" + base + ".old");
    }
    std::vector<Event> events() const { return read_events(inst_.native("events.log")); }
    void set_up_report(int32_t limit, const std::string& extra = "") const {
        config(std::string("QALREPORT=") + kDir + "\nQALREPORTSIZE=" + std::to_string(limit) +
               "\n" + extra);
    }

    TempInstall inst_;
};

// Whether s (24 characters) is a ctime time stamp such as "Tue Mar  3 10:15:00 2009".
bool is_stamp(const std::string& s) {
    static const std::string kDays = "MonTueWedThuFriSatSun";
    static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    return s.size() == 24 && kDays.find(s.substr(0, 3)) % 3 == 0 &&
           kDays.find(s.substr(0, 3)) != std::string::npos && s[3] == ' ' &&
           kMonths.find(s.substr(4, 3)) % 3 == 0 &&
           kMonths.find(s.substr(4, 3)) != std::string::npos && s[7] == ' ' &&
           (s[8] == ' ' || digit(8)) && digit(9) && s[10] == ' ' && digit(11) && digit(12) &&
           s[13] == ':' && digit(14) && digit(15) && s[16] == ':' && digit(17) && digit(18) &&
           s[19] == ' ' && digit(20) && digit(21) && digit(22) && digit(23);
}

// s with CR, LF and other control bytes written as escapes, for failure messages.
std::string visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The records of a log: each must be a ctime line, "qal: ", a word and the message, and an
// empty line, lines ending in CR LF. Returns the message lines ("WORD: text").
std::vector<std::string> records_of(const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n\r\n", at);
        bool whole = end != std::string::npos && end >= at + 31 && is_stamp(log.substr(at, 24)) &&
                     log.compare(at + 24, 7, "\r\nqal: ") == 0 &&
                     log.find_first_of("\r\n", at + 31) == end;
        if (!whole) {
            // The end of the record before and what follows, control characters shown, so that
            // a torn tail can be told from a record written into another.
            size_t from = at > 60 ? at - 60 : 0;
            ADD_FAILURE() << "not a whole record at byte " << at << " of " << log.size()
                          << " (record " << out.size() << "): \""
                          << visible(log.substr(from, at - from)) << "\" | \""
                          << visible(log.substr(at, 160)) << "\"";
            break;
        }
        out.push_back(log.substr(at + 31, end - at - 31));
        at = end + 4;
    }
    return out;
}

size_t record_size(const std::string& msg) {
    return 24 + 2 + 5 + strlen("INFO: ") + msg.size() + 4;  // for an 'i' message
}

// ---- Settings -------------------------------------------------------------------------------

TEST_F(Ulog, SettingsTable) {
    struct Case {
        const char* name;
        std::string body;
        int32_t rc;
        const char* dir;
        int32_t limit;
        const char* event;  // the message reported, or nullptr
    };
    const std::string d = std::string("QALREPORT=") + kDir + "\n";
    const Case cases[] = {
        {"no report line", "QALPRJCODE=5\n", 1, "", 0, nullptr},
        {"empty file", "", 1, "", 0, nullptr},
        {"key is case-sensitive", "qalreport=Q:\\x\n", 1, "", 0, nullptr},
        {"directory only", d, 0, kDir, 10485760, nullptr},
        {"blanks and comment", "  QALREPORT = Q:\\a b # note\n", 0, "Q:\\a b", 10485760, nullptr},
        {"size decimal", d + "QALREPORTSIZE=4096\n", 0, kDir, 4096, nullptr},
        {"size hexadecimal", d + "QALREPORTSIZE=0x100000\n", 0, kDir, 1048576, nullptr},
        {"size zero", d + "QALREPORTSIZE=0\n", 0, kDir, 0, nullptr},
        {"size largest", d + "QALREPORTSIZE=2147483647\n", 0, kDir, 2147483647, nullptr},
        {"size without value", d + "QALREPORTSIZE=\n", 0, kDir, 10485760, nullptr},
        {"size key alone", d + "QALREPORTSIZE\n", 0, kDir, 10485760, nullptr},
        {"size first", "QALREPORTSIZE=77\n" + d, 0, kDir, 77, nullptr},
        {"size negative", d + "QALREPORTSIZE=-1\n", -1, "", 0, "jvt12095u"},
        {"size all bits", d + "QALREPORTSIZE=0xFFFFFFFF\n", -1, "", 0, "jvt12095u"},
        {"size huge", d + "QALREPORTSIZE=99999999999\n", -1, "", 0, "jvt12095u"},
        {"size not numeric", d + "QALREPORTSIZE=ten\n", -1, "", 0, "jvt12095u"},
        {"size two values", d + "QALREPORTSIZE=1,2\n", -1, "", 0, "jvt12095u"},
        {"size two words", d + "QALREPORTSIZE=1 2\n", -1, "", 0, "jvt12095u"},
        {"size twice", d + "QALREPORTSIZE=1\nQALREPORTSIZE=1\n", -1, "", 0, "jvt12095u"},
        {"directory twice", d + d, -1, "", 0, "jvt12095u"},
        {"directory empty", "QALREPORT=\n", -1, "", 0, "jvt12095u"},
        {"directory key alone", "QALREPORT\n", -1, "", 0, "jvt12095u"},
        {"two directories", "QALREPORT=Q:\\a,Q:\\b\n", -1, "", 0, "jvt12095u"},
        {"line of 1023", d + "X=" + std::string(1021, 'v') + "\n", 0, kDir, 10485760, nullptr},
        {"line of 1024", d + "X=" + std::string(1022, 'v') + "\n", -1, "", 0, "jvt12095u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(inst_.native("events.log").c_str());
        config(c.body);
        char dir[1024] = "";
        int32_t limit = 0;
        EXPECT_EQ(CcrUlogReadSettings("DB1", dir, &limit), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(dir, c.dir);
            EXPECT_EQ(limit, c.limit);
        }
        std::vector<Event> ev = events();
        if (c.event == nullptr) {
            EXPECT_TRUE(ev.empty());
        } else {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].text.substr(0, 9), c.event);
            EXPECT_EQ(ev[0].type, "error");
            EXPECT_EQ(ev[0].id, 0xC0000067u);
        }
    }
}

TEST_F(Ulog, SettingsOfMissingOrBadConfiguration) {
    char dir[1024];
    int32_t limit;
    EXPECT_EQ(CcrUlogReadSettings("NOSUCH", dir, &limit), -1);  // no file
    EXPECT_EQ(CcrUlogReadSettings("BAD_1", dir, &limit), -1);   // not a system name
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "jvt12118u:Invalid QAL II system name. \n");
    EXPECT_EQ(ev[1].text, "jvt12118u:Invalid QAL II system name. \n");
    // The default system reads qalsysconfig.
    config(std::string("QALREPORT=") + kDir + "\n", "");
    EXPECT_EQ(CcrUlogReadSettings(nullptr, dir, &limit), 0);
}

TEST_F(Ulog, SettingsOfUnreadableConfiguration) {
    config(std::string("QALREPORT=") + kDir + "\n");
    char dir[1024];
    int32_t limit;
    port::fault_set("NTapi_open@1=13");
    EXPECT_EQ(CcrUlogReadSettings("DB1", dir, &limit), -1);
    port::fault_set("NTapi_read@1=5");
    EXPECT_EQ(CcrUlogReadSettings("DB1", dir, &limit), -1);
    port::fault_set(nullptr);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "jvt12431u:Failed to open QAL II configuration parameter file. \n");
    EXPECT_EQ(ev[1].text,
              "jvt12432u:Failed to load QALII configuration parameter file. Errno = '5' \n");
}

// ---- Set-up ---------------------------------------------------------------------------------

TEST_F(Ulog, InitAndTermEnv) {
    EXPECT_EQ(CcrUlogInitEnv("db1", "D:\\log", 500, 100, 1), 0);
    EXPECT_EQ(memcmp(g_ulog.tag, "FULG", 4), 0);
    EXPECT_STREQ(g_ulog.log_path, "D:\\log\\db1.log");
    EXPECT_STREQ(g_ulog.old_path, "D:\\log\\db1.old");
    EXPECT_STREQ(g_ulog.sysname, "db1");
    EXPECT_EQ(g_ulog.limit, 500);
    EXPECT_EQ(g_ulog.perm, 0666u);
    CcrUlogTermEnv();
    EXPECT_EQ(memcmp(g_ulog.tag, "fulg", 4), 0);
    EXPECT_EQ(g_ulog.log_path, nullptr);
    CcrUlogTermEnv();  // not set up: nothing

    EXPECT_EQ(CcrUlogInitEnv(nullptr, "D:\\log", 1, 100, 1), 0);
    EXPECT_STREQ(g_ulog.log_path, "D:\\log\\qalreport.log");
    EXPECT_STREQ(g_ulog.sysname, "");
    EXPECT_EQ(CcrUlogInitEnv("x", "D:\\other", 1, 100, 1), 0);  // the old block is released
    EXPECT_STREQ(g_ulog.log_path, "D:\\other\\x.log");
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(CcrUlogInitEnv("x", dir, 1, 100, 1), 0);
        EXPECT_EQ(g_ulog.log_path, nullptr);
        EXPECT_EQ(memcmp(g_ulog.tag, "FULG", 4), 0);
    }
    for (const char* bad : {"..\\x", "a/b", "c:x", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcrUlogInitEnv(bad, "D:\\log", 1, 100, 1), -1);
        EXPECT_EQ(g_ulog.log_path, nullptr);
    }
}

TEST_F(Ulog, SetupReadsTheConfigurationOnlyWhenTheNameChanges) {
    set_up_report(1000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(g_ulog.limit, 1000);
    set_up_report(2000);
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(g_ulog.limit, 1000);  // cached for the same name
    config(std::string("QALREPORT=") + kDir + "\n", "DB3");
    EXPECT_EQ(CcrUlogSetupEnv("DB3"), 0);
    EXPECT_STREQ(g_ulog.sysname, "DB3");
    EXPECT_EQ(g_ulog.limit, 10485760);
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(g_ulog.limit, 2000);  // read again
}

TEST_F(Ulog, OffIsReadAgainEveryTimeAndNeverReported) {
    config("QALPRJCODE=5\n");
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), -1);
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), -1);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kOff);
    EXPECT_TRUE(events().empty());
    set_up_report(100000);
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kWritten);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"INFO: jvt00001i:x"});
}

TEST_F(Ulog, FailedSetupNamesTheSystemInItsSuffix) {
    config("QALREPORT=\n", "DB7");
    EXPECT_EQ(CcrUlogSetupEnv("DB7"), -1);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text,
              "jvt12095u:QAL II configuration parameter file contains error. (SYSTEMNAME=DB7 )\n");
}

TEST_F(Ulog, EmptyNameWritesQalreportLog) {
    config(std::string("QALREPORT=") + kDir + "\n", "");
    ASSERT_EQ(CcrUlogSetupEnv(""), 0);
    EXPECT_EQ(CcrUlogWriteText("jvt00002w:w"), UlogResult::kWritten);
    EXPECT_EQ(records_of(log("qalreport")), std::vector<std::string>{"WARNING: jvt00002w:w"});
}

// ---- Records --------------------------------------------------------------------------------

TEST_F(Ulog, RecordFormatAndSeverityWords) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"jvt00001a:fix", "TO FIX: jvt00001a:fix"},
        {"jvt00001h:halt", "HALT: jvt00001h:halt"},
        {"jvt00001i:info", "INFO: jvt00001i:info"},
        {"jvt00001w:warn", "WARNING: jvt00001w:warn"},
        {"jvt00001e:err", "ERROR: jvt00001e:err"},
        {"jvt00001u:err", "ERROR: jvt00001u:err"},
        {"jvt00001q:err", "ERROR: jvt00001q:err"},
        {"short", "ERROR: short"},
        {"jvt00001i:100% %s %d %n kept", "INFO: jvt00001i:100% %s %d %n kept"},
    };
    for (const Case& c : cases) EXPECT_EQ(CcrUlogWriteText(c.text), UlogResult::kWritten);
    std::vector<std::string> got = records_of(log());
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].line);

    // A record is exactly: 24-character time stamp, CR LF, "qal: ", word, text, CR LF CR LF.
    std::string raw = log();
    EXPECT_EQ(raw.substr(24, 7), "\r\nqal: ");
    EXPECT_EQ(raw.find("\r\n\r\n"), 31 + strlen("TO FIX: jvt00001a:fix"));
}

TEST_F(Ulog, WriteRecordFillsTheInsertsOnce) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    intptr_t ins[9] = {reinterpret_cast<intptr_t>("50%s"), 7};
    EXPECT_EQ(CcrUlogWriteRecord("jvt02883u:code '%s' line %d.", ins), UlogResult::kWritten);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"ERROR: jvt02883u:code '50%s' line 7."});
}

// A format the formatter refuses is no record: nothing lands in the log, not even an empty
// message, and the log still takes the next record.
TEST_F(Ulog, WriteRecordDropsARefusedFormat) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    intptr_t ins[9] = {1, 2};
    for (const char* format : {"jvt02883u:%n", "jvt02883u:%1$s", "jvt02883u:%p"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(CcrUlogWriteRecord(format, ins), UlogResult::kDropped);
    }
    EXPECT_EQ(CcrUlogWriteRecord("jvt02883u:%d %d %d", nullptr), UlogResult::kDropped);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(CcrUlogWriteRecord("jvt02883u:line %d.", ins), UlogResult::kWritten);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"ERROR: jvt02883u:line 1."});
}

TEST_F(Ulog, LongTextIsCutTo1023Characters) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    std::string text = "jvt00001i:" + std::string(2000, 'z');
    EXPECT_EQ(CcrUlogWriteText(text.c_str()), UlogResult::kWritten);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"INFO: " + text.substr(0, 1023)});
}

// ---- Size limit and switch ------------------------------------------------------------------

TEST_F(Ulog, RecordThatReachesTheLimitExactlyIsAppendedOneByteMoreSwitches) {
    const std::string a = "jvt00001i:first";
    const std::string b = "jvt00001i:second";
    const int32_t limit = static_cast<int32_t>(record_size(a) + record_size(b));
    set_up_report(limit);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(CcrUlogWriteText(a.c_str()), UlogResult::kWritten);
    EXPECT_EQ(CcrUlogWriteText(b.c_str()), UlogResult::kWritten);
    EXPECT_EQ(log().size(), static_cast<size_t>(limit));  // exactly at the limit
    EXPECT_TRUE(events().empty());
    const std::string before = log();
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:"), UlogResult::kWritten);  // any byte more switches
    EXPECT_EQ(old(), before);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"INFO: jvt00001i:"});
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "jvt12619i:Message log file has been switched. (SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(ev[0].type, "information");
    EXPECT_EQ(ev[0].id, 0x40000065u);
}

TEST_F(Ulog, RecordLargerThanTheLimitIsDroppedWithoutDestroyingTheOldLog) {
    const std::string small = "jvt00001i:s";
    const int32_t limit = static_cast<int32_t>(record_size(small) + 10);
    set_up_report(limit);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    inst_.write(std::string(kDirRel) + "/DB1.old", "previous generation");
    std::string big = "jvt00001i:" + std::string(100, 'B');
    // Empty log: dropped at once, nothing switched.
    EXPECT_EQ(CcrUlogWriteText(big.c_str()), UlogResult::kDropped);
    EXPECT_EQ(old(), "previous generation");
    EXPECT_EQ(log(), "");
    // A log with a record: dropped at once too, no switch; the log and ".old" stay as they are.
    EXPECT_EQ(CcrUlogWriteText(small.c_str()), UlogResult::kWritten);
    const std::string one = log();
    EXPECT_EQ(CcrUlogWriteText(big.c_str()), UlogResult::kDropped);
    EXPECT_EQ(old(), "previous generation");
    EXPECT_EQ(log(), one);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "jvt12618w:File system of message log file is full. (SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(ev[0].type, "warning");
    EXPECT_EQ(ev[0].id, 0x80000066u);
    EXPECT_EQ(ev[1].text, ev[0].text);
    // A record that fits still switches a full log.
    EXPECT_EQ(CcrUlogWriteText(small.c_str()), UlogResult::kWritten);
    EXPECT_EQ(old(), one);
    EXPECT_EQ(records_of(log()), std::vector<std::string>{"INFO: " + small});
}

TEST_F(Ulog, LimitZeroDropsEveryRecordAndSaysSo) {
    set_up_report(0);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(events_of(events(), "jvt12618w").size(), 3u);
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(Ulog, MissingDirectoryOrDirectoryAsLogFile) {
    config("QALREPORT=Q:\\qal\\TMP\\nowhere\n");
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    EXPECT_FALSE(inst_.exists("qal/TMP/nowhere"));  // nothing made outside the directory
    CcrUlogTermEnv();
    set_up_report(100000);
    mkdir(inst_.native(std::string(kDirRel) + "/DB1.log").c_str(), 0755);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "jvt12616w:Failed to open message log file. errno=2 (SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(ev[1].text, "jvt12616w:Failed to open message log file. errno=" +
                              std::to_string(EISDIR) + " (SYSTEMNAME=DB1 )\n");
}

TEST_F(Ulog, FailuresOfTheFileCallsAreReportedAndTheRecordDropped) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    // A first record opens the mutex and reads the identity, so that the plans below meet the
    // log file's own calls first.
    ASSERT_EQ(CcrUlogWriteText("jvt00001i:first"), UlogResult::kWritten);
    struct Case {
        const char* plan;
        const char* event;
    };
    const Case cases[] = {
        {"NTapi_open@1+=13", "jvt12616w:Failed to open message log file. errno=13 "},
        {"NTapi_lseek@1+=5", "jvt12616w:Failed to open message log file. errno=5 "},
        {"NTapi_write@1=28", "jvt12617w:Error occurred while writing message log file. errno=28 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        unlink(inst_.native("events.log").c_str());
        port::fault_set(c.plan);
        EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
        port::fault_set(nullptr);
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].text, std::string(c.event) + "(SYSTEMNAME=DB1 )\n");
        EXPECT_EQ(records_of(log()).size(), 1u);  // only the first record
    }
}

TEST_F(Ulog, OneFailedPositioningIsRetried) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    port::fault_set("NTapi_lseek@1=5,NTapi_lseek@2=5");
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kWritten);  // the third try goes
    port::fault_set(nullptr);
    EXPECT_EQ(records_of(log()).size(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Ulog, FailingRenameKeepsTheLogAndDropsTheRecord) {
    const std::string a = "jvt00001i:a";
    set_up_report(static_cast<int32_t>(record_size(a)));
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    EXPECT_EQ(CcrUlogWriteText(a.c_str()), UlogResult::kWritten);
    const std::string before = log();
    port::fault_set("MoveFileExA@1=5");
    EXPECT_EQ(CcrUlogWriteText(a.c_str()), UlogResult::kDropped);
    port::fault_set(nullptr);
    EXPECT_EQ(log(), before);
    EXPECT_FALSE(inst_.exists(std::string(kDirRel) + "/DB1.old"));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "jvt12616w:Failed to open message log file. errno=5 (SYSTEMNAME=DB1 )\n");
}

TEST_F(Ulog, MutexThatCannotBeCreatedDropsTheRecord) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    port::fault_set("CreateMutexA@1=5");
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    port::fault_set(nullptr);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text,
              "jvt12099u:System call CreateMutex terminated abnormally. Errno = 5. "
              "(SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(ev[0].type, "error");
    // The next record tries again.
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:y"), UlogResult::kWritten);
}

TEST_F(Ulog, FailedWaitDropsTheRecord) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    port::fault_set("WaitForSingleObject@1=6");
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    port::fault_set(nullptr);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text,
              "jvt12099u:System call WaitForSingleObject terminated abnormally. Errno = 6. "
              "(SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:y"), UlogResult::kWritten);  // the mutex was released
}

TEST_F(Ulog, NoMemoryForTheEnvironmentIsReportedWithTheName) {
    set_up_report(100000);
    port::fault_set("VirtualAlloc@1=8");
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), -1);
    port::fault_set(nullptr);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "jvt02882u:Insufficient memory.(SYSTEMNAME=DB1 )");
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), 0);  // the next set-up reads the settings again
}

// A base name that would leave the directory passes the configuration file's lookup only when
// QALNAMEDUMMY names the file; the set-up refuses it as an invalid name, not a lack of memory.
TEST_F(Ulog, BaseNameOutsideTheDirectoryIsAnInvalidName) {
    set_up_report(100000);
    setenv("QALNAMEDUMMY", "DB1", 1);
    for (const char* bad : {"..\\x", "a/b", "c:x", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcrUlogSetupEnv(bad), -1);
        EXPECT_EQ(g_ulog.log_path, nullptr);
        std::vector<Event> ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().text,
                  std::string("jvt12118u:Invalid QAL II system name. (SYSTEMNAME=") + bad + " )\n");
        EXPECT_EQ(CcrUlogAppendText(bad, "jvt00001i:x"), 1);
    }
    EXPECT_TRUE(events_of(events(), "jvt02882u").empty());
    EXPECT_EQ(CcrUlogSetupEnv("DB1"), 0);
    unsetenv("QALNAMEDUMMY");
}

TEST_F(Ulog, MutexIsNamedFromTheSystemIdentityOrItsDefaults) {
    struct Case {
        const char* extra;
        const char* mutex;
    };
    const Case cases[] = {
        {"QALPRJCODE=5\nQALSYSTEMID=3\n", "0503reportmutex"},
        {"QALPRJCODE=0xff\nQALSYSTEMID=31\n", "ff31reportmutex"},
        {"QALPRJCODE=999\n", "db00reportmutex"},  // unreadable: the defaults
        {"", "db00reportmutex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mutex);
        CcrUlogTermEnv();
        set_up_report(100000, c.extra);
        ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
        EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kWritten);
        EXPECT_TRUE(inst_.exists(std::string("ipc/Global/") + c.mutex));
    }
}

TEST_F(Ulog, ExportedAppendReportsWhatHappened) {
    EXPECT_EQ(CcrUlogAppendText("DB1", "jvt00001i:x"), 1);  // no configuration
    set_up_report(100000);
    EXPECT_EQ(CcrUlogAppendText("DB1", "jvt00001i:x"), 0);
    CcrUlogTermEnv();
    set_up_report(0);
    EXPECT_EQ(CcrUlogAppendText("DB1", "jvt00001i:x"), -1);  // too large for any log
    EXPECT_EQ(records_of(log()).size(), 1u);                 // kept, not switched
    EXPECT_EQ(old(), "");
}

TEST_F(Ulog, TornRecordOfAWriterThatDiedHoldingTheMutexIsCut) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    ASSERT_EQ(CcrUlogWriteText("jvt00001i:first"), UlogResult::kWritten);
    const std::string whole = log();
    struct Case {
        const char* name;
        std::string torn;  // what the dead writer left behind its last whole record
    };
    const Case cases[] = {
        {"stamp cut", "Tue Dec 22 19:"},
        {"message cut", "Tue Dec 22 19:41:50 2026\r\nqal: INFO: jvt00001i:P1 R15"},
        {"final line cut", "Tue Dec 22 19:41:50 2026\r\nqal: INFO: jvt00001i:x\r\n\r"},
        {"nothing torn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst_.write(std::string(kDirRel) + "/DB1.log", whole + c.torn);
        // A writer dies holding the report mutex, as one killed inside its write would.
        pid_t k = fork();
        if (k == 0) {
            HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
            _exit(m != nullptr && WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(CcrUlogWriteText("jvt00001i:next"), UlogResult::kWritten);
        std::vector<std::string> recs = records_of(log());
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1], "INFO: jvt00001i:next");
    }
    // A log that holds nothing whole is emptied before the record.
    inst_.write(std::string(kDirRel) + "/DB1.log", "Tue Dec 22 19:4");
    pid_t k = fork();
    if (k == 0) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
        _exit(m != nullptr && WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(k, nullptr, 0), k);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:alone"), UlogResult::kWritten);
    EXPECT_EQ(records_of(log()).size(), 1u);
}

// ---- Files planted in the report directory ---------------------------------------------------

// What can be put where the log or its previous generation should be.
enum class Plant { kLink, kFifo };

// Puts a link to a root-only victim file, or a FIFO, at rel; the victim is "victim" beside the
// report directory.
void plant(const TempInstall& inst, const std::string& rel, Plant what) {
    unlink(inst.native(rel).c_str());
    if (what == Plant::kLink) {
        inst.write("victim", "root only\n");
        chmod(inst.native("victim").c_str(), 0600);
        ASSERT_EQ(symlink(inst.native("victim").c_str(), inst.native(rel).c_str()), 0);
    } else {
        ASSERT_EQ(mkfifo(inst.native(rel).c_str(), 0666), 0);
    }
}

// A link or a FIFO at the log's name is never written through: the record is dropped and the
// failure reported (ELOOP for the link, ENXIO for the FIFO), and nothing blocks on the FIFO.
TEST_F(Ulog, PlantedLogIsRefused) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    const std::string rel = std::string(kDirRel) + "/DB1.log";
    struct Case {
        Plant what;
        int err;
    } const cases[] = {{Plant::kLink, ELOOP}, {Plant::kFifo, ENXIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        unlink(inst_.native("events.log").c_str());
        plant(inst_, rel, c.what);
        EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].text, "jvt12616w:Failed to open message log file. errno=" +
                                  std::to_string(c.err) + " (SYSTEMNAME=DB1 )\n");
        struct stat st;
        ASSERT_EQ(lstat(inst_.native(rel).c_str(), &st), 0);
        EXPECT_EQ(c.what == Plant::kLink ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode), true);
        if (c.what == Plant::kLink) {
            EXPECT_EQ(inst_.read("victim"), "root only\n");
        }
    }
}

// A log that another user made in the report folder (a folder others may write) is refused
// like a link: the record is dropped and the failure reported (EACCES), and the file keeps what
// its owner put there. The service user that QALPORT_IPCOWNER names is trusted as well.
TEST_F(Ulog, LogOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file that another user owns";
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    const std::string path = inst_.native(std::string(kDirRel) + "/DB1.log");
    unlink(path.c_str());
    inst_.write(std::string(kDirRel) + "/DB1.log", "planted\n");
    constexpr uid_t kOther = 65534;  // nobody
    ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    unlink(inst_.native("events.log").c_str());
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kDropped);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text,
              "jvt12616w:Failed to open message log file. errno=13 (SYSTEMNAME=DB1 )\n");
    EXPECT_EQ(inst_.read(std::string(kDirRel) + "/DB1.log"), "planted\n");

    setenv("QALPORT_IPCOWNER", "65534", 1);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kWritten);
    unsetenv("QALPORT_IPCOWNER");
    EXPECT_NE(inst_.read(std::string(kDirRel) + "/DB1.log").find("jvt00001i:x"), std::string::npos);
}

// A link or a FIFO at the previous generation's name is replaced by the switch, never written
// through: the old log goes there whole as a regular file.
TEST_F(Ulog, PlantedOldFileIsReplacedNotFollowed) {
    const std::string a = "jvt00001i:a";
    const std::string rel = std::string(kDirRel) + "/DB1.old";
    for (Plant what : {Plant::kLink, Plant::kFifo}) {
        SCOPED_TRACE(what == Plant::kLink ? "link" : "fifo");
        CcrUlogTermEnv();
        unlink(inst_.native(std::string(kDirRel) + "/DB1.log").c_str());
        set_up_report(static_cast<int32_t>(record_size(a)));
        ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
        ASSERT_EQ(CcrUlogWriteText(a.c_str()), UlogResult::kWritten);
        const std::string before = log();
        plant(inst_, rel, what);
        EXPECT_EQ(CcrUlogWriteText(a.c_str()), UlogResult::kWritten);  // switches
        struct stat st;
        ASSERT_EQ(lstat(inst_.native(rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(old(), before);
        if (what == Plant::kLink) {
            EXPECT_EQ(inst_.read("victim"), "root only\n");
        }
    }
}

// After a writer died holding the mutex, a link at the log's name is not cut through: the file
// it points to keeps its torn tail, and the record is dropped.
TEST_F(Ulog, TornTailCutNeverFollowsALink) {
    set_up_report(1 << 20);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    ASSERT_EQ(CcrUlogWriteText("jvt00001i:first"), UlogResult::kWritten);
    const std::string torn = log() + "Tue Dec 22 19:";
    const std::string rel = std::string(kDirRel) + "/DB1.log";
    plant(inst_, rel, Plant::kLink);
    inst_.write("victim", torn);
    pid_t k = fork();
    if (k == 0) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
        _exit(m != nullptr && WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CcrUlogWriteText("jvt00001i:next"), UlogResult::kDropped);
    EXPECT_EQ(inst_.read("victim"), torn);
}

// The set-up keeps one handle of the report mutex for all its records; a close that fails once
// at the end still lets it go (the leak checker of sanitised builds watches this).
TEST_F(Ulog, MutexHandleIsKeptAndReleasedEvenWhenItsCloseFails) {
    set_up_report(100000);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    port::fault_set("CreateMutexA@2=5");  // a second lookup by name would fail
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CcrUlogWriteText("jvt00001i:x"), UlogResult::kWritten);
    port::fault_set("CloseHandle@1=6");
    CcrUlogTermEnv();
    port::fault_set(nullptr);
    EXPECT_EQ(g_ulog.mutex, nullptr);
    EXPECT_EQ(records_of(log()).size(), 3u);
    EXPECT_TRUE(events().empty());
}

// ---- Many processes -------------------------------------------------------------------------

// Children that each append count records "jvt00001i:P<p> R<r> <pad>"; returns their pids.
std::vector<pid_t> start_writers(int procs, int count, size_t pad, int first = 0) {
    std::vector<pid_t> kids;
    for (int p = first; p < first + procs; ++p) {
        pid_t k = fork();
        if (k == 0) {
            if (CcrUlogSetupEnv("DB1") != 0) _exit(1);
            std::string padding(pad, '.');
            for (int r = 0; r < count; ++r) {
                std::string t =
                    "jvt00001i:P" + std::to_string(p) + " R" + std::to_string(r) + " " + padding;
                if (CcrUlogWriteText(t.c_str()) != UlogResult::kWritten) _exit(2);
            }
            _exit(0);
        }
        kids.push_back(k);
    }
    return kids;
}

int wait_all(const std::vector<pid_t>& kids) {
    int failed = 0;
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
    }
    return failed;
}

// Process and record number of each record line "INFO: jvt00001i:P<p> R<r> ...".
std::vector<std::pair<int, int>> ids_of(const std::vector<std::string>& records) {
    std::vector<std::pair<int, int>> out;
    for (const std::string& rec : records) {
        int p = -1, r = -1;
        if (sscanf(rec.c_str(), "INFO: jvt00001i:P%d R%d", &p, &r) != 2)
            ADD_FAILURE() << "foreign record: " << rec;
        out.emplace_back(p, r);
    }
    return out;
}

// The records around index i of ids ("P<p> R<r>", the one at i in brackets), for failure
// messages.
std::string around(const std::vector<std::pair<int, int>>& ids, size_t i) {
    std::string out;
    for (size_t j = i > 4 ? i - 4 : 0; j < ids.size() && j <= i + 4; ++j) {
        std::string id = "P" + std::to_string(ids[j].first) + " R" + std::to_string(ids[j].second);
        out += j == i ? " [" + id + "]" : " " + id;
    }
    return out;
}

TEST_F(Ulog, SixteenProcessesOneSwitchEveryRecordOnce) {
    constexpr int kProcs = 16, kEach = 2000;
    constexpr size_t kPad = 40;
    // About 3.2 MB in all: a 2 MB limit switches exactly once.
    set_up_report(2000000);
    ASSERT_EQ(wait_all(start_writers(kProcs, kEach, kPad)), 0);
    std::vector<std::string> all = records_of(old());
    std::vector<std::string> cur = records_of(log());
    EXPECT_LE(old().size(), 2000000u);
    all.insert(all.end(), cur.begin(), cur.end());
    std::map<int, int> next;  // per process: the next record number expected
    for (auto [p, r] : ids_of(all)) {
        ASSERT_TRUE(p >= 0 && p < kProcs);
        ASSERT_EQ(r, next[p]) << "process " << p;  // in order, none lost, none twice
        ++next[p];
    }
    for (int p = 0; p < kProcs; ++p) EXPECT_EQ(next[p], kEach) << p;
    EXPECT_EQ(events_of(events(), "jvt12619i").size(), 1u);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Ulog, SixteenProcessesManySwitchesOnlyWholeRecords) {
    constexpr int kProcs = 16, kEach = 2000;
    constexpr int32_t kLimit = 100000;
    set_up_report(kLimit);
    ASSERT_EQ(wait_all(start_writers(kProcs, kEach, 40)), 0);
    EXPECT_LE(old().size(), static_cast<size_t>(kLimit));
    EXPECT_LE(log().size(), static_cast<size_t>(kLimit));
    std::vector<std::pair<int, int>> o = ids_of(records_of(old()));
    std::vector<std::pair<int, int>> c = ids_of(records_of(log()));
    EXPECT_GT(o.size(), 0u);
    // The last generation ends with the last record of some process, and each process's
    // records stay in order across the two generations.
    std::map<int, int> last;
    for (auto [p, r] : o) {
        EXPECT_GT(r, last.count(p) ? last[p] : -1);
        last[p] = r;
    }
    for (auto [p, r] : c) {
        EXPECT_GT(r, last.count(p) ? last[p] : -1);
        last[p] = r;
    }
    size_t switches = events_of(events(), "jvt12619i").size();
    EXPECT_GE(switches, 30u);
    EXPECT_EQ(events().size(), switches);  // nothing else went wrong
}

TEST_F(Ulog, WriterKilledWhileHoldingTheMutexDoesNotStopTheOthers) {
    set_up_report(10000000);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
        if (m == nullptr || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) _exit(1);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::vector<pid_t> writers = start_writers(4, 200, 10);
    usleep(50 * 1000);
    EXPECT_TRUE(records_of(log()).empty());  // all wait for the holder
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(wait_all(writers), 0);
    EXPECT_EQ(records_of(log()).size(), 800u);
    close(ready[0]);
    close(ready[1]);
}

// Writers p = first .. first + procs - 1 that append records "jvt00001i:P<p> R<r> <pad>", at
// least `least` each and then until the pipe `stop` reads end of file (its write end closed by
// the caller); each then sends {p, records written} on `counts`.
std::vector<pid_t> start_until_stopped(int procs, int first, int least, const int stop[2],
                                       int counts) {
    std::vector<pid_t> kids;
    for (int p = first; p < first + procs; ++p) {
        pid_t k = fork();
        if (k == 0) {
            close(stop[1]);
            if (fcntl(stop[0], F_SETFL, O_NONBLOCK) != 0 || CcrUlogSetupEnv("DB1") != 0) _exit(1);
            std::string padding(200, '.');
            int r = 0;
            for (char c; r < least || read(stop[0], &c, 1) != 0; ++r) {
                std::string t =
                    "jvt00001i:P" + std::to_string(p) + " R" + std::to_string(r) + " " + padding;
                if (CcrUlogWriteText(t.c_str()) != UlogResult::kWritten) _exit(2);
            }
            int32_t sent[2] = {p, r};
            _exit(write(counts, sent, sizeof sent) == sizeof sent ? 0 : 3);
        }
        kids.push_back(k);
    }
    return kids;
}

// Writers killed at any point of a record, while others write: every survivor's records are
// all there, in order, and nothing torn is left once another record followed. A writer killed
// inside its write leaves its torn record at the end of the log until the next writer cuts it,
// so the survivors go on until every victim is gone, and one more record closes the log.
TEST_F(Ulog, WritersKilledAtRandomLeaveOnlyWholeRecords) {
    set_up_report(2000000000);
    std::vector<pid_t> victims = start_writers(4, 1000000, 200, 0);
    int stop[2], counts[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(counts), 0);
    std::vector<pid_t> survivors = start_until_stopped(4, 4, 500, stop, counts[1]);
    close(stop[0]);
    close(counts[1]);
    usleep(50 * 1000);
    for (pid_t v : victims) {
        kill(v, SIGKILL);
        usleep(3 * 1000);
    }
    for (pid_t v : victims) waitpid(v, nullptr, 0);
    close(stop[1]);
    for (pid_t s : survivors) {
        int st = 0;
        ASSERT_EQ(waitpid(s, &st, 0), s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "survivor " << s << " status " << st;
    }
    std::map<int, int> wrote;  // per survivor: the records it says it wrote
    for (int32_t sent[2]; read(counts[0], sent, sizeof sent) == sizeof sent;)
        wrote[sent[0]] = sent[1];
    close(counts[0]);
    ASSERT_EQ(CcrUlogSetupEnv("DB1"), 0);
    ASSERT_EQ(CcrUlogWriteText("jvt00001i:P8 R0 closing"), UlogResult::kWritten);

    std::map<int, int> next;
    std::vector<std::pair<int, int>> ids = ids_of(records_of(log()));
    for (size_t i = 0; i < ids.size(); ++i) {
        auto [p, r] = ids[i];
        // No gap, no torn or doubled record.
        ASSERT_EQ(r, next[p]) << "process " << p << ", record " << i << " of " << ids.size() << ":"
                              << around(ids, i);
        ++next[p];
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), std::make_pair(8, 0));
    for (int p = 4; p < 8; ++p) {
        EXPECT_GE(wrote[p], 500) << p;
        EXPECT_EQ(next[p], wrote[p]) << p;
    }
}

}  // namespace
