// The cost of qalrefd's performance-monitor files on its request path. Two servers run in this
// process in a temporary installation: DB01 writes no performance-monitor files (the raw
// baseline), DB02 writes them (QALPMDIR); a client written out on the raw protocol (handles
// opened once, the client word, the semaphores) sends echo requests to each. The Google
// Benchmark figures (real time) are measured one after the other and only show the scale; the
// headline is the paired rounds that follow: the client pinned to one CPU, the threads of both
// servers on the same other one, a warm-up of both, then rounds of DB01 and DB02 side by side
// (which one goes first alternates), each round's ratio of DB02's throughput to DB01's from
// those two neighbouring measurements, the median of the rounds reported, with the median time
// per request of each side from the same rounds. Of two servers in one process the one started
// second measured up to 1.12x the first's throughput with neither writing files, so the rounds
// run twice: in this process (DB01 started first) and in a child with the start order swapped
// (--pm-first); the figure is the geometric mean of the two medians, in which the order's share
// cancels. The goal is at least 0.95. At the end the SQL-list files' request totals are added
// up and compared with the requests served.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "formats/objname.h"
#include "formats/pmrecords.h"
#include "formats/shmlayout.h"
#include "port/win.h"
#include "qalrefd.h"
#include "teskcli.h"

namespace {

constexpr int kPerRound = 5000;
constexpr int kRounds = 101;

void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One server in this process and a registered client of it.
struct Pair {
    qalrefd::Server server;
    std::thread monitor;
    HANDLE mapping = nullptr, lock = nullptr, wake = nullptr, reply = nullptr;
    QalShmConnBlock* block = nullptr;

    void open(const char* system, int sysid) {
        qalrefd::Options o;
        o.system = system;
        if (server.start(o) != 0) {
            fprintf(stderr, "qalrefd %s: %s\n", system, server.error().c_str());
            abort();
        }
        monitor = std::thread([this] { server.run(); });
        char name[64];
        ccr::env::object_name(name, sizeof name, ccr::env::ObjName::kSharedArea, 0xdb, sysid);
        mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
        auto* base =
            mapping != nullptr
                ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                : nullptr;
        if (base == nullptr) abort();
        auto* header = reinterpret_cast<QalShmHeader*>(base);
        auto* dir = reinterpret_cast<QalShmConnDir*>(base + header->conn_dir);
        block = reinterpret_cast<QalShmConnBlock*>(base + dir->block);
        auto sem = [](const char* n) {
            HANDLE h =
                OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (std::string("Global\\") + n).c_str());
            if (h == nullptr) abort();
            return h;
        };
        lock = sem(block->lock.name);
        wake = sem(block->wake.name);
        reply = sem(block->reply.name);
        // Registration through the pipe.
        QalRegMessage m = {};
        m.version = 1;
        memcpy(m.product, "QAL2", 4);
        memcpy(m.command, "REGP", 4);
        m.word24 = 100;
        m.word28 = 1;
        m.pid = static_cast<uint32_t>(getpid());
        memcpy(m.trailer, "2LAQ", 4);
        ccr::env::object_name(name, sizeof name, ccr::env::ObjName::kRegistrationPipe, 0xdb, sysid);
        HANDLE p =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QalRegReply r = {};
        DWORD n = 0;
        if (p == INVALID_HANDLE_VALUE || !WriteFile(p, &m, sizeof m, &n, nullptr) ||
            !ReadFile(p, &r, sizeof r, &n, nullptr) || r.slot == QAL_REG_REFUSED)
            abort();
        CloseHandle(p);
    }

    // One echo request, the client's side written out.
    void echo() {
        if (WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) abort();
        block->lock.holder = static_cast<int32_t>(getpid());
        block->client_word = QAL_SHM_LETTER_FILLING;
        block->requester_pid = static_cast<uint32_t>(getpid());
        block->word1 = qalrefd::kOpEcho;
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&block->client_word), 'R');
        if (__atomic_load_n(&block->server_word, __ATOMIC_SEQ_CST) == QAL_SHM_SERVER_SLEEPS)
            ReleaseSemaphore(wake, 1, nullptr);
        if (WaitForSingleObject(reply, INFINITE) != WAIT_OBJECT_0 || block->result != 0) abort();
        block->lock.holder = -1;
        ReleaseSemaphore(lock, 1, nullptr);
    }

    void close() {
        server.request_stop();
        monitor.join();
    }
};

