// Performance-monitor files: the stored layout against raw bytes, the check of a head's
// management records, file keys of local times and the list of a directory's files.
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/pmfile.h"
#include "pm_fixture.h"
#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

using namespace pm_fixture;
using testing_support::TempInstall;

namespace {

// ---- layout

TEST(PmLayout, RecordsReadFromRawBytes) {
    std::string f = build(0, {Entry{0x1122334455667788, {rec(0, 3)}}});
    put_manage(f, 1, "PMMI", 7, 0x0102030405060708, 7);
    put32(f, 24 + 16, 0xdeadbeef);

    ccr::pm::PmManage m;
    memcpy(&m, f.data() + 24, sizeof m);
    EXPECT_EQ(std::string(m.magic, 4), "PMMI");
    EXPECT_EQ(m.count, 7);
    EXPECT_EQ(m.last_offset, 0x0102030405060708);
    EXPECT_EQ(m.writer, 0xdeadbeefu);
    EXPECT_EQ(m.count_copy, 7);

    ccr::pm::PmIndexHead h;
    memcpy(&h, f.data() + 48, sizeof h);
    EXPECT_EQ(std::string(h.magic, 4), "PMIX");
    EXPECT_EQ(h.writer[0], 'a');
    EXPECT_EQ(h.time, 0x1122334455667788);
    EXPECT_EQ(h.data_offset, 40368);
    ccr::pm::PmSegment s;
    memcpy(&s, f.data() + 48 + 32, sizeof s);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.bytes, 11u);

    ccr::pm::PmRecordHead r;
    memcpy(&r, f.data() + 40368, sizeof r);
    EXPECT_EQ(std::string(r.kind, 4), "PMAP");
    EXPECT_EQ(r.length, 11u);
}

TEST(PmLayout, ShapesOfBothTypes) {
    EXPECT_EQ(ccr::pm::shape_of(0).head_size, 40368);
    EXPECT_EQ(ccr::pm::shape_of(0).max_entries, 360);
    EXPECT_EQ(ccr::pm::shape_of(5).head_size, 172848);
    EXPECT_EQ(ccr::pm::shape_of(5).entry_size, 48);
    EXPECT_EQ(ccr::pm::shape_of(5).seg_count, 2);
}

// ---- the head check

struct ManageCase {
    const char* name;
    void (*edit)(std::string&);
    int32_t expected;
};

const int64_t kLast5 = 48 + 4 * 112;  // the fifth entry of a report head
const int64_t kLast6 = 48 + 5 * 112;  // the sixth, the last of the fixture

void counts(std::string& f, int32_t c0, int32_t c1) {
    put_manage(f, 0, "PMMI", c0, 48 + (c0 - 1) * 112, c0);
    put_manage(f, 1, "PMMI", c1, 48 + (c1 - 1) * 112, c1);
}

const ManageCase kManageCases[] = {
    {"equal counts: record 1", [](std::string& f) { counts(f, 5, 5); }, 1},
    {"record 0 larger", [](std::string& f) { counts(f, 6, 5); }, 0},
    {"record 1 larger", [](std::string& f) { counts(f, 4, 6); }, 1},
    {"record 1 copy differs", [](std::string& f) { put_manage(f, 1, "PMMI", 5, kLast5, 4); }, 0},
    {"record 0 copy differs", [](std::string& f) { put_manage(f, 0, "PMMI", 6, kLast6, 5); }, 1},
    {"record 0 count 0", [](std::string& f) { put_manage(f, 0, "PMMI", 0, kLast5, 0); }, 2},
    {"record 0 wrong magic", [](std::string& f) { memcpy(&f[0], "PMMX", 4); }, 2},
    {"both broken",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", 5, kLast5, 6);
         memcpy(&f[24], "XXXX", 4);
     },
     -1},
    {"last offset 47",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", 5, 47, 5);
         put_manage(f, 1, "PMMI", 5, 47, 5);
     },
     -1},
    {"last offset at no PMIX", [](std::string& f) { memcpy(&f[kLast6], "PMIY", 4); }, -1},
    {"last offset off the entry grid",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", 5, kLast5 - 56, 5);
         put_manage(f, 1, "PMMI", 5, kLast5 + 1, 5);
     },
     -1},
    {"last offset on the grid, at an earlier entry than the count's",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", 5, 48 + 3 * 112, 5);
         put_manage(f, 1, "PMMI", 5, kLast5 + 1, 5);
     },
     0},
    {"last offset on the grid, at a later entry than the count's",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", 6, kLast5 + 8, 6);
         put_manage(f, 1, "PMMI", 2, kLast6, 2);
     },
     1},
    {"last offset past the head",
     [](std::string& f) { put_manage(f, 1, "PMMI", 6, 40368 - 111, 6); }, 0},
    {"negative count",
     [](std::string& f) {
         put_manage(f, 0, "PMMI", -1, kLast5, -1);
         put_manage(f, 1, "PMMI", -5, kLast5, -5);
     },
     -1},
    {"count N+1", [](std::string& f) { put_manage(f, 1, "PMMI", 361, 48 + 360 * 112, 361); }, 0},
};

