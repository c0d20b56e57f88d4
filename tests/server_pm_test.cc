// qalrefd's performance-monitor files: a child serves requests and stops, and the library's
// reader and ccr pm find its counters and the requests it served; a directory that cannot be
// written leaves it serving; the QALPMDIR setting; the bounded hand-over ring.
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/pmrecords.h"
#include "pmlog.h"
#include "qalrefd.h"
#include "support/refserver_fixture.h"
#include "support/tool.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

struct Record {
    int32_t time;
    std::string kind;
    std::string contents;
};

// Every record of the entries of one file type between from and to, through the library's reader.
std::vector<Record> read_records(const std::string& dir, int32_t type, const char* name,
                                 int32_t from, int32_t to, int* entries = nullptr) {
    CcrPM_FileIO_Ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fd = -1;
    ctx.type = type;
    ctx.dir = dir.c_str();
    ctx.name = name;
    ctx.start_time = &from;
    ctx.end_time = &to;
    std::vector<Record> out;
    int n = 0;
    int32_t r = CcrPM_FileIO_Open(&ctx);
    if (r == 0) {
        CcrPM_IndexEntry e;
        while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
            ++n;
            EXPECT_EQ(memcmp(e.head, "PMIXqalrefd", 12), 0);
            uint32_t count = 0;
            for (int32_t s = 0; s < ctx.seg_count; ++s) count += e.segments[s][0];
            const uint8_t* p = e.records;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t length;
                memcpy(&length, p + 4, 4);
                out.push_back({e.time, std::string(reinterpret_cast<const char*>(p), 4),
                               std::string(reinterpret_cast<const char*>(p) + 8, length - 8)});
                p += length;
            }
        }
    }
    EXPECT_EQ(r, 1) << "the walk ended with " << r;
    CcrPM_FileIO_Close(&ctx);
    if (entries != nullptr) *entries = n;
    return out;
}

// The counters of a PMCM record by name.
std::vector<std::pair<std::string, int64_t>> counters_of(const std::string& contents) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (size_t at = 0; at + sizeof(ccr::pm::PmCounter) <= contents.size();
         at += sizeof(ccr::pm::PmCounter)) {
        ccr::pm::PmCounter c;
        memcpy(&c, contents.data() + at, sizeof c);
        out.emplace_back(std::string(c.name, strnlen(c.name, sizeof c.name)), c.value);
    }
    return out;
}

int64_t value_of(const std::vector<std::pair<std::string, int64_t>>& counters, const char* name) {
    for (const auto& [n, v] : counters)
        if (n == name) return v;
    ADD_FAILURE() << "no counter " << name;
    return -1;
}

int32_t now_s() { return static_cast<int32_t>(time(nullptr)); }

class ServerPmTest : public RefServerTest {
  protected:
    void configure(const std::string& extra) {
        install.write("qal/ETC/DB01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n" + extra);
    }
    Answer run(int32_t op, int32_t w2 = 0) {
        Request r;
        r.word1 = op;
        r.word2 = w2;
        return exchange(view, r);
    }
    std::string pm_dir = install.native("qal/PM");
};

