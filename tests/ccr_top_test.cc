// ccr top and ccr metrics against a qalrefd child with a few client processes: the frames in
// plain text and JSON, a server that stops while watched, the live view in a pseudo-terminal,
// the Prometheus exposition (checked with the format's Python parser where it is installed),
// and areas whose words point outside themselves.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qalrefd.h"
#include "support/refserver_fixture.h"
#include "support/tool.h"
#include "teskcli.h"

namespace {

using namespace testing_support;

// A client process: registers with DB01 under the command name given, connects, starts runs
// runs and keeps their run ids, then (sleep_ms > 0) sends a sleep request that holds the lock.
// It says 'y' on the pipe once connected and ends when the pipe to it closes.
class Client {
  public:
    Client(const char* name, int runs, int sleep_ms = 0) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            prctl(PR_SET_NAME, name);
            CcrSysEntry* e = nullptr;
            unsigned char data[128] = {}, reply[128] = {};
            if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0 ||
                CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0) != 0)
                _exit(2);
            for (int k = 0; k < runs; ++k) {
                int32_t id = -1;
                if (CcrExtRunIdt(e, qalrefd::kOpHello, data, 0, 0, reply, &id, 0) != 0) _exit(3);
            }
            char c = 'y';
            (void)!write(up[1], &c, 1);
            if (sleep_ms > 0) {
                int32_t id = -1;
                CcrExtRunIdt(e, qalrefd::kOpSleep, data, sleep_ms, 0, reply, &id, 0);
            }
            (void)!read(down[0], &c, 1);  // until the test closes its end
            CcrExtBreak(e);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        char c = 0;
        ready_ = read(up[0], &c, 1) == 1 && c == 'y';
        close(up[0]);
        release_ = down[1];
    }
    ~Client() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

// Runs a Python program on text (its standard input); the exit status and what it printed.
ToolResult python(const std::string& interpreter, const std::string& program,
                  const std::string& input) {
    char in[] = "/tmp/teskcli-top-in-XXXXXX", prog[] = "/tmp/teskcli-top-py-XXXXXX";
    int a = mkstemp(in), b = mkstemp(prog);
    (void)!write(a, input.data(), input.size());
    (void)!write(b, program.data(), program.size());
    close(a);
    close(b);
    ToolResult r{-1, {}, {}};
    std::string cmd = interpreter + " " + prog + " <" + in + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    unlink(in);
    unlink(prog);
    return r;
}

// Every line is a JSON object; the program prints a few of their fields for the test to check.
// A running server's frame has every field that docs/monitoring.md lists, and only those.
const char kJsonCheck[] = R"(
import json, sys
FIELDS = {"time", "system", "state", "server_pid", "server_alive", "status", "generation", "slots",
          "started", "uptime_s", "heartbeat_age_ms", "clients", "requests", "requests_per_s",
          "slots_reclaimed", "lock", "processes"}
PROCESS = {"pid", "slot", "command", "alive", "state", "state_text", "runs"}
for line in sys.stdin:
    o = json.loads(line)
    assert isinstance(o, dict), line
    if o["state"] == "running":
        assert set(o) == FIELDS, set(o) ^ FIELDS
        assert set(o["lock"]) == {"holder", "held_ms"}, o["lock"]
        for p in o["processes"]:
            assert set(p) == PROCESS, set(p) ^ PROCESS
            for r in p["runs"]:
                assert set(r) == {"run_id", "identifier"} and r["identifier"].startswith("0x"), r
    else:
        assert set(o) <= FIELDS | {"problem"}, o
    procs = o.get("processes", [])
    print(o["state"], o.get("server_pid"), o.get("clients"), o.get("requests_per_s") is not None,
          (o.get("lock") or {}).get("holder"), len(procs),
          " ".join("%d:%s:%s:%d" % (p["pid"], p["command"], p["state_text"].replace(" ", "_"),
                                    len(p["runs"])) for p in procs))
)";

using TopTest = RefServerTest;

