// Client kills: a client process that runs sessions without end is killed (SIGKILL) at a random
// moment, or once it reaches a phase chosen at random (the lock held with its request not yet
// published among them); the phase it was in is recorded. Then the slot and lock tables must hold only live processes or the victims of the
// last seconds (the server reclaims a dead client's slot within a second, and a lock held by one
// within half a second more), a fresh client must complete a session (liveness bound 2 s), and
// every so often the instance must come back to quiet: no slot in use, the lock free.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "qalrefd.h"
#include "stress/campaigns.h"
#include "stress/common.h"
#include "support/process.h"
#include "teskcli.h"

namespace stress {

namespace {

enum Phase : uint32_t { kBetween, kRegister, kConnect, kRun, kStop, kBreak };
const char* const kPhaseNames[] = {"between calls", "registration", "connect",
                                   "run",           "stop",         "break"};

struct VictimState {
    std::atomic<uint32_t> phase;
    std::atomic<uint32_t> sessions;
    uint32_t no_sleep;  // no sleeping request: the victim's runs are all quick echoes
    int32_t code;       // a call that failed while the victim lived
    uint32_t code_phase;
};

VictimState* g_victim = nullptr;

int victim(void*) {
    VictimState& v = *g_victim;
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    uint32_t me = static_cast<uint32_t>(getpid());
    auto failed = [&](Phase p, int32_t r) {
        v.code = r;
        v.code_phase = p;
        return 3;
    };
    for (uint32_t k = 0;;) {
        v.phase.store(kRegister);
        int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
        if (r != 0) return failed(kRegister, r);
        v.phase.store(kConnect);
        CcrSysEntry* e = nullptr;
        r = CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0);
        if (r != 0) return failed(kConnect, r);
        int32_t id = -1;
        for (int n = 0; n < 16; ++n, ++k) {
            v.phase.store(kRun);
            // One request of a session sleeps a millisecond in the server: a long reply wait.
            bool sleep = n == 7 && v.no_sleep == 0;
            fill_request(data, me, k);
            r = CcrExtRunIdt(e, sleep ? qalrefd::kOpSleep : qalrefd::kOpEcho, data, sleep ? 1 : 0,
                             0, reply, &id, 0);
            if (r != 0) return failed(kRun, r);
            if (!sleep && what_reply(reply, me, k) != ReplyKind::kSame) return failed(kRun, 1);
            v.phase.store(kBetween);
            if (n != 15) CcrExtFreeIdt(e, id);
        }
        v.phase.store(kStop);
        r = CcrExtStopIdt(e, id);
        if (r != 0) return failed(kStop, r);
        v.phase.store(kBreak);
        CcrExtBreak(e);
        v.phase.store(kBetween);
        v.sessions.fetch_add(1);
    }
}

int fresh_client(void*) { return session(3).empty() ? 0 : 1; }

// The phase of a victim just killed: its own word, refined by the lock it may hold.
std::string phase_of(uint32_t phase, const Tables& t, pid_t v) {
    std::string name = kPhaseNames[phase < 6 ? phase : 0];
    if (t.ok && t.holder == v) {
        if (t.client_word == QAL_SHM_LETTER_FILLING) return name + " with the lock held";
        return name + ", reply wait";
    }
    return name;
}

}  // namespace

