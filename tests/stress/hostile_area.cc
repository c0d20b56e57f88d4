// Hostile writes into the shared area: while client processes run checked sessions through the
// public API, a writer process maps the area read-write and writes random bytes and words into
// one region (the header, the connection directory, the connection block, the probe area, the
// post/wait structures, the first process slots) for a while, restoring nothing. Each round
// takes a fresh qalrefd and one region.
//
// Checks: qalrefd never ends by a signal (it may end by itself, with its message) and, when it
// still runs, ends on SIGTERM within 5 s; no client ends by a signal; every call it makes
// returns 0 or one of the codes the call documents (for connect and run, while the block is
// written, also any result word the writer left there). A client may end through the library's
// panic (exit code 1 and its text) where the library documents one: counted. Two checks fail
// the campaign only with Options::strict (ctest and scripts/stress.sh give it): a call still
// waiting after 5 s (a request whose letter the writer changed, or a block taken from a changed
// directory, must be given up within the library's bounds), and a connect or run that returns a
// positive result word (the server's codes are negative).
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qalrefd.h"
#include "stress/campaigns.h"
#include "stress/common.h"
#include "support/refserver.h"
#include "teskcli.h"

namespace stress {

namespace {

constexpr int kClients = 3;
constexpr uint64_t kCallBoundNs = 5000000000u;  // every call returns within 5 s
constexpr uint32_t kSlotsWritten = 8;           // the slots region: the first slots
constexpr int kRegions = 6;
const char* const kRegionNames[kRegions] = {"header",           "connection directory",
                                            "connection block", "probe area",
                                            "post/wait area",   "slots"};
constexpr int kBlockRegion = 2;

enum Call : int32_t { kNone, kRegister, kConnect, kRun, kStop, kBreak, kCalls };
const char* const kCallNames[kCalls] = {"none", "register", "connect", "run", "stop", "break"};

constexpr int kCodeSlots = 48;
constexpr int32_t kPanic = INT32_MIN;  // in the figures: the call ended the client by the panic
struct CodeCount {
    int32_t call;
    int32_t code;
    uint32_t count;
};

// One client's record, written by the client only.
struct ClientRecord {
    std::atomic<int32_t> call;       // the call in progress (kNone between calls)
    std::atomic<uint64_t> since_ns;  // when it started
    std::atomic<uint32_t> sessions;  // whole sessions completed
    uint32_t wrong_replies;          // echo replies that were not the request's
    uint32_t undocumented;
    int32_t first_bad_call, first_bad_code;
    uint32_t overflow;  // codes that found no place in the table
    CodeCount codes[kCodeSlots];
};

struct AreaShared {
    std::atomic<uint32_t> stop;  // the clients end
    std::atomic<uint64_t> writes;
    ClientRecord c[kClients];
};

struct Span {
    uint32_t lo, size;
};

AreaShared* g_shared = nullptr;
int g_index = 0;
int g_region = 0;
std::string g_area;
std::vector<Span> g_spans;
uint64_t g_seed = 1;
uint32_t g_write_ms = 300;
uint32_t g_area_size = 0;
int g_err_fd = -1;
bool g_strict = false;

bool documented(Call call, int32_t r) {
    switch (call) {
        case kRegister:
            return r == -203 || r == -101 || r == -207 || r == -403 || r == -404 || r == -351 ||
                   r == -9999;
        case kConnect:
            return r == -9999 || r == -201 || r == -601 || r == -602 || r == -612 || r == -9 ||
                   r == -202 || r == -203 || (g_region == kBlockRegion && (r < 0 || !g_strict));
        case kRun:
            return r == -212 || r == -213 || r == -202 || r == -203 ||
                   (g_region == kBlockRegion && (r < 0 || !g_strict));
        case kStop:
            return r == -212 || r == -202 || r == -203;
        default:
            return r == 0;
    }
}

void note(ClientRecord& me, Call call, int32_t r) {
    if (r == 0) return;
    if (!documented(call, r) && me.undocumented++ == 0) {
        me.first_bad_call = call;
        me.first_bad_code = r;
    }
    for (CodeCount& cc : me.codes) {
        if (cc.count != 0 && (cc.call != call || cc.code != r)) continue;
        cc.call = call;
        cc.code = r;
        ++cc.count;
        return;
    }
    ++me.overflow;
}

template <typename F>
int32_t timed(ClientRecord& me, Call call, F fn) {
    me.since_ns.store(now_ns());
    me.call.store(call);
    int32_t r = fn();
    me.call.store(kNone);
    note(me, call, r);
    return r;
}

int client(void*) {
    if (g_err_fd >= 0) dup2(g_err_fd, 2);
    ClientRecord& me = g_shared->c[g_index];
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    uint32_t self = static_cast<uint32_t>(getpid());
    auto brk = [&](CcrSysEntry* e) {
        timed(me, kBreak,
              [&] { return CcrExtBreak(e != nullptr ? e : reinterpret_cast<CcrSysEntry*>(1)); });
    };
    for (uint32_t k = 0; g_shared->stop.load() == 0;) {
        if (timed(me, kRegister, [&] { return CcrSetProcExitF("DB01", 0, nullptr, 0); }) != 0) {
            usleep(2000);
            continue;
        }
        CcrSysEntry* e = nullptr;
        if (timed(me, kConnect,
                  [&] { return CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0); }) != 0) {
            brk(e);
            continue;
        }
        int32_t id = -1;
        bool ok = true;
        for (int n = 0; ok && n < 4; ++n, ++k) {
            fill_request(data, self, k);
            int32_t r = timed(me, kRun, [&] {
                return CcrExtRunIdt(e, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0);
            });
            if (r != 0) {
                ok = false;
            } else {
                if (what_reply(reply, self, k) != ReplyKind::kSame) ++me.wrong_replies;
                if (n != 3 && id >= 0 && id < QAL_SHM_RUN_IDS) CcrExtFreeIdt(e, id);
            }
        }
        if (ok && id >= 0 && id < QAL_SHM_RUN_IDS &&
            timed(me, kStop, [&] { return CcrExtStopIdt(e, id); }) != 0)
            ok = false;
        brk(e);
        if (ok) me.sessions.fetch_add(1);
    }
    return 0;
}

// Random bytes and words into the spans of the region, for g_write_ms.
int writer(void*) {
    testing_support::AreaView view;
    if (!view.open(g_area)) return 2;
    Rng rng(g_seed);
    uint64_t total = 0;
    for (const Span& s : g_spans) total += s.size;
    if (total < 4) return 3;
    for (uint64_t end = now_ns() + uint64_t{g_write_ms} * 1000000u; now_ns() < end;) {
        for (uint64_t n = 1 + rng.below(8); n > 0; --n) {
            uint64_t at = rng.below(total);
            const Span* s = &g_spans[0];
            for (const Span& x : g_spans) {
                if (at < x.size) {
                    s = &x;
                    break;
                }
                at -= x.size;
            }
            unsigned char* p = view.base() + s->lo;
            uint64_t kind = rng.below(4);
            if (kind == 0) {
                __atomic_store_n(p + at, static_cast<unsigned char>(rng.next()), __ATOMIC_RELAXED);
            } else {
                // A word: random, or a value that means something in the area.
                at &= ~uint64_t{3};
                if (at + 4 > s->size) continue;
                uint32_t v = static_cast<uint32_t>(rng.next());
                if (kind == 2) {
                    static const uint32_t kSpecial[] = {0,   1,   0xFFFFFFFFu, 0x80000000u,
                                                        'R', 'E', 'T',         'S'};
                    v = kSpecial[rng.below(sizeof kSpecial / sizeof kSpecial[0])];
                } else if (kind == 3) {
                    v = static_cast<uint32_t>(rng.below(g_area_size + 64)) & ~7u;
                }
                __atomic_store_n(reinterpret_cast<uint32_t*>(p + at), v, __ATOMIC_RELAXED);
            }
            g_shared->writes.fetch_add(1);
        }
        usleep(static_cast<useconds_t>(rng.below(400)));
    }
    return 0;
}

// The spans of a region in a fresh area, every one inside the area.
std::vector<Span> spans_of(const AreaReader& a, int region) {
    std::vector<Span> out;
    const QalShmHeader* h = a.header();
    auto add = [&](uint32_t lo, uint64_t size) {
        if (size == 0 || size > UINT32_MAX || a.at(lo, static_cast<size_t>(size)) == nullptr)
            return;
        out.push_back({lo, static_cast<uint32_t>(size)});
    };
    switch (region) {
        case 0:
            out.push_back({0, sizeof(QalShmHeader)});
            break;
        case 1:
            add(h->conn_dir, sizeof(QalShmConnDir));
            break;
        case 2: {
            auto* dir = static_cast<const QalShmConnDir*>(a.at(h->conn_dir, sizeof(QalShmConnDir)));
            if (dir != nullptr) add(dir->block, sizeof(QalShmConnBlock));
            break;
        }
        case 3:
            add(h->probe, sizeof(QalShmProbe));
            break;
        case 4: {
            auto* pw =
                static_cast<const QalShmPostWaitDir*>(a.at(h->postwait, sizeof(QalShmPostWaitDir)));
            if (pw == nullptr) break;
            add(h->postwait, sizeof(QalShmPostWaitDir));
            add(pw->channels, uint64_t{pw->channel_count} * sizeof(QalShmWaitChannel));
            add(pw->records, uint64_t{pw->record_count} * sizeof(QalShmPostRecord));
            add(pw->groups, uint64_t{pw->group_count} * sizeof(QalShmNodeGroup));
            add(pw->nodes, uint64_t{pw->node_count} * sizeof(QalShmFlagNode));
            break;
        }
        case 5:
            add(h->slot_table, uint64_t{h->slot_size} * std::min(h->slot_count, kSlotsWritten));
            break;
        default:
            break;
    }
    return out;
}

struct RegionFigures {
    uint32_t rounds = 0;
    uint64_t writes = 0;
    uint64_t sessions = 0;
    uint64_t wrong_replies = 0;
    uint32_t panics = 0;
    uint32_t hung = 0;
    uint32_t server_ended = 0;
    std::map<std::pair<int32_t, int32_t>, uint64_t> codes;
    std::string first_panic, server_message;
};

// What a hang report needs: the block the client's slot names, where the directory points now,
// and the real block's lock and words.
std::string area_state(const std::string& name, uint32_t block0, pid_t client) {
    AreaReader a;
    if (!a.open(name)) return "area unreadable";
    const QalShmHeader* h = a.header();
    std::string s;
    for (uint32_t i = 0; i < h->slot_count; ++i) {
        const QalShmSlot* slot = a.slot(i);
        if (slot != nullptr && slot->pid == static_cast<uint32_t>(client))
            s += "its slot names the block at " + std::to_string(slot->conn_block) + "; ";
    }
    s += "directory at " + std::to_string(h->conn_dir);
    auto* dir = static_cast<const QalShmConnDir*>(a.at(h->conn_dir, sizeof(QalShmConnDir)));
    if (dir != nullptr)
        s += " names " + std::to_string(dir->count) + " blocks at " + std::to_string(dir->block);
    s += " (the block lies at " + std::to_string(block0) + ")";
    auto* b = static_cast<const QalShmConnBlock*>(a.at(block0, sizeof(QalShmConnBlock)));
    if (b != nullptr)
        s += "; its lock holder " + std::to_string(b->lock.holder) + ", client word " +
             std::to_string(b->client_word) + ", server word " + std::to_string(b->server_word);
    return s;
}

// Where a sanitizer's report starts in a process's output, npos for none.
size_t sanitizer_report(const std::string& out) {
    size_t a = out.find("Sanitizer"), b = out.find("runtime error:");
    return std::min(a, b);
}

std::string first_line(const std::string& s) {
    size_t nl = s.find('\n');
    return s.substr(0, nl == std::string::npos ? s.size() : nl);
}

}  // namespace

