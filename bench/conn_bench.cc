// The server connection against qalrefd, each beside its raw baseline in the same run:
//  - registration and unregistration, beside the raw pipe traffic they cannot do without: two
//    connections to the registration socket, each sending 40 bytes and receiving 56 (a "REGP"
//    and an "UNRE" written by hand); goal registration_over_raw at most 1.5;
//  - one run request round trip through CcrExtRunIdt, beside a spin-then-futex ping-pong
//    between two processes on shared words (the least a cross-process request can cost);
//    goal run_over_pingpong at most 1.5; and the allocations (operator new) and system calls
//    (the raw_syscalls:sys_enter tracepoint, where the kernel lets us count it) of 1000 requests.
// The server (and the ping-pong peer) run in child processes pinned to one CPU, the client on
// another; library and baseline are measured in alternating rounds, each round giving a ratio,
// and the median of the rounds is reported.
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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
#include <atomic>
#include <new>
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

// Every operator new of the process is counted, to show that a request allocates nothing.
// (The replacement pair is malloc and free underneath, which the compiler cannot tell.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_news{0};
void* operator new(size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

std::string g_root;
std::string g_socket;  // the registration pipe's socket
pid_t g_server = -1;
int g_cpu_client = 0, g_cpu_server = 0;  // chosen once, before this process is pinned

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

    pick_cpus(&g_cpu_client, &g_cpu_server);
    fflush(nullptr);
    g_server = fork();
    if (g_server == 0) {
        pin_to(g_cpu_server);
        qalrefd::Server s;
        qalrefd::Options o;
        o.system = "DB01";
        if (s.start(o) != 0) _exit(1);
        s.run();
        _exit(0);
    }
    pin_to(g_cpu_client);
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

// ---- one run request round trip ------------------------------------------------------------

// The baseline: a peer process answers each ping with a pong on shared words; each side spins a
// bounded while (about 30 us of pause rounds) before it sleeps on the futex, and wakes the other
// only when it sleeps.
struct PingPong {
    alignas(64) uint32_t ping;
    uint32_t ping_sleeps;
    alignas(64) uint32_t pong;
    uint32_t pong_sleeps;
    alignas(64) uint32_t stop;
};
PingPong* g_pp = nullptr;
pid_t g_peer = -1;
int g_spin = 1000;  // pause rounds before a sleep: about 30 us here; 0 on one shared core

long futex(uint32_t* w, int op, uint32_t v) {
    return syscall(SYS_futex, w, op, v, nullptr, nullptr, 0);
}

void pp_wait(uint32_t* w, uint32_t* sleeps, uint32_t seen) {
    for (int i = 0; i < g_spin; ++i) {
        if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != seen) return;
        __builtin_ia32_pause();
    }
    __atomic_fetch_add(sleeps, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(w, __ATOMIC_ACQUIRE) == seen) futex(w, FUTEX_WAIT, seen);
    __atomic_fetch_sub(sleeps, 1, __ATOMIC_SEQ_CST);
}

void pp_post(uint32_t* w, uint32_t* sleeps) {
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(sleeps, __ATOMIC_SEQ_CST) != 0) futex(w, FUTEX_WAKE, 1);
}

// Pins every thread of a process.
void pin_process(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ec)) {
        pid_t tid = static_cast<pid_t>(atoi(t.path().filename().c_str()));
        if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
    }
}

bool start_peer(int cpu) {
    void* m = mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return false;
    g_pp = static_cast<PingPong*>(m);
    fflush(nullptr);
    g_peer = fork();
    if (g_peer == 0) {
        pin_to(cpu);
        uint32_t seen = 0;
        while (__atomic_load_n(&g_pp->stop, __ATOMIC_ACQUIRE) == 0) {
            pp_wait(&g_pp->ping, &g_pp->ping_sleeps, seen);
            seen = __atomic_load_n(&g_pp->ping, __ATOMIC_ACQUIRE);
            pp_post(&g_pp->pong, &g_pp->pong_sleeps);
        }
        _exit(0);
    }
    return g_peer > 0;
}

void stop_peer() {
    if (g_peer <= 0) return;
    __atomic_store_n(&g_pp->stop, 1, __ATOMIC_RELEASE);
    pp_post(&g_pp->ping, &g_pp->ping_sleeps);
    waitpid(g_peer, nullptr, 0);
    g_peer = -1;
}

