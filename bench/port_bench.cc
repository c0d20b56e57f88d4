// Cross-process request/reply round trips through two port semaphores, opened by name on each
// call as the client's semaphore primitives do, beside two raw baselines in the same run: a bare
// futex ping-pong and a futex ping-pong that spins a bounded while first. Each is measured with
// the two processes pinned to two cores and to one core; the same exchange on handles kept open
// shows what opening by name adds. Also the cost of opening and closing a semaphore by name (a
// cache hit) beside one plain system call.
//
// The Ratio benchmarks run the round trips alternately (the kept-open one for reference) and
// report port_over_spin (goal at most 1.3 on two cores) and port_over_bare (goal at most 1.3 on one
// core).
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include "bench_util.h"
#include "port/win.h"

namespace {

enum class Kind { kBare, kSpin, kPort, kPortKept };
enum Pin { kTwoCores = 0, kOneCore = 1 };

constexpr int kBaselineSpin = 1000;  // the spin baseline's bound: rounds of pause, about 30 us here

// The words the raw baselines ping-pong on, and the stop flag of every peer.
struct Shared {
    alignas(64) uint32_t ping;
    alignas(64) uint32_t pong;
    alignas(64) uint32_t ping_waiters;
    alignas(64) uint32_t pong_waiters;
    alignas(64) uint32_t stop;
    uint32_t ready;
};

long futex(uint32_t* w, int op, uint32_t v) {
    return syscall(SYS_futex, w, op, v, nullptr, nullptr, 0);
}

bool take(uint32_t* w) {
    uint32_t one = 1;
    return __atomic_compare_exchange_n(w, &one, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void bare_wait(uint32_t* w) {
    while (!take(w)) futex(w, FUTEX_WAIT, 0);
}
void bare_post(uint32_t* w) {
    __atomic_store_n(w, 1u, __ATOMIC_SEQ_CST);
    futex(w, FUTEX_WAKE, 1);
}

void spin_wait(uint32_t* w, uint32_t* waiters) {
    for (int i = 0; i < kBaselineSpin; ++i) {
        if (__atomic_load_n(w, __ATOMIC_RELAXED) != 0 && take(w)) return;
        __builtin_ia32_pause();
    }
    __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    while (!take(w)) futex(w, FUTEX_WAIT, 0);
    __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
}
void spin_post(uint32_t* w, uint32_t* waiters) {
    __atomic_store_n(w, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(waiters, __ATOMIC_SEQ_CST) != 0) futex(w, FUTEX_WAKE, 1);
}

// The CPUs to pin to: the first two this process may use.
void pick_cpus(int* a, int* b) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    *a = *b = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &set)) continue;
        if (*a < 0)
            *a = i;
        else if (*b < 0)
            *b = i;
    }
    if (*b < 0) *b = *a;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string g_req, g_rep;  // the port semaphores' names