// A served mix of requests, then a stop: the SQL-list entries hold each request with its
// requester, kind, result and text, in order; the report entries hold the counters, the last
// one written at the stop with the final counts; ccr pm lists both files.
TEST_F(ServerPmTest, WritesServedRequestsAndCounters) {
    mkdir(pm_dir.c_str(), 0755);
    configure("QALPMDIR = Q:\\qal\\PM\n");
    const int32_t from = now_s() - 1;
    ASSERT_TRUE(start({"--pm-interval", "1"}));
    RawClient client = raw_register(pipe);
    ASSERT_TRUE(client.ok);

    struct Case {
        int32_t op, w2;
        int32_t kind, result;
        const char* text;
    };
    const Case cases[] = {
        {qalrefd::kOpHello, 0, 0, 0, "hello"},     {qalrefd::kOpEcho, 0, 1, 0, "echo"},
        {qalrefd::kOpSleep, 30, 2, 0, "sleep 30"}, {qalrefd::kOpFail, -7, 3, -7, "fail -7"},
        {99, 0, 99, qalrefd::kUnknownOp, "op 99"}, {qalrefd::kOpHello, 0, 0, 0, "hello"},
    };
    for (const Case& c : cases) {
        Answer a = run(c.op, c.w2);
        ASSERT_TRUE(a.ok) << a.failure;
        ASSERT_EQ(a.result, c.result);
    }
    usleep(1300 * 1000);  // at least one periodic counters entry, and the served seconds written
    ASSERT_TRUE(run(qalrefd::kOpHello).ok);
    EXPECT_EQ(server.stop(), 0);
    const int32_t to = now_s() + 1;

    std::vector<Record> served = read_records(pm_dir, 1, "DB01", from, to);
    ASSERT_EQ(served.size(), std::size(cases) + 1);
    for (size_t i = 0; i < served.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = i < std::size(cases) ? cases[i] : cases[0];
        EXPECT_EQ(served[i].kind, "PMSA");
        ASSERT_GE(served[i].contents.size(), sizeof(ccr::pm::PmServed));
        ccr::pm::PmServed s;
        memcpy(&s, served[i].contents.data(), sizeof s);
        EXPECT_EQ(s.pid, getpid());
        EXPECT_EQ(s.request, c.kind);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.reserved, 0);
        EXPECT_EQ(served[i].contents.substr(sizeof s), c.text);
        if (c.op == qalrefd::kOpSleep) {
            EXPECT_GE(s.elapsed_us, 29000);  // the sleep counts whole milliseconds
        } else {
            EXPECT_LT(s.elapsed_us, 1000000);
        }
        EXPECT_GE(served[i].time, from);
        EXPECT_LE(served[i].time, to);
        if (i > 0) {
            EXPECT_GE(served[i].time, served[i - 1].time);
        }
    }

    int entries = 0;
    std::vector<Record> reports = read_records(pm_dir, 0, "DB01", from, to, &entries);
    ASSERT_GE(reports.size(), 3u);  // at the start, periodic ones, at the stop
    EXPECT_EQ(static_cast<int>(reports.size()), entries);
    const auto last = counters_of(reports.back().contents);
    EXPECT_EQ(reports.back().kind, "PMCM");
    EXPECT_EQ(value_of(last, "requests"), 7);
    EXPECT_EQ(value_of(last, "runs"), 5);
    EXPECT_EQ(value_of(last, "bad_requests"), 1);
    EXPECT_EQ(value_of(last, "registrations"), 1);
    EXPECT_EQ(value_of(last, "clients"), 1);
    EXPECT_EQ(value_of(last, "pm_failures"), 0);
    EXPECT_EQ(value_of(last, "pm_dropped"), 0);
    EXPECT_GE(value_of(last, "pm_entries"), 4);  // 2 served seconds at least, 2 counters
    // The first entry is the start's.
    const auto first = counters_of(reports.front().contents);
    EXPECT_EQ(value_of(first, "requests"), 0);
    EXPECT_EQ(value_of(first, "pm_entries"), 0);

    // ccr pm finds the same files and entries.
    const std::string span = " @" + std::to_string(from) + " @" + std::to_string(to);
    auto list = testing_support::ccr("pm list " + pm_dir + " --system DB01" + span);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("DB01_PMreport_"), std::string::npos) << list.out;
    list = testing_support::ccr("pm list " + pm_dir + " --system DB01 --sql" + span);
    EXPECT_NE(list.out.find("DB01_PMsqllist_"), std::string::npos) << list.out;
    auto dump = testing_support::ccr("pm dump " + pm_dir + " --system DB01 --sql --csv" + span);
    EXPECT_EQ(dump.status, 0) << dump.err;
    size_t lines = 0;
    for (size_t at = 0; (at = dump.out.find(",PMSA,", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, std::size(cases) + 1);
}

// A directory that cannot be written (a path through a regular file, so that root is refused
// too): the server serves on, counts the failures and the requests that reached no file, and
// says so once in its output.
TEST_F(ServerPmTest, UnwritableDirectoryLeavesTheServerServing) {
    configure("QALPMDIR = Q:\\qal\\ETC\\DB02.cfg\\pm\n");
    ASSERT_TRUE(start({"--pm-interval", "1"}));
    ASSERT_TRUE(raw_register(pipe).ok);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run(qalrefd::kOpHello).result, 0);
    usleep(1300 * 1000);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run(qalrefd::kOpEcho).result, 0);
    std::vector<uint32_t> c = server_counters(view);
    EXPECT_EQ(c[qalrefd::kPmEntries], 0u);
    EXPECT_GE(c[qalrefd::kPmFailures], 2u);  // a served second and a counters entry at least
    EXPECT_GE(c[qalrefd::kPmDropped], 20u);
    EXPECT_EQ(c[qalrefd::kRequests], 41u);
    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.output();
    for (const char* type : {"report", "SQL-list"}) {
        const std::string said = std::string("performance-monitor ") + type +
                                 " files in Q:\\qal\\ETC\\DB02.cfg\\pm: Not a directory";
        const size_t at = out.find(said);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said more than once:\n" << out;
    }
}

