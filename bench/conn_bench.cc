// The server connection against qalrefd, each beside its raw baseline in the same run:
//  - registration and unregistration, beside the raw pipe traffic they cannot do without: two
//    connections to the registration socket, each sending 40 bytes and receiving 56 (a "REGP"
//    and an "UNRE" written by hand); goal registration_over_raw at most 1.5;
//  - one run request round trip through CcrExtRunIdt, beside a spin-then-futex ping-pong
//    between two processes on shared words (the least a cross-process request can cost);
//    goal run_over_pingpong at most 1.5; and the allocations (operator new) and system calls
//    (the raw_syscalls:sys_enter tracepoint, or a seccomp trap where the kernel hides the
//    tracepoint: bench/syscount.h) of 1000 requests;
//  - the same run request beside its floor: a bare exchange of the same eleven steps on the
//    connection block's layout, with the same words and 128 + 128 bytes and direct futex words
//    for the three semaphores, written here without the library or the port, against a peer
//    that answers as qalrefd does; goal run_over_floor at most 1.2 on two CPUs;
//  - one connect round trip through CcrConnectSv, beside the same ping-pong;
//  - the trace (QALTRACE): a run round trip (run and free) through the exported calls with
//    tracing unset, beside the same calls without the trace's check (the code before it was
//    added); goal trace_off_over_untraced within 1.01. And with tracing on, beside the untraced
//    calls plus one write(2) of a line of the same length for each (goal trace_on_over_writes
//    1; what is left is the making of the line), and the system calls a traced call makes
//    beyond an untraced one: goal one, its write;
//  - 8 and 64 client processes (this program run again with --client) sharing the one connection
//    block: their throughput beside one client's, and each client's share of the requests (of
//    the lock) against the fair share; goal within 2x of it either way.
// The server (and the ping-pong peer) run in child processes pinned to one CPU, the client on
// another; library and baseline are measured in alternating rounds, each round giving a ratio,
// and the median of the rounds is reported. --placement=near|far chooses the two CPUs: SMT
// siblings or a shared last-level cache for near, none shared for far, as the kernel's topology
// tells; where it tells no pair apart (one cache for all, as in many virtual machines), the
// CPUs with the shortest and the longest measured round trip from the first one. The default
// (any) takes the first two CPUs allowed.
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "conn/request.h"
#include "formats/shmlayout.h"
#include "port/win.h"
#include "qalrefd.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "syscount.h"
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
std::string g_ipc;     // the IPC folder (QALPORT_IPCDIR)
std::string g_socket;  // the registration pipe's socket
pid_t g_server = -1;
constexpr int kMaxClients = 64;          // the most client processes of Clients/N
int g_cpu_client = 0, g_cpu_server = 0;  // chosen once, before this process is pinned
cpu_set_t g_allowed;                     // the CPUs this program was given

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Where the client and the server run: "any" takes the first two CPUs this program may use;
// "near" and "far" the pair of them closest and farthest apart (--placement=near|far). The two
// CPUs' rows are labelled with the placement, so that a report can give both.
std::string g_placement = "any";
std::string g_place_label;  // appended to the two CPUs' figures

// The CPUs in a sysfs list ("0-3,8,10-11").
std::vector<int> cpu_list(const std::string& path) {
    std::vector<int> out;
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return out;
    for (size_t i = 0; i < text.size();) {
        char* end = nullptr;
        long a = strtol(text.c_str() + i, &end, 10);
        if (end == text.c_str() + i) break;
        long b = a;
        i = static_cast<size_t>(end - text.c_str());
        if (i < text.size() && text[i] == '-') {
            b = strtol(text.c_str() + i + 1, &end, 10);
            i = static_cast<size_t>(end - text.c_str());
        }
        for (long c = a; c <= b; ++c) out.push_back(static_cast<int>(c));
        if (i < text.size() && text[i] == ',') ++i;
    }
    return out;
}

bool lists(const std::string& path, int cpu) {
    std::vector<int> v = cpu_list(path);
    return std::find(v.begin(), v.end(), cpu) != v.end();
}

// How close b is to a by the kernel's topology: 2 SMT siblings, 1 sharing the last-level cache,
// 0 neither.
int closeness(int a, int b) {
    const std::string cpu = "/sys/devices/system/cpu/cpu" + std::to_string(a);
    if (lists(cpu + "/topology/thread_siblings_list", b)) return 2;
    if (lists(cpu + "/cache/index3/shared_cpu_list", b)) return 1;
    return 0;
}

