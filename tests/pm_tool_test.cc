// ccr pm: listing and dumping performance-monitor files, and its errors and exit codes.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "pm_fixture.h"
#include "pmwriter.h"
#include "support/install.h"
#include "support/tool.h"

using namespace pm_fixture;
using testing_support::TempInstall;

namespace {

class PmTool : public testing::Test {
  protected:
    TempInstall inst;
    std::string dir = inst.native("pm");
    void SetUp() override {
        set_tz("Europe/Berlin");
        mkdir(dir.c_str(), 0755);
        qalrefd::pm::Writer w(0, dir.c_str(), "DB%n");
        const qalrefd::pm::WriterRecord r[] = {{{'P', 'M', 'D', 'B'}, "abc", 3},
                                               {{'P', 'M', 'A', 'P'}, "", 0}};
        const int32_t t = local(2008, 7, 15, 23, 50);
        ASSERT_EQ(w.append(t, nullptr, r, 2), 0);
        ASSERT_EQ(w.append(t + 900, nullptr, r, 1), 0);  // 00:05 on the 16th
    }
};

TEST_F(PmTool, ListsTheFilesOfASpan) {
    auto r = testing_support::ccr("pm list " + dir + " --system 'DB%n' 2008071523 2008071600");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "DB%n_PMreport_2008071523.dat\nDB%n_PMreport_2008071600.dat\n");
    r = testing_support::ccr("pm list " + dir + " 2008071523 2008071600");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(PmTool, DumpsEntriesAsTextAndCsv) {
    auto r = testing_support::ccr("pm dump " + dir + " --system 'DB%n' 200807152355 2008071601");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "2008-07-16 00:05:00  DB%n_PMreport_2008071600.dat  entry 0  records 1\n"
              "  PMDB 11\n");
    r = testing_support::ccr("pm dump " + dir + " --csv --system 'DB%n' 2008071523 2008071601");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "time,local_time,file,entry,kind,length\n"
              "1216158600,2008-07-15 23:50:00,DB%n_PMreport_2008071523.dat,0,PMAP,8\n"
              "1216158600,2008-07-15 23:50:00,DB%n_PMreport_2008071523.dat,0,PMDB,11\n"
              "1216159500,2008-07-16 00:05:00,DB%n_PMreport_2008071600.dat,1,PMDB,11\n");
}

TEST_F(PmTool, PlotsCountersAsSvg) {
    qalrefd::pm::Writer w(0, dir.c_str(), "SRV");
    const int32_t t = local(2008, 7, 16, 1, 0);
    for (int i = 0; i < 3; ++i) {
        ccr::pm::PmCounter c[2] = {{"requests", 10 * i}, {"a<b&c", 100 - i}};
        const qalrefd::pm::WriterRecord r[] = {{{'P', 'M', 'C', 'M'}, c, sizeof c},
                                               {{'P', 'M', 'D', 'B'}, "x", 1}};
        ASSERT_EQ(w.append(t + 60 * i, nullptr, r, 2), 0);
    }
    w.close();
    const std::string svg = inst.native("chart.svg");
    auto r =
        testing_support::ccr("pm plot " + dir + " --system SRV 2008071601 2008071602 --svg " + svg);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, svg + ": 2 counters, 6 points\n");
    const std::string doc = inst.read("chart.svg");
    EXPECT_EQ(doc.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(doc.find(">a&lt;b&amp;c</text>"), std::string::npos);
    EXPECT_NE(doc.find(">requests</text>"), std::string::npos);
    size_t polylines = 0;
    for (size_t at = 0; (at = doc.find("<polyline", at)) != std::string::npos; ++at) ++polylines;
    EXPECT_EQ(polylines, 2u);
    EXPECT_EQ(doc.substr(doc.size() - 7), "</svg>\n");
}

TEST_F(PmTool, ErrorsAndExitCodes) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"pm", 2, "ccr pm: an action is needed\nTry 'ccr pm --help'.\n"},
        {"pm frob " + dir + " 2008071523 2008071600", 2, "unknown action"},
        {"pm plot " + dir + " 2008071523 2008071600", 2, "plot needs --svg FILE"},
        {"pm list " + dir + " 2008071523", 2, "DIR, FROM and TO are needed"},
        {"pm list " + dir + " 2008071523 20080716", 2, "a time is not"},
        {"pm list " + dir + " --csv @0 @1", 2, "unknown option"},
        {"pm list " + inst.native("none") + " @0 @1", 1, "No such file or directory"},
        {"pm dump " + inst.native("none") + " @0 @1", 1, "No such file or directory"},
        {"pm dump " + std::string(201, 'd') + " @0 @1", 1, "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = testing_support::ccr(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    inst.write("pm/DB%n_PMreport_2008071600.dat",
               build(0, {Entry{1216159500, {Record{"PMWT", ""}}}}));
    auto r = testing_support::ccr("pm dump " + dir + " --system 'DB%n' 2008071600 2008071601");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DB%n_PMreport_2008071600.dat: malformed data"), std::string::npos)
        << r.err;
    r = testing_support::ccr("pm --help");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