// A peer process answering round trips of one kind, pinned as asked. The caller is pinned too
// while the peer lives; its affinity is restored afterwards.
class Peer {
  public:
    Peer(Kind kind, Pin pin) : kind_(kind) {
        sh_ = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        sched_getaffinity(0, sizeof saved_, &saved_);
        int a, b;
        pick_cpus(&a, &b);
        pin_to(a);
        int peer_cpu = pin == kTwoCores ? b : a;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            pin_to(peer_cpu);
            serve();
            _exit(0);
        }
        while (__atomic_load_n(&sh_->ready, __ATOMIC_ACQUIRE) == 0) usleep(100);
    }
    ~Peer() {
        __atomic_store_n(&sh_->stop, 1u, __ATOMIC_SEQ_CST);
        trip();  // wakes the peer, which sees the stop flag and still answers
        waitpid(pid_, nullptr, 0);
        if (kept_req_ != nullptr) CloseHandle(kept_req_);
        if (kept_rep_ != nullptr) CloseHandle(kept_rep_);
        munmap(sh_, sizeof(Shared));
        sched_setaffinity(0, sizeof saved_, &saved_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // One request and its reply.
    void trip() {
        switch (kind_) {
            case Kind::kBare:
                bare_post(&sh_->ping);
                bare_wait(&sh_->pong);
                break;
            case Kind::kSpin:
                spin_post(&sh_->ping, &sh_->ping_waiters);
                spin_wait(&sh_->pong, &sh_->pong_waiters);
                break;
            case Kind::kPortKept:
                // The same exchange on handles kept open: what opening by name costs.
                if (kept_req_ == nullptr) {
                    kept_req_ = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, g_req.c_str());
                    kept_rep_ = OpenSemaphoreA(SYNCHRONIZE, FALSE, g_rep.c_str());
                }
                ReleaseSemaphore(kept_req_, 1, nullptr);
                WaitForMultipleObjects(1, &kept_rep_, FALSE, INFINITE);
                break;
            case Kind::kPort: {
                // As the client's post and wait primitives: open by name, one operation, close.
                HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, g_req.c_str());
                ReleaseSemaphore(h, 1, nullptr);
                CloseHandle(h);
                h = OpenSemaphoreA(SYNCHRONIZE, FALSE, g_rep.c_str());
                WaitForMultipleObjects(1, &h, FALSE, INFINITE);
                CloseHandle(h);
                break;
            }
        }
    }

    // Nanoseconds per round trip over n trips.
    double measure(int n) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (int i = 0; i < n; ++i) trip();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        return ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / n;
    }

  private:
    void serve() {
        HANDLE req = nullptr, rep = nullptr;
        bool port = kind_ == Kind::kPort || kind_ == Kind::kPortKept;
        if (port) {
            req = CreateSemaphoreA(nullptr, 0, 1000, g_req.c_str());
            rep = CreateSemaphoreA(nullptr, 0, 1000, g_rep.c_str());
        }
        __atomic_store_n(&sh_->ready, 1u, __ATOMIC_RELEASE);
        for (;;) {
            switch (kind_) {
                case Kind::kBare:
                    bare_wait(&sh_->ping);
                    break;
                case Kind::kSpin:
                    spin_wait(&sh_->ping, &sh_->ping_waiters);
                    break;
                case Kind::kPort:
                case Kind::kPortKept:
                    WaitForSingleObject(req, INFINITE);
                    break;
            }
            bool stop = __atomic_load_n(&sh_->stop, __ATOMIC_SEQ_CST) != 0;
            switch (kind_) {
                case Kind::kBare:
                    bare_post(&sh_->pong);
                    break;
                case Kind::kSpin:
                    spin_post(&sh_->pong, &sh_->pong_waiters);
                    break;
                case Kind::kPort:
                case Kind::kPortKept:
                    ReleaseSemaphore(rep, 1, nullptr);
                    break;
            }
            if (stop) break;
        }
        if (req != nullptr) CloseHandle(req);
        if (rep != nullptr) CloseHandle(rep);
    }

    Kind kind_;
    HANDLE kept_req_ = nullptr, kept_rep_ = nullptr;
    Shared* sh_ = nullptr;
    pid_t pid_ = -1;
    cpu_set_t saved_;
};

template <Kind K>
void BM_RoundTrip(benchmark::State& state) {
    Peer peer(K, static_cast<Pin>(state.range(0)));
    peer.measure(2000);  // warm up (and let adaptive spinning settle)
    for (auto _ : state) peer.trip();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_RoundTrip, Kind::kBare)
    ->Name("RoundTrip/bare_futex")
    ->Arg(kTwoCores)
    ->Arg(kOneCore)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, Kind::kSpin)
    ->Name("RoundTrip/spin_futex")
    ->Arg(kTwoCores)
    ->Arg(kOneCore)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, Kind::kPort)
    ->Name("RoundTrip/port_semaphores")
    ->Arg(kTwoCores)
    ->Arg(kOneCore)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, Kind::kPortKept)
    ->Name("RoundTrip/port_semaphores_kept_open")
    ->Arg(kTwoCores)
    ->Arg(kOneCore)
    ->UseRealTime();

// One report row of two times in nanoseconds (bench::report).
void report_ns(const char* figure, double library_ns, double baseline_ns, double ratio,
               const char* goal, bool met) {
    char lib[32], base[32];
    snprintf(lib, sizeof lib, "%.1f ns", library_ns);
    snprintf(base, sizeof base, "%.1f ns", baseline_ns);
    bench::report(figure, lib, base, ratio, goal, met);
}

