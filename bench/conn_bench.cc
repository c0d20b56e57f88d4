// Registration and unregistration through the library against qalrefd, beside the raw pipe
// traffic they cannot do without: two connections to the registration socket, each sending 40
// bytes and receiving 56 (a "REGP" and an "UNRE" written by hand), in the same run. The server
// runs in a child process pinned to one CPU, the client on another; the two are measured in
// alternating rounds and each round gives a ratio (goal: registration_over_raw at most 1.5).
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "com/env/shmlayout.h"
#include "com/ext/procstate.h"
#include "port/win.h"
#include "qalrefd.h"
#include "teskcli.h"

namespace {

std::string g_root;
std::string g_socket;  // the registration pipe's socket
pid_t g_server = -1;

void pick_cpus(int* a, int* b) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    *a = *b = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &set)) continue;
        if (*a < 0) {
            *a = i;
        } else if (*b < 0) {
            *b = i;
        }
    }
    if (*b < 0) *b = *a;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// A temporary installation holding system DB01 (project code 219, system id 1), and qalrefd
// serving it in a child process.
bool set_up() {
    char dir[] = "/tmp/teskcli-connbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_root = dir;
    std::filesystem::create_directories(g_root + "/qal/ETC");
    std::filesystem::create_directories(g_root + "/ipc");
    std::ofstream(g_root + "/registry.reg")
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\n"
           "\"InstallPath\"=\"Q:\\\\qal\"\n\"DataPath\"=\"Q:\\\\qal\"\n";
    std::ofstream(g_root + "/qal/ETC/DB01.cfg") << "QALPRJCODE=219\nQALSYSTEMID=1\n";
    setenv("QALPORT_REGISTRY", (g_root + "/registry.reg").c_str(), 1);
    setenv("QALPORT_DRIVES", ("C=/,Q=" + g_root).c_str(), 1);
    setenv("QALPORT_IPCDIR", (g_root + "/ipc").c_str(), 1);
    unsetenv("QALSYSTEMNAMECCR");
    unsetenv("QALNAMEDUMMY");
    g_socket = g_root + "/ipc/pipe/db01qal2pipe_s";

    int a = 0, b = 0;
    pick_cpus(&a, &b);
    fflush(nullptr);
    g_server = fork();
    if (g_server == 0) {
        pin_to(b);
        qalrefd::Server s;
        qalrefd::Options o;
        o.system = "DB01";
        if (s.start(o) != 0) _exit(1);
        s.run();
        _exit(0);
    }
    pin_to(a);
    for (int t = 0; t < 1000; ++t) {
        HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\db01qal2extmem");
        if (m != nullptr) {
            auto* h = static_cast<QalShmHeader*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            bool ready = h != nullptr && __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) != 0;
            if (h != nullptr) UnmapViewOfFile(h);
            CloseHandle(m);
            if (ready) return true;
        }
        usleep(10000);
    }
    return false;
}

void tear_down() {
    if (g_server > 0) {
        kill(g_server, SIGKILL);
        waitpid(g_server, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// One message through a fresh connection to the registration socket: connect, send 40,
// receive 56, close.
bool raw_message(const char* command) {
    QalRegMessage m = {};
    m.version = 1;
    memcpy(m.product, "QAL2", 4);
    memcpy(m.command, command, 4);
    bool reg = command[0] == 'R';
    m.word24 = reg ? 100 : 0;
    m.word28 = reg ? 1 : 0;
    m.pid = static_cast<uint32_t>(getpid());
    memcpy(m.trailer, "2LAQ", 4);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_socket.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
    QalRegReply r;
    ok = ok && recv(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
    close(fd);
    return ok && (reg ? r.slot != QAL_REG_REFUSED : true);
}

bool raw_pair() { return raw_message("REGP") && raw_message("UNRE"); }

bool library_pair() {
    if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0) return false;
    CcrSysEntry* e = ccr::ext::entry_find(0, "DB01");
    return e != nullptr && CcrUnsetProcExit(e) == 0;
}

// Nanoseconds per pair over n pairs; negative when one failed.
template <typename F>
double measure(F pair, int n) {
    double t0 = now_ns();
    for (int i = 0; i < n; ++i) {
        if (!pair()) return -1;
    }
    return (now_ns() - t0) / n;
}

void BM_RegisterRaw(benchmark::State& state) {
    for (auto _ : state) {
        if (!raw_pair()) state.SkipWithError("raw registration failed");
    }
}
BENCHMARK(BM_RegisterRaw)->Name("Register/raw_seqpacket_pair")->UseRealTime();

void BM_RegisterLibrary(benchmark::State& state) {
    for (auto _ : state) {
        if (!library_pair()) state.SkipWithError("registration failed");
    }
}
BENCHMARK(BM_RegisterLibrary)->Name("Register/library_register_unregister")->UseRealTime();

// Paired rounds: raw, library, raw, library ...; each round's ratio from neighbouring
// measurements, the median of the rounds reported.
void BM_RegisterRatio(benchmark::State& state) {
    const int n = 200;
    std::vector<double> ratios;
    double best_raw = 1e18, best_lib = 1e18;
    for (auto _ : state) {
        measure(raw_pair, n / 10);
        measure(library_pair, n / 10);
        for (int round = 0; round < 15; ++round) {
            double raw = measure(raw_pair, n);
            double lib = measure(library_pair, n);
            if (raw <= 0 || lib <= 0) {
                state.SkipWithError("a registration failed");
                return;
            }
            ratios.push_back(lib / raw);
            best_raw = std::min(best_raw, raw);
            best_lib = std::min(best_lib, lib);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["raw_ns"] = best_raw;
    state.counters["library_ns"] = best_lib;
    state.counters["registration_over_raw"] = median;
    printf("registration + unregistration over the raw pipe pair: %.2fx (median of %zu paired "
           "rounds; best %.1f us vs %.1f us; goal at most 1.5x)\n",
           median, ratios.size(), best_lib / 1000, best_raw / 1000);
}
BENCHMARK(BM_RegisterRatio)->Name("Register/ratio")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!set_up()) {
        fprintf(stderr, "conn_bench: qalrefd did not start\n");
        tear_down();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tear_down();
    return 0;
}