TEST(PmCheckIxManage, WhichRecordIsInForce) {
    for (const ManageCase& c : kManageCases) {
        SCOPED_TRACE(c.name);
        std::string f = build(0, std::vector<Entry>(6, Entry{100, {}}));
        f.resize(40368);
        c.edit(f);
        EXPECT_EQ(CcrPMCheckIxManage(reinterpret_cast<const uint8_t*>(f.data()), 40368, 112, 360),
                  c.expected);
    }
}

TEST(PmCheckIxManage, UnusableArguments) {
    std::string f = build(1, {Entry{1, {}}});
    const uint8_t* h = reinterpret_cast<const uint8_t*>(f.data());
    EXPECT_EQ(CcrPMCheckIxManage(h, 172848, 48, 3600), 1);
    EXPECT_EQ(CcrPMCheckIxManage(nullptr, 172848, 48, 3600), 2);
    EXPECT_EQ(CcrPMCheckIxManage(h, 47, 48, 3600), 2);
    EXPECT_EQ(CcrPMCheckIxManage(h, 172848, 0, 3600), 2);
    EXPECT_EQ(CcrPMCheckIxManage(h, 172848, 48, 0), 2);
    // A head size too small for the last entry makes the records invalid, never read beyond.
    EXPECT_EQ(CcrPMCheckIxManage(h, 60, 48, 3600), -1);
}

// ---- file keys

TEST(PmKey, LocalHoursAcrossMidnightMonthEndAndDaylightSaving) {
    set_tz("Europe/Berlin");
    struct Case {
        const char* name;
        int32_t time;
        int64_t key;
    } cases[] = {
        {"plain", local(2008, 7, 15, 10, 30), 2008071510},
        {"before midnight", local(2008, 12, 31, 23, 59, 59), 2008123123},
        {"after midnight", local(2009, 1, 1, 0, 0, 0), 2009010100},
        {"month end", local(2008, 2, 29, 23, 10), 2008022923},
        // 2008-03-30 02:00 CET became 03:00 CEST: one second apart, one key apart.
        {"last second of winter time", 1206838799, 2008033001},
        {"first second of summer time", 1206838800, 2008033003},
        // 2008-10-26 03:00 CEST became 02:00 CET: hour 02 comes twice.
        {"first hour 02", 1224979200, 2008102602},
        {"second hour 02", 1224982800, 2008102602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ccr::pm::key_of_time(c.time), c.key);
    }
}

// ---- the file list

class PmList : public testing::Test {
  protected:
    TempInstall inst;
    std::string dir = inst.native("pm");
    void SetUp() override {
        set_tz("Europe/Berlin");
        mkdir(dir.c_str(), 0755);
    }
    void touch(const std::string& name) { inst.write("pm/" + name, "x"); }

    // The keys listed, in order; the list's status in *status.
    std::vector<std::string> list(const char* name, int32_t type, const int32_t* start,
                                  const int32_t* end, int32_t mode, int32_t order,
                                  int32_t* status = nullptr, int32_t* err = nullptr) {
        CcrPM_FileListOpt opt{type, start, end, 0};
        char* keys = nullptr;
        int32_t len = -1;
        const int32_t r = CcrPM_Get_PMFileList(name, dir.c_str(), &keys, &len, mode, order, &opt);
        if (status != nullptr) *status = r;
        if (err != nullptr) *err = opt.err;
        std::vector<std::string> out;
        if (r != 0) {
            EXPECT_EQ(keys, nullptr);
            return out;
        }
        EXPECT_EQ(len % 10, 0);
        for (int32_t i = 0; i < len; i += 10) out.emplace_back(keys + i, 10);
        CcrPM_FreeFileList(keys);
        return out;
    }
};

TEST_F(PmList, ReportFilesOfTwoHours) {
    touch("QALII_PMreport_2008071510.dat");
    touch("QALII_PMreport_2008071509.dat");
    touch("QALII_PMsqllist_2008071510.dat");
    const int32_t from = local(2008, 7, 15, 9, 5), to = local(2008, 7, 15, 10, 55);
    EXPECT_EQ(list(nullptr, 0, &from, &to, 0, 0),
              (std::vector<std::string>{"2008071509", "2008071510"}));
    EXPECT_EQ(list("", 1, &from, &to, 0, 0), (std::vector<std::string>{"2008071510"}));
}

