// The writer of performance-monitor files: the bytes it writes, hour by hour, its continuing of
// an existing file, and what readers find after it failed or was killed in the middle of an entry.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pm_fixture.h"
#include "pmwriter.h"
#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

using namespace pm_fixture;
using qalrefd::pm::Writer;
using qalrefd::pm::WriterRecord;
using testing_support::TempInstall;

namespace {

class PmWriter : public testing::Test {
  protected:
    TempInstall inst;
    std::string dir = inst.native("pm");
    int32_t t = 0;  // 15 July 2008, 10:59 local time
    void SetUp() override {
        set_tz("Europe/Berlin");
        t = local(2008, 7, 15, 10, 59, 0);
        mkdir(dir.c_str(), 0755);
    }
    std::string file(const std::string& key, int type = 0) {
        return inst.read(std::string("pm/QALII_PM") + (type == 0 ? "report_" : "sqllist_") + key +
                         ".dat");
    }

    // Times the reader delivers for the span [from, to]; its last result in *last.
    std::vector<int32_t> read_back(int32_t type, int32_t from, int32_t to, int32_t* last) {
        CcrPM_FileIO_Ctx ctx{};
        ctx.fd = -1;
        ctx.type = type;
        ctx.dir = dir.c_str();
        ctx.start_time = &from;
        ctx.end_time = &to;
        std::vector<int32_t> times;
        int32_t r = CcrPM_FileIO_Open(&ctx);
        CcrPM_IndexEntry e;
        if (r == 0) {
            while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0 && times.size() < 100000)
                times.push_back(e.time);
        }
        *last = r;
        CcrPM_FileIO_Close(&ctx);
        return times;
    }
};

