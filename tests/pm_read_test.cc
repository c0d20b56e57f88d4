// Performance-monitor record reading: the walk over the entries of a span across hourly files,
// the data buffer, malformed heads, entries and records, failing calls and the set-up record.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pm_fixture.h"
#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

using namespace pm_fixture;
using testing_support::TempInstall;
using namespace std::string_literals;

namespace {

// 15 July 2008, 10:00 local time (set in SetUp).
int32_t t10() { return local(2008, 7, 15, 10); }

class PmRead : public testing::Test {
  protected:
    TempInstall inst;
    std::string dir = inst.native("pm");
    int32_t start = 0, end = 0;
    CcrPM_FileIO_Ctx ctx = [] {
        CcrPM_FileIO_Ctx c{};
        c.fd = -1;
        return c;
    }();

    void SetUp() override {
        set_tz("Europe/Berlin");
        mkdir(dir.c_str(), 0755);
    }
    void TearDown() override { EXPECT_EQ(CcrPM_FileIO_Close(&ctx), 0); }

    void put(const std::string& name, const std::string& bytes) { inst.write("pm/" + name, bytes); }
    void report(const std::string& key, const std::vector<Entry>& entries) {
        put("QALII_PMreport_" + key + ".dat", build(0, entries));
    }

    int32_t open(int32_t type, int32_t from, int32_t to, const char* name = nullptr) {
        start = from;
        end = to;
        ctx.type = type;
        ctx.dir = dir.c_str();
        ctx.name = name;
        ctx.start_time = &start;
        ctx.end_time = &end;
        return CcrPM_FileIO_Open(&ctx);
    }

    // Times of the entries delivered until the first result other than 0, which goes to *last.
    std::vector<int32_t> walk(int32_t* last) {
        std::vector<int32_t> times;
        CcrPM_IndexEntry e;
        int32_t r;
        while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
            times.push_back(e.time);
            if (times.size() > 10000) break;
        }
        *last = r;
        return times;
    }
};

TEST_F(PmRead, OneHourFromStartToEnd) {
    const int32_t t = t10();
    report("2008071510", {Entry{t, {rec(0)}}, Entry{t + 600, {rec(0)}},
                          Entry{t + 1200, {rec(0), rec(0, 100)}}, Entry{t + 1800, {rec(0)}}});
    ASSERT_EQ(open(0, t + 300, t + 1200), 0);
    EXPECT_EQ(ctx.head_size, 40368);
    EXPECT_EQ(ctx.data_size, 4194304);
    CcrPM_IndexEntry e;
    ASSERT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 0);
    EXPECT_EQ(e.time, t + 600);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.head), 16), "PMIXabcdefghijkl");
    EXPECT_EQ(e.segments[0][0], 1u);
    EXPECT_EQ(e.segments[0][1], 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.records), 12), "PMAP\x0c\0\0\0xxxx"s);
    ASSERT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 0);
    EXPECT_EQ(e.time, t + 1200);
    EXPECT_EQ(e.segments[0][0], 2u);
    EXPECT_EQ(e.segments[0][1], 12u + 108u);
    EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 1);
}

TEST_F(PmRead, WalkAcrossFilesInTimeOrderSkippingUnusableOnes) {
    const int32_t t = t10();
    report("2008071509", {Entry{t - 3000, {rec(0)}}});  // ends before the start: skipped
    report("2008071510", {Entry{t, {rec(0)}}, Entry{t + 60, {}}});
    put("QALII_PMreport_2008071511.dat", build(0, {Entry{t + 3600, {}}}).substr(0, 40367));
    std::string wrong = build(0, {Entry{t + 3700, {}}});
    memcpy(&wrong[0], "PMMX", 4);
    put("QALII_PMreport_2008071512.dat", wrong);
    report("2008071513", {Entry{t + 3 * 3600, {rec(0)}}, Entry{t + 3 * 3600 + 5, {rec(0)}}});
    report("2008071514", {Entry{t + 4 * 3600, {}}});
    ASSERT_EQ(open(0, t - 1800, t + 4 * 3600 - 1), 0);
    int32_t last;
    EXPECT_EQ(walk(&last), (std::vector<int32_t>{t, t + 60, t + 3 * 3600, t + 3 * 3600 + 5}));
    EXPECT_EQ(last, 1);
    EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, nullptr), 1);
}

