// A registry lookup (open the key, read one value, close) reads and parses the registry file each
// time. The raw baseline is the bare open, read and close of the same file: the ratio shows what
// the parse adds to the file read that any fresh lookup must pay.
//
// Sweep: one key of 1k, 10k and 100k values (the largest near the file's 1 MiB limit), its last
// value looked up, in rounds that alternate on one pinned CPU with the raw read of the same file
// that finds its line feeds.
// A lookup in linear time keeps lookup_ns_per_value and lookup_over_read flat across the sizes.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "port/win.h"

namespace {

const char* registry() {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/teskcli-registry-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        std::string text = "Windows Registry Editor Version 5.00\r\n";
        for (const char* k : {"QAL", "ZEPT", "TROV", "DORQ"}) {
            text += std::string("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\") + k +
                    "\\CurrentVersion]\r\n\"InstallPath\"=\"C:\\\\Program Files\\\\" + k +
                    "\"\r\n\"DataPath\"=\"D:\\\\data\\\\" + k + "\"\r\n";
        }
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            abort();
        close(fd);
        path = tmpl;
        setenv("QALPORT_REGISTRY", tmpl, 1);
        atexit([] { unlink(path.c_str()); });
    }
    return path.c_str();
}

void BM_RegistryLookup(benchmark::State& state) {
    registry();
    char buf[260];
    for (auto _ : state) {
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Quillmora\\DORQ\\CurrentVersion",
                          0, KEY_READ, &h) != ERROR_SUCCESS)
            abort();
        DWORD n = 128;
        if (RegQueryValueExA(h, "InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buf),
                             &n) != ERROR_SUCCESS)
            abort();
        RegCloseKey(h);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_RegistryLookup);

void BM_RawReadFile(benchmark::State& state) {
    const char* path = registry();
    char buf[4096];
    for (auto _ : state) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_RawReadFile);

using bench::median;
using bench::now_ns;
using bench::Pinned;

// A registry file of one key with n values; names of three letters or digits and a one-letter
// text keep 100k values below the 1 MiB limit. Returns the path; the last value's name in *last.
std::string sweep_file(int n, std::string* last) {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    char tmpl[] = "/tmp/teskcli-registry-sweep-XXXXXX";
    int fd = mkstemp(tmpl);
    std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sweep]\n";
    for (int i = 0; i < n; ++i) {
        char name[4] = {kDigits[i / (62 * 62) % 62], kDigits[i / 62 % 62], kDigits[i % 62], 0};
        text += std::string("\"") + name + "\"=\"v\"\n";
        if (i == n - 1) *last = name;
    }
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    return tmpl;
}

void BM_RegistrySweep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string last;
    const std::string path = sweep_file(n, &last);
    setenv("QALPORT_REGISTRY", path.c_str(), 1);
    Pinned pinned;
    auto lookup = [&] {
        HKEY h = nullptr;
        char buf[260];
        DWORD size = 128;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sweep", 0, KEY_READ, &h) !=
                ERROR_SUCCESS ||
            RegQueryValueExA(h, last.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf),
                             &size) != ERROR_SUCCESS)
            abort();
        RegCloseKey(h);
        benchmark::DoNotOptimize(buf);
    };
    // The least any lookup must do: read the file and find its line feeds.
    auto raw = [&] {
        char buf[4096];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        size_t lines = 0;
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (const char* p = buf;
                 (p = static_cast<const char*>(
                      memchr(p, '\n', static_cast<size_t>(buf + n - p)))) != nullptr;
                 ++p)
                ++lines;
        }
        close(fd);
        benchmark::DoNotOptimize(lines);
    };
    std::vector<double> lib_ns, raw_ns, ratios;
    for (auto _ : state) {
        double t0 = now_ns();
        lookup();
        double t1 = now_ns();
        raw();
        double t2 = now_ns();
        lib_ns.push_back(t1 - t0);
        raw_ns.push_back(t2 - t1);
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    unlink(path.c_str());
    const double lib = median(lib_ns);
    state.counters["lookup_us"] = lib / 1e3;
    state.counters["read_us"] = median(raw_ns) / 1e3;
    state.counters["lookup_over_read"] = median(ratios);
    state.counters["lookup_ns_per_value"] = lib / n;
    char figure[96], lib_text[32], raw_text[32];
    snprintf(figure, sizeof figure, "registry of %d values, lookup over a raw read", n);
    snprintf(lib_text, sizeof lib_text, "%.0f us", lib / 1e3);
    snprintf(raw_text, sizeof raw_text, "%.0f us", bench::median(raw_ns) / 1e3);
    bench::report(figure, lib_text, raw_text, bench::median(ratios), "-", true);
}
BENCHMARK(BM_RegistrySweep)
    ->Name("RegistrySweep/values")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
