// Converting text from the database's code set to the client's: CcrCsetConvFromQAL through the
// converter library, beside the C library's iconv on the same 8 MiB of Japanese text with the
// same code sets in the same run. The ratio (library throughput over raw throughput) is taken
// from neighbouring rounds, the two alternating on one pinned CPU; its median is reported.
#include <iconv.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "teskcli.h"

#include "bench_util.h"

namespace {

constexpr size_t kTextBytes = 8u << 20;

struct Pair {
    const char* database;  // the converter's names
    const char* client;
    const char* libc_from;  // the same code sets as the C library names them
    const char* libc_to;
};
const Pair kPairs[] = {
    {"U90", "UTF8", "EUC-JP", "UTF-8"},
    {"U90", "SJIS", "EUC-JP", "SHIFT_JIS"},
    {"SJIS", "UTF8", "SHIFT_JIS", "UTF-8"},
};

// 8 MiB of Japanese text in the given code set: kanji, kana, half-width katakana and ASCII.
const std::string& text(const char* libc_name) {
    static std::string cache[3];
    static const char* names[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (names[i] != nullptr && std::string(names[i]) == libc_name) return cache[i];
        if (names[i] == nullptr) {
            std::string utf8;
            const std::string line =
                "顧客番号 1024 の注文は東京の倉庫から発送されました。ｶﾞｲﾄﾞ ﾊ ｺﾁﾗ; C:\\data~1\n";
            while (utf8.size() < kTextBytes * 2) utf8 += line;
            iconv_t cd = iconv_open(libc_name, "UTF-8");
            std::string out(utf8.size(), '\0');
            char* ip = utf8.data();
            size_t il = utf8.size();
            char* op = out.data();
            size_t ol = out.size();
            if (cd == reinterpret_cast<iconv_t>(-1) ||
                iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
                abort();
            iconv_close(cd);
            out.resize(kTextBytes);
            // End on a whole line, so that no character is cut.
            out.resize(out.rfind('\n') + 1);
            names[i] = libc_name;
            cache[i] = out;
            return cache[i];
        }
    }
    abort();
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds for one conversion of the whole text through the library.
double library_round(const std::string& in, std::vector<char>& out) {
    char* ip = const_cast<char*>(in.data());
    uint32_t il = static_cast<uint32_t>(in.size());
    char* op = out.data();
    uint32_t ol = static_cast<uint32_t>(out.size());
    double t0 = now();
    if (CcrCsetConvFromQAL(0, &ip, &il, &op, &ol) != 0) abort();
    double t = now() - t0;
    benchmark::DoNotOptimize(op);
    return t;
}

double raw_round(iconv_t cd, const std::string& in, std::vector<char>& out) {
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    double t0 = now();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) abort();
    double t = now() - t0;
    benchmark::DoNotOptimize(op);
    return t;
}

void pin_first_cpu() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &set)) continue;
        CPU_ZERO(&set);
        CPU_SET(i, &set);
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
}

void BM_FromQAL(benchmark::State& state) {
    const Pair& p = kPairs[state.range(0)];
    state.SetLabel(std::string(p.database) + " to " + p.client);
    const std::string& in = text(p.libc_from);
    std::vector<char> out(in.size() * 2);
    CcrCsetAttr attr;
    CcrCsetAttrInit(&attr);
    CcrCsetAttrSetFromCode(&attr, p.client);
    CcrCsetAttrSetToCode(&attr, p.database);
    if (CcrCsetOpen(0, CCR_CSET_USE_ATTR, &attr) != 0) {
        state.SkipWithError(CcrCsetGetErrorMessage());
        return;
    }
    iconv_t cd = iconv_open(p.libc_to, p.libc_from);
    std::vector<double> ratios;
    double lib_best = 1e9, raw_best = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 9; ++round) {
            // Alternate which goes first, so neither always meets a warm or a cold cache.
            double lib, raw;
            if (round % 2 == 0) {
                lib = library_round(in, out);
                raw = raw_round(cd, in, out);
            } else {
                raw = raw_round(cd, in, out);
                lib = library_round(in, out);
            }
            ratios.push_back(raw / lib);
            lib_best = std::min(lib_best, lib);
            raw_best = std::min(raw_best, raw);
        }
    }
    iconv_close(cd);
    CcrCsetClose();
    std::sort(ratios.begin(), ratios.end());
    double mib = static_cast<double>(in.size()) / (1 << 20);
    state.counters["library_MiB_s"] = mib / lib_best;
    state.counters["raw_MiB_s"] = mib / raw_best;
    state.counters["ratio"] = ratios[ratios.size() / 2];
    char figure[96], lib_text[32], raw_text[32];
    snprintf(figure, sizeof figure, "code-set conversion %s to %s, throughput over iconv's",
             p.database, p.client);
    snprintf(lib_text, sizeof lib_text, "%.0f MiB/s", mib / lib_best);
    snprintf(raw_text, sizeof raw_text, "%.0f MiB/s", mib / raw_best);
    bench::report(figure, lib_text, raw_text, ratios[ratios.size() / 2], "-", true);
}
BENCHMARK(BM_FromQAL)
    ->Name("FromQAL_vs_raw_iconv")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // No registry: the converter library is the one found by name.
    setenv("QALPORT_REGISTRY", "/nonexistent/registry.reg", 1);
    pin_first_cpu();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
