// Status probes against a qalrefd child: the status view and its accessors, the one-call probes,
// and the refusals (no area, another kind, not ready, a name that differs in case).
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/refserver_fixture.h"
#include "support/sysreport.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

using ProbeTest = RefServerTest;

TEST_F(ProbeTest, StatusViewFollowsTheServer) {
    EXPECT_EQ(CcrExtChkHSGetStat(), -1);
    EXPECT_EQ(CcrExtChkStatus(), -1);
    EXPECT_EQ(CcrExtChkPid(), -1);
    EXPECT_EQ(CcrExtChkStartOpt(), -1);
    ASSERT_TRUE(start({"--fault", "mode=0x300003"}));
    void* probe = nullptr;
    ASSERT_EQ(CcrExtChkStart("DB01", &probe), 0);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(memcmp(probe, "PROB", 4), 0);
    EXPECT_EQ(CcrExtChkPid(), server.pid());
    EXPECT_EQ(CcrExtChkStatus(), static_cast<int32_t>(QAL_SHM_STATUS_RUNNING));
    EXPECT_EQ(CcrExtChkHSGetStat(), 3);
    EXPECT_EQ(CcrExtChkStartOpt(), 0x300000);
    // The accessors read the live header.
    view.header()->mode = 0x5;
    EXPECT_EQ(CcrExtChkHSGetStat(), 5);
    EXPECT_EQ(CcrExtChkStartOpt(), 0);
    // A failed check keeps the earlier view.
    install.write("qal/ETC/db01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n");
    EXPECT_EQ(CcrExtChkStart("db01", &probe), -203);  // case-sensitive here
    EXPECT_EQ(CcrExtChkPid(), server.pid());
    EXPECT_EQ(CcrExtGetSecurityMode(), 0);
}

TEST_F(ProbeTest, OneCallProbes) {
    ASSERT_TRUE(start());
    int32_t status = 0;
    ASSERT_EQ(CcrExtGetStatus("DB01", &status), 0);
    EXPECT_EQ(status, static_cast<int32_t>(QAL_SHM_STATUS_RUNNING));
    int32_t pid = 0, uid = -5, gid = -5;
    ASSERT_EQ(CcrGetQalSpacePidUid("DB01", &pid, &uid, &gid), 0);
    EXPECT_EQ(pid, server.pid());
    EXPECT_EQ(uid, static_cast<int32_t>(geteuid()));
    EXPECT_EQ(gid, static_cast<int32_t>(getegid()));
    EXPECT_EQ(CcrGetQalSpacePidUid("DB01", nullptr, nullptr, nullptr), 0);
    // Neither checks the name (db01.cfg names the same instance).
    install.write("qal/ETC/db01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n");
    EXPECT_EQ(CcrExtGetStatus("db01", &status), 0);
}

TEST_F(ProbeTest, Refusals) {
    struct Case {
        const char* fault;  // nullptr: no server
        int32_t chk_start, get_status;
    };
    const Case cases[] = {
        {nullptr, -203, -203},
        {"kind=5", -203, -203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault != nullptr ? c.fault : "no server");
        RefServer s(install);
        if (c.fault != nullptr) {
            ASSERT_TRUE(s.start({"--system", "DB01", "--fault", c.fault}, area));
        }
        install.write("events.log", "");
        void* probe = nullptr;
        int32_t status = 0, pid = 0;
        EXPECT_EQ(CcrExtChkStart("DB01", &probe), c.chk_start);
        EXPECT_EQ(CcrExtGetStatus("DB01", &status), c.get_status);
        EXPECT_EQ(CcrGetQalSpacePidUid("DB01", &pid, nullptr, nullptr), c.get_status);
        EXPECT_EQ(CcrExtChkPid(), -1);
        EXPECT_EQ(install.read("events.log").find("jvt13806i"), std::string::npos);
    }
    EXPECT_EQ(CcrExtChkStart("NOSUCH", nullptr), -1);  // the client environment's code
}

TEST_F(ProbeTest, NotReadyIsNotStarted) {
    ASSERT_FALSE(server.start({"--system", "DB01", "--fault", "not-ready"}, area, 300));
    AreaView v;
    for (int t = 0; t < 500 && !v.open(area); ++t) usleep(10000);
    void* probe = nullptr;
    EXPECT_EQ(CcrExtChkStart("DB01", &probe), -203);
    EXPECT_EQ(CcrExtChkStatus(), -1);
    int32_t status = 0;
    EXPECT_EQ(CcrExtGetStatus("DB01", &status), 0);  // the status probe looks anyway
}

TEST_F(ProbeTest, SystemCallFaults) {
    ASSERT_TRUE(start());
    int32_t status = 0;
    void* probe = nullptr;
    clear_error_record();
    install.write("events.log", "");
    port::fault_set("OpenFileMappingA@1=5");
    EXPECT_EQ(CcrExtChkStart("DB01", &probe), -203);  // quiet
    port::fault_set(nullptr);
    EXPECT_EQ(install.read("events.log").find("jvt13806i"), std::string::npos);
    port::fault_set("OpenFileMappingA@1=5");
    EXPECT_EQ(CcrExtGetStatus("DB01", &status), -203);  // reported, not recorded
    port::fault_set(nullptr);
    EXPECT_NE(install.read("events.log").find("'OpenFileMapping (in probe:"), std::string::npos);
    EXPECT_EQ(ccr::ext::g_state.error.call, nullptr);
    port::fault_set("MapViewOfFile@1=8");
    EXPECT_EQ(CcrGetQalSpacePidUid("DB01", nullptr, nullptr, nullptr), -101);
    port::fault_set("MapViewOfFile@1=8");
    EXPECT_EQ(CcrExtChkStart("DB01", &probe), -101);
    port::fault_set(nullptr);
}

TEST_F(ProbeTest, DefaultSystemComparesAnEmptyName) {
    install.write("qal/ETC/qalsysconfig", "QALPRJCODE=219\nQALSYSTEMID=3\n");
    RefServer s(install);
    ASSERT_TRUE(s.start({}, area_name(219, 3)));
    void* probe = nullptr;
    EXPECT_EQ(CcrExtChkStart(nullptr, &probe), 0);
    EXPECT_EQ(CcrExtChkPid(), s.pid());
}

}  // namespace
