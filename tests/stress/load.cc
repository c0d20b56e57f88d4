// Load: N client processes on one qalrefd, each registering, connecting and sending its echo
// requests with data of its own; every reply is compared with its request. At the end the lock
// is free and no slot is in use. Prints throughput, each client's completion time and the
// requests' latencies (median and 99th percentile, beside the number of clients times one
// client's round trip).
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qalrefd.h"
#include "stress/campaigns.h"
#include "stress/common.h"
#include "teskcli.h"

namespace stress {

namespace {

// Latencies in a log-scale histogram: eight buckets per power of two (within 12.5%), the
// values below 8 ns each their own.
constexpr int kSubBuckets = 8;
constexpr int kBuckets = 64 * kSubBuckets;

int bucket_of(uint64_t ns) {
    if (ns < kSubBuckets) return static_cast<int>(ns);
    const int octave = 63 - __builtin_clzll(ns);  // at least 3
    return octave * kSubBuckets + static_cast<int>((ns >> (octave - 3)) & 7);
}

// The smallest latency of bucket b.
uint64_t bucket_floor(int b) {
    if (b < kSubBuckets) return static_cast<uint64_t>(b);
    const int octave = b / kSubBuckets;
    return static_cast<uint64_t>(kSubBuckets + b % kSubBuckets) << (octave - 3);
}

// The latency below which a `part` of the counted requests fall (bucket floor), 0 with none.
uint64_t percentile(const std::vector<uint64_t>& hist, double part) {
    uint64_t total = 0;
    for (uint64_t n : hist) total += n;
    if (total == 0) return 0;
    const auto want = static_cast<uint64_t>(part * static_cast<double>(total));
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        seen += hist[static_cast<size_t>(b)];
        if (seen > want) return bucket_floor(b);
    }
    return bucket_floor(kBuckets - 1);
}

// One client's record, written by the client only.
struct ClientRecord {
    std::atomic<uint32_t> ready;  // 1 connected, 2 failed before the requests
    int32_t first_code;           // the first failing call's code
    uint32_t first_at;            // and its request number
    uint64_t same, earlier, other, garbage, failed;
    uint64_t end_ns;
    uint32_t latency[kBuckets];  // each request's round trip (the run call), histogram
};

struct LoadShared {
    std::atomic<uint32_t> go;
    uint32_t requests;
    ClientRecord c[kMaxLoadClients];
};

LoadShared* g_load = nullptr;
uint32_t g_index = 0;

int load_client(void*) {
    ClientRecord& me = g_load->c[g_index];
    CcrSysEntry* e = nullptr;
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
    if (r == 0) r = CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0);
    if (r != 0) {
        me.first_code = r;
        me.ready.store(2);
        return 1;
    }
    me.ready.store(1);
    while (g_load->go.load(std::memory_order_acquire) == 0) usleep(200);
    for (uint32_t k = 0; k < g_load->requests; ++k) {
        fill_request(data, g_index, k);
        int32_t id = -1;
        const uint64_t sent = now_ns();
        r = CcrExtRunIdt(e, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0);
        ++me.latency[bucket_of(now_ns() - sent)];
        if (r != 0) {
            if (me.failed++ == 0) {
                me.first_code = r;
                me.first_at = k;
            }
            continue;
        }
        switch (what_reply(reply, g_index, k)) {
            case ReplyKind::kSame:
                ++me.same;
                break;
            case ReplyKind::kEarlier:
                ++me.earlier;
                break;
            case ReplyKind::kOtherClient:
                ++me.other;
                break;
            case ReplyKind::kGarbage:
                ++me.garbage;
                break;
        }
        CcrExtFreeIdt(e, id);
    }
    me.end_ns = now_ns();
    CcrExtBreak(e);
    return 0;
}