TEST_F(TopTest, OnceShowsTheServerItsClientsAndTheLock) {
    ASSERT_TRUE(start({"--max-clients", "8"}));
    Client idle("topidle", 3);
    Client holder("topholder", 1, 2000);
    ASSERT_TRUE(idle.ready() && holder.ready());
    usleep(300000);  // the holder's sleep request now holds the lock
    // Connect takes run id 0, each run the next one; the sleep request's run id is in use while
    // it runs.
    const uint32_t requests = view.at<QalShmProbe>(view.header()->probe)->requests;

    ToolResult r = ccr("top DB01 --once");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out.find("\033["), std::string::npos) << "no screen control off a terminal";
    EXPECT_NE(r.out.find("server: running, process " + std::to_string(server.pid()) + ", up "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("clients: 2 registered of 8 slots, - requests/s ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lock: held by process " + std::to_string(holder.pid()) +
                         " (topholder) for "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("topidle          attached                 0 1 2 3\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("topholder        run (lock held)          0 1\n"), std::string::npos)
        << r.out;

    // Two frames a fifth of a second apart: the second has a request rate.
    r = ccr("top DB01 --json --count 2 --interval 0.2");
    ASSERT_EQ(r.status, 0) << r.all();
    ToolResult p = python("python3", kJsonCheck, r.out);
    ASSERT_EQ(p.status, 0) << p.out << r.out;
    const std::string procs = " 2 " + std::to_string(idle.pid()) + ":topidle:attached:4 " +
                              std::to_string(holder.pid()) + ":topholder:run_(lock_held):2\n";
    const std::string head = "running " + std::to_string(server.pid()) + " 2 ";
    const std::string lock = " " + std::to_string(holder.pid());
    EXPECT_EQ(p.out, head + "False" + lock + procs + head + "True" + lock + procs) << r.out;
    EXPECT_NE(r.out.find("\"lock\":{\"holder\":" + std::to_string(holder.pid()) + ",\"held_ms\":"),
              std::string::npos);
    EXPECT_EQ(r.out.find("\"held_ms\":0}"), std::string::npos) << "held for a while: " << r.out;

    // Looking changed nothing: no registration, no request.
    EXPECT_EQ(view.at<QalShmProbe>(view.header()->probe)->requests, requests);
    EXPECT_EQ(view.at<QalShmProbe>(view.header()->probe)->clients, 2u);
}

TEST_F(TopTest, AServerThatIsNotRunningOrStopsWhileWatched) {
    ToolResult r = ccr("top DB01 --once");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("\nserver: not running\n"), std::string::npos) << r.out;
    r = ccr("top DB01 --json --once");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find(",\"system\":\"DB01\",\"state\":\"not running\"}\n"), std::string::npos)
        << r.out;

    ASSERT_TRUE(start());
    ToolResult watched;
    std::thread t([&] { watched = ccr("top DB01 --json --interval 0.2 --count 8"); });
    usleep(500000);
    EXPECT_EQ(server.stop(), 0);
    t.join();
    ASSERT_EQ(watched.status, 0) << watched.all();
    ToolResult p = python("python3", kJsonCheck, watched.out);
    ASSERT_EQ(p.status, 0) << p.out << watched.out;
    // Running frames, then (perhaps one stopping frame) frames of a server that is not running;
    // never an error.
    EXPECT_EQ(p.out.rfind("running ", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("not running None None False None 0 \n"), std::string::npos) << p.out;
    EXPECT_EQ(watched.err, "");

    r = ccr("top DB01 --once");
    EXPECT_NE(r.out.find("server: not running"), std::string::npos) << r.out;

    // A killed server's area is gone for its readers at once; a server that hangs (stopped
    // here) is shown as not responding once its heartbeat is two seconds old, and is not up.
    // (These starts leave the fixture's view alone: the test reads nothing through it.)
    ASSERT_TRUE(server.start({"--system", "DB01"}, area));
    server.kill();
    r = ccr("top DB01 --once");
    EXPECT_NE(r.out.find("\nserver: not running\n"), std::string::npos) << r.out;
    ASSERT_TRUE(server.start({"--system", "DB01"}, area));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    usleep(2300000);
    r = ccr("top DB01 --once");
    ToolResult m = ccr("metrics DB01");
    kill(server.pid(), SIGCONT);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("server: not responding, process " + std::to_string(server.pid()) +
                         ", up "),
              std::string::npos)
        << r.out;
    EXPECT_NE(m.out.find("qal_up{system=\"DB01\"} 0\n"), std::string::npos) << m.out;
    usleep(200000);
    r = ccr("top DB01 --once");
    EXPECT_NE(r.out.find("server: running"), std::string::npos) << r.out;
}

TEST_F(TopTest, Arguments) {
    struct Case {
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        {"top --help", 0, ""},
        {"top --what", 2, "ccr top: unknown option '--what'\n"},
        {"top DB01 DB02", 2, "ccr top: one system at most, not also 'DB02'\n"},
        {"top --interval 0.01", 2, "ccr top: --interval takes 0.1 to 3600 seconds, not '0.01'\n"},
        {"top --count 0", 2, "ccr top: --count takes a number of frames from 1, not '0'\n"},
        {"top --count", 2, "ccr top: --count needs a value\n"},
        {"top 'bad name'", 2, ""},
        {"top NOSUCH --once", 1, "ccr top: system NOSUCH: "},
        {"metrics --what", 2, "ccr metrics: unknown option '--what'\n"},
        {"metrics DB01 DB01", 2, "ccr metrics: system DB01 is named twice\n"},
        {"metrics --output", 2, "ccr metrics: --output needs a file name\n"},
    };
    for (const Case& c : cases) {
        ToolResult r = ccr(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.all();
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << "\n" << r.err;
    }
}

// Reads what the pty's master end gives until text appears or ms pass.
std::string read_until(int fd, const std::string& text, int ms, std::string* all) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (all->find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all->append(buf, static_cast<size_t>(n));
    }
    return *all;
}

int wait_child(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// The live view in a pseudo-terminal: a screen refreshed in place, updated as a client comes,
// ended by 'q' and by Ctrl-C, each time with the terminal's settings given back.
TEST_F(TopTest, LiveViewInAPseudoTerminal) {
    ASSERT_TRUE(start());
    for (const char* key : {"q", "\003"}) {
        int master = -1;
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 100;
        fflush(nullptr);
        pid_t child = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(TESKCLI_BINARY_DIR "/tools/ccr", "ccr", "top", "DB01", "--interval", "0.2",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string screen;
        read_until(master, "lock: free", 5000, &screen);
        EXPECT_NE(screen.find("\033[H\033[J"), std::string::npos) << screen;
        EXPECT_NE(screen.find("server: running, process " + std::to_string(server.pid())),
                  std::string::npos)
            << screen;
        struct termios t;
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "single keys, no echo while it runs";
        {
            Client c("toppty", 2);
            ASSERT_TRUE(c.ready());
            screen.clear();
            read_until(master, "toppty", 3000, &screen);
            EXPECT_NE(screen.find("toppty           attached                 0 1"),
                      std::string::npos)
                << screen;
        }
        ASSERT_EQ(write(master, key, 1), 1);
        EXPECT_EQ(wait_child(child, 3000), key[0] == 'q' ? 0 : 130) << "key " << int(key[0]);
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
        close(master);
    }
}

// Words another process wrote that point outside the area, or count too much: the view shows
// what it can and never reads past the area.
TEST_F(TopTest, WordsOutsideTheAreaAreNotFollowed) {
    ASSERT_TRUE(start());
    Client c("topbound", 1);
    ASSERT_TRUE(c.ready());
    QalShmHeader* h = view.header();
    const uint32_t size = h->area_size;
    auto* probe = view.at<QalShmProbe>(h->probe);
    struct Case {
        const char* what;
        uint32_t* word;
        uint32_t value;
        const char* expect;
    } cases[] = {
        {"slot count", &h->slot_count, 0x7fffffff, "note: its process slots do not lie inside"},
        {"slot table", &h->slot_table, size - 16, "note: its process slots do not lie inside"},
        {"slot size", &h->slot_size, 8, "note: its process slots do not lie inside"},
        {"probe", &h->probe, size - 8, "clients: the area has no probe area"},
        {"probe unaligned", &h->probe, h->probe + 4, "clients: the area has no probe area"},
        {"connection directory", &h->conn_dir, size, "lock: free"},
        {"counter count", &probe->counter_count, 1000, "server: running"},
        {"counter table", &probe->counter_table, size - 32, "server: running"},
    };
    for (const Case& k : cases) {
        const uint32_t saved = *k.word;
        __atomic_store_n(k.word, k.value, __ATOMIC_RELAXED);
        ToolResult r = ccr("top DB01 --once");
        EXPECT_EQ(r.status, 0) << k.what << "\n" << r.all();
        EXPECT_NE(r.out.find(k.expect), std::string::npos) << k.what << "\n" << r.out;
        ToolResult m = ccr("metrics DB01");
        EXPECT_EQ(m.status, 0) << k.what << "\n" << m.all();
        if (k.word == &probe->counter_count || k.word == &probe->counter_table) {
            EXPECT_EQ(m.out.find("qal_server_runs"), std::string::npos) << k.what << "\n" << m.out;
        }
        __atomic_store_n(k.word, saved, __ATOMIC_RELAXED);
    }

    // A counter whose name is not one of a metric, and one given twice, are left out.
    auto* table = view.at<QalShmCounter>(probe->counter_table);
    memcpy(table[0].name, "bad name\n{x=1}", 15);
    memcpy(table[2].name, "runs\0\0\0\0\0\0\0\0\0\0\0", 16);
    ToolResult m = ccr("metrics DB01");
    EXPECT_EQ(m.status, 0) << m.all();
    EXPECT_EQ(m.out.find("bad name"), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find("qal_server_clients"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("# TYPE qal_server_runs_total counter\n"), std::string::npos) << m.out;
}

// The parser's program: the families with their type and samples, one per line, sorted.
const char kPromCheck[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        out.append("%s %s %s %s %g" % (f.type, f.name, s.name, s.labels.get("system"), s.value))
print("\n".join(sorted(out)))
)";

TEST_F(TopTest, MetricsForTheTextfileCollector) {
    ASSERT_TRUE(start());
    Client a("topmetrics", 2);
    ASSERT_TRUE(a.ready());
    usleep(120000);  // a heartbeat renews the counter table
    const std::string file = install.native("textfile/qal.prom");
    std::filesystem::create_directories(install.native("textfile"));
    ToolResult r = ccr("metrics DB01 DB02 --output " + file);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, "");
    const std::string text = install.read("textfile/qal.prom");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(install.native("textfile"))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "no temporary file is left";

    // The format's rules that a parser may let pass: one HELP and one TYPE for each metric,
    // right before its samples, and counters ending in _total.
    std::istringstream lines(text);
    std::string line, family;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), family), 0) << family;
            seen.push_back(family);
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u) << line;
            if (line.find(" counter") != std::string::npos) {
                EXPECT_EQ(family.substr(family.size() - 6), "_total") << family;
            }
        } else {
            EXPECT_EQ(line.rfind(family + "{system=\"", 0), 0u) << line;
        }
    }
    const std::string up = "qal_up{system=\"DB01\"} 1\nqal_up{system=\"DB02\"} 0\n";
    EXPECT_NE(text.find(up), std::string::npos) << text;

    if (system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup.sh installs "
                        "it): the exposition was not checked with the format's parser";
    }
    ToolResult p = python("/usr/bin/python3", kPromCheck, text);
    ASSERT_EQ(p.status, 0) << p.out << text;
    for (const char* want : {
             "gauge qal_up qal_up DB01 1\n",
             "gauge qal_up qal_up DB02 0\n",
             "gauge qal_server_status qal_server_status DB02 0\n",
             "gauge qal_registered_clients qal_registered_clients DB01 1\n",
             "counter qal_requests_served qal_requests_served_total DB01 3\n",
             "counter qal_slots_reclaimed qal_slots_reclaimed_total DB01 0\n",
             "gauge qal_lock_held_seconds qal_lock_held_seconds DB01 0\n",
             "counter qal_server_runs qal_server_runs_total DB01 3\n",
             "counter qal_server_registrations qal_server_registrations_total DB01 1\n",
             "gauge qal_server_clients qal_server_clients DB01 1\n",
         }) {
        EXPECT_NE(p.out.find(want), std::string::npos) << want << p.out;
    }
    EXPECT_NE(p.out.find("gauge qal_start_time_seconds qal_start_time_seconds DB01 "),
              std::string::npos);

    // The file cannot be written: said, and nothing is left.
    r = ccr("metrics DB01 --output " + install.native("missing/qal.prom"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ccr metrics: cannot make a temporary file beside '", 0), 0u) << r.err;
}

}  // namespace