// The four round trips measured alternately in rounds; the best round of each counts.
void BM_Ratio(benchmark::State& state) {
    Pin pin = static_cast<Pin>(state.range(0));
    const int trips = pin == kTwoCores ? 20000 : 5000;
    double best[4] = {1e18, 1e18, 1e18, 1e18};
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (Kind k : {Kind::kBare, Kind::kSpin, Kind::kPort, Kind::kPortKept}) {
                Peer peer(k, pin);
                peer.measure(trips / 10);
                double ns = peer.measure(trips);
                double& b = best[static_cast<int>(k)];
                b = std::min(b, ns);
            }
        }
    }
    state.counters["bare_ns"] = best[0];
    state.counters["spin_ns"] = best[1];
    state.counters["port_ns"] = best[2];
    state.counters["kept_ns"] = best[3];
    state.counters["port_over_spin"] = best[2] / best[1];
    state.counters["port_over_bare"] = best[2] / best[0];
    if (pin == kTwoCores) {
        report_ns("Ratio: port round trip over the spin-then-futex ping-pong, two cores", best[2],
                  best[1], best[2] / best[1], "<= 1.3x", best[2] / best[1] <= 1.3);
    } else {
        report_ns("Ratio: port round trip over the bare futex ping-pong, one core", best[2],
                  best[0], best[2] / best[0], "<= 1.3x", best[2] / best[0] <= 1.3);
    }
    report_ns(pin == kTwoCores ? "Ratio: port round trip, opened by name over kept open, two cores"
                               : "Ratio: port round trip, opened by name over kept open, one core",
              best[2], best[3], best[2] / best[3], "-", true);
}
BENCHMARK(BM_Ratio)
    ->Name("Ratio")
    ->Arg(kTwoCores)
    ->Arg(kOneCore)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Opening and closing by name a semaphore that another process made and keeps (the per-call
// cost of the primitives), beside one plain system call.
void BM_OpenClose(benchmark::State& state) {
    const char* name = "Global\\bench_open";
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    fflush(nullptr);
    pid_t server = fork();
    if (server == 0) {
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, name);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);  // until the parent is done
        CloseHandle(s);
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < 200000; ++i) benchmark::DoNotOptimize(syscall(SYS_getppid));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double syscall_ns = ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / 200000;
    uint64_t pairs = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
        benchmark::DoNotOptimize(h);
        CloseHandle(h);
        ++pairs;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    state.counters["syscall_ns"] = syscall_ns;
    if (pairs > 0) {
        const double pair_ns = ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) /
                               static_cast<double>(pairs);
        report_ns("OpenClose/by_name: open and close by name over one system call", pair_ns,
                  syscall_ns, pair_ns / syscall_ns, "-", true);
    }
    (void)!write(done[1], &c, 1);
    waitpid(server, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}
BENCHMARK(BM_OpenClose)->Name("OpenClose/by_name");

// Opening and closing by name a semaphore this process made, beside the same for one another
// process made, in alternating rounds on one pinned core: own_over_other should be about 1.
void BM_OpenCloseOwn(benchmark::State& state) {
    const char* other = "Global\\bench_other";
    const char* own = "Global\\bench_own";
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &cpus)) {
            CPU_SET(c, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    fflush(nullptr);
    pid_t server = fork();
    if (server == 0) {
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, other);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        CloseHandle(s);
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    HANDLE mine = CreateSemaphoreA(nullptr, 0, 1, own);
    auto round = [](const char* name) {
        constexpr int kCalls = 20000;
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (int i = 0; i < kCalls; ++i) {
            HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
            benchmark::DoNotOptimize(h);
            CloseHandle(h);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        return ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / kCalls;
    };
    std::vector<double> ratios;
    double own_ns = 0, other_ns = 0;
    for (auto _ : state) {
        for (int r = 0; r < 21; ++r) {
            double a = round(own), b = round(other);
            own_ns += a;
            other_ns += b;
            ratios.push_back(a / b);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["own_ns"] = own_ns / static_cast<double>(ratios.size());
    state.counters["other_ns"] = other_ns / static_cast<double>(ratios.size());
    state.counters["own_over_other"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    if (!ratios.empty())
        report_ns("OpenClose/own_vs_other: open and close of an own semaphore over another's",
                  own_ns / static_cast<double>(ratios.size()),
                  other_ns / static_cast<double>(ratios.size()), ratios[ratios.size() / 2], "-",
                  true);
    CloseHandle(mine);
    (void)!write(done[1], &c, 1);
    waitpid(server, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    sched_setaffinity(0, sizeof cpus, &cpus);
}
BENCHMARK(BM_OpenCloseOwn)->Name("OpenClose/own_vs_other")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A private IPC folder for the run.
    char dir[] = "/dev/shm/teskcli-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("QALPORT_IPCDIR", dir, 1);
    g_req = "Global\\bench_req";
    g_rep = "Global\\bench_rep";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