// The best of five rounds of 400 spinning round trips between this process on a and a child on
// b, in nanoseconds: what the hardware between the two CPUs costs (load only adds to it).
double spin_round_trip(int a, int b) {
    struct Words {
        alignas(64) uint32_t ping;
        alignas(64) uint32_t pong;
    };
    void* m =
        mmap(nullptr, sizeof(Words), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    auto* w = static_cast<Words*>(m);
    constexpr uint32_t kRounds = 5, kTrips = 400;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        pin_to(b);
        for (uint32_t seen = 0; seen != kRounds * kTrips;) {
            uint32_t v = __atomic_load_n(&w->ping, __ATOMIC_ACQUIRE);
            if (v == seen) {
                __builtin_ia32_pause();
                continue;
            }
            seen = v;
            __atomic_store_n(&w->pong, v, __ATOMIC_RELEASE);
        }
        _exit(0);
    }
    pin_to(a);
    double best = 1e18;
    uint32_t n = 0;
    for (uint32_t r = 0; r < kRounds && child > 0; ++r) {
        double t0 = bench::now_ns();
        for (uint32_t i = 0; i < kTrips; ++i) {
            __atomic_store_n(&w->ping, ++n, __ATOMIC_RELEASE);
            while (__atomic_load_n(&w->pong, __ATOMIC_ACQUIRE) != n) __builtin_ia32_pause();
        }
        best = std::min(best, (bench::now_ns() - t0) / kTrips);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    munmap(m, sizeof(Words));
    return child > 0 ? best : 0;
}

void pick_cpus(int* a, int* b) {
    cpu_set_t& set = g_allowed;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    *a = cpus.empty() ? 0 : cpus[0];
    *b = cpus.size() > 1 ? cpus[1] : *a;
    if (g_placement == "any" || cpus.size() < 2) return;
    const bool near = g_placement == "near";
    // By the topology when it tells pairs apart (from the first CPU); else (all CPUs alike to
    // the kernel, as in many virtual machines) by a measured round trip over every pair.
    int lo = 3, hi = -1, lo_b = *b, hi_b = *b;
    for (size_t i = 1; i < cpus.size(); ++i) {
        int c = closeness(*a, cpus[i]);
        if (c < lo) lo = c, lo_b = cpus[i];
        if (c > hi) hi = c, hi_b = cpus[i];
    }
    const char* how[] = {"other last-level cache", "same last-level cache", "SMT siblings"};
    char why[160];
    if (lo != hi) {
        *b = near ? hi_b : lo_b;
        snprintf(why, sizeof why, "%s", how[near ? hi : lo]);
    } else {
        // Every pair: a virtual machine's CPUs may share caches in ways the kernel is not told.
        // Near is the fastest pair; far the pair at the ninth decile, not the slowest, which is
        // most often a CPU that other work shares at the moment.
        struct Pair {
            double ns;
            int a, b;
        };
        std::vector<Pair> pairs;
        for (size_t i = 0; i < cpus.size(); ++i) {
            for (size_t j = i + 1; j < cpus.size(); ++j) {
                double ns = spin_round_trip(cpus[i], cpus[j]);
                if (ns > 0) pairs.push_back({ns, cpus[i], cpus[j]});
            }
        }
        if (!pairs.empty()) {
            std::sort(pairs.begin(), pairs.end(),
                      [](const Pair& x, const Pair& y) { return x.ns < y.ns; });
            const Pair& p = near ? pairs.front() : pairs[(pairs.size() - 1) * 9 / 10];
            *a = p.a;
            *b = p.b;
            snprintf(why, sizeof why,
                     "one cache to the kernel; a spinning round trip of %.0f ns, of %.0f to %.0f "
                     "ns over all pairs",
                     p.ns, pairs.front().ns, pairs.back().ns);
        } else {
            snprintf(why, sizeof why, "the first two CPUs: no round trip could be measured");
        }
    }
    char label[64];
    snprintf(label, sizeof label, ", %s pair (CPUs %d and %d)", near ? "near" : "far", *a, *b);
    g_place_label = label;
    // For the report (scripts/bench.sh): which pair, and why it was taken.
    printf("placement|%s|CPUs %d and %d|%s\n", near ? "near" : "far", *a, *b, why);
}

// One report row (bench::report); the figures of client and server on two CPUs carry the
// placement.
void report_row(const char* figure, const char* library, const char* baseline, double ratio,
                const char* goal, bool met) {
    std::string f = figure;
    if (f.find("one CPU") == std::string::npos && f.rfind("Clients/", 0) != 0) f += g_place_label;
    bench::report(f.c_str(), library, baseline, ratio, goal, met);
}

// One report row of two times in nanoseconds.
void report_ns(const char* figure, double library_ns, double baseline_ns, double ratio,
               const char* goal, bool met) {
    char lib[32], base[32];
    snprintf(lib, sizeof lib, "%.2f us", library_ns / 1000);
    snprintf(base, sizeof base, "%.2f us", baseline_ns / 1000);
    report_row(figure, lib, base, ratio, goal, met);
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
    // The IPC folder on shared memory, as the default one (/dev/shm/teskcli) is: on a disk file
    // system every first write to an area page would be a file system's page fault.
    char ipc[] = "/dev/shm/teskcli-connbench-XXXXXX";
    g_ipc = mkdtemp(ipc) != nullptr ? ipc : g_root + "/ipc";
    std::filesystem::create_directories(g_ipc);
    std::ofstream(g_root + "/registry.reg")
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\n"
           "\"InstallPath\"=\"Q:\\\\qal\"\n\"DataPath\"=\"Q:\\\\qal\"\n";
    std::ofstream(g_root + "/qal/ETC/DB01.cfg") << "QALPRJCODE=219\nQALSYSTEMID=1\n";
    setenv("QALPORT_REGISTRY", (g_root + "/registry.reg").c_str(), 1);
    setenv("QALPORT_DRIVES", ("C=/,Q=" + g_root).c_str(), 1);
    setenv("QALPORT_IPCDIR", g_ipc.c_str(), 1);
    unsetenv("QALSYSTEMNAMECCR");
    unsetenv("QALNAMEDUMMY");
    g_socket = g_ipc + "/pipe/db01qal2pipe_s";

    pick_cpus(&g_cpu_client, &g_cpu_server);
    fflush(nullptr);
    g_server = fork();
    if (g_server == 0) {
        pin_to(g_cpu_server);
        qalrefd::Server s;
        qalrefd::Options o;
        o.system = "DB01";
        o.max_clients = kMaxClients + 2;  // the clients of Clients/64, this process and a spare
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
    if (!g_ipc.empty()) std::filesystem::remove_all(g_ipc, ec);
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

// Paired rounds: a warm-up of both, then baseline, operation, baseline, operation ...; each
// round's ratio (operation over baseline) from neighbouring measurements, and the best time of
// each side. False as soon as a measurement failed; the rounds so far stay.
struct Rounds {
    std::vector<double> ratios;
    double best_base = 1e18;
    double best_op = 1e18;
};
template <typename B, typename O>
bool paired_rounds(B base, O op, int n, Rounds* out, int rounds = 15) {
    measure(base, n / 10);
    measure(op, n / 10);
    for (int round = 0; round < rounds; ++round) {
        double b = measure(base, n);
        double o = measure(op, n);
        if (b <= 0 || o <= 0) return false;
        out->ratios.push_back(o / b);
        out->best_base = std::min(out->best_base, b);
        out->best_op = std::min(out->best_op, o);
    }
    return true;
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
    Rounds r;
    for (auto _ : state) {
        if (!paired_rounds(raw_pair, library_pair, 200, &r)) {
            state.SkipWithError("a registration failed");
            return;
        }
    }
    std::vector<double>& ratios = r.ratios;
    const double best_raw = r.best_base, best_lib = r.best_op;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["raw_ns"] = best_raw;
    state.counters["library_ns"] = best_lib;
    state.counters["registration_over_raw"] = median;
    printf(
        "registration + unregistration over the raw pipe pair: %.2fx (median of %zu paired "
        "rounds; best %.1f us vs %.1f us; goal at most 1.5x)\n",
        median, ratios.size(), best_lib / 1000, best_raw / 1000);
    report_ns("Register/ratio: registration + unregistration over the raw pipe pair", best_lib,
              best_raw, median, "<= 1.5x", median <= 1.5);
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
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        pid_t tid = static_cast<pid_t>(atoi(t.path().filename().c_str()));
        if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
    }
}

bool start_peer(int cpu) {
    void* m =
        mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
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

// The system calls this thread makes while f runs, from the raw_syscalls:sys_enter tracepoint,
// else from a seccomp trap (f then runs twice, on a thread of its own); -1 when neither can count.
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
    if (fd < 0) return bench::trapped_syscalls_of(f);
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

// ---- the floor: the same exchange without the library or the port ---------------------------

// A bare exchange of the request's eleven steps on the connection block's layout (shmlayout.h),
// carrying the same words and 128 + 128 bytes, with its three semaphores as direct futex words
// (each count on its own cache line, as the port keeps each object's state on a page of its
// own). Its waits spin as the ping-pong's do, then sleep counted on the futex. The peer process
// answers as qalrefd does: it spins on the client word, else marks the server word 'S' and sleeps
// on the wake semaphore, serves ('T'), writes the reply and 'E', posts the reply semaphore.
struct FloorSem {
    alignas(64) uint32_t count;
    uint32_t sleepers;
};
struct Floor {
    FloorSem lock, wake, reply;
    alignas(64) uint32_t stop;
    alignas(64) QalShmSlot slot;
    alignas(64) QalShmConnBlock block;
};
Floor* g_floor = nullptr;
pid_t g_floor_peer = -1;

bool floor_try(FloorSem* s) {
    uint32_t v = __atomic_load_n(&s->count, __ATOMIC_SEQ_CST);
    while (v > 0) {
        if (__atomic_compare_exchange_n(&s->count, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

void floor_wait(FloorSem* s) {
    if (floor_try(s)) return;
    for (int i = 0; i < g_spin; ++i) {
        __builtin_ia32_pause();
        if (__atomic_load_n(&s->count, __ATOMIC_RELAXED) != 0 && floor_try(s)) return;
    }
    __atomic_fetch_add(&s->sleepers, 1, __ATOMIC_SEQ_CST);
    while (!floor_try(s)) futex(&s->count, FUTEX_WAIT, 0);
    __atomic_fetch_sub(&s->sleepers, 1, __ATOMIC_SEQ_CST);
}

void floor_post(FloorSem* s) {
    __atomic_fetch_add(&s->count, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s->sleepers, __ATOMIC_SEQ_CST) != 0) futex(&s->count, FUTEX_WAKE, 1);
}

void floor_serve() {
    QalShmConnBlock* b = &g_floor->block;
    uint64_t served = 0;
    for (;;) {
        bool seen = false;
        for (int i = 0; i < g_spin && !seen; ++i) {
            seen = __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE) == QAL_SHM_LETTER_RUN;
            __builtin_ia32_pause();
        }
        while (!seen) {
            __atomic_exchange_n(&b->server_word, QAL_SHM_SERVER_SLEEPS, __ATOMIC_SEQ_CST);
            seen = __atomic_load_n(&b->client_word, __ATOMIC_SEQ_CST) == QAL_SHM_LETTER_RUN;
            if (!seen) floor_wait(&g_floor->wake);
            __atomic_store_n(&b->server_word, 0u, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&g_floor->stop, __ATOMIC_ACQUIRE) != 0) return;
            seen = __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE) == QAL_SHM_LETTER_RUN;
        }
        __atomic_store_n(&b->client_word, static_cast<uint32_t>(QAL_SHM_LETTER_TAKEN),
                         __ATOMIC_RELAXED);
        // Echo: the reply data is the request data; the words are read as the server reads them.
        volatile int32_t words = b->word1 + b->word2 + b->word3 + b->word4;
        (void)words;
        memcpy(b->reply_data, b->request, sizeof b->reply_data);
        b->run_ids[0] = ++served;
        __atomic_store_n(&b->result, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&b->client_word, static_cast<uint32_t>(QAL_SHM_LETTER_ENDED),
                         __ATOMIC_RELEASE);
        floor_post(&g_floor->reply);
    }
}

bool start_floor(int cpu) {
    void* m =
        mmap(nullptr, sizeof(Floor), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    g_floor = static_cast<Floor*>(m);
    g_floor->lock.count = 1;
    g_floor->block.lock.holder = -1;
    fflush(nullptr);
    g_floor_peer = fork();
    if (g_floor_peer == 0) {
        pin_to(cpu);
        floor_serve();
        _exit(0);
    }
    return g_floor_peer > 0;
}

void stop_floor() {
    if (g_floor_peer <= 0) return;
    __atomic_store_n(&g_floor->stop, 1u, __ATOMIC_RELEASE);
    floor_post(&g_floor->wake);
    waitpid(g_floor_peer, nullptr, 0);
    g_floor_peer = -1;
    munmap(g_floor, sizeof(Floor));
}

// One request through the floor: the library's steps for a run, then the free of its run id.
bool floor_request() {
    static unsigned char data[128], reply[128];
    QalShmSlot* slot = &g_floor->slot;
    QalShmConnBlock* b = &g_floor->block;
    const pid_t me = getpid();
    __atomic_store_n(&slot->state, QAL_SLOT_RUN, __ATOMIC_RELAXED);                 // 1 state
    floor_wait(&g_floor->lock);                                                     // 2 lock
    __atomic_store_n(&b->lock.holder, static_cast<int32_t>(me), __ATOMIC_RELAXED);  // 3 holder
    __atomic_store_n(&b->client_word, static_cast<uint32_t>(QAL_SHM_LETTER_FILLING),
                     __ATOMIC_RELAXED);                                     // 4 'N'
    __atomic_store_n(&slot->state, QAL_SLOT_RUN_LOCKED, __ATOMIC_RELAXED);  // 5 locked state
    b->requester_pid = static_cast<uint32_t>(me);                           // 6 request fields
    b->word1 = qalrefd::kOpEcho;
    memcpy(b->request, data, sizeof b->request);
    b->word2 = 0;
    b->word3 = 0;
    b->word4 = 0;
    while (floor_try(&g_floor->reply)) {  // 7 drain
    }
    __atomic_exchange_n(&b->client_word, static_cast<uint32_t>(QAL_SHM_LETTER_RUN),
                        __ATOMIC_SEQ_CST);  // 8 publish
    if (__atomic_load_n(&b->server_word, __ATOMIC_RELAXED) == QAL_SHM_SERVER_SLEEPS)
        floor_post(&g_floor->wake);                                  // 9 wake
    floor_wait(&g_floor->reply);                                     // 10 reply
    int32_t result = __atomic_load_n(&b->result, __ATOMIC_ACQUIRE);  // 11 read back, unlock
    memcpy(reply, b->reply_data, sizeof reply);
    uint64_t id = b->run_ids[0];
    __atomic_store_n(&b->lock.holder, -1, __ATOMIC_RELAXED);
    floor_post(&g_floor->lock);
    __atomic_store_n(&slot->state, QAL_SLOT_ATTACHED, __ATOMIC_RELAXED);
    slot->in_use[id % QAL_SHM_RUN_IDS] = 1;  // the run id taken and freed again
    slot->in_use[id % QAL_SHM_RUN_IDS] = 0;
    return result == 0;
}

// Paired rounds of the floor and the library's run request; the median ratio.
double floor_ratio(int cpu, int n, double* best_floor, double* best_run) {
    if (!start_floor(cpu)) return -1;
    Rounds r;
    bool ok = paired_rounds(floor_request, run_request, n, &r);
    stop_floor();
    if (!ok || r.ratios.empty()) return -1;
    std::sort(r.ratios.begin(), r.ratios.end());
    *best_floor = r.best_base;
    *best_run = r.best_op;
    return r.ratios[r.ratios.size() / 2];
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
    Rounds r;
    for (auto _ : state) {
        if (!paired_rounds(pingpong, run_request, 20000, &r)) {
            state.SkipWithError("a run request failed");
        }
    }
    std::vector<double>& ratios = r.ratios;
    const double best_pp = r.best_base, best_run = r.best_op;
    stop_peer();
    double best_floor = 0, best_run_f = 0;
    const double over_floor = floor_ratio(cpu, 20000, &best_floor, &best_run_f);
    if (over_floor > 0) {
        state.counters["floor_ns"] = best_floor;
        state.counters["run_over_floor"] = over_floor;
        printf(
            "run request round trip over the floor (the bare exchange), %s: %.2fx (median of 15 "
            "paired rounds; best %.2f us vs %.2f us; goal %s)\n",
            one_core ? "one shared CPU" : "two CPUs", over_floor, best_run_f / 1000,
            best_floor / 1000, one_core ? "none, see the ping-pong" : "at most 1.2x");
        report_ns(one_core ? "Run/ratio: run round trip over the floor, one CPU"
                           : "Run/ratio: run round trip over the floor, two CPUs",
                  best_run_f, best_floor, over_floor, one_core ? "-" : "<= 1.2x",
                  over_floor <= 1.2);
    }
    // Allocations and system calls of 1000 requests (the server is awake and spinning, as in the
    // rounds above; the wake-ups the port makes when a side sleeps are system calls too).
    const uint64_t news = g_news.load();
    for (int i = 0; i < 1000; ++i) run_request();
    const uint64_t allocs = g_news.load() - news;
    const long calls = syscalls_of([] {
        for (int i = 0; i < 1000; ++i) run_request();
    });
    CcrExtBreak(g_session);
    pin_process(g_server, g_cpu_server);
    state.counters["allocations_per_1000"] = static_cast<double>(allocs);
    state.counters["syscalls_per_1000"] = static_cast<double>(calls);
    printf("1000 run requests: %llu allocations, %ld system calls%s\n",
           static_cast<unsigned long long>(allocs), calls,
           calls < 0 ? " (not counted: neither the tracepoint nor a seccomp trap is available)"
                     : "");
    if (!one_core) {
        char lib[48];
        snprintf(lib, sizeof lib, "%llu allocations", static_cast<unsigned long long>(allocs));
        report_row("Run/ratio: allocations per 1000 requests, two CPUs", lib, "0", 0,
                   "0 allocations", allocs == 0);
        // A side that falls asleep now and then costs a wake-up (a futex call) that is not the
        // request's own: fewer than one call in 100 requests counts as none per request.
        if (calls >= 0) {
            snprintf(lib, sizeof lib, "%ld system calls", calls);
            report_row("Run/ratio: system calls per 1000 requests, two CPUs", lib, "0", 0,
                       "0 per request (< 10)", calls < 10);
        }
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["pingpong_ns"] = best_pp;
    state.counters["run_ns"] = best_run;
    state.counters["run_over_pingpong"] = median;
    printf(
        "run request round trip over the %s ping-pong, %s: %.2fx (median of %zu paired "
        "rounds; best %.2f us vs %.2f us; goal at most %s)\n",
        one_core ? "futex" : "spin-then-futex", one_core ? "one shared CPU" : "two CPUs", median,
        ratios.size(), best_run / 1000, best_pp / 1000, one_core ? "1.2x" : "1.5x");
    report_ns(one_core ? "Run/ratio: run round trip over the futex ping-pong, one CPU"
                       : "Run/ratio: run round trip over the spin-then-futex ping-pong, two CPUs",
              best_run, best_pp, median, one_core ? "<= 1.2x" : "<= 1.5x",
              median <= (one_core ? 1.2 : 1.5));
}
BENCHMARK(BM_RunRatio)->Name("Run/ratio")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

// ---- the trace ------------------------------------------------------------------------------

// The run round trip as it was before the trace: the same run and free without the check.
bool run_request_untraced() {
    static unsigned char data[128], reply[128];
    int32_t id = -1;
    if (ccr::ext::run_idt(g_session, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0) != 0)
        return false;
    return ccr::ext::free_idt(g_session, id) == 0;
}

// What tracing may add to it: one write(2) of a line for each of the two calls, appended to a
// file beside the trace (lines as long as the trace's own for these calls).
int g_raw_fd = -1;
std::string g_run_line, g_free_line;
bool run_request_and_writes() {
    if (!run_request_untraced()) return false;
    return write(g_raw_fd, g_run_line.data(), g_run_line.size()) ==
               static_cast<ssize_t>(g_run_line.size()) &&
           write(g_raw_fd, g_free_line.data(), g_free_line.size()) ==
               static_cast<ssize_t>(g_free_line.size());
}

// The median ratio of paired rounds, with the best time of each side.
double median_of(Rounds& r) {
    std::sort(r.ratios.begin(), r.ratios.end());
    return r.ratios[r.ratios.size() / 2];
}

// Client and server on two CPUs. Off: the exported calls with QALTRACE unset against the calls
// without the check (goal within 1%). On: the exported calls tracing to a file against the
// untraced calls plus one write(2) of each line (goal at most 1x), and the system calls of 1000
// traced round trips beyond 1000 untraced ones (goal at most one for each traced call).
void BM_TraceRatio(benchmark::State& state) {
    g_spin = 1000;
    pin_process(g_server, g_cpu_server);
    unsetenv("QALTRACE");
    ccr::trace::restart();
    if (!open_session()) {
        state.SkipWithError("no session");
        return;
    }
    const std::string trace = g_root + "/bench.trace", raw = g_root + "/raw.trace";
    Rounds off, on;
    long untraced_calls = -1, traced_calls = -1;
    bool ok = true;
    for (auto _ : state) {
        ok = ok && paired_rounds(run_request_untraced, run_request, 4000, &off, 101);
        untraced_calls = syscalls_of([] {
            for (int i = 0; i < 1000; ++i) run_request_untraced();
        });

        setenv("QALTRACE", trace.c_str(), 1);
        ccr::trace::restart();
        ok = ok && run_request();  // the file is opened, and the lines learned
        std::ifstream in(trace);
        std::getline(in, g_run_line);
        std::getline(in, g_free_line);
        g_run_line += '\n';
        g_free_line += '\n';
        g_raw_fd = open(raw.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ok = ok && g_raw_fd >= 0 && g_free_line.size() > 1;
        ok = ok && paired_rounds(run_request_and_writes, run_request, 5000, &on);
        traced_calls = syscalls_of([] {
            for (int i = 0; i < 1000; ++i) run_request();
        });
        ok = ok && ccr::trace::lost() == 0;
        if (g_raw_fd >= 0) close(g_raw_fd);
        unsetenv("QALTRACE");
        ccr::trace::restart();
    }
    CcrExtBreak(g_session);
    unlink(trace.c_str());
    unlink(raw.c_str());
    if (!ok || off.ratios.empty() || on.ratios.empty()) {
        state.SkipWithError("a request failed, or a trace line was lost");
        return;
    }
    const double off_ratio = median_of(off), on_ratio = median_of(on);
    state.counters["untraced_ns"] = off.best_base;
    state.counters["trace_off_ns"] = off.best_op;
    state.counters["trace_off_over_untraced"] = off_ratio;
    state.counters["untraced_and_writes_ns"] = on.best_base;
    state.counters["trace_on_ns"] = on.best_op;
    state.counters["trace_on_over_writes"] = on_ratio;
    report_ns("Trace/ratio: run round trip with QALTRACE unset over the same without the check",
              off.best_op, off.best_base, off_ratio, "<= 1.01x", off_ratio <= 1.01);
    report_ns("Trace/ratio: traced run round trip over the untraced one plus a write(2) a line",
              on.best_op, on.best_base, on_ratio, "<= 1x", on_ratio <= 1.0);
    printf(
        "run round trip (run and free) with QALTRACE unset over the same without the trace's "
        "check: %.4fx (median of %zu paired rounds; best %.3f us vs %.3f us; goal within 1.01x)\n",
        off_ratio, off.ratios.size(), off.best_op / 1000, off.best_base / 1000);
    state.counters["trace_on_beyond_write_ns"] = (on.best_op - on.best_base) / 2;
    printf(
        "run round trip traced to a file over the untraced one plus a write(2) of each line: "
        "%.3fx (median of %zu paired rounds; best %.3f us vs %.3f us: %.0f ns for each traced "
        "call beyond its write, the making of the line; goal 1x)\n",
        on_ratio, on.ratios.size(), on.best_op / 1000, on.best_base / 1000,
        (on.best_op - on.best_base) / 2);
    if (untraced_calls >= 0 && traced_calls >= 0) {
        const double more = static_cast<double>(traced_calls - untraced_calls) / 2000.0;
        state.counters["syscalls_more_per_traced_call"] = more;
        printf(
            "system calls of 1000 round trips: %ld untraced, %ld traced: %.3f more for each "
            "traced call (goal at most 1, its write)\n",
            untraced_calls, traced_calls, more);
    } else {
        printf(
            "system calls not counted: neither the tracepoint nor a seccomp trap is available\n");
    }
}
BENCHMARK(BM_TraceRatio)->Name("Trace/ratio")->Iterations(1)->UseRealTime();

// ---- connect --------------------------------------------------------------------------------

// One connect round trip through CcrConnectSv. Between two connects the slot is put back to
// registered by hand, which is what an unregistration and a fresh registration would leave,
// without their pipe traffic, so that only the connect exchange is measured.
bool connect_once() {
    static unsigned char data[128], reply[128];
    CcrSysEntry* e = nullptr;
    if (CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0) != 0) return false;
    __atomic_store_n(&reinterpret_cast<QalShmSlot*>(e->slot)->state, QAL_SLOT_REGISTERED,
                     __ATOMIC_RELAXED);
    return true;
}

// The baseline of a connect: one run request (run and free) on the same slot, put to attached
// for it and back to registered after it, as connect_once puts its slot back.
CcrSysEntry* g_connected = nullptr;
bool run_between_connects() {
    auto* slot = reinterpret_cast<QalShmSlot*>(g_connected->slot);
    __atomic_store_n(&slot->state, QAL_SLOT_ATTACHED, __ATOMIC_RELAXED);
    static unsigned char data[128], reply[128];
    int32_t id = -1;
    bool ok = CcrExtRunIdt(g_connected, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0) == 0 &&
              CcrExtFreeIdt(g_connected, id) == 0;
    __atomic_store_n(&slot->state, QAL_SLOT_REGISTERED, __ATOMIC_RELAXED);
    return ok;
}

// Client and server on two CPUs, against the same spinning ping-pong as the run request, and
// against a run request in paired rounds of its own.
void BM_ConnectRatio(benchmark::State& state) {
    g_spin = 1000;
    pin_process(g_server, g_cpu_server);
    if (CcrSetProcExitF("DB01", 0, nullptr, 0) != 0 || !start_peer(g_cpu_server)) {
        state.SkipWithError("no registration or no peer");
        return;
    }
    Rounds r, vs_run;
    g_connected = ccr::ext::entry_find(0, "DB01");
    for (auto _ : state) {
        if (!paired_rounds(pingpong, connect_once, 10000, &r) ||
            !paired_rounds(run_between_connects, connect_once, 10000, &vs_run)) {
            state.SkipWithError("a connect failed");
        }
    }
    std::vector<double>& ratios = r.ratios;
    const double best_pp = r.best_base, best_con = r.best_op;
    stop_peer();
    if (CcrSysEntry* e = ccr::ext::entry_find(0, "DB01")) CcrUnsetProcExit(e);
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["pingpong_ns"] = best_pp;
    state.counters["connect_ns"] = best_con;
    state.counters["connect_over_pingpong"] = median;
    printf(
        "connect round trip over the spin-then-futex ping-pong, two CPUs: %.2fx (median of %zu "
        "paired rounds; best %.2f us vs %.2f us)\n",
        median, ratios.size(), best_con / 1000, best_pp / 1000);
    report_ns("Connect/ratio: connect round trip over the spin-then-futex ping-pong, two CPUs",
              best_con, best_pp, median, "-", true);
    if (!vs_run.ratios.empty()) {
        const double over_run = median_of(vs_run);
        state.counters["connect_over_run"] = over_run;
        printf(
            "connect round trip over a run request, two CPUs: %.2fx (median of %zu paired rounds; "
            "best %.2f us vs %.2f us; goal at most 1.3x)\n",
            over_run, vs_run.ratios.size(), vs_run.best_op / 1000, vs_run.best_base / 1000);
        report_ns("Connect/ratio: connect round trip over a run request, two CPUs", vs_run.best_op,
                  vs_run.best_base, over_run, "<= 1.3x", over_run <= 1.3);
    }
}
BENCHMARK(BM_ConnectRatio)->Name("Connect/ratio")->Iterations(1)->UseRealTime();

// ---- 8 and 64 client processes on the one connection block -----------------------------------

// Shared with the client processes through a file in the installation. phase: even while the
// clients idle, odd while they run requests; kQuit ends them. Each count on its own cache line.
struct Board {
    alignas(64) uint32_t phase;
    uint32_t ready;
    uint32_t failed;
    struct alignas(64) Count {
        uint64_t n;
    } done[kMaxClients];
};
constexpr uint32_t kQuit = 0xFFFFFFFFu;

Board* map_board(const std::string& path, bool create) {
    int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, sizeof(Board)) != 0) {
        close(fd);
        return nullptr;
    }
    void* m = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<Board*>(m);
}

// Idle clients sleep on the phase word until it changes, so that they take no CPU from the one
// client of the paired rounds (64 of them polling would); the parent wakes them at each change.
void board_wait(Board* b, uint32_t phase) {
    while (__atomic_load_n(&b->phase, __ATOMIC_ACQUIRE) == phase)
        syscall(SYS_futex, &b->phase, FUTEX_WAIT, phase, nullptr, nullptr, 0);
}

void board_set(Board* b, uint32_t phase) {
    __atomic_store_n(&b->phase, phase, __ATOMIC_RELEASE);
    syscall(SYS_futex, &b->phase, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The body of one client process (this program run again with --client K CPU BOARD): register,
// connect, then run requests whenever the phase is odd, counting them.
int client_main(int k, int cpu, const char* board_path) {
    pin_to(cpu);
    Board* b = map_board(board_path, false);
    if (b == nullptr) return 1;
    if (!open_session()) {
        __atomic_fetch_add(&b->failed, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    __atomic_fetch_add(&b->ready, 1, __ATOMIC_SEQ_CST);
    uint64_t n = 0;  // over all phases: the parent counts each round from the last one's end
    for (;;) {
        uint32_t ph = __atomic_load_n(&b->phase, __ATOMIC_ACQUIRE);
        if (ph == kQuit) break;
        if ((ph & 1) == 0) {
            board_wait(b, ph);
            continue;
        }
        while (__atomic_load_n(&b->phase, __ATOMIC_ACQUIRE) == ph) {
            if (!run_request()) {
                __atomic_fetch_add(&b->failed, 1, __ATOMIC_SEQ_CST);
                break;
            }
            __atomic_store_n(&b->done[k].n, ++n, __ATOMIC_RELAXED);
        }
        board_wait(b, ph);
    }
    CcrExtBreak(g_session);
    return 0;
}

// Paired rounds of 100 ms: this process alone, then the N clients (8 or 64) together. Reported:
// the throughput of the N over the one client's, and each client's share of the requests (of the
// lock) against the fair share of 1/N, the smallest and the largest over all rounds.
void BM_Clients(benchmark::State& state) {
    const int kClients = static_cast<int>(state.range(0));
    const auto kCount = static_cast<uint32_t>(kClients);
    pin_process(g_server, g_cpu_server);
    const std::string path = g_root + "/clients.board";
    Board* b = map_board(path, true);
    if (b == nullptr || !open_session()) {
        state.SkipWithError("no board or no session");
        return;
    }
    // With a placement, the clients share the pair's client CPU, as this process does; else
    // they take the CPUs this program was given (before it was pinned) in turn, the server's
    // excepted when there are others.
    std::vector<int> cpus;
    if (g_placement != "any") {
        cpus.push_back(g_cpu_client);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &g_allowed) && i != g_cpu_server) cpus.push_back(i);
        if (cpus.empty()) cpus.push_back(g_cpu_server);
    }
    const size_t client_cpus = std::min(cpus.size(), static_cast<size_t>(kClients));
    std::vector<pid_t> kids;
    fflush(nullptr);
    for (int k = 0; k < kClients; ++k) {
        pid_t p = fork();
        if (p == 0) {
            std::string ks = std::to_string(k), cs = std::to_string(cpus[k % cpus.size()]);
            execl("/proc/self/exe", "conn_bench", "--client", ks.c_str(), cs.c_str(), path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (p > 0) kids.push_back(p);
    }
    for (int t = 0; t < 500 && __atomic_load_n(&b->ready, __ATOMIC_ACQUIRE) +
                                       __atomic_load_n(&b->failed, __ATOMIC_ACQUIRE) <
                                   kCount;
         ++t)
        usleep(10000);
    std::vector<double> ratios;
    double min_share = 1e18, max_share = 0, best_one = 0, best_all = 0;
    bool ok = __atomic_load_n(&b->ready, __ATOMIC_ACQUIRE) == kCount;
    uint32_t phase = 0;
    for (auto _ : state) {
        for (int round = 0; ok && round < 10; ++round) {
            const double round_ns = 100e6;
            double t0 = now_ns();
            uint64_t one = 0;
            while (now_ns() - t0 < round_ns) {
                if (!run_request()) ok = false;
                ++one;
            }
            const double one_rate = one / ((now_ns() - t0) / 1e9);
            uint64_t before[kMaxClients];
            for (int k = 0; k < kClients; ++k)
                before[k] = __atomic_load_n(&b->done[k].n, __ATOMIC_RELAXED);
            board_set(b, ++phase);  // odd: run
            t0 = now_ns();
            usleep(static_cast<useconds_t>(round_ns / 1000));
            uint64_t got[kMaxClients], total = 0;
            for (int k = 0; k < kClients; ++k) {
                got[k] = __atomic_load_n(&b->done[k].n, __ATOMIC_RELAXED);
                got[k] -= before[k];
                total += got[k];
            }
            const double all_rate = total / ((now_ns() - t0) / 1e9);
            board_set(b, ++phase);  // even: idle
            usleep(2000);
            if (total == 0 || __atomic_load_n(&b->failed, __ATOMIC_ACQUIRE) != 0) {
                ok = false;
                break;
            }
            for (int k = 0; k < kClients; ++k) {
                double share = static_cast<double>(got[k]) * kClients / static_cast<double>(total);
                min_share = std::min(min_share, share);
                max_share = std::max(max_share, share);
            }
            ratios.push_back(all_rate / one_rate);
            best_one = std::max(best_one, one_rate);
            best_all = std::max(best_all, all_rate);
        }
    }
    board_set(b, kQuit);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    CcrExtBreak(g_session);
    munmap(b, sizeof(Board));
    if (!ok || ratios.empty()) {
        state.SkipWithError("a client failed");
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    state.counters["one_client_per_s"] = best_one;
    state.counters["clients_per_s"] = best_all;
    state.counters["clients_over_one"] = median;
    state.counters["min_share_over_fair"] = min_share;
    state.counters["max_share_over_fair"] = max_share;
    printf(
        "%d client processes on one connection block: throughput %.2fx of one client's (median "
        "of %zu paired rounds; best %.0f vs %.0f requests/s); each client's share of the lock "
        "%.2f to %.2f of the fair share (goal within 0.5 to 2)\n",
        kClients, median, ratios.size(), best_all, best_one, min_share, max_share);
    char all[32], one[32];
    snprintf(all, sizeof all, "%.0f requests/s", best_all);
    snprintf(one, sizeof one, "%.0f requests/s", best_one);
    const std::string row = "Clients/" + std::to_string(kClients) + ": " +
                            std::to_string(kClients) + " client processes on " +
                            std::to_string(client_cpus) + (client_cpus == 1 ? " CPU" : " CPUs") +
                            ", their ";
    bench::report((row + "throughput over one client's").c_str(), all, one, median, ">= 0.8x",
                  median >= 0.8);
    char shares[48];
    snprintf(shares, sizeof shares, "%.2f to %.2f", min_share, max_share);
    bench::report((row + "share of the lock over the fair share").c_str(), shares, "1", max_share,
                  "0.5x to 2x", min_share >= 0.5 && max_share <= 2);
}
BENCHMARK(BM_Clients)->Name("Clients")->Arg(8)->Arg(64)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--client") == 0)
        return client_main(atoi(argv[2]), atoi(argv[3]), argv[4]);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--placement=", 12) != 0) continue;
        g_placement = argv[i] + 12;
        if (g_placement != "any" && g_placement != "near" && g_placement != "far") {
            fprintf(stderr, "conn_bench: --placement is any, near or far\n");
            return 2;
        }
        for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
        --argc;
        break;
    }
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