// One round with `clients` processes; *single_rate is one client's rate, set by a round of one.
void load_round(const AreaReader& area, uint32_t clients, uint32_t requests, double* single_rate,
                uint64_t* single_trip_ns) {
    const char* kName = "load";
    std::string tag = std::to_string(clients) + " clients";
    LoadShared* sh = g_load;
    sh->go.store(0);
    sh->requests = requests;
    for (uint32_t i = 0; i < clients; ++i) {
        ClientRecord& c = sh->c[i];
        c.ready.store(0);
        c.first_code = 0;
        c.first_at = 0;
        c.same = c.earlier = c.other = c.garbage = c.failed = 0;
        c.end_ns = 0;
        std::fill(std::begin(c.latency), std::end(c.latency), 0u);
    }
    std::vector<pid_t> kids;
    for (uint32_t i = 0; i < clients; ++i) {
        g_index = i;
        kids.push_back(fork_child(load_client, nullptr));
    }
    // All connected before the requests start, so the figures measure the requests alone.
    for (uint64_t end = now_ns() + 30000000000u; now_ns() < end;) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < clients; ++i) n += sh->c[i].ready.load() != 0;
        if (n == clients) break;
        usleep(1000);
    }
    uint64_t t0 = now_ns();
    sh->go.store(1, std::memory_order_release);
    // Generous: 64 clients x 10,000 requests took 16 s before the lock handed turns.
    int budget_ms = 60000 + static_cast<int>(uint64_t{clients} * requests / 10);
    for (uint32_t i = 0; i < clients; ++i) {
        int st = wait_child(kids[i], budget_ms);
        if (st != 0)
            fail(kName, tag + ": client " + std::to_string(i) + " ended with " +
                            (st == -1 ? std::string("a hang (killed)") : std::to_string(st)) +
                            ", code " + std::to_string(sh->c[i].first_code));
    }
    uint64_t same = 0, earlier = 0, other = 0, garbage = 0, failed = 0, last = t0;
    std::vector<double> done;
    std::vector<uint64_t> hist(kBuckets, 0);
    for (uint32_t i = 0; i < clients; ++i) {
        const ClientRecord& c = sh->c[i];
        for (int b = 0; b < kBuckets; ++b) hist[static_cast<size_t>(b)] += c.latency[b];
        same += c.same;
        earlier += c.earlier;
        other += c.other;
        garbage += c.garbage;
        failed += c.failed;
        if (c.failed != 0)
            fail(kName, tag + ": client " + std::to_string(i) + ": " + std::to_string(c.failed) +
                            " requests failed, the first (number " + std::to_string(c.first_at) +
                            ") with " + std::to_string(c.first_code));
        last = std::max(last, c.end_ns);
        done.push_back(c.end_ns > t0 ? seconds(c.end_ns - t0) : -1.0);
    }
    uint64_t expected = uint64_t{clients} * requests;
    if (same != expected || earlier + other + garbage + failed != 0)
        fail(kName, tag + ": " + std::to_string(same) + " of " + std::to_string(expected) +
                        " replies right; " + std::to_string(failed) + " lost, " +
                        std::to_string(earlier) + " duplicated (an earlier reply), " +
                        std::to_string(other) + " another client's, " + std::to_string(garbage) +
                        " wrong");
    std::string quiet = wait_quiet(area, 3000);
    if (!quiet.empty()) fail(kName, tag + ": not quiet at the end: " + quiet);

    double wall = seconds(last - t0);
    double rate = wall > 0 ? static_cast<double>(same) / wall : 0;
    if (clients == 1) *single_rate = rate;
    char line[512];
    snprintf(line, sizeof line,
             "%u clients x %u echo requests: %llu checked, %llu lost, %llu duplicated, %llu "
             "wrong; %.3f s, %.0f requests/s",
             clients, requests, static_cast<unsigned long long>(same),
             static_cast<unsigned long long>(failed), static_cast<unsigned long long>(earlier),
             static_cast<unsigned long long>(other + garbage), wall, rate);
    std::string text = line;
    if (*single_rate > 0 && clients > 1) {
        snprintf(line, sizeof line, " (%.2fx one client's)", rate / *single_rate);
        text += line;
    }
    std::vector<double> sorted = done;
    std::sort(sorted.begin(), sorted.end());
    snprintf(line, sizeof line, "; completion first %.3f s, median %.3f s, last %.3f s",
             sorted.front(), sorted[sorted.size() / 2], sorted.back());
    text += line;
    report(kName, text);
    // One client's round trip is its median latency, from the round of one.
    const uint64_t p50 = percentile(hist, 0.5), p99 = percentile(hist, 0.99);
    if (clients == 1) *single_trip_ns = p50;
    snprintf(line, sizeof line, "  latency of a request: median %.2f us, 99th percentile %.2f us",
             static_cast<double>(p50) / 1000, static_cast<double>(p99) / 1000);
    text = line;
    if (*single_trip_ns > 0 && clients > 1) {
        const double bound = static_cast<double>(clients) * static_cast<double>(*single_trip_ns);
        snprintf(line, sizeof line,
                 ": %.2f of %u clients x one client's round trip (%.2f us; goal at most 2)",
                 static_cast<double>(p99) / bound, clients,
                 static_cast<double>(*single_trip_ns) / 1000);
        text += line;
    }
    report(kName, text);
    text = "  completion (s) of each client:";
    for (double d : done) {
        snprintf(line, sizeof line, " %.3f", d);
        text += line;
    }
    report(kName, text);
}

}  // namespace

void run_load(const Options& o) {
    Instance inst;
    AreaReader area;
    if (!start_watched("load", &inst, &area, {"--max-clients", std::to_string(kMaxLoadClients)}))
        return;
    g_load = shared_new<LoadShared>();
    double single = 0;
    uint64_t single_trip = 0;
    for (uint32_t n : o.clients) {
        if (n == 0 || n > kMaxLoadClients) {
            fail("load", "client count " + std::to_string(n) + " outside 1 to " +
                             std::to_string(kMaxLoadClients));
            continue;
        }
        load_round(area, n, o.requests, &single, &single_trip);
    }
    if (!alive(inst.server_pid())) fail("load", "qalrefd ended: " + inst.output());
}

}  // namespace stress