TEST_F(PmList, RangeModesAndOrder) {
    for (const char* k : {"2008123122", "2008123123", "2009010100", "2009010101", "2009010102"})
        touch(std::string("DB01_PMreport_") + k + ".dat");
    touch("DB02_PMreport_2009010100.dat");
    const int32_t a = local(2008, 12, 31, 23, 30), b = local(2009, 1, 1, 1, 0);
    struct Case {
        const char* name;
        int32_t mode, order;
        std::vector<std::string> keys;
    } cases[] = {
        {"span across midnight", 0, 0, {"2008123123", "2009010100", "2009010101"}},
        {"span descending", 0, 1, {"2009010101", "2009010100", "2008123123"}},
        {"up to the start", 1, 0, {"2008123122", "2008123123"}},
        {"from the start", 2, 0, {"2008123123", "2009010100", "2009010101", "2009010102"}},
        {"every file",
         7,
         0,
         {"2008123122", "2008123123", "2009010100", "2009010101", "2009010102"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list("DB01", 0, &a, &b, c.mode, c.order), c.keys);
    }
    // No end time: the upper key is 0 and a span holds nothing.
    EXPECT_TRUE(list("DB01", 0, &a, nullptr, 0, 0).empty());
}

TEST_F(PmList, SpanOverTheSpringChange) {
    for (const char* k : {"2008033000", "2008033001", "2008033003", "2008033004"})
        touch(std::string("QALII_PMsqllist_") + k + ".dat");
    const int32_t a = 1206838799, b = 1206838800;  // the last winter and first summer second
    EXPECT_EQ(list(nullptr, 1, &a, &b, 0, 0),
              (std::vector<std::string>{"2008033001", "2008033003"}));
}

TEST_F(PmList, PrefixIgnoresCaseAndNameIsLiteral) {
    touch("qalii_pmreport_2008071510.dat");
    touch("A%s%n_PMreport_2008071511.dat");
    touch("A%s%n_PMREPORT_2008071512.dat");
    touch("Ax_PMreport_2008071513.dat");
    EXPECT_EQ(list(nullptr, 0, nullptr, nullptr, 9, 0), (std::vector<std::string>{"2008071510"}));
    EXPECT_EQ(list("A%s%n", 0, nullptr, nullptr, 9, 0),
              (std::vector<std::string>{"2008071511", "2008071512"}));
}

TEST_F(PmList, NamesWithoutTenDigitKeysAreNotFiles) {
    touch("QALII_PMreport_2008071510.dat");
    touch("QALII_PMreport_200807151.dat");
    touch("QALII_PMreport_20080715xx.dat");
    touch("QALII_PMreport_");
    touch("QALII_PMreport_2008071511");  // the ending is not checked
    EXPECT_EQ(list(nullptr, 0, nullptr, nullptr, 9, 0),
              (std::vector<std::string>{"2008071510", "2008071511"}));
}

TEST_F(PmList, ManyFilesGrowTheList) {
    for (int d = 1; d <= 25; ++d)
        touch("QALII_PMreport_" + std::to_string(2008070000 + d * 100 + 7) + ".dat");
    std::vector<std::string> keys = list(nullptr, 0, nullptr, nullptr, 9, 1);
    ASSERT_EQ(keys.size(), 25u);
    EXPECT_EQ(keys.front(), "2008072507");
    EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
}

TEST_F(PmList, ThousandsOfUnrelatedFiles) {
    for (int i = 0; i < 3000; ++i) touch("other_" + std::to_string(i) + ".dat");
    touch("QALII_PMreport_2008071510.dat");
    EXPECT_EQ(list(nullptr, 0, nullptr, nullptr, 9, 0), (std::vector<std::string>{"2008071510"}));
}

TEST_F(PmList, FailuresHandNoListBack) {
    touch("QALII_PMreport_2008071510.dat");
    for (int h = 0; h < 30; ++h) touch("QALII_PMreport_20080716" + std::to_string(10 + h) + ".dat");
    int32_t status = 0, err = 0;
    dir = inst.native("missing");
    list(nullptr, 0, nullptr, nullptr, 9, 0, &status, &err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, ENOENT);

    dir = inst.native("pm");
    for (const char* plan : {"VirtualAlloc@1=8", "VirtualAlloc@2=8"}) {
        SCOPED_TRACE(plan);
        port::fault_set(plan);
        list(nullptr, 0, nullptr, nullptr, 9, 0, &status, &err);
        port::fault_set(nullptr);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err, ENOMEM);
    }
}

}  // namespace
