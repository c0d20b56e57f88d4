// Hostile registration-pipe messages while library clients run sessions: short and long
// messages, every word of a well-formed one made wrong in turn, spoofed process ids (another
// live client's, the server's, 0, 1, one that is gone) for registration and unregistration,
// random bytes of random lengths, and connections that never send. Each message must be
// refused with its reason (2 bad message, 3 not the sender's pid) and change nothing; the
// clients must never fail; the server must stay alive and keep its heartbeat.
//
// Silent connections are held up to one fewer than the server's four pipe workers (its stated
// limit); with Options::silent_beyond, more than that, and registrations must still go through.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "port/win.h"
#include "qalrefd.h"
#include "stress/campaigns.h"
#include "stress/common.h"
#include "support/process.h"
#include "teskcli.h"

namespace stress {

namespace {

using testing_support::pipe_exchange;
using testing_support::PipeReply;
using testing_support::reg_message;

constexpr int kBackground = 2;
constexpr size_t kMaxLen = 4096;

struct Message {
    std::string name;
    std::vector<unsigned char> bytes;
    uint32_t reason;  // the refusal expected; 0: a bad message or not the sender's pid
};

struct Answer {
    uint32_t ok, got, slot, reason;
};

struct HostileShared {
    std::atomic<uint32_t> stop;  // background clients end
    std::atomic<uint32_t> sent;  // messages answered so far
};

struct BackgroundRecord {
    uint32_t sessions;
    uint64_t longest_ns;
    char failure[96];
};

HostileShared* g_shared = nullptr;
BackgroundRecord* g_background = nullptr;
Answer* g_answers = nullptr;
const std::vector<Message>* g_messages = nullptr;
std::string g_pipe;
int g_index = 0;

std::vector<unsigned char> bytes_of(const QalRegMessage& m) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&m);
    return {p, p + sizeof m};
}

// The table of messages: fixed cases, then `random` random ones.
std::vector<Message> messages(const std::vector<pid_t>& others, pid_t server, uint32_t random,
                              Rng& rng) {
    std::vector<Message> out;
    uint32_t me = static_cast<uint32_t>(getpid());
    QalRegMessage good = reg_message("REGP", me);
    for (size_t len : {1, 4, 8, 20, 39}) {
        auto b = bytes_of(good);
        b.resize(len);
        out.push_back({"short " + std::to_string(len), b, QAL_REG_BAD_MESSAGE});
    }
    for (size_t len : {size_t{41}, size_t{48}, size_t{56}, size_t{100}, size_t{1024}, kMaxLen}) {
        auto b = bytes_of(good);
        b.resize(len, 'x');
        out.push_back({"long " + std::to_string(len), b, QAL_REG_BAD_MESSAGE});
    }
    for (const char* cmd : {"REGP", "UNRE"}) {
        QalRegMessage m = reg_message(cmd, me);
        struct Bad {
            const char* what;
            void (*spoil)(QalRegMessage&);
        };
        static const Bad kBad[] = {
            {"version 0", [](QalRegMessage& x) { x.version = 0; }},
            {"version 2", [](QalRegMessage& x) { x.version = 2; }},
            {"product", [](QalRegMessage& x) { memcpy(x.product, "QAL3", 4); }},
            {"command", [](QalRegMessage& x) { memcpy(x.command, "REGX", 4); }},
            {"command in lower case", [](QalRegMessage& x) { x.command[0] |= 0x20; }},
            {"word 24", [](QalRegMessage& x) { x.word24 = 99; }},
            {"word 28", [](QalRegMessage& x) { x.word28 = 7; }},
            {"trailer", [](QalRegMessage& x) { memcpy(x.trailer, "QAL2", 4); }},
        };
        for (const Bad& b : kBad) {
            QalRegMessage x = m;
            b.spoil(x);
            out.push_back({std::string(cmd) + " bad " + b.what, bytes_of(x), QAL_REG_BAD_MESSAGE});
        }
        std::vector<std::pair<std::string, uint32_t>> pids = {{"pid 0", 0},
                                                              {"pid 1", 1},
                                                              {"the server's pid",
                                                               static_cast<uint32_t>(server)},
                                                              {"pid 0xFFFFFFFF", 0xFFFFFFFFu},
                                                              {"a pid that is gone", 0x3FFFFFF0u}};
        for (pid_t o : others) pids.push_back({"another client's pid", static_cast<uint32_t>(o)});
        for (const auto& [what, pid] : pids)
            out.push_back({std::string(cmd) + " spoofed " + what, bytes_of(reg_message(cmd, pid)),
                           QAL_REG_PID_MISMATCH});
    }
    for (uint32_t k = 0; k < random; ++k) {
        Message m;
        m.name = "random " + std::to_string(k);
        size_t len = 1 + rng.below(k % 4 == 0 ? kMaxLen : 64);
        if (k % 8 == 1) len = QAL_REG_MESSAGE_SIZE;
        if (k % 8 == 3) {
            // A well-formed message with one random byte changed: refused as a bad message, or,
            // when it stays well-formed, as not the sender's (it names this process, not the
            // sender).
            m.bytes = bytes_of(reg_message(k % 16 == 3 ? "REGP" : "UNRE", me));
            m.bytes[rng.below(m.bytes.size())] = static_cast<unsigned char>(rng.next());
            m.reason = 0;
        } else {
            m.bytes.resize(len);
            for (auto& c : m.bytes) c = static_cast<unsigned char>(rng.next());
            m.reason = QAL_REG_BAD_MESSAGE;
        }
        out.push_back(m);
    }
    return out;
}