TEST_F(PmRead, SqlListFilesAcrossMidnight) {
    const int32_t m = local(2008, 8, 1, 0);
    put("DB%s_PMsqllist_2008073123.dat",
        build(1, {Entry{m - 60, {Record{"PMWT", "w"}, Record{"PMSA", "sa"}}}}));
    put("DB%s_PMsqllist_2008080100.dat", build(1, {Entry{m + 1, {Record{"PMSA", ""}}}}));
    put("QALII_PMsqllist_2008080100.dat", build(1, {Entry{m + 2, {}}}));
    ASSERT_EQ(open(1, m - 3600, m + 3599, "DB%s"), 0);
    EXPECT_EQ(ctx.head_size, 172848);
    EXPECT_STREQ(ctx.name_format, "DB%s_PMsqllist_%s.dat");
    int32_t last;
    EXPECT_EQ(walk(&last), (std::vector<int32_t>{m - 60, m + 1}));
    EXPECT_EQ(last, 1);
    EXPECT_STREQ(ctx.file_name, "DB%s_PMsqllist_2008080100.dat");
}

TEST_F(PmRead, DataBufferGrowsInWholeSteps) {
    const int32_t t = t10();
    report("2008071510", {Entry{t, {rec(0, 5000000 - 8)}}});
    ASSERT_EQ(open(0, t, t + 10), 0);
    CcrPM_IndexEntry e;
    ASSERT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 0);
    EXPECT_EQ(ctx.data_size, 8388608);
    EXPECT_EQ(e.records, ctx.data);
    CcrPM_FileIO_Close(&ctx);

    // The larger buffer cannot be had: no buffer is kept, and the next call tries again.
    ASSERT_EQ(open(0, t, t + 10), 0);
    port::fault_set("VirtualAlloc@1=8");
    EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 2);
    port::fault_set(nullptr);
    EXPECT_EQ(ctx.data, nullptr);
    EXPECT_EQ(ctx.data_size, 0);
    EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 0);
    EXPECT_EQ(ctx.data_size, 8388608);
}

// A context filled by hand, as a caller of the head loader alone would.
TEST_F(PmRead, HeadLoaderOverAListOfItsOwn) {
    const int32_t t = t10();
    report("2008071510", {Entry{t, {}}, Entry{t + 1, {}}});
    char list[] = "20080715092008071510";
    std::vector<char> path(256), name(256);
    std::vector<uint8_t> head(40368);
    CcrPM_FileIO_Ctx c{};
    c.fd = -1;
    c.dir = dir.c_str();
    c.list = list;
    c.list_len = 20;
    c.file_count = 2;
    c.max_entries = 360;
    c.entry_size = 112;
    c.head_size = 40368;
    c.seg_count = 10;
    c.path = path.data();
    c.file_name = name.data();
    c.head = head.data();
    EXPECT_EQ(CcrPM_Get_PMFileIndex(&c), 3);  // 09 is not there
    EXPECT_EQ(c.err, ENOENT);
    EXPECT_EQ(CcrPM_Get_PMFileIndex(&c), 0);
    EXPECT_STREQ(c.file_name, "QALII_PMreport_2008071510.dat");
    EXPECT_EQ(c.manage, head.data() + 24);
    EXPECT_EQ(c.entry, head.data() + 48);
    EXPECT_GE(c.fd, 0);
    EXPECT_EQ(CcrPM_Get_PMFileIndex(&c), 1);
    EXPECT_EQ(c.fd, -1);
    // Positions outside the list name no key.
    for (int32_t next : {-1, 2, 7}) {
        c.next_file = next;
        c.file_count = 9;
        EXPECT_EQ(CcrPM_Get_PMFileIndex(&c), 1) << next;
    }
}

TEST(PmFileCalls, ReadAndWriteStoreTheErrorNumber) {
    char buf[4];
    int32_t err = 0;
    EXPECT_EQ(CcrPMReadFile(-1, buf, 4, &err), -1);
    EXPECT_EQ(err, EBADF);
    err = 0;
    EXPECT_EQ(CcrPMWriteFile(-1, buf, 4, &err), -1);
    EXPECT_EQ(err, EBADF);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(CcrPMWriteFile(fds[1], "abcd", 4, &err), 4);
    EXPECT_EQ(CcrPMReadFile(fds[0], buf, 4, &err), 4);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    close(fds[0]);
    close(fds[1]);
}

struct BadCase {
    const char* name;
    int32_t type;
    std::vector<Entry> entries;
};