bool g_pm_first = false;  // --pm-first: DB02 (writing files) is started before DB01

struct Setup {
    std::string root;
    Pair plain, pm;
};

Setup& setup() {
    static Setup* s = [] {
        auto* s = new Setup;
        char tmpl[] = "/tmp/teskcli-srvpm-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        s->root = tmpl;
        write_file(s->root + "/registry.reg",
                   "Windows Registry Editor Version 5.00\n\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\n"
                   "\"InstallPath\"=\"Q:\\\\qal\"\n\"DataPath\"=\"Q:\\\\qal\"\n");
        write_file(s->root + "/qal/ETC/DB01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n");
        write_file(s->root + "/qal/ETC/DB02.cfg",
                   "QALPRJCODE=219\nQALSYSTEMID=2\nQALPMDIR=Q:\\qal\\PM\n");
        std::filesystem::create_directories(s->root + "/qal/PM");
        std::filesystem::create_directories(s->root + "/ipc");
        setenv("QALPORT_REGISTRY", (s->root + "/registry.reg").c_str(), 1);
        setenv("QALPORT_DRIVES", ("C=/,Q=" + s->root).c_str(), 1);
        setenv("QALPORT_IPCDIR", (s->root + "/ipc").c_str(), 1);
        setenv("QALPORT_EVENTLOG", (s->root + "/events.log").c_str(), 1);
        if (g_pm_first) {
            s->pm.open("DB02", 2);
            s->plain.open("DB01", 1);
        } else {
            s->plain.open("DB01", 1);
            s->pm.open("DB02", 2);
        }
        return s;
    }();
    return *s;
}

void BM_EchoNoPmFiles(benchmark::State& state) {
    Pair& p = setup().plain;
    for (auto _ : state) p.echo();
}
BENCHMARK(BM_EchoNoPmFiles)->MinTime(1.0)->UseRealTime();

void BM_EchoWritingPmFiles(benchmark::State& state) {
    Pair& p = setup().pm;
    for (auto _ : state) p.echo();
}
BENCHMARK(BM_EchoWritingPmFiles)->MinTime(1.0)->UseRealTime();

// Nanoseconds per echo round trip over n of them.
double ns_per_echo(Pair& p, int n) {
    const double t0 = bench::now_ns();
    for (int i = 0; i < n; ++i) p.echo();
    return (bench::now_ns() - t0) / n;
}

