// The system-error report: the jvt13806i text, its event and its report-log record.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/syserr.h"
#include "report/sysname.h"
#include "report/ulog.h"
#include "support/events.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::Event;
using testing_support::read_events;
using testing_support::TempInstall;

const char kHead[] = "jvt13806i:System function '";

class SysErr : public ::testing::Test {
  protected:
    // The default system has a configuration file without a report log, so that only the
    // reports under test produce events.
    SysErr() { inst_.write("qal/ETC/qalsysconfig", "QALPRJCODE=219\n"); }
    ~SysErr() override { CcrUlogTermEnv(); }
    std::vector<Event> events() const { return read_events(inst_.native("events.log")); }
    TempInstall inst_;
};

TEST_F(SysErr, BaseNameOfTheSourcePath) {
    struct Case {
        const char* path;
        const char* base;
    };
    const Case cases[] = {
        {"src\\net\\pipe.c", "pipe"},
        {"pipe.c", "pipe"},
        {"a/b/c.c", "a/b/c"},  // only the backslash separates
        {"x\\y.tar.gz", "y"},
        {"dir\\", ""},
        {"", ""},
        {"noext", "noext"},
        {"d\\0123456789012345678901234567890123456789", "01234567890123456789012345678901234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        unlink(inst_.native("events.log").c_str());
        CcrUmsgOutputSysErrorF("read", 9, c.path, 42);
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].text, std::string(kHead) + "read (in " + c.base +
                                  ":42)' error occurred. Error code = 9 ");
        EXPECT_EQ(ev[0].type, "information");
        EXPECT_EQ(ev[0].id, 0x40000065u);
    }
}

TEST_F(SysErr, SuffixAndReportLogWhenTheLogIsOn) {
    mkdir(inst_.native("qal/TMP/rep").c_str(), 0755);
    inst_.write("qal/ETC/DB1.cfg", "QALREPORT=Q:\\qal\\TMP\\rep\n");
    ccr::msg::set_message_sysname("DB1");
    ccr::msg::set_message_suffix("(SYSTEMNAME=DB1 )");
    CcrUmsgOutputSysErrorF("Open%sSemaphore", -2, "sem%d.cc", 7);
    const std::string text = std::string(kHead) +
                             "Open%sSemaphore (in sem%d:7)' error occurred. Error code = -2 "
                             "(SYSTEMNAME=DB1 )";
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, text);
    std::string log = inst_.read("qal/TMP/rep/DB1.log");
    EXPECT_NE(log.find("\r\nqal: INFO: " + text + "\r\n\r\n"), std::string::npos) << log;
}

TEST_F(SysErr, OnlyTheEventWhenTheLogIsOff) {
    inst_.write("qal/ETC/DB1.cfg", "QALPRJCODE=5\n");
    ccr::msg::set_message_sysname("DB1");
    CcrUmsgOutputSysErrorF("CreateFile", 2, "x.cc", 1);
    EXPECT_EQ(events().size(), 1u);  // no report-log failure reported either
}

TEST_F(SysErr, LongInsertsCutTheFunctionNameFirst) {
    ccr::msg::set_message_suffix("(SYSTEMNAME=DB1 )");
    std::string fn(300, 'F');
    CcrUmsgOutputSysErrorF(fn.c_str(), 123, "file.cc", 99);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const std::string& t = ev[0].text;
    EXPECT_EQ(t.size(), 259u);
    const std::string tail = " (in file:99)' error occurred. Error code = 123 (SYSTEMNAME=DB1 )";
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_EQ(t.substr(0, strlen(kHead)), kHead);
    EXPECT_EQ(t.find_first_not_of('F', strlen(kHead)), t.size() - tail.size());

    // A text that just fits keeps the whole name.
    unlink(inst_.native("events.log").c_str());
    std::string fits(259 - (strlen(kHead) + tail.size()), 'G');
    CcrUmsgOutputSysErrorF(fits.c_str(), 123, "file.cc", 99);
    EXPECT_EQ(events()[0].text, kHead + fits + tail);
}

TEST_F(SysErr, NullArgumentsAreTakenAsEmpty) {
    CcrUmsgOutputSysErrorF(nullptr, 1, nullptr, 2);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].text, std::string(kHead) + " (in :2)' error occurred. Error code = 1 ");
}

TEST(SourceName, MacroNamesTheFileWithoutItsDirectory) {
    EXPECT_STREQ(CCR_SRC, "syserr_test.cc");
    EXPECT_STREQ(ccr::msg::source_base("/build/dir/x/y.cc"), "y.cc");
    EXPECT_STREQ(ccr::msg::source_base("c:\\src\\z.cc"), "z.cc");
    EXPECT_STREQ(ccr::msg::source_base("plain.cc"), "plain.cc");
}

}  // namespace