void run_hostile_area(const Options& o) {
    const char* kName = "hostile-area";
    Instance inst;
    g_shared = shared_new<AreaShared>();
    g_area = inst.area;
    g_write_ms = o.write_ms;
    g_strict = o.strict;
    std::string err_path = inst.install.native("clients.err");
    RegionFigures fig[kRegions];
    Rng rng(o.seed);
    uint64_t t_start = now_ns();
    uint32_t block0 = 0;
    for (uint32_t round = 0; round < o.trials; ++round) {
        for (int region = 0; region < kRegions; ++region) {
            RegionFigures& f = fig[region];
            std::string tag =
                std::string(kRegionNames[region]) + ", round " + std::to_string(round);
            if (!inst.start()) {
                fail(kName, tag + ": qalrefd did not start: " + inst.output());
                inst.kill();
                continue;
            }
            {
                AreaReader a;
                if (!a.open(inst.area)) {
                    fail(kName, tag + ": the fresh area cannot be read");
                    inst.kill();
                    continue;
                }
                g_spans = spans_of(a, region);
                auto* dir0 = static_cast<const QalShmConnDir*>(
                    a.at(a.header()->conn_dir, sizeof(QalShmConnDir)));
                block0 = dir0 != nullptr ? dir0->block : 0;
                g_area_size = a.header()->area_size;
            }
            if (g_spans.empty()) {
                fail(kName, tag + ": the region does not lie inside the fresh area");
                inst.kill();
                continue;
            }
            g_region = region;
            g_seed = rng.next();
            g_shared->stop.store(0);
            g_shared->writes.store(0);
            for (ClientRecord& c : g_shared->c) {
                c.call.store(kNone);
                c.since_ns.store(0);
                c.sessions.store(0);
                c.wrong_replies = c.undocumented = c.overflow = 0;
                c.first_bad_call = c.first_bad_code = 0;
                memset(c.codes, 0, sizeof c.codes);
            }
            g_err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::vector<pid_t> kids;
            for (int i = 0; i < kClients; ++i) {
                g_index = i;
                kids.push_back(fork_child(client, nullptr));
            }
            // Every client completes a session on the intact area first.
            for (uint64_t end = now_ns() + 5000000000u; now_ns() < end;) {
                int n = 0;
                for (const ClientRecord& c : g_shared->c) n += c.sessions.load() != 0;
                if (n == kClients) break;
                usleep(1000);
            }
            for (int i = 0; i < kClients; ++i)
                if (g_shared->c[i].sessions.load() == 0)
                    fail(kName, tag + ": client " + std::to_string(i) +
                                    " completed no session before the writes");
            pid_t w = fork_child(writer, nullptr);
            // Watch the calls while the writer writes and a while after, then end the clients.
            std::vector<bool> gone(kClients, false);
            std::vector<int> status(kClients, 0);
            uint64_t stop_at = now_ns() + uint64_t{o.write_ms} * 1000000u + 300000000u;
            uint64_t give_up = stop_at + kCallBoundNs + 2000000000u;
            bool writer_done = false;
            for (;;) {
                uint64_t now = now_ns();
                if (!writer_done) {
                    int ws = wait_child(w, 0, false);
                    if (ws != -1) {
                        writer_done = true;
                        if (ws != 0)
                            fail(kName, tag + ": the writer ended with " + std::to_string(ws));
                    }
                }
                if (now >= stop_at) g_shared->stop.store(1);
                int left = 0;
                for (int i = 0; i < kClients; ++i) {
                    if (gone[i]) continue;
                    int st = wait_child(kids[i], 0, false);
                    if (st != -1) {
                        gone[i] = true;
                        status[i] = st;
                        continue;
                    }
                    ClientRecord& c = g_shared->c[i];
                    int32_t call = c.call.load();
                    uint64_t since = c.since_ns.load();
                    if ((call != kNone && since != 0 && now > since + kCallBoundNs) ||
                        now >= give_up) {
                        ++f.hung;
                        std::string what = tag + ", client " + std::to_string(i) + ": " +
                                           kCallNames[call >= 0 && call < kCalls ? call : 0] +
                                           " still waiting after 5 s; " +
                                           area_state(inst.area, block0, kids[i]);
                        if (o.strict)
                            fail(kName, what);
                        else
                            report(kName, "  hung: " + what + " (killed)");
                        wait_child(kids[i], 0, true);
                        gone[i] = true;
                        status[i] = -1;
                        continue;
                    }
                    ++left;
                }
                if (left == 0 && writer_done) break;
                usleep(2000);
            }
            for (int i = 0; i < kClients; ++i) {
                const ClientRecord& c = g_shared->c[i];
                std::string who = tag + ", client " + std::to_string(i);
                int32_t at = c.call.load();
                if (status[i] == 1) {
                    ++f.panics;
                    // The panic ends a call; count it with that call.
                    ++f.codes[{at, kPanic}];
                } else if (status[i] >= 128) {
                    fail(kName, who + ": ended by signal " + std::to_string(status[i] - 128) +
                                    " in " + kCallNames[at >= 0 && at < kCalls ? at : 0]);
                } else if (status[i] != 0 && status[i] != -1) {
                    fail(kName, who + ": ended with " + std::to_string(status[i]));
                }
                if (c.undocumented != 0)
                    fail(kName, who + ": " + std::to_string(c.undocumented) +
                                    " undocumented codes, the first " +
                                    std::to_string(c.first_bad_code) + " from " +
                                    kCallNames[c.first_bad_call >= 0 && c.first_bad_call < kCalls
                                                   ? c.first_bad_call
                                                   : 0]);
                f.sessions += c.sessions.load();
                f.wrong_replies += c.wrong_replies;
                for (const CodeCount& cc : c.codes)
                    if (cc.count != 0) f.codes[{cc.call, cc.code}] += cc.count;
            }
            if (g_err_fd >= 0) close(g_err_fd);
            g_err_fd = -1;
            {
                std::ifstream in(err_path);
                std::string all((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
                if (size_t at = sanitizer_report(all); at != std::string::npos)
                    fail(kName,
                         tag + ": a client's sanitizer report: " + first_line(all.substr(at)));
                if (!f.first_panic.empty() || f.panics == 0) all.clear();
                for (char& ch : all)
                    if (ch == '\n') ch = ' ';
                if (!all.empty()) f.first_panic = all.substr(0, 300);
            }
            f.writes += g_shared->writes.load();
            ++f.rounds;

            // qalrefd: still serving, or ended by itself, never by a signal.
            int st = inst.wait_exit(0);
            if (st == -1) {
                kill(inst.server_pid(), SIGTERM);
                st = inst.wait_exit(5000);
                if (st == -1) {
                    fail(kName, tag + ": qalrefd did not end within 5 s of SIGTERM");
                    inst.kill();
                } else if (st >= 128) {
                    fail(kName, tag + ": qalrefd ended by signal " + std::to_string(st - 128) +
                                    " on SIGTERM: " + inst.output());
                }
            } else {
                ++f.server_ended;
                std::string out = inst.output();
                if (st >= 128)
                    fail(kName, tag + ": qalrefd ended by signal " + std::to_string(st - 128) +
                                    ": " + out);
                else if (f.server_message.empty())
                    f.server_message = "exit " + std::to_string(st) + ", \"" +
                                       first_line(out.substr(out.rfind('\n', out.size() - 2) + 1)) +
                                       "\"";
            }
            if (std::string out = inst.output(); sanitizer_report(out) != std::string::npos)
                fail(kName, tag + ": qalrefd's sanitizer report: " +
                                first_line(out.substr(sanitizer_report(out))));
            if (failures() > 20) {
                fail(kName, "too many failures; stopped at " + tag);
                round = o.trials;
                break;
            }
        }
    }
    char line[256];
    snprintf(line, sizeof line, "%u rounds of %d regions, %u ms of writes each, in %.1f s",
             o.trials, kRegions, o.write_ms, seconds(now_ns() - t_start));
    report(kName, line);
    for (int region = 0; region < kRegions; ++region) {
        const RegionFigures& f = fig[region];
        std::string s = std::string("  ") + kRegionNames[region] + ": " + std::to_string(f.writes) +
                        " writes, " + std::to_string(f.sessions) + " sessions whole, " +
                        std::to_string(f.wrong_replies) + " wrong replies, " +
                        std::to_string(f.panics) + " clients ended by the panic, " +
                        std::to_string(f.hung) + " calls past 5 s, qalrefd ended by itself " +
                        std::to_string(f.server_ended) + " times";
        if (!f.server_message.empty()) s += " (" + f.server_message + ")";
        s += "; codes:";
        if (f.codes.empty()) s += " none";
        for (const auto& [key, n] : f.codes)
            s += std::string(" ") +
                 kCallNames[key.first >= 0 && key.first < kCalls ? key.first : 0] +
                 (key.second == kPanic ? std::string(" panic") : " " + std::to_string(key.second)) +
                 " x" + std::to_string(n);
        report(kName, s);
        if (!f.first_panic.empty()) report(kName, "    first panic: " + f.first_panic);
    }
}

}  // namespace stress
