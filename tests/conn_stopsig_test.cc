// The stop signal against a running qalrefd child and against a system nobody serves.
#include <string>

#include <gtest/gtest.h>

#include "support/catalogue.h"
#include "support/refserver_fixture.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

using StopSignalTest = RefServerTest;

TEST_F(StopSignalTest, SignalsARunningServer) {
    ASSERT_TRUE(start());
    EXPECT_EQ(CcrTerminateProcessNT("DB01"), 1);
    EXPECT_EQ(CcrTerminateProcessNT("DB01"), 1);  // again at once: it does not wait
    EXPECT_EQ(server.wait_exit(10000), 0);
}

TEST_F(StopSignalTest, NoServerPrintsMessage02250) {
    install_catalogue(install, "02250 2250 1 jvt02250e:%s: the server is not running.%s\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CcrTerminateProcessNT("DB01"), 0);
    std::string out = testing::internal::GetCapturedStdout() +
                      testing::internal::GetCapturedStderr() + install.read("events.log");
    EXPECT_NE(out.find("jvt02250e:qalstop: the server is not running."), std::string::npos) << out;
}

TEST_F(StopSignalTest, NoServerNoCatalogueNoStopMessage) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CcrTerminateProcessNT("DB01"), 0);
    EXPECT_EQ(CcrTerminateProcessNT("NOSUCH"), 0);  // no identity: the same
    std::string out = testing::internal::GetCapturedStdout() +
                      testing::internal::GetCapturedStderr() + install.read("events.log");
    // Only the catalogue's own word that it is missing; no stop message.
    EXPECT_EQ(out.find("jvt02250"), std::string::npos) << out;
}

}  // namespace
