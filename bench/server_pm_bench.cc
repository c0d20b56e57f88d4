// The cost of qalrefd's performance-monitor files on its request path. Two servers run in this
// process in a temporary installation: DB01 writes no performance-monitor files (the raw
// baseline), DB02 writes them (QALPMDIR); a client written out on the raw protocol (handles
// opened once, the client word, the semaphores) sends echo requests to each. After the Google
// Benchmark figures, paired rounds (alternating between the two servers, the client pinned to one
// CPU, the servers on the same two others) give the ratio of DB02's request throughput to DB01's; the goal is at least 0.95.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "formats/objname.h"
#include "formats/shmlayout.h"
#include "port/win.h"
#include "qalrefd.h"

namespace {

constexpr int kPerRound = 20000;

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
        s->plain.open("DB01", 1);
        s->pm.open("DB02", 2);
        return s;
    }();
    return *s;
}

void BM_EchoNoPmFiles(benchmark::State& state) {
    Pair& p = setup().plain;
    for (auto _ : state) p.echo();
}
BENCHMARK(BM_EchoNoPmFiles)->MinTime(1.0);

void BM_EchoWritingPmFiles(benchmark::State& state) {
    Pair& p = setup().pm;
    for (auto _ : state) p.echo();
}
BENCHMARK(BM_EchoWritingPmFiles)->MinTime(1.0);

double seconds_of(Pair& p) {
    const auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) p.echo();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The client is pinned to one CPU; the threads of both servers, made before that, to the
    // same two others (the request thread and the file writer may run side by side), so that
    // neither server shares the client's CPU and both are placed alike.
    cpu_set_t all, one, two;
    CPU_ZERO(&one);
    CPU_ZERO(&two);
    const int client_cpu = sched_getcpu();
    CPU_SET(client_cpu, &one);
    if (sched_getaffinity(0, sizeof all, &all) == 0) {
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (c != client_cpu && CPU_ISSET(c, &all)) CPU_SET(c, &two), ++n;
    }
    if (CPU_COUNT(&two) > 0) sched_setaffinity(0, sizeof two, &two);
    Setup& s = setup();
    sched_setaffinity(0, sizeof one, &one);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::vector<double> ratios;
    for (int round = 0; round < 31; ++round) {
        const double plain = seconds_of(s.plain);
        const double pm = seconds_of(s.pm);
        ratios.push_back(plain / pm);  // throughput writing the files over the baseline's
    }
    std::sort(ratios.begin(), ratios.end());
    const uint32_t requests = s.pm.server.counter(qalrefd::kRequests);
    const uint32_t dropped = s.pm.server.counter(qalrefd::kPmDropped);
    printf(
        "server pm: echo round trips writing performance-monitor files / without, throughput "
        "ratio, median of %zu paired rounds of %d: %.3f (goal >= 0.95; range %.3f..%.3f); "
        "%u requests, %u not recorded, %u entries written, %u failed\n",
        ratios.size(), kPerRound, ratios[ratios.size() / 2], ratios.front(), ratios.back(),
        requests, dropped, s.pm.server.counter(qalrefd::kPmEntries),
        s.pm.server.counter(qalrefd::kPmFailures));
    s.plain.close();
    s.pm.close();
    std::filesystem::remove_all(s.root);
    benchmark::Shutdown();
    return 0;
}