TEST_F(PmWriter, BytesOfEntriesHourByHour) {
    Writer w(0, dir.c_str(), nullptr);
    const WriterRecord recs[] = {{{'P', 'M', 'D', 'B'}, "db", 2},
                                 {{'P', 'M', 'A', 'P'}, "a", 1},
                                 {{'P', 'M', 'D', 'B'}, "", 0}};
    const uint8_t tag[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(w.append(t, tag, recs, 3), 0);
    ASSERT_EQ(w.append(t + 10, nullptr, recs + 1, 1), 0);
    ASSERT_EQ(w.append(t + 20, nullptr, nullptr, 0), 0);
    EXPECT_EQ(w.key(), 2008071510);
    ASSERT_EQ(w.append(t + 60, nullptr, recs, 1), 0);  // 11:00: the next hour's file
    EXPECT_EQ(w.key(), 2008071511);
    w.close();

    const std::string f = file("2008071510");
    ASSERT_EQ(f.size(), 40368u + 9 + 10 + 8 + 9);
    // Three entries: record 0 written first and third, record 1 second.
    EXPECT_EQ(f.substr(0, 4), "PMMI");
    EXPECT_EQ(get32(f, 4), 3u);
    EXPECT_EQ(get64(f, 8), 48u + 2 * 112);
    EXPECT_EQ(get32(f, 20), 3u);
    EXPECT_EQ(f.substr(24, 4), "PMMI");
    EXPECT_EQ(get32(f, 28), 2u);
    EXPECT_EQ(get64(f, 32), 48u + 112);
    EXPECT_EQ(get32(f, 44), 2u);
    // First entry: tag, time, data offset, segments by kind (PMAP first, then PMDB).
    EXPECT_EQ(f.substr(48, 4), "PMIX");
    EXPECT_EQ(f.substr(52, 12), std::string("\1\2\3\4\5\6\7\10\11\12\13\14"));
    EXPECT_EQ(get64(f, 48 + 16), static_cast<uint64_t>(t));
    EXPECT_EQ(get64(f, 48 + 24), 40368u);
    EXPECT_EQ(get32(f, 48 + 32), 1u);
    EXPECT_EQ(get32(f, 48 + 36), 9u);
    EXPECT_EQ(get32(f, 48 + 40), 2u);
    EXPECT_EQ(get32(f, 48 + 44), 18u);
    EXPECT_EQ(get32(f, 48 + 48), 0u);
    EXPECT_EQ(f.substr(40368, 27), std::string("PMAP\x09\0\0\0a"
                                               "PMDB\x0a\0\0\0db"
                                               "PMDB\x08\0\0\0",
                                               27));
    EXPECT_EQ(get64(f, 48 + 112 + 24), 40368u + 27);
    EXPECT_EQ(get64(f, 48 + 224 + 24), 40368u + 36);
    EXPECT_EQ(get32(f, 48 + 224 + 36), 0u);
    EXPECT_EQ(f.substr(48 + 3 * 112, 4), std::string(4, '\0'));

    int32_t last;
    EXPECT_EQ(read_back(0, t - 100, t + 3600, &last),
              (std::vector<int32_t>{t, t + 10, t + 20, t + 60}));
    EXPECT_EQ(last, 1);
}

// The records a server stores in an SQL-list entry, byte by byte: a request kind's totals (PMWT,
// the first segment) and one served request (PMSA, the second), given in the other order.
TEST_F(PmWriter, BytesOfRequestTotalsAndServedRequests) {
    Writer w(1, dir.c_str(), nullptr);
    ccr::pm::PmOpTotals totals = {};
    totals.request = ccr::pm::kOtherRequests;
    memcpy(totals.name, "other", 5);
    totals.count = 0x0102030405;
    totals.failures = 3;
    totals.total_ns = -2;
    totals.max_ns = 0x7f00000000000001;
    ccr::pm::PmServed served = {};
    served.pid = 0x1234;
    served.request = -1;
    served.result = -1005;
    served.elapsed_us = 77;
    std::string sa(reinterpret_cast<const char*>(&served), sizeof served);
    sa += "stop";
    const WriterRecord recs[] = {{{'P', 'M', 'S', 'A'},
                                  sa.data(),
                                  static_cast<uint32_t>(sa.size())},
                                 {{'P', 'M', 'W', 'T'}, &totals, sizeof totals}};
    ASSERT_EQ(w.append(t, nullptr, recs, 2), 0);
    w.close();

    const std::string f = file("2008071510", 1);
    ASSERT_EQ(f.size(), 172848u + 64 + 36);
    EXPECT_EQ(get32(f, 48 + 32), 1u);  // PMWT: one record of 64 bytes
    EXPECT_EQ(get32(f, 48 + 36), 64u);
    EXPECT_EQ(get32(f, 48 + 40), 1u);  // PMSA: one of 36
    EXPECT_EQ(get32(f, 48 + 44), 36u);
    EXPECT_EQ(f.substr(172848, 64), std::string("PMWT\x40\0\0\0"
                                                "\xfd\xff\xff\xff\0\0\0\0"
                                                "other\0\0\0\0\0\0\0\0\0\0\0"
                                                "\x05\x04\x03\x02\x01\0\0\0"
                                                "\x03\0\0\0\0\0\0\0"
                                                "\xfe\xff\xff\xff\xff\xff\xff\xff"
                                                "\x01\0\0\0\0\0\0\x7f",
                                                64));
    EXPECT_EQ(f.substr(172848 + 64, 36), std::string("PMSA\x24\0\0\0"
                                                     "\x34\x12\0\0"
                                                     "\xff\xff\xff\xff"
                                                     "\x13\xfc\xff\xff"
                                                     "\0\0\0\0"
                                                     "\x4d\0\0\0\0\0\0\0"
                                                     "stop",
                                                     36));
}

TEST_F(PmWriter, ContinuesAnHourAndRewritesAnUnusableOne) {
    const WriterRecord sa[] = {{{'P', 'M', 'S', 'A'}, "q", 1}};
    {
        Writer w(1, dir.c_str(), "");
        ASSERT_EQ(w.append(t, nullptr, sa, 1), 0);
        ASSERT_EQ(w.append(t + 1, nullptr, sa, 1), 0);
    }
    {
        Writer w(1, dir.c_str(), nullptr);
        ASSERT_EQ(w.append(t + 2, nullptr, sa, 1), 0);
    }
    std::string f = file("2008071510", 1);
    EXPECT_EQ(get32(f, 4), 3u);  // record 1 was in force, so record 0 took the third
    EXPECT_EQ(f.size(), 172848u + 3 * 9);
    int32_t last;
    EXPECT_EQ(read_back(1, t, t + 10, &last), (std::vector<int32_t>{t, t + 1, t + 2}));

    inst.write("pm/QALII_PMsqllist_2008071510.dat", "garbage");
    {
        Writer w(1, dir.c_str(), nullptr);
        ASSERT_EQ(w.append(t + 3, nullptr, sa, 1), 0);
    }
    EXPECT_EQ(read_back(1, t, t + 10, &last), (std::vector<int32_t>{t + 3}));
}

TEST_F(PmWriter, RefusesWhatTheFormatCannotHold) {
    Writer w(0, dir.c_str(), nullptr);
    const WriterRecord foreign[] = {{{'P', 'M', 'W', 'T'}, "x", 1}};
    EXPECT_EQ(w.append(t, nullptr, foreign, 1), qalrefd::pm::kWriteBadRecord);
    EXPECT_EQ(w.append(t, nullptr, nullptr, 1), qalrefd::pm::kWriteBadRecord);
    for (int i = 0; i < 360; ++i) ASSERT_EQ(w.append(t, nullptr, nullptr, 0), 0);
    EXPECT_EQ(w.append(t, nullptr, nullptr, 0), qalrefd::pm::kWriteFull);
    Writer far(0, inst.native("none").c_str(), nullptr);
    EXPECT_EQ(far.append(t, nullptr, nullptr, 0), qalrefd::pm::kWriteOpenFailed);
    EXPECT_EQ(far.error(), ENOENT);
    Writer longname(0, dir.c_str(), std::string(250, 'n').c_str());
    EXPECT_EQ(longname.append(t, nullptr, nullptr, 0), qalrefd::pm::kWriteNameTooLong);
}

// The directory may be shared: a link planted at the hour's name is refused, never followed.
TEST_F(PmWriter, RefusesALinkAtTheHoursName) {
    inst.write("victim", "keep");
    const std::string hour = dir + "/QALII_PMreport_2008071510.dat";
    ASSERT_EQ(symlink(inst.native("victim").c_str(), hour.c_str()), 0);
    Writer w(0, dir.c_str(), nullptr);
    EXPECT_EQ(w.append(t, nullptr, nullptr, 0), qalrefd::pm::kWriteOpenFailed);
    EXPECT_EQ(w.error(), ELOOP);
    EXPECT_EQ(inst.read("victim"), "keep");
}

// A failing write stands for a writer that stopped just before it: the second entry's data
// block, index entry and management record are writes 5, 6 and 7 of a new file.
TEST_F(PmWriter, StoppedAtEachStepLeavesTheEntriesBefore) {
    const WriterRecord r[] = {{{'P', 'M', 'A', 'P'}, "abc", 3}};
    for (const char* plan : {"NTapi_write@5=28", "NTapi_write@6=28", "NTapi_write@7=28"}) {
        SCOPED_TRACE(plan);
        unlink((dir + "/QALII_PMreport_2008071510.dat").c_str());
        {
            Writer w(0, dir.c_str(), nullptr);
            port::fault_set(plan);
            ASSERT_EQ(w.append(t, nullptr, r, 1), 0);
            EXPECT_EQ(w.append(t + 1, nullptr, r, 1), qalrefd::pm::kWriteIoFailed);
            port::fault_set(nullptr);
            EXPECT_EQ(w.error(), ENOSPC);
            int32_t last;
            EXPECT_EQ(read_back(0, t, t + 10, &last), (std::vector<int32_t>{t}));
            EXPECT_EQ(last, 1);
            // The same writer goes on where it stopped.
            ASSERT_EQ(w.append(t + 2, nullptr, r, 1), 0);
            EXPECT_EQ(read_back(0, t, t + 10, &last), (std::vector<int32_t>{t, t + 2}));
            EXPECT_EQ(last, 1);
        }
    }
}

// A writer process killed at an unknown point leaves files whose every counted entry reads back.
TEST_F(PmWriter, KilledWriterLeavesReadableFiles) {
    const int32_t from = local(2008, 7, 15, 10, 0, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Writer w(0, dir.c_str(), nullptr);
        std::string big(3000, 'p');
        const WriterRecord recs[] = {{{'P', 'M', 'A', 'P'}, big.data(), 3000},
                                     {{'P', 'M', 'R', 'L'}, "rl", 2}};
        // 300 entries an hour; the hours keep changing while the parent waits.
        for (int i = 0;; ++i) {
            if (w.append(from + (i / 300) * 3600 + (i % 300) * 12, nullptr, recs, 2) ==
                qalrefd::pm::kWriteFull)
                _exit(3);
        }
    }
    const std::string first = dir + "/QALII_PMreport_2008071511.dat";
    struct stat st;
    for (int i = 0; i < 2000 && stat(first.c_str(), &st) != 0; ++i) usleep(1000);
    usleep(3000);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    int32_t last;
    const std::vector<int32_t> times = read_back(0, from, from + 30 * 24 * 3600, &last);
    EXPECT_EQ(last, 1);
    ASSERT_GE(times.size(), 300u);
    for (size_t i = 0; i < times.size(); ++i)
        ASSERT_EQ(times[i],
                  from + static_cast<int32_t>(i / 300) * 3600 + static_cast<int32_t>(i % 300) * 12)
            << i;
}

}  // namespace