// A directory that appears while the server runs is written from then on, and the server says so.
TEST_F(ServerPmTest, WritingResumesWhenTheDirectoryAppears) {
    configure("QALPMDIR = Q:\\qal\\PM\n");
    const int32_t from = now_s() - 1;
    ASSERT_TRUE(start({"--pm-interval", "1"}));
    ASSERT_TRUE(raw_register(pipe).ok);
    ASSERT_EQ(run(qalrefd::kOpHello).result, 0);
    usleep(1500 * 1000);  // its second is over and has failed to be written
    ASSERT_EQ(mkdir(pm_dir.c_str(), 0755), 0);
    ASSERT_EQ(run(qalrefd::kOpEcho).result, 0);
    usleep(1200 * 1000);
    EXPECT_EQ(server.stop(), 0);
    std::vector<Record> served = read_records(pm_dir, 1, "DB01", from, now_s() + 1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].contents.substr(sizeof(ccr::pm::PmServed)), "echo");
    const std::string out = server.output();
    EXPECT_NE(out.find("performance-monitor SQL-list files in Q:\\qal\\PM: No such file"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("performance-monitor SQL-list files in Q:\\qal\\PM: written again"),
              std::string::npos)
        << out;
}

// Without QALPMDIR nothing is written and nothing is counted.
TEST_F(ServerPmTest, NoDirectoryNoFiles) {
    ASSERT_TRUE(start({"--pm-interval", "1"}));
    ASSERT_TRUE(raw_register(pipe).ok);
    ASSERT_EQ(run(qalrefd::kOpHello).result, 0);
    usleep(1100 * 1000);
    std::vector<uint32_t> c = server_counters(view);
    EXPECT_EQ(c[qalrefd::kPmEntries], 0u);
    EXPECT_EQ(c[qalrefd::kPmFailures], 0u);
    EXPECT_EQ(c[qalrefd::kPmDropped], 0u);
    EXPECT_EQ(server.stop(), 0);
}

// Settings that are refused: the server does not start and says why.
TEST_F(ServerPmTest, RefusedSettings) {
    struct Case {
        const char* config;
        const char* args;
        int status;
        const char* said;
    };
    const std::string long_dir(201, 'd');
    const Case cases[] = {
        {"QALPMDIR =\n", "", 1, "key QALPMDIR has an invalid value"},
        {"QALPMDIR = a, b\n", "", 1, "key QALPMDIR has an invalid value"},
        {"QALPMDIR = a,\n", "", 1, "key QALPMDIR has an invalid value"},
        {"QALPMDIR = a\nQALPMDIR = b\n", "", 1, "key QALPMDIR has an invalid value"},
        {nullptr, "", 1, "longer than 200 characters"},
        {"", " --pm-interval 0", 2, "--pm-interval must be 1 to 3600 seconds"},
        {"", " --pm-interval 3601", 2, "--pm-interval must be 1 to 3600 seconds"},
        {"", " --pm-interval 5x", 2, "--pm-interval must be 1 to 3600 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        configure(c.config != nullptr ? c.config : "QALPMDIR = " + long_dir + "\n");
        RunResult r = run_qalrefd(std::string("--system DB01") + c.args);
        if (r.status == 0) run_qalrefd("--system DB01 --stop");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
}

// The hand-over ring is bounded: what the request thread hands over beyond it is counted as
// dropped, never waited for; what fits is written, one entry for the second.
TEST_F(ServerPmTest, RingDropsWhatDoesNotFit) {
    mkdir(pm_dir.c_str(), 0755);
    configure("QALPMDIR = " + pm_dir + "\n");
    qalrefd::PmLog log;
    std::string error;
    ASSERT_EQ(log.configure("DB01", false, 60, &error), 0) << error;
    ASSERT_EQ(log.dir(), pm_dir);
    std::atomic<uint32_t> counters[qalrefd::kCounterCount] = {};
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t mono = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    const int32_t from = now_s() - 1;
    const uint64_t total = qalrefd::PmLog::kRingSize + 100;
    for (uint64_t i = 0; i < total; ++i)  // before the thread runs: nothing drains meanwhile
        log.record({mono, 1000, 42, 'R', qalrefd::kOpEcho, 0, 0, 0});
    log.start(counters);
    log.finish();
    EXPECT_EQ(counters[qalrefd::kPmDropped].load(), 100u);
    EXPECT_EQ(counters[qalrefd::kPmFailures].load(), 0u);
    // The counters at the start, the second's requests, the counters at the stop.
    EXPECT_EQ(counters[qalrefd::kPmEntries].load(), 3u);
    int entries = 0;
    std::vector<Record> served = read_records(pm_dir, 1, "DB01", from, now_s() + 1, &entries);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(served.size(), qalrefd::PmLog::kRingSize);
}

}  // namespace
