// qalrefd's performance-monitor files: a child serves requests and stops, and the library's
// reader and ccr pm find its counters, the totals of every request it served and a sample of
// them one by one, also at about 100,000 requests per second; a directory that cannot be written
// leaves it serving; the QALPMDIR setting; the totals of synthetic seconds, exactly.
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/pmrecords.h"
#include "pmlog.h"
#include "port/win.h"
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

std::vector<Record> of_kind(const std::vector<Record>& records, const char* kind) {
    std::vector<Record> out;
    for (const Record& r : records)
        if (r.kind == kind) out.push_back(r);
    return out;
}

// The PMWT records of the SQL-list entries added up by request kind, and their number in *n.
std::map<int32_t, ccr::pm::PmOpTotals> totals_by_kind(const std::vector<Record>& records,
                                                      size_t* n = nullptr) {
    std::map<int32_t, ccr::pm::PmOpTotals> out;
    size_t count = 0;
    for (const Record& r : records) {
        if (r.kind != "PMWT") continue;
        ++count;
        EXPECT_EQ(r.contents.size(), sizeof(ccr::pm::PmOpTotals));
        if (r.contents.size() != sizeof(ccr::pm::PmOpTotals)) continue;
        ccr::pm::PmOpTotals t;
        memcpy(&t, r.contents.data(), sizeof t);
        EXPECT_EQ(t.reserved, 0);
        EXPECT_GT(t.count, 0);
        EXPECT_LE(t.failures, t.count);
        EXPECT_LE(t.max_ns, t.total_ns);
        auto [it, fresh] = out.try_emplace(t.request, t);
        if (!fresh) {
            EXPECT_EQ(memcmp(it->second.name, t.name, sizeof t.name), 0);
            it->second.count += t.count;
            it->second.failures += t.failures;
            it->second.total_ns += t.total_ns;
            it->second.max_ns = std::max(it->second.max_ns, t.max_ns);
        }
    }
    if (n != nullptr) *n = count;
    return out;
}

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

    const std::vector<Record> sql = read_records(pm_dir, 1, "DB01", from, to);
    // Every request in the totals, by kind: count, failures, time.
    const auto totals = totals_by_kind(sql);
    struct Total {
        int32_t kind;
        const char* name;
        int64_t count, failures;
    };
    const Total expected[] = {{0, "hello", 3, 0},
                              {1, "echo", 1, 0},
                              {2, "sleep", 1, 0},
                              {3, "fail", 1, 1},
                              {ccr::pm::kOtherRequests, "other", 1, 1}};
    EXPECT_EQ(totals.size(), std::size(expected));
    for (const Total& t : expected) {
        SCOPED_TRACE(t.name);
        auto it = totals.find(t.kind);
        ASSERT_NE(it, totals.end());
        EXPECT_EQ(std::string(it->second.name, strnlen(it->second.name, 16)), t.name);
        EXPECT_EQ(it->second.count, t.count);
        EXPECT_EQ(it->second.failures, t.failures);
        if (t.kind == 2) {
            EXPECT_GE(it->second.max_ns, 29000000);
        }
    }
    // And each one as a sample, in order.
    const std::vector<Record> served = of_kind(sql, "PMSA");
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
    for (const char* kind : {"PMSA", "PMWT"}) {
        const std::string field = std::string(",") + kind + ",";
        size_t lines = 0;
        for (size_t at = 0; (at = dump.out.find(field, at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, of_kind(sql, kind).size()) << kind;
    }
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
    std::vector<Record> served =
        of_kind(read_records(pm_dir, 1, "DB01", from, now_s() + 1), "PMSA");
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

// A client drives about 100,000 requests a second for two seconds (a mix of kinds, some failing):
// the totals of the SQL-list entries equal the requests served, kind by kind, and the server's
// own count; each second keeps a bounded sample of them one by one.
TEST_F(ServerPmTest, FilesAccountForEveryRequestAtFullLoad) {
    mkdir(pm_dir.c_str(), 0755);
    configure("QALPMDIR = " + pm_dir + "\n");
    const int32_t from = now_s() - 1;
    ASSERT_TRUE(start({"--pm-interval", "1"}));
    ASSERT_TRUE(raw_register(pipe).ok);
    // The client's side of the exchange with its handles opened once.
    QalShmConnBlock* b = view.block();
    auto sem = [](const char* name) {
        return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE,
                              (std::string("Global\\") + name).c_str());
    };
    HANDLE lock = sem(b->lock.name), wake = sem(b->wake.name), reply = sem(b->reply.name);
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(wake, nullptr);
    ASSERT_NE(reply, nullptr);
    const int32_t pid = static_cast<int32_t>(getpid());
    auto request = [&](int32_t op, int32_t w2) {
        if (WaitForSingleObject(lock, 10000) != WAIT_OBJECT_0) return INT32_MIN;
        b->lock.holder = pid;
        b->client_word = QAL_SHM_LETTER_FILLING;
        b->requester_pid = static_cast<uint32_t>(pid);
        b->word1 = op;
        b->word2 = w2;
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word), 'R');
        if (__atomic_load_n(&b->server_word, __ATOMIC_SEQ_CST) == QAL_SHM_SERVER_SLEEPS)
            ReleaseSemaphore(wake, 1, nullptr);
        const bool answered = WaitForSingleObject(reply, 10000) == WAIT_OBJECT_0;
        const int32_t result = static_cast<int32_t>(b->result);
        b->lock.holder = -1;
        ReleaseSemaphore(lock, 1, nullptr);
        return answered ? result : INT32_MIN;
    };
    std::map<int32_t, int64_t> sent, failed;
    int64_t total = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int batch = 0; batch < 200; ++batch) {  // 200 batches of 1,000 in 10 ms each
        for (int i = 0; i < 1000; ++i) {
            const int32_t op = i % 10 == 9 ? qalrefd::kOpFail : i % 2;
            const int32_t result = request(op, op == qalrefd::kOpFail ? -5 : 0);
            ASSERT_NE(result, INT32_MIN) << "request " << total << " was not answered";
            ++sent[op];
            if (result != 0) ++failed[op];
            ++total;
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (batch + 1)));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CloseHandle(lock);
    CloseHandle(wake);
    CloseHandle(reply);
    EXPECT_EQ(server.stop(), 0);
    const int32_t to = now_s() + 1;

    int entries = 0;
    const std::vector<Record> sql = read_records(pm_dir, 1, "DB01", from, to, &entries);
    const auto totals = totals_by_kind(sql);
    int64_t accounted = 0;
    for (const auto& [kind, t] : totals) accounted += t.count;
    EXPECT_EQ(accounted, total) << "served " << total << " in " << seconds << " s";
    ASSERT_EQ(totals.size(), 3u);
    for (const auto& [op, n] : sent) {
        SCOPED_TRACE(op);
        EXPECT_EQ(totals.at(op).count, n);
        EXPECT_EQ(totals.at(op).failures, failed[op]);
        EXPECT_GT(totals.at(op).total_ns, 0);
        EXPECT_LT(totals.at(op).total_ns / n, 1000000);  // a plausible time of its own
    }
    for (const Record& r : sql) {
        EXPECT_GE(r.time, from);
        EXPECT_LE(r.time, to);
    }
    EXPECT_EQ(failed[qalrefd::kOpFail], sent[qalrefd::kOpFail]);
    const size_t samples = of_kind(sql, "PMSA").size();
    EXPECT_LE(samples, static_cast<size_t>(entries) * qalrefd::PmLog::kMaxSamples);
    EXPECT_GE(samples, std::min<size_t>(static_cast<size_t>(total), qalrefd::PmLog::kMaxSamples));
    const auto last = counters_of(read_records(pm_dir, 0, "DB01", from, to).back().contents);
    EXPECT_EQ(value_of(last, "requests"), total);
    EXPECT_EQ(value_of(last, "pm_dropped"), 0);
    EXPECT_EQ(value_of(last, "pm_failures"), 0);
}

