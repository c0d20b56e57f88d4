// Server kills: qalrefd is killed (SIGKILL) while client processes run sessions. Every call that
// did not complete before the kill must return one of its documented failure codes within 1 s
// of the kill, the client's break must come back as fast, and nothing of the area may stay
// mapped in the client. A restarted server must then serve a fresh client.
//
// With Options::stale_client, a client that registered and connected with the killed instance
// stays registered across the restart and then runs a request on the new one: it must fail
// within 1 s and never block the new instance's fresh client.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qalrefd.h"
#include "stress/campaigns.h"
#include "stress/common.h"
#include "support/process.h"
#include "teskcli.h"

namespace stress {

namespace {

constexpr int kClients = 3;
constexpr uint64_t kBoundNs = 1000000000u;  // a call ends within 1 s of the server's death

enum Call : int32_t { kNone, kRegister, kConnect, kRun, kStop, kBreak, kRegisterAgain };
const char* const kCallNames[] = {"none", "register", "connect",       "run",
                                  "stop", "break",    "register again"};

// One client's record, written by the client only (kill_ns by the campaign).
struct KillRecord {
    std::atomic<uint32_t> started;  // a first registration succeeded
    int32_t call;                   // the call that failed (Call)
    int32_t code;
    uint32_t undocumented;  // the code is not one the call documents
    uint64_t latency_ns;    // from the kill (or the call's start, if later) to its return
    uint64_t break_ns;      // the break after the failure
    uint32_t mapped;        // views of the instance's objects left after the break
    uint32_t parked;        // header pages of its objects (the port's object cache)
    uint32_t descriptors;   // descriptors open on its objects (the same cache)
    char first_mapping[160];
};

struct KillShared {
    std::atomic<uint64_t> kill_ns;
    std::atomic<uint32_t> stale_go;  // the stale client may run on the new instance
    KillRecord c[kClients + 1];      // the last: the stale client
};

KillShared* g_kill = nullptr;
int g_index = 0;
std::string g_ipc;
bool g_break_with_runs = false;

bool documented(Call call, int32_t r) {
    switch (call) {
        case kRegister:
        case kRegisterAgain:
            return r == -203 || r == -101 || r == -9999;
        case kConnect:
        case kRun:
        case kStop:
            return r == -202 || r == -203;
        default:
            return false;
    }
}

// Records the failed call r of started at t0, breaks, and looks at the mappings.
int finish(KillRecord& me, Call call, int32_t r, uint64_t t0, CcrSysEntry* e) {
    uint64_t end = now_ns();
    uint64_t kill_ns = g_kill->kill_ns.load();
    me.call = call;
    me.code = r;
    me.undocumented = documented(call, r) ? 0 : 1;
    uint64_t from = std::max(t0, kill_ns);
    me.latency_ns = kill_ns != 0 && end > from ? end - from : 0;
    if (kill_ns == 0) me.undocumented = 2;  // failed before the kill
    // Unless the campaign says otherwise, the run ids still in use are freed first, so the
    // break sends no request: a break that finds the lock of a dead server (its wait fails with
    // errno 13) ends the process through the panic today (Options::break_with_runs).
    if (e != nullptr && !g_break_with_runs)
        for (int32_t id = 0; id < QAL_SHM_RUN_IDS; ++id) CcrExtFreeIdt(e, id);
    uint64_t b0 = now_ns();
    CcrExtBreak(e != nullptr ? e : reinterpret_cast<CcrSysEntry*>(1));
    me.break_ns = now_ns() - b0;
    for (const std::string& line : mappings_under(g_ipc)) {
        if (!maps_object_data(line)) {
            ++me.parked;
        } else if (me.mapped++ == 0) {
            snprintf(me.first_mapping, sizeof me.first_mapping, "%s", line.c_str());
        }
    }
    std::vector<std::string> fds = descriptors_under(g_ipc);
    me.descriptors = static_cast<uint32_t>(fds.size());
    if (!fds.empty() && me.mapped == 0)
        snprintf(me.first_mapping, sizeof me.first_mapping, "%s", fds[0].c_str());
    return 0;
}

int running_client(void*) {
    KillRecord& me = g_kill->c[g_index];
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    uint32_t self = static_cast<uint32_t>(getpid());
    for (uint32_t k = 0;;) {
        uint64_t t0 = now_ns();
        int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
        if (r != 0) return finish(me, kRegister, r, t0, nullptr);
        me.started.store(1);
        CcrSysEntry* e = nullptr;
        t0 = now_ns();
        r = CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0);
        if (r != 0) return finish(me, kConnect, r, t0, e);
        int32_t id = -1;
        for (int n = 0; n < 8; ++n, ++k) {
            bool sleep = n % 3 == 2;
            fill_request(data, self, k);
            t0 = now_ns();
            r = CcrExtRunIdt(e, sleep ? qalrefd::kOpSleep : qalrefd::kOpEcho, data, sleep ? 2 : 0,
                             0, reply, &id, 0);
            if (r != 0) return finish(me, kRun, r, t0, e);
            if (!sleep && what_reply(reply, self, k) != ReplyKind::kSame) {
                me.undocumented = 3;
                return 1;
            }
            if (n != 7) CcrExtFreeIdt(e, id);
        }
        t0 = now_ns();
        r = CcrExtStopIdt(e, id);
        if (r != 0) return finish(me, kStop, r, t0, e);
        if (!g_break_with_runs)
            for (int32_t n = 0; n < QAL_SHM_RUN_IDS; ++n) CcrExtFreeIdt(e, n);
        t0 = now_ns();
        CcrExtBreak(e);
        if (now_ns() - t0 > kBoundNs && g_kill->kill_ns.load() != 0) {
            me.call = kBreak;
            me.latency_ns = now_ns() - t0;
        }
    }
}

// Registers and connects with the instance about to be killed, then, once the new instance
// serves, runs one request on it.
int stale_client(void*) {
    KillRecord& me = g_kill->c[kClients];
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    CcrSysEntry* e = nullptr;
    if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0 ||
        CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0) != 0)
        return 2;
    me.started.store(1);
    while (g_kill->stale_go.load() == 0) usleep(1000);
    int32_t id = -1;
    uint64_t t0 = now_ns();
    int32_t r = CcrExtRunIdt(e, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0);
    me.call = kRun;
    me.code = r;
    me.undocumented = r == -202 || r == -203 ? 0 : 1;
    me.latency_ns = now_ns() - t0;
    uint64_t b0 = now_ns();
    CcrExtBreak(e);
    me.break_ns = now_ns() - b0;
    return 0;
}