bool pingpong() {
    uint32_t seen = __atomic_load_n(&g_pp->pong, __ATOMIC_ACQUIRE);
    pp_post(&g_pp->ping, &g_pp->ping_sleeps);
    pp_wait(&g_pp->pong, &g_pp->pong_sleeps, seen);
    return true;
}

// The system calls this thread makes while f runs, from the raw_syscalls:sys_enter tracepoint;
// -1 when it cannot be counted.
template <typename F>
long syscalls_of(F f) {
    long id = -1;
    if (FILE* in = fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r")) {
        if (fscanf(in, "%ld", &id) != 1) id = -1;
        fclose(in);
    }
    int fd = -1;
    if (id >= 0) {
        perf_event_attr attr = {};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<uint64_t>(id);
        attr.disabled = 1;
        attr.exclude_kernel = 0;
        fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    if (fd < 0) {
        f();
        return -1;
    }
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    f();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long n = 0;
    long r = read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? static_cast<long>(n) : -1;
    close(fd);
    return r < 0 ? -1 : r - 1;  // the disabling ioctl itself
}

CcrSysEntry* g_session = nullptr;

bool open_session() {
    if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0) return false;
    unsigned char data[128] = {}, reply[128] = {};
    return CcrConnectSv("DB01", 0, data, 0, 0, reply, &g_session, 0, 1, 0) == 0;
}

bool run_request() {
    static unsigned char data[128], reply[128];
    int32_t id = -1;
    if (CcrExtRunIdt(g_session, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0) != 0) return false;
    return CcrExtFreeIdt(g_session, id) == 0;
}

// Arg 0: client and server on two CPUs, against the spinning ping-pong (goal 1.5x). Arg 1: both
// on one shared CPU, against a ping-pong that never spins and wakes only a counted sleeper
// (goal 1.2x: the port's spin must back off when the peer shares the CPU).
void BM_RunRatio(benchmark::State& state) {
    const bool one_core = state.range(0) == 1;
    const int cpu = one_core ? g_cpu_client : g_cpu_server;
    g_spin = one_core ? 0 : 1000;
    pin_process(g_server, cpu);
    if (!open_session() || !start_peer(cpu)) {
        state.SkipWithError("no session or no peer");
        return;
    }
    const int n = 20000;
    std::vector<double> ratios;
    double best_pp = 1e18, best_run = 1e18;
    for (auto _ : state) {
        measure(pingpong, n / 10);
        measure(run_request, n / 10);
        for (int round = 0; round < 15; ++round) {
            double pp = measure(pingpong, n);
            double run = measure(run_request, n);
            if (run <= 0) {
                state.SkipWithError("a run request failed");
                break;
            }
            ratios.push_back(run / pp);
            best_pp = std::min(best_pp, pp);
            best_run = std::min(best_run, run);
        }
    }
    stop_peer();
    // Allocations and system calls of 1000 requests (the server is awake and spinning, as in the
    // rounds above; the wake-ups the port makes when a side sleeps are system calls too).
    const uint64_t news = g_news.load();
    const long calls = syscalls_of([] {
        for (int i = 0; i < 1000; ++i) run_request();
    });
    const uint64_t allocs = g_news.load() - news;
    CcrExtBreak(g_session);
    pin_process(g_server, g_cpu_server);
    state.counters["allocations_per_1000"] = static_cast<double>(allocs);
    state.counters["syscalls_per_1000"] = static_cast<double>(calls);
    printf("1000 run requests: %llu allocations, %ld system calls%s\n",
           static_cast<unsigned long long>(allocs), calls,
           calls < 0 ? " (not counted: the kernel's tracepoint is not available)" : "");
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["pingpong_ns"] = best_pp;
    state.counters["run_ns"] = best_run;
    state.counters["run_over_pingpong"] = median;
    printf("run request round trip over the %s ping-pong, %s: %.2fx (median of %zu paired "
           "rounds; best %.2f us vs %.2f us; goal at most %s)\n",
           one_core ? "futex" : "spin-then-futex", one_core ? "one shared CPU" : "two CPUs",
           median, ratios.size(), best_run / 1000, best_pp / 1000, one_core ? "1.2x" : "1.5x");
}
BENCHMARK(BM_RunRatio)->Name("Run/ratio")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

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
