// Report log: writer processes append numbered records through CcrUlogAppendText into a log
// small enough to switch generations many times, while a quarter of them are killed (SIGKILL) at
// random points; the survivors write their count and then on until the last victim is gone.
// Afterwards, in the two generations left (.old and .log): every record whole, none interleaved
// with another, each writer's records in order with no gap or double, each survivor's records
// there up to its last one, and a victim's up to the last it was told was written (the one under
// way may be there or not).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "stress/campaigns.h"
#include "stress/common.h"
#include "support/events.h"
#include "support/process.h"
#include "teskcli.h"

namespace stress {

namespace {

constexpr char kDir[] = "Q:\\qal\\TMP\\rep";
constexpr char kDirRel[] = "qal/TMP/rep";
constexpr size_t kPad = 200;

struct LogShared {
    std::atomic<uint32_t> written[256];  // per writer: records appended
    std::atomic<uint32_t> stop;          // writers past their count end
    uint32_t records;
};
LogShared* g_log = nullptr;
uint32_t g_writer = 0;

std::string record_text(uint32_t p, uint32_t r) {
    return "jvt00001i:P" + std::to_string(p) + " R" + std::to_string(r) + " " +
           std::string(kPad, static_cast<char>('a' + (p + r) % 26));
}

int writer(void*) {
    // At least the count, then on until every victim is gone: the survivors write to the end, so
    // the last generations must hold each one's last records.
    for (uint32_t r = 0; r < g_log->records || g_log->stop.load() == 0; ++r) {
        if (CcrUlogAppendText("DB1", record_text(g_writer, r).c_str()) != 0) return 2;
        g_log->written[g_writer].store(r + 1);
    }
    return 0;
}

// Whether s at `at` is a ctime stamp ("Tue Mar  3 10:15:00 2009").
bool stamp_at(const std::string& s, size_t at) {
    if (at + 24 > s.size()) return false;
    static const char kShape[] = "Aaa Aaa ## ##:##:## ####";
    for (size_t i = 0; i < 24; ++i) {
        char c = s[at + i], k = kShape[i];
        bool fits = k == 'A'   ? c >= 'A' && c <= 'Z'
                    : k == 'a' ? c >= 'a' && c <= 'z'
                    : k == '#' ? (c >= '0' && c <= '9') || (i == 8 && c == ' ')
                               : c == k;
        if (!fits) return false;
    }
    return true;
}

// The message lines of a generation; false (with where) at the first record that is not whole.
bool records_of(const std::string& log, std::vector<std::string>* out, std::string* where) {
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("\r\n\r\n", at);
        if (end == std::string::npos || end < at + 31 || !stamp_at(log, at) ||
            log.compare(at + 24, 7, "\r\nqal: ") != 0 ||
            log.find_first_of("\r\n", at + 31) != end) {
            *where = "byte " + std::to_string(at) + " of " + std::to_string(log.size()) + ": \"" +
                     log.substr(at, 80) + "\"";
            return false;
        }
        out->push_back(log.substr(at + 31, end - at - 31));
        at = end + 4;
    }
    return true;
}

}  // namespace