// The requests that the PMWT records of the SQL-list files in dir between from and to account
// for; -1 when the files cannot be walked.
int64_t accounted(const std::string& dir, int32_t from, int32_t to) {
    CcrPM_FileIO_Ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fd = -1;
    ctx.type = 1;
    ctx.dir = dir.c_str();
    ctx.name = "DB02";
    ctx.start_time = &from;
    ctx.end_time = &to;
    int64_t total = 0;
    int32_t r = CcrPM_FileIO_Open(&ctx);
    CcrPM_IndexEntry e;
    while (r == 0 && (r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
        const uint8_t* p = e.records;
        for (uint32_t i = 0; i < e.segments[0][0] + e.segments[1][0]; ++i) {
            uint32_t length;
            memcpy(&length, p + 4, 4);
            if (memcmp(p, "PMWT", 4) == 0 && length == 8 + sizeof(ccr::pm::PmOpTotals)) {
                ccr::pm::PmOpTotals t;
                memcpy(&t, p + 8, sizeof t);
                total += t.count;
            }
            p += length;
        }
    }
    CcrPM_FileIO_Close(&ctx);
    return r == 1 ? total : -1;
}

// The paired rounds of one process: the median ratio and the median time per request of each side.
struct Paired {
    double ratio, with_ns, without_ns, low, high;
};
Paired paired_rounds(Setup& s) {
    ns_per_echo(s.plain, kPerRound);  // warm-up of both
    ns_per_echo(s.pm, kPerRound);
    std::vector<double> ratios, plain_ns, pm_ns;
    for (int round = 0; round < kRounds; ++round) {
        double plain = 0, pm = 0;
        if (round % 2 == 0) {
            plain = ns_per_echo(s.plain, kPerRound);
            pm = ns_per_echo(s.pm, kPerRound);
        } else {
            pm = ns_per_echo(s.pm, kPerRound);
            plain = ns_per_echo(s.plain, kPerRound);
        }
        ratios.push_back(plain / pm);  // throughput writing the files over the baseline's
        plain_ns.push_back(plain);
        pm_ns.push_back(pm);
    }
    std::sort(ratios.begin(), ratios.end());
    return {bench::median(ratios), bench::median(pm_ns), bench::median(plain_ns), ratios.front(),
            ratios.back()};
}

// The child's rounds, with the start order swapped: false when it could not be run.
bool child_rounds(Paired* out) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    FILE* child = popen(("'" + std::string(self) + "' --pm-first").c_str(), "r");
    if (child == nullptr) return false;
    char line[512];
    bool got = false;
    while (fgets(line, sizeof line, child) != nullptr)
        if (sscanf(line, "pm-first rounds %lf %lf %lf %lf %lf", &out->ratio, &out->with_ns,
                   &out->without_ns, &out->low, &out->high) == 5)
            got = true;
    return pclose(child) == 0 && got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--pm-first") == 0) g_pm_first = true;
    // The client is pinned to one CPU; every thread of both servers, made before that, to one
    // other, the same for both: two CPUs of the set may be near (sharing a core or a cache) or
    // far, and a server placed near the client while the other is far would make the ratio
    // the placement's. The file writer shares its request thread's CPU, so its cost is counted.
    cpu_set_t all, one, server;
    CPU_ZERO(&one);
    CPU_ZERO(&server);
    const int client_cpu = sched_getcpu();
    CPU_SET(client_cpu, &one);
    if (sched_getaffinity(0, sizeof all, &all) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (c != client_cpu && CPU_ISSET(c, &all)) {
                CPU_SET(c, &server);
                break;
            }
    }
    if (CPU_COUNT(&server) > 0) sched_setaffinity(0, sizeof server, &server);
    const int32_t from = static_cast<int32_t>(time(nullptr)) - 1;
    Setup& s = setup();
    sched_setaffinity(0, sizeof one, &one);
    if (g_pm_first) {
        const Paired p = paired_rounds(s);
        printf("pm-first rounds %.6f %.3f %.3f %.6f %.6f\n", p.ratio, p.with_ns, p.without_ns,
               p.low, p.high);
        s.plain.close();
        s.pm.close();
        std::filesystem::remove_all(s.root);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    const Paired first = paired_rounds(s);
    const uint32_t requests = s.pm.server.counter(qalrefd::kRequests);
    const uint32_t dropped = s.pm.server.counter(qalrefd::kPmDropped);
    const uint32_t entries = s.pm.server.counter(qalrefd::kPmEntries);
    const uint32_t failed = s.pm.server.counter(qalrefd::kPmFailures);
    s.plain.close();
    s.pm.close();
    const uint32_t served = s.pm.server.counter(qalrefd::kRequests);
    const int64_t in_files =
        accounted(s.root + "/qal/PM", from, static_cast<int32_t>(time(nullptr)) + 1);
    std::filesystem::remove_all(s.root);

    sched_setaffinity(0, sizeof all, &all);  // the child chooses its CPUs as this process did
    Paired second{};
    if (!child_rounds(&second)) {
        fprintf(stderr, "server pm: the rounds with the start order swapped could not be run\n");
        return 1;
    }
    const double ratio = std::sqrt(first.ratio * second.ratio);
    const double with = std::sqrt(first.with_ns * second.with_ns);
    const double without = std::sqrt(first.without_ns * second.without_ns);
    printf(
        "server pm: echo throughput writing performance-monitor files / without, %d paired rounds "
        "of %d in each start order: %.3f (goal >= 0.95; geometric mean of the medians %.3f with "
        "the server without files started first, range %.3f..%.3f, and %.3f with it started "
        "second, range %.3f..%.3f); per request %.0f ns writing, %.0f ns without (the same means "
        "of the medians); %u requests, %u not in the files, %u entries written, %u failed\n",
        kRounds, kPerRound, ratio, first.ratio, first.low, first.high, second.ratio, second.low,
        second.high, with, without, requests, dropped, entries, failed);
    printf("server pm: %lld of %u served requests in the SQL-list files' totals%s\n",
           static_cast<long long>(in_files), served,
           in_files == served ? "" : " (THE FILES MISS REQUESTS)");
    char with_text[32], without_text[32];
    snprintf(with_text, sizeof with_text, "%.0f ns/request", with);
    snprintf(without_text, sizeof without_text, "%.0f ns/request", without);
    bench::report("qalrefd echo throughput writing PM files over none", with_text, without_text,
                  ratio, ">= 0.95x", ratio >= 0.95);
    benchmark::Shutdown();
    return 0;
}