int fresh_client(void*) { return session(3).empty() ? 0 : 1; }

}  // namespace

void run_server_kills(const Options& o) {
    const char* kName = "server-kills";
    Instance inst;
    g_ipc = inst.ipc_dir();
    g_break_with_runs = o.break_with_runs;
    g_kill = shared_new<KillShared>();
    Rng rng(o.seed);
    uint64_t worst = 0, worst_break = 0, restarts = 0, t_start = now_ns();
    uint32_t stale_checked = 0, parked = 0, descriptors = 0;
    double worst_fresh = 0;
    bool running = inst.start();
    if (!running) fail(kName, "qalrefd did not start: " + inst.output());
    for (uint32_t trial = 0; running && trial < o.trials; ++trial) {
        std::string tag = "trial " + std::to_string(trial);
        for (auto& c : g_kill->c) {
            c.started.store(0);
            c.call = kNone;
            c.code = 0;
            c.undocumented = 0;
            c.latency_ns = c.break_ns = 0;
            c.mapped = c.parked = c.descriptors = 0;
            c.first_mapping[0] = 0;
        }
        g_kill->kill_ns.store(0);
        g_kill->stale_go.store(0);
        pid_t stale = -1;
        if (o.stale_client) {
            stale = fork_child(stale_client, nullptr);
            for (uint64_t end = now_ns() + 5000000000u;
                 g_kill->c[kClients].started.load() == 0 && now_ns() < end;)
                usleep(1000);
        }
        std::vector<pid_t> kids;
        for (int i = 0; i < kClients; ++i) {
            g_index = i;
            kids.push_back(fork_child(running_client, nullptr));
        }
        for (uint64_t end = now_ns() + 5000000000u; now_ns() < end;) {
            int n = 0;
            for (int i = 0; i < kClients; ++i) n += g_kill->c[i].started.load() != 0;
            if (n == kClients) break;
            usleep(1000);
        }
        usleep(static_cast<useconds_t>(rng.below(30000)));
        g_kill->kill_ns.store(now_ns());
        inst.kill();

        for (int i = 0; i < kClients; ++i) {
            const KillRecord& c = g_kill->c[i];
            int st = wait_child(kids[i], 5000);
            std::string who = tag + ", client " + std::to_string(i);
            if (st == -1) {
                fail(kName, who + ": hung after the kill (killed after 5 s)");
                continue;
            }
            if (st != 0) {
                fail(kName, who + ": ended with " + std::to_string(st));
                continue;
            }
            std::string call = kCallNames[c.call >= 0 && c.call < 7 ? c.call : 0];
            if (c.undocumented != 0)
                fail(kName, who + ": " + call + " gave " + std::to_string(c.code) +
                                (c.undocumented == 2 ? " before the kill" : ", not documented"));
            if (c.latency_ns > kBoundNs)
                fail(kName, who + ": " + call + " returned " +
                                std::to_string(seconds(c.latency_ns)) + " s after the kill");
            if (c.break_ns > kBoundNs)
                fail(kName, who + ": the break took " + std::to_string(seconds(c.break_ns)) + " s");
            if (c.mapped != 0)
                fail(kName, who + " (" + call + " failed with " + std::to_string(c.code) +
                                "): " + std::to_string(c.mapped) +
                                " views of the instance's objects left after the break, as " +
                                c.first_mapping);

            worst = std::max(worst, c.latency_ns);
            parked = std::max(parked, c.parked);
            descriptors = std::max(descriptors, c.descriptors);
            worst_break = std::max(worst_break, c.break_ns);
        }

        // A restarted server serves again (and the stale client must not stand in its way).
        if (!inst.start()) {
            fail(kName, tag + ": qalrefd did not start again: " + inst.output());
            running = false;
        } else {
            g_kill->stale_go.store(1);
            uint64_t t0 = now_ns();
            int fs = wait_child(fork_child(fresh_client, nullptr), 10000);
            double took = seconds(now_ns() - t0);
            worst_fresh = std::max(worst_fresh, took);
            if (fs != 0)
                fail(kName, tag + ": the restarted server's fresh client " +
                                (fs == -1 ? std::string("hung (killed after 10 s)")
                                          : "failed (" + std::to_string(fs) + ")"));
            else if (took > 2.0)
                fail(kName, tag + ": the restarted server's fresh client took " +
                                std::to_string(took) + " s");
            else
                ++restarts;
        }
        if (stale > 0) {
            const KillRecord& c = g_kill->c[kClients];
            int st = wait_child(stale, 5000);
            if (st != 0)
                fail(kName, tag + ": the killed instance's client " +
                                (st == -1 ? std::string("hung on the new instance (killed)")
                                          : "ended with " + std::to_string(st)));
            else if (c.undocumented != 0 || c.latency_ns > kBoundNs)
                fail(kName, tag + ": the killed instance's client's run on the new one gave " +
                                std::to_string(c.code) + " after " +
                                std::to_string(seconds(c.latency_ns)) + " s");
            else
                ++stale_checked;
        }
        if (running) {
            AreaReader area;
            std::string quiet = area.open(inst.area) ? wait_quiet(area, 3000) : "no area";
            if (!quiet.empty()) {
                fail(kName, tag + ": the new instance is not quiet: " + quiet);
                // A broken instance would fail the next trials too: the next starts afresh.
                inst.kill();
                running = inst.start();
            }
        }
        if (failures() > 20) {
            fail(kName, "too many failures; stopped at " + tag);
            break;
        }
    }
    char line[320];
    snprintf(
        line, sizeof line,
        "%u trials in %.1f s, %llu restarts served in time; longest call after the kill %.3f s, "
        "longest break %.3f s, longest fresh session on the restarted server %.3f s%s",
        o.trials, seconds(now_ns() - t_start), static_cast<unsigned long long>(restarts),
        seconds(worst), seconds(worst_break), worst_fresh,
        o.stale_client ? "" : " (the killed instance's client left out)");
    report(kName, line);
    // The port keeps every object it opened in its cache (a header page, and a mapping
    // object's descriptor), after a session with a live server just as with a dead one.
    report(kName, "  left in a client after its break by the port's object cache: at most " +
                      std::to_string(parked) + " header pages and " + std::to_string(descriptors) +
                      " descriptors of the dead instance's objects (no view of their data)");
    if (o.stale_client)
        report(kName, "  the killed instance's client failed in time on the new one in " +
                          std::to_string(stale_checked) + " trials");
}

}  // namespace stress
