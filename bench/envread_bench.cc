// Reading a configuration file entry by entry. The raw baseline reads the same file in the same
// 4096-byte blocks and finds its line feeds with memchr, the least that any line reader must do:
// the ratio shows what the reader's byte rules (carriage returns, NUL bytes, comments,
// parentheses) and the word cutting add.
//
// Sweep: the server environment of a system whose configuration file holds 1k, 10k or 100k keys,
// loaded (CcrExtOpenEnvFileF) and unloaded again, in rounds that alternate on one pinned CPU with
// the raw form of the same reading: the file's lines read and cut into their words, which any
// loader must do. A load in linear time keeps load_ns_per_key and load_over_read flat across the
// sizes (the duplicate-key check must not compare each key with all before it).
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

// A 64 KiB file of typical entries, comments and a parenthesised list now and then.
int config_fd() {
    static int fd = -1;
    if (fd < 0) {
        char tmpl[] = "/tmp/teskcli-envread-bench-XXXXXX";
        fd = mkstemp(tmpl);
        if (fd < 0) abort();
        unlink(tmpl);
        std::string text;
        for (int i = 0; text.size() < 65536; ++i) {
            text += "# entry " + std::to_string(i) + "\r\n";
            text += "KEY_" + std::to_string(i) + " = value_" + std::to_string(i) + ", 0x" +
                    std::to_string(i) + "  # trailing note\r\n";
            if (i % 8 == 0) text += "LIST_" + std::to_string(i) + " = (a, b,\r\n   c, d)\r\n";
        }
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    }
    return fd;
}

void cut(char* line) {
    char* cursor;
    char d;
    CcrEnvLineInit(&cursor, line);
    if (CcrEnvLineGetWord(&cursor, "=", &d) == nullptr) return;
    while (char* w = CcrEnvLineGetWord(&cursor, ",", &d)) benchmark::DoNotOptimize(w);
}

void BM_EnvReadLine(benchmark::State& state) {
    int fd = config_fd();
    char line[1024];
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        CcrEnvReadCtx ctx;
        CcrEnvReadInit(&ctx, fd);
        while (CcrEnvReadLine(&ctx, line, sizeof line) >= 0) cut(line);
        CcrEnvReadTerm(&ctx);
    }
    state.SetBytesProcessed(state.iterations() * lseek(fd, 0, SEEK_END));
}
BENCHMARK(BM_EnvReadLine);

void BM_EnvScanAndReadMultiLine(benchmark::State& state) {
    int fd = config_fd();
    char entry[1024];
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        CcrEnvReadCtx ctx;
        CcrEnvReadInit(&ctx, fd);
        int32_t lines;
        while (CcrEnvScanMultiLine(&ctx) >= 0 &&
               CcrEnvReadMultiLine(&ctx, entry, sizeof entry, &lines) >= 0)
            cut(entry);
        CcrEnvReadTerm(&ctx);
    }
    state.SetBytesProcessed(state.iterations() * lseek(fd, 0, SEEK_END));
}
BENCHMARK(BM_EnvScanAndReadMultiLine);

void BM_RawBlocksAndLineFeeds(benchmark::State& state) {
    int fd = config_fd();
    char buf[4096];
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t lines = 0;
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (const char* p = buf;
                 (p = static_cast<const char*>(
                      memchr(p, '\n', static_cast<size_t>(buf + n - p)))) != nullptr;
                 ++p)
                ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * lseek(fd, 0, SEEK_END));
}
BENCHMARK(BM_RawBlocksAndLineFeeds);

using bench::median;
using bench::now_ns;
using bench::Pinned;

// A scratch installation whose registry names its data directory, with the configuration files
// of the systems K1000, K10000 and K100000 (that many keys each). Removed at the end.
struct Sweep {
    Sweep() {
        char tmpl[] = "/tmp/teskcli-envread-sweep-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/qal/ETC");
        write("registry.reg",
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\n"
              "\"InstallPath\"=\"Q:\\\\qal\"\n\"DataPath\"=\"Q:\\\\qal\"\n");
        for (int n : {1000, 10000, 100000}) {
            std::string text;
            for (int i = 0; i < n; ++i) {
                text += "KEY_" + std::to_string(i) + " = value_" + std::to_string(i) + ", 0x" +
                        std::to_string(i % 4096) + "  # note\n";
            }
            write("qal/ETC/K" + std::to_string(n) + ".cfg", text);
        }
        setenv("QALPORT_REGISTRY", (root + "/registry.reg").c_str(), 1);
        setenv("QALPORT_DRIVES", ("C=/,Q=" + root).c_str(), 1);
        setenv("QALPORT_IPCDIR", (root + "/ipc").c_str(), 1);
        unsetenv("QALPORT_EVENTLOG");
    }
    ~Sweep() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        int fd = open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            abort();
        close(fd);
    }
    std::string root;
};

void BM_ServerEnvSweep(benchmark::State& state) {
    static Sweep sweep;  // one installation for the whole run: the home paths are cached
    const int n = static_cast<int>(state.range(0));
    const std::string sysname = "K" + std::to_string(n);
    const std::string path = sweep.root + "/qal/ETC/" + sysname + ".cfg";
    Pinned pinned;
    auto load = [&] {
        CcrSysEntry* entry = nullptr;
        if (CcrExtOpenEnvFileF(sysname.c_str(), &entry, 0) != 0) abort();
        CcrExtCloseEnvFile(entry);
    };
    auto raw = [&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        CcrEnvReadCtx ctx;
        CcrEnvReadInit(&ctx, fd);
        char line[1024];
        while (CcrEnvReadLine(&ctx, line, sizeof line) >= 0) cut(line);
        CcrEnvReadTerm(&ctx);
        close(fd);
    };
    std::vector<double> lib_ns, raw_ns, ratios;
    for (auto _ : state) {
        double t0 = now_ns();
        load();
        double t1 = now_ns();
        raw();
        double t2 = now_ns();
        lib_ns.push_back(t1 - t0);
        raw_ns.push_back(t2 - t1);
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    const double lib = median(lib_ns);
    state.counters["load_us"] = lib / 1e3;
    state.counters["read_us"] = median(raw_ns) / 1e3;
    state.counters["load_over_read"] = median(ratios);
    state.counters["load_ns_per_key"] = lib / n;
    char figure[96], lib_text[32], raw_text[32];
    snprintf(figure, sizeof figure, "server environment of %d keys, load over a raw read", n);
    snprintf(lib_text, sizeof lib_text, "%.0f us", lib / 1e3);
    snprintf(raw_text, sizeof raw_text, "%.0f us", median(raw_ns) / 1e3);
    bench::report(figure, lib_text, raw_text, median(ratios), "-", true);
}
BENCHMARK(BM_ServerEnvSweep)
    ->Name("ServerEnvSweep/keys")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