TEST_F(PmRead, MalformedEntriesAndRecords) {
    const int32_t t = t10();
    const BadCase cases[] = {
        {"foreign kind", 0, {Entry{t, {Record{"PMWT", "x"}}}}},
        {"unknown kind", 1, {Entry{t, {Record{"PMAP", "x"}}}}},
        {"length 0", 0, {Entry{t, {Record{"PMDB", "abcd", 0}}}}},
        {"length 7", 0, {Entry{t, {Record{"PMDB", "abcd", 7}}}}},
        {"longer than the block", 1, {Entry{t, {Record{"PMWT", "abcd", 13}}}}},
        {"more records counted than fit", 0, {Entry{t, {rec(0), Record{"PMAP", "", 9}}}}},
        {"block past the end", 0, {Entry{t, {rec(0)}, -1, 1}}},
        {"offset past the end", 0, {Entry{t, {rec(0)}, 1 << 30}}},
        {"negative offset", 0, {Entry{t, {rec(0)}, -5}}},
        {"huge block", 1, {Entry{t, {rec(1)}, -1, 0xfffffff0}}},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = build(c.type, c.entries);
        if (std::string(c.name) == "negative offset") put64(f, 48 + 24, static_cast<uint64_t>(-5));
        if (std::string(c.name) == "more records counted than fit") {
            put32(f, 48 + 32, 2);
            put32(f, 48 + 36, 12);
        }
        put(c.type == 0 ? "QALII_PMreport_2008071510.dat" : "QALII_PMsqllist_2008071510.dat", f);
        ASSERT_EQ(open(c.type, t, t + 10), 0);
        CcrPM_IndexEntry e;
        EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 7);
        EXPECT_EQ(CcrPM_FileIO_NextIndex(&ctx, &e), 7);  // the entry does not move
        CcrPM_FileIO_Close(&ctx);
        unlink((dir + (c.type == 0 ? "/QALII_PMreport_2008071510.dat"
                                   : "/QALII_PMsqllist_2008071510.dat"))
                   .c_str());
    }
}

TEST_F(PmRead, EntryWithoutMagicInTheMiddle) {
    const int32_t t = t10();
    std::string f = build(0, {Entry{t, {}}, Entry{t + 1, {}}, Entry{t + 2, {}}});
    memcpy(&f[48 + 112], "PMIY", 4);
    put("QALII_PMreport_2008071510.dat", f);
    ASSERT_EQ(open(0, t, t + 10), 0);
    int32_t last;
    EXPECT_EQ(walk(&last), (std::vector<int32_t>{t}));
    EXPECT_EQ(last, 7);
}

TEST_F(PmRead, EntriesOutOfTimeOrderComeInIndexOrder) {
    const int32_t t = t10();
    report("2008071510", {Entry{t + 10, {}}, Entry{t + 50, {}}, Entry{t + 20, {}},
                          Entry{t + 40, {}}, Entry{t + 90, {}}});
    ASSERT_EQ(open(0, t + 30, t + 60), 0);
    int32_t last;
    EXPECT_EQ(walk(&last), (std::vector<int32_t>{t + 50, t + 20, t + 40}));
    EXPECT_EQ(last, 1);
}