int sender(void*) {
    for (size_t i = 0; i < g_messages->size(); ++i) {
        const Message& m = (*g_messages)[i];
        PipeReply r = pipe_exchange(g_pipe, m.bytes.data(), m.bytes.size());
        g_answers[i] = {r.ok ? 1u : 0u, r.got, r.reply.slot, r.reply.reason};
        g_shared->sent.store(static_cast<uint32_t>(i + 1));
    }
    return 0;
}

int background(void*) {
    BackgroundRecord& me = g_background[g_index];
    while (g_shared->stop.load() == 0) {
        uint64_t t0 = now_ns();
        std::string f = session(4);
        me.longest_ns = std::max(me.longest_ns, now_ns() - t0);
        if (!f.empty()) {
            snprintf(me.failure, sizeof me.failure, "%s", f.c_str());
            return 1;
        }
        ++me.sessions;
    }
    return 0;
}

// Holds n connections to the pipe that never send, for ms; the number actually connected.
int hold_silent(const std::string& pipe, int n, int ms) {
    std::vector<HANDLE> held;
    for (int i = 0; i < n; ++i) {
        HANDLE h =
            CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) held.push_back(h);
    }
    usleep(static_cast<useconds_t>(ms) * 1000);
    for (HANDLE h : held) CloseHandle(h);
    return static_cast<int>(held.size());
}

}  // namespace

void run_hostile(const Options& o) {
    const char* kName = "hostile";
    Instance inst;
    AreaReader area;
    if (!start_watched(kName, &inst, &area)) return;
    g_pipe = inst.pipe;
    g_shared = shared_new<HostileShared>();
    g_background = shared_new<BackgroundRecord>(kBackground);
    std::vector<pid_t> clients;
    for (int i = 0; i < kBackground; ++i) {
        g_index = i;
        clients.push_back(fork_child(background, nullptr));
    }
    usleep(20000);
    Rng rng(o.seed);
    std::vector<Message> table = messages(clients, inst.server_pid(), o.messages, rng);
    g_messages = &table;
    g_answers = shared_new<Answer>(table.size());
    uint64_t beat0 = area.probe() != nullptr ? area.probe()->heartbeat : 0;

    uint64_t t0 = now_ns();
    pid_t s = fork_child(sender, nullptr);
    // Every exchange is one message and its answer: a second each is far more than enough.
    int st = wait_child(s, 10000 + static_cast<int>(table.size()) * 50);
    uint32_t sent = g_shared->sent.load();
    if (st != 0)
        fail(kName, st == -1 ? "the sender hung at message " + std::to_string(sent) + " (" +
                                   table[std::min<size_t>(sent, table.size() - 1)].name + ")"
                             : "the sender ended with " + std::to_string(st));
    double took = seconds(now_ns() - t0);
    uint32_t refused = 0;
    for (uint32_t i = 0; i < sent; ++i) {
        const Answer& a = g_answers[i];
        const Message& m = table[i];
        bool good =
            a.ok && a.got == QAL_REG_REPLY_SIZE && a.slot == QAL_REG_REFUSED &&
            (m.reason == 0 ? a.reason == QAL_REG_BAD_MESSAGE || a.reason == QAL_REG_PID_MISMATCH
                           : a.reason == m.reason);
        if (!good)
            fail(kName,
                 m.name + ": answered " +
                     (a.ok ? std::to_string(a.got) + " bytes, slot " + std::to_string(a.slot) +
                                 " reason " + std::to_string(a.reason)
                           : std::string("nothing")) +
                     " (expected reason " + std::to_string(m.reason) + ")");
        refused += a.slot == QAL_REG_REFUSED;
    }

    // Silent connections, within the server's stated limit and (switch) beyond it.
    int within = hold_silent(inst.pipe, 3, 500);
    if (within != 3) fail(kName, "only " + std::to_string(within) + " of 3 silent connections");
    int beyond = 0;
    if (o.silent_beyond) beyond = hold_silent(inst.pipe, 8, 4000);

    g_shared->stop.store(1);
    for (int i = 0; i < kBackground; ++i) {
        int cs = wait_child(clients[i], 10000);
        const BackgroundRecord& b = g_background[i];
        if (cs != 0)
            fail(kName, "client " + std::to_string(i) + " " +
                            (cs == -1 ? std::string("hung (killed)")
                                      : "failed: " + std::string(b.failure)));
    }
    uint64_t longest = 0, sessions = 0;
    for (int i = 0; i < kBackground; ++i) {
        longest = std::max(longest, g_background[i].longest_ns);
        sessions += g_background[i].sessions;
    }
    if (!alive(inst.server_pid())) {
        fail(kName, "qalrefd ended: " + inst.output());
        return;
    }
    usleep(120000);
    if (area.probe() == nullptr || area.probe()->heartbeat == beat0)
        fail(kName, "the server's heartbeat stopped");
    std::string quiet = wait_quiet(area, 3000);
    if (!quiet.empty()) fail(kName, "not quiet at the end: " + quiet);
    char line[320];
    snprintf(line, sizeof line,
             "%u messages in %.2f s, %u refused; silent connections held: %d%s; %llu client "
             "sessions meanwhile, longest %.3f s",
             sent, took, refused, within,
             o.silent_beyond ? (" and " + std::to_string(beyond)).c_str() : "",
             static_cast<unsigned long long>(sessions), seconds(longest));
    report(kName, line);
    if (o.silent_beyond && seconds(longest) > 2.5)
        fail(kName, "a registration waited " + std::to_string(seconds(longest)) +
                        " s behind silent connections");
}

}  // namespace stress