// The totals of synthetic seconds, exactly: every request is in its second's PMWT record of its
// kind (count, failures, time added up, the longest), stops and breaks and unknown operations
// included; a second's samples stop at kMaxSamples and no request is dropped.
TEST_F(ServerPmTest, TotalsOfEachSecondAreExact) {
    mkdir(pm_dir.c_str(), 0755);
    configure("QALPMDIR = " + pm_dir + "\n");
    qalrefd::PmLog log(false);  // stamps in monotonic nanoseconds, so that the times are exact
    std::string error;
    ASSERT_EQ(log.configure("DB01", false, 60, &error), 0) << error;
    ASSERT_EQ(log.dir(), pm_dir);
    std::atomic<uint32_t> counters[qalrefd::kCounterCount] = {};
    const int32_t from = now_s() - 1;
    log.start(counters);
    // The monotonic time of 100 ms into the next wall-clock second; this thread is the request
    // thread.
    struct timespec mono, wall;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t first = wall.tv_sec + 1;
    const uint64_t base = static_cast<uint64_t>(mono.tv_sec) * 1000000000u + mono.tv_nsec +
                          (1000000000u - wall.tv_nsec) + 100000000u;
    struct Step {
        int second;
        uint32_t letter;
        int32_t op, result;
        uint64_t elapsed_ns;
        int times;
    };
    const Step steps[] = {
        {0, 'R', qalrefd::kOpEcho, 0, 1000, 3000}, {0, 'R', qalrefd::kOpFail, -5, 7000, 2},
        {0, QAL_SHM_LETTER_STOP, 0, 0, 500, 1},    {1, QAL_SHM_LETTER_BREAK, 0, 0, 800, 4},
        {1, 'R', 99, qalrefd::kUnknownOp, 300, 5}, {1, 'R', -4, qalrefd::kUnknownOp, 200, 1},
        {1, 'R', qalrefd::kOpHello, 0, 2500, 10},  {2, 'R', qalrefd::kOpEcho, 0, 900, 1},
    };
    for (const Step& st : steps)
        for (int i = 0; i < st.times; ++i)
            log.record({base + static_cast<uint64_t>(st.second) * 1000000000u + i,
                        st.elapsed_ns + static_cast<uint64_t>(i % 2), 42, st.letter, st.op, 0, 0,
                        st.result});
    log.finish();
    EXPECT_EQ(counters[qalrefd::kPmDropped].load(), 0u);
    EXPECT_EQ(counters[qalrefd::kPmFailures].load(), 0u);
    EXPECT_EQ(counters[qalrefd::kPmEntries].load(), 5u);  // 2 counters, 3 seconds

    int entries = 0;
    const std::vector<Record> sql = read_records(pm_dir, 1, "DB01", from, now_s() + 4, &entries);
    EXPECT_EQ(entries, 3);
    struct Want {
        int second;
        int32_t kind;
        const char* name;
        int64_t count, failures, total_ns, max_ns;
    };
    const Want wants[] = {
        {0, 1, "echo", 3000, 0, 3000 * 1000 + 1500, 1001},
        {0, 3, "fail", 2, 2, 14001, 7001},
        {0, -1, "stop", 1, 0, 500, 500},
        {1, 0, "hello", 10, 0, 25005, 2501},
        {1, -2, "break", 4, 0, 3202, 801},
        {1, ccr::pm::kOtherRequests, "other", 6, 6, 1502 + 200, 301},
        {2, 1, "echo", 1, 0, 900, 900},
    };
    std::vector<Record> got = of_kind(sql, "PMWT");
    ASSERT_EQ(got.size(), std::size(wants));
    std::map<int32_t, size_t> samples;
    for (const Record& r : of_kind(sql, "PMSA")) ++samples[r.time];
    for (size_t i = 0; i < got.size(); ++i) {
        const Want& w = wants[i];
        SCOPED_TRACE(w.name);
        ccr::pm::PmOpTotals t;
        ASSERT_EQ(got[i].contents.size(), sizeof t);
        memcpy(&t, got[i].contents.data(), sizeof t);
        EXPECT_EQ(got[i].time, first + w.second);
        EXPECT_EQ(t.request, w.kind);
        EXPECT_EQ(std::string(t.name, strnlen(t.name, sizeof t.name)), w.name);
        EXPECT_EQ(t.count, w.count);
        EXPECT_EQ(t.failures, w.failures);
        EXPECT_EQ(t.total_ns, w.total_ns);
        EXPECT_EQ(t.max_ns, w.max_ns);
    }
    EXPECT_EQ(samples[static_cast<int32_t>(first)], qalrefd::PmLog::kMaxSamples);
    EXPECT_EQ(samples[static_cast<int32_t>(first + 1)], 20u);
    EXPECT_EQ(samples[static_cast<int32_t>(first + 2)], 1u);
}

}  // namespace