void run_client_kills(const Options& o) {
    const char* kName = "client-kills";
    Instance inst;
    AreaReader area;
    if (!start_watched(kName, &inst, &area)) return;
    g_victim = shared_new<VictimState>();
    Rng rng(o.seed);
    std::map<std::string, uint32_t> phases;
    std::vector<double> next_session;
    struct Dead {
        pid_t pid;
        uint64_t at;
    };
    std::vector<Dead> dead;  // victims of the last seconds
    uint64_t sessions = 0;
    uint64_t t_start = now_ns();
    for (uint32_t trial = 0; trial < o.trials; ++trial) {
        std::string tag = "trial " + std::to_string(trial);
        g_victim->phase.store(kBetween);
        g_victim->sessions.store(0);
        g_victim->code = 0;

        // Half the kills land at a random moment; the others wait, spinning, for a phase
        // chosen at random (the lock held with the block being filled, or the reply awaited,
        // among them) and a few steps more.
        uint64_t target = rng.below(12);
        g_victim->no_sleep = target == 2;
        pid_t v = fork_child(victim, nullptr);
        if (target == 2) {
            // The lock held with the block being filled lasts too short a time to be hit by a
            // kill sent from outside: the victim is stopped at random moments until it is seen
            // stopped there.
            const QalShmConnBlock* b = area.block();
            for (uint64_t end = now_ns() + 500000000u; now_ns() < end;) {
                usleep(static_cast<useconds_t>(rng.below(200)));
                if (kill(v, SIGSTOP) != 0) break;
                int ws = 0;
                if (waitpid(v, &ws, WUNTRACED) != v || !WIFSTOPPED(ws)) break;
                if (__atomic_load_n(&b->lock.holder, __ATOMIC_ACQUIRE) == v &&
                    __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE) == QAL_SHM_LETTER_FILLING)
                    break;
                kill(v, SIGCONT);
            }
        } else if (target < 6) {
            const QalShmConnBlock* b = area.block();
            uint64_t extra = rng.below(2000);
            for (uint64_t end = now_ns() + 200000000u; now_ns() < end;) {
                uint32_t ph = g_victim->phase.load();
                int32_t holder = __atomic_load_n(&b->lock.holder, __ATOMIC_ACQUIRE);
                uint32_t word = __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE);
                bool held = holder == v && ph == kRun;
                bool there = target == 0   ? ph == kRegister
                             : target == 1 ? ph == kConnect
                             : target == 3 ? held && word != QAL_SHM_LETTER_FILLING
                             : target == 4 ? ph == kStop
                                           : ph == kBreak;
                if (there) {
                    for (uint64_t k = 0; k < extra; ++k) __asm__ __volatile__("" ::: "memory");
                    break;
                }
            }
        } else {
            usleep(static_cast<useconds_t>(rng.below(5000)));
        }
        kill(v, SIGKILL);
        int st = testing_support::reap(v);
        uint64_t killed = now_ns();
        Tables t = read_tables(area);
        std::string phase = phase_of(g_victim->phase.load(), t, v);
        ++phases[phase];
        sessions += g_victim->sessions.load();
        if (st != 128 + SIGKILL)
            fail(kName, tag + ": the victim ended by itself (" + std::to_string(st) + ") in " +
                            kPhaseNames[g_victim->code_phase % 6] + " with " +
                            std::to_string(g_victim->code));
        dead.push_back({v, killed});
        dead.erase(std::remove_if(dead.begin(), dead.end(),
                                  [&](const Dead& d) { return killed - d.at > 4000000000u; }),
                   dead.end());
        auto excused = [&](uint32_t pid) {
            if (alive(static_cast<pid_t>(pid))) return true;
            for (const Dead& d : dead)
                if (d.pid == static_cast<pid_t>(pid)) return true;
            return false;
        };

        // A fresh client completes a whole session.
        uint64_t t0 = now_ns();
        pid_t f = fork_child(fresh_client, nullptr);
        int fs = wait_child(f, 10000);
        double took = seconds(now_ns() - t0);
        next_session.push_back(took);
        if (fs != 0)
            fail(kName, tag + " (" + phase + "): the fresh client " +
                            (fs == -1 ? std::string("hung (killed after 10 s)")
                                      : "failed (" + std::to_string(fs) + ")"));
        else if (took > 2.0)
            fail(kName, tag + " (" + phase + "): the fresh client's session took " +
                            std::to_string(took) + " s");

        // The tables hold live processes and recent victims only.
        t = read_tables(area);
        if (!t.ok) {
            fail(kName, tag + ": the area cannot be read");
        } else {
            for (uint32_t pid : t.pids)
                if (!excused(pid))
                    fail(kName, tag + " (" + phase + "): a slot of process " + std::to_string(pid) +
                                    ", gone for more than 4 s");
            if (t.holder != -1 && !excused(static_cast<uint32_t>(t.holder)))
                fail(kName, tag + " (" + phase + "): lock holder " + std::to_string(t.holder) +
                                ", gone for more than 4 s");
        }
        if (trial % 50 == 49 || trial + 1 == o.trials) {
            std::string quiet = wait_quiet(area, 3000);
            if (!quiet.empty()) fail(kName, tag + ": not quiet 3 s after the kill: " + quiet);
            dead.clear();
        }
        if (failures() > 20) {
            fail(kName, "too many failures; stopped at " + tag);
            break;
        }
    }
    if (!alive(inst.server_pid())) fail(kName, "qalrefd ended: " + inst.output());

    std::sort(next_session.begin(), next_session.end());
    char line[256];
    snprintf(line, sizeof line,
             "%u trials in %.1f s (%llu victim sessions completed before the kills); next "
             "session median %.3f s, longest %.3f s",
             o.trials, seconds(now_ns() - t_start), static_cast<unsigned long long>(sessions),
             next_session.empty() ? 0.0 : next_session[next_session.size() / 2],
             next_session.empty() ? 0.0 : next_session.back());
    report(kName, line);
    std::string text = "  kills by phase:";
    for (const auto& [name, n] : phases) text += " " + name + " " + std::to_string(n) + ";";
    report(kName, text);
}

}  // namespace stress
