// The event-log control number and the service variable.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "port/port.h"
#include "report/evlogctl.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::TempInstall;

TEST(EventLogCtl, NumberFromTheEnvironment) {
    TempInstall inst;
    struct Case {
        const char* eventlog;  // nullptr: unset
        const char* service;
        int32_t want;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0},
        {"NO", nullptr, 1},
        {"no", nullptr, 1},
        {"No", "yes", 2},
        {"NO", "YES", 2},
        {"NO", "TRUE", 1},
        {"NO", "", 1},
        {"NO", "YESYESYES", 1},
        {"NO", "YESYESY", 1},
        {"YES", nullptr, 0},
        {"YES", "YES", 0},
        {"", nullptr, 0},
        {"NEVERMORE", nullptr, 0},
        {"NO      ", "YES", 0},
        {"NOPE", "YES", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.eventlog ? c.eventlog : "(unset)") + "/" +
                     (c.service ? c.service : "(unset)"));
        c.eventlog ? setenv("QALCMDMSGEVENTLOG", c.eventlog, 1) : unsetenv("QALCMDMSGEVENTLOG");
        c.service ? setenv("QALCMDMSGEVENTLOG_SERVICE", c.service, 1)
                  : unsetenv("QALCMDMSGEVENTLOG_SERVICE");
        EXPECT_EQ(CcrGetEventLogCtlNum(), c.want);
    }
    EXPECT_EQ(ccr::msg::event_log_ctl(), 0);  // reading stores nothing
}

TEST(EventLogCtl, SwitchOnlyWhenTheEnvironmentTurnedEventsOff) {
    EXPECT_EQ(CcrSetEventLogCtlNum('p'), 0);
    EXPECT_EQ(ccr::msg::event_log_ctl(), 0);
    EXPECT_EQ(CcrSetEventLogCtlNum('x'), 0);  // nothing to do at 0, whatever the letter
    ccr::msg::set_event_log_ctl(1);
    EXPECT_EQ(CcrSetEventLogCtlNum('p'), 0);
    EXPECT_EQ(ccr::msg::event_log_ctl(), 2);
    EXPECT_EQ(CcrSetEventLogCtlNum('n'), 0);
    EXPECT_EQ(ccr::msg::event_log_ctl(), 1);
    EXPECT_EQ(CcrSetEventLogCtlNum('N'), -1);
    EXPECT_EQ(CcrSetEventLogCtlNum(0), -1);
    EXPECT_EQ(ccr::msg::event_log_ctl(), 1);
}

TEST(EventLogCtl, ServiceVariableSetAndRemoved) {
    TempInstall inst;
    setenv("QALCMDMSGEVENTLOG", "NO", 1);
    EXPECT_EQ(CcrSetEnvEventLogService(2), -1);
    EXPECT_EQ(getenv("QALCMDMSGEVENTLOG_SERVICE"), nullptr);
    EXPECT_EQ(CcrSetEnvEventLogService(1), 0);
    ASSERT_NE(getenv("QALCMDMSGEVENTLOG_SERVICE"), nullptr);
    EXPECT_STREQ(getenv("QALCMDMSGEVENTLOG_SERVICE"), "YES");
    EXPECT_EQ(CcrGetEventLogCtlNum(), 2);
    EXPECT_EQ(CcrSetEnvEventLogService(3), 0);
    const char* v = getenv("QALCMDMSGEVENTLOG_SERVICE");
    EXPECT_TRUE(v == nullptr || v[0] == '\0');
    EXPECT_EQ(CcrGetEventLogCtlNum(), 1);
    EXPECT_EQ(ccr::msg::event_log_ctl(), 0);  // the number itself is not touched
}

TEST(EventLogCtl, RefusedEnvironmentChangeIsAFailure) {
    TempInstall inst;
    port::fault_set("_putenv@1=12");
    EXPECT_EQ(CcrSetEnvEventLogService(1), -1);
    port::fault_set(nullptr);
    EXPECT_EQ(getenv("QALCMDMSGEVENTLOG_SERVICE"), nullptr);
}

}  // namespace