// The walk ends on the entry that the last entry offset names, whatever the count says.
TEST_F(PmRead, TheLastEntryOffsetEndsTheWalkWhateverTheCount) {
    const int32_t t = t10();
    const int64_t far = (int64_t{1} << 32) + 5;  // not before the start, its low half before it
    struct Case {
        const char* name;
        std::vector<int64_t> times;
        int32_t count, last;  // the management records' count, the last entry's index
        int32_t from;
        std::vector<int32_t> delivered;
    } const cases[] = {
        {"a count below the last entry's",
         {t, t + 1, t + 2, t + 3},
         2,
         3,
         t,
         {t, t + 1, t + 2, t + 3}},
        {"a count above the last entry's", {t, t + 1, t + 2, t + 3}, 4, 1, t, {t, t + 1}},
        {"positioning stops on the last entry", {t, far, t + 100}, 3, 1, t + 50, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> entries;
        for (int64_t time : c.times) entries.push_back(Entry{time, {rec(0)}});
        std::string f = build(0, entries);
        const int64_t last = static_cast<int64_t>(entry_offset(0, c.last));
        put_manage(f, 0, "PMMI", c.count, last, c.count);
        put_manage(f, 1, "PMMI", c.count, last, c.count);
        put("QALII_PMreport_2008071510.dat", f);
        ASSERT_EQ(open(0, c.from, t + 3000), 0);
        int32_t r;
        EXPECT_EQ(walk(&r), c.delivered);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(CcrPM_FileIO_Close(&ctx), 0);
    }
}

TEST_F(PmRead, OpenResults) {
    const int32_t t = t10();
    // Nothing in the span.
    EXPECT_EQ(open(0, t, t + 10), 1);
    CcrPM_FileIO_Close(&ctx);
    report("2008071510", {Entry{t, {}}});
    // Only one time given.
    start = t;
    ctx.end_time = nullptr;
    ctx.start_time = &start;
    EXPECT_EQ(CcrPM_FileIO_Open(&ctx), 1);
    CcrPM_FileIO_Close(&ctx);
    // Directory missing.
    dir = inst.native("missing");
    EXPECT_EQ(open(0, t, t + 10), 3);
    EXPECT_EQ(ctx.err, ENOENT);
    CcrPM_FileIO_Close(&ctx);
    // Directory text too long.
    dir = std::string(201, 'd');
    EXPECT_EQ(open(0, t, t + 10), 8);
    CcrPM_FileIO_Close(&ctx);
    dir = inst.native("pm");
    // A system name that no file name can hold.
    EXPECT_EQ(open(0, t, t + 10, std::string(240, 'n').c_str()), 8);
    CcrPM_FileIO_Close(&ctx);
    EXPECT_EQ(CcrPM_FileIO_Open(nullptr), 8);
}

TEST_F(PmRead, FilesThatCannotBeOpenedOrRead) {
    const int32_t t = t10();
    std::string f = build(0, {Entry{t, {}}});
    // Listed, then gone before its open: a dangling link stands for a file deleted in between.
    ASSERT_EQ(symlink("gone", (dir + "/QALII_PMreport_2008071510.dat").c_str()), 0);
    EXPECT_EQ(open(0, t, t + 10), 4);
    EXPECT_EQ(ctx.err, ENOENT);
    CcrPM_FileIO_Close(&ctx);
    unlink((dir + "/QALII_PMreport_2008071510.dat").c_str());
    // A directory of a file's name opens, and its read fails.
    mkdir((dir + "/QALII_PMreport_2008071510.dat").c_str(), 0755);
    EXPECT_EQ(open(0, t, t + 10), 5);
    EXPECT_EQ(ctx.err, EISDIR);
    CcrPM_FileIO_Close(&ctx);
    rmdir((dir + "/QALII_PMreport_2008071510.dat").c_str());
    // No valid management record.
    put_manage(f, 0, "PMMI", 1, 47, 1);
    put_manage(f, 1, "PMMI", 2, 48, 3);
    put("QALII_PMreport_2008071510.dat", f);
    EXPECT_EQ(open(0, t, t + 10), 7);
}

TEST_F(PmRead, FailingCallsOfTheWalk) {
    const int32_t t = t10();
    report("2008071510", {Entry{t, {rec(0)}}});
    report("2008071511", {Entry{t + 3600, {rec(0)}}});
    struct Case {
        const char* plan;
        int32_t open_result, next_result, err;
    } cases[] = {
        {"VirtualAlloc@1=8", 2, -1, 0},
        {"VirtualAlloc@3=8", 2, -1, 0},
        {"VirtualAlloc@4=8", 2, -1, 0},  // the file list
        {"NTapi_read@1=5", 5, -1, EIO},
        {"NTapi_lseek64@2=29", 0, 6, 29},
        {"NTapi_read@2=5", 0, 5, EIO},
        {"NTapi_open@2=13", 0, 4, EACCES},  // the second hour's file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        port::fault_set(c.plan);
        const int32_t r = open(0, t, t + 3600);
        EXPECT_EQ(r, c.open_result);
        if (c.next_result >= 0) {
            int32_t last;
            walk(&last);
            EXPECT_EQ(last, c.next_result);
        }
        port::fault_set(nullptr);
        if (c.err != 0) {
            EXPECT_EQ(ctx.err, c.err);
        }
        EXPECT_EQ(CcrPM_FileIO_Close(&ctx), 0);
        EXPECT_EQ(ctx.head, nullptr);
        EXPECT_EQ(ctx.data, nullptr);
        EXPECT_EQ(ctx.list, nullptr);
        EXPECT_EQ(ctx.fd, -1);
    }
}

TEST_F(PmRead, SetupRecord) {
    const std::string path = inst.native("pm/setup.dat");
    uint8_t buf[128];
    int32_t detail = -1;
    // A missing file is made, and nothing is there to read.
    EXPECT_EQ(CcrPM_IOSetupFILE(path.c_str(), buf, &detail, 0600, 2), 3);
    EXPECT_EQ(detail, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Written at the start; the rest of a longer file stays.
    inst.write("pm/setup.dat", std::string(200, 'z'));
    for (int i = 0; i < 128; ++i) buf[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(CcrPM_IOSetupFILE(path.c_str(), buf, &detail, 0600, 1), 0);
    const std::string got = inst.read("pm/setup.dat");
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(static_cast<uint8_t>(got[127]), 127);
    EXPECT_EQ(got.substr(128), std::string(72, 'z'));
    uint8_t back[128] = {};
    EXPECT_EQ(CcrPM_IOSetupFILE(path.c_str(), back, &detail, 0600, 2), 0);
    EXPECT_EQ(memcmp(back, buf, 128), 0);
    // Cannot be opened; the transfer fails.
    EXPECT_EQ(CcrPM_IOSetupFILE(inst.native("none/x").c_str(), buf, &detail, 0600, 2), 1);
    EXPECT_EQ(detail, ENOENT);
    port::fault_set("NTapi_write@1=28");
    EXPECT_EQ(CcrPM_IOSetupFILE(path.c_str(), buf, &detail, 0600, 1), 2);
    port::fault_set(nullptr);
    EXPECT_EQ(detail, ENOSPC);
}

}  // namespace