void run_report_log(const Options& o) {
    const char* kName = "report-log";
    if (o.writers == 0 || o.writers > 256) {
        fail(kName, "writer count outside 1 to 256");
        return;
    }
    testing_support::TempInstall install;
    mkdir(install.native(kDirRel).c_str(), 0755);
    // About 40 generations whatever the counts.
    uint64_t bytes = uint64_t{o.writers} * o.records * (kPad + 60);
    int32_t limit = static_cast<int32_t>(std::max<uint64_t>(bytes / 40, 20000));
    install.write("qal/ETC/DB1.cfg", std::string("QALREPORT=") + kDir +
                                         "\nQALREPORTSIZE=" + std::to_string(limit) + "\n");
    g_log = shared_new<LogShared>();
    g_log->records = o.records;
    Rng rng(o.seed);
    uint64_t t0 = now_ns();
    std::vector<pid_t> kids;
    for (uint32_t p = 0; p < o.writers; ++p) {
        g_writer = p;
        kids.push_back(fork_child(writer, nullptr));
    }
    // A quarter of the writers (at least one) are killed, each once it has written a random
    // part of its records.
    uint32_t victims = std::max<uint32_t>(1, o.writers / 4);
    std::vector<bool> killed(o.writers, false);
    for (uint32_t v = 0; v < victims; ++v) {
        uint32_t at = static_cast<uint32_t>(rng.below(o.records));
        for (uint64_t end = now_ns() + 120000000000u;
             g_log->written[v].load() < at && now_ns() < end;)
            usleep(static_cast<useconds_t>(rng.below(300)));
        kill(kids[v], SIGKILL);
        killed[v] = true;
    }
    // Every survivor past its count, then all stop within a record of each other.
    for (uint32_t p = 0; p < o.writers; ++p)
        for (uint64_t end = now_ns() + 600000000000u;
             !killed[p] && g_log->written[p].load() < o.records && now_ns() < end;)
            usleep(1000);
    g_log->stop.store(1);
    for (uint32_t p = 0; p < o.writers; ++p) {
        int st = wait_child(kids[p], 600000);
        if (!killed[p] && st != 0)
            fail(kName, "writer " + std::to_string(p) + " ended with " + std::to_string(st));
    }
    double took = seconds(now_ns() - t0);
    // One more record: a victim's torn record at the end is cut by the next writer.
    if (CcrUlogAppendText("DB1", record_text(o.writers, 0).c_str()) != 0)
        fail(kName, "the closing record was not written");

    std::vector<std::string> lines;
    std::string where;
    std::string old = install.read(std::string(kDirRel) + "/DB1.old");
    std::string log = install.read(std::string(kDirRel) + "/DB1.log");
    if (old.size() > static_cast<size_t>(limit) || log.size() > static_cast<size_t>(limit))
        fail(kName, "a generation beyond the limit: " + std::to_string(old.size()) + " and " +
                        std::to_string(log.size()) + " bytes, limit " + std::to_string(limit));
    if (!records_of(old, &lines, &where)) fail(kName, "DB1.old: not a whole record at " + where);
    size_t in_old = lines.size();
    if (!records_of(log, &lines, &where)) fail(kName, "DB1.log: not a whole record at " + where);

    std::map<uint32_t, uint32_t> first, next;  // per writer: first record seen, next expected
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& m = lines[i];
        size_t k = m.find("jvt00001i:P");
        unsigned p = 0, r = 0;
        if (k == std::string::npos || sscanf(m.c_str() + k, "jvt00001i:P%u R%u", &p, &r) != 2 ||
            m.compare(k, std::string::npos, record_text(p, r)) != 0) {
            fail(kName, "record " + std::to_string(i) + " is not one record: " + m.substr(0, 120));
            continue;
        }
        if (next.count(p) != 0 && r != next[p])
            fail(kName, "writer " + std::to_string(p) + ": record " + std::to_string(r) +
                            " after " + std::to_string(next[p] - 1) +
                            (i < in_old ? " (in DB1.old)" : " (in DB1.log)"));
        if (first.count(p) == 0) first[p] = r;
        next[p] = r + 1;
    }
    if (next[o.writers] != 1) fail(kName, "the closing record is not the last");
    for (uint32_t p = 0; p < o.writers; ++p) {
        uint32_t w = g_log->written[p].load();
        uint32_t have = next.count(p) != 0 ? next[p] : 0;
        if (!killed[p] && (have != w || w < o.records))
            fail(kName, "survivor " + std::to_string(p) + " wrote " + std::to_string(w) +
                            " records, the log ends its records at " + std::to_string(have));
        if (killed[p] && next.count(p) != 0 && have != w && have != w + 1)
            fail(kName, "victim " + std::to_string(p) + " wrote " + std::to_string(w) +
                            " records, the log ends its records at " + std::to_string(have));
    }
    size_t switches =
        testing_support::events_of(testing_support::read_events(install.native("events.log")),
                                   "jvt12619i")
            .size();
    char line[256];
    snprintf(line, sizeof line,
             "%u writers x %u records (%u killed) in %.1f s, limit %d bytes: %zu switches, %zu "
             "records in the last two generations, checked",
             o.writers, o.records, victims, took, limit, switches, lines.size());
    report(kName, line);
}

}  // namespace stress
