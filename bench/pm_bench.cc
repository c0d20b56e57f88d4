// Walking performance-monitor records. The library walks 1 GiB of report files (PM_BENCH_MIB
// changes the amount) entry by entry through CcrPM_FileIO_NextIndex, which seeks, reads each
// block into its buffer and checks every record; the raw baseline reads the same files
// sequentially in pieces of one entry's block size (so that both touch the same amount of cache)
// and does nothing else. Both run from the page cache. After the
// Google Benchmark figures, paired rounds (library and baseline alternating, pinned to one CPU)
// give the ratio of the library's throughput to the baseline's; the goal is at least 0.8.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "pmwriter.h"
#include "teskcli.h"

namespace {

constexpr int32_t kFirstHour = 1216112400;  // 2008-07-15 09:00 UTC
constexpr uint32_t kRecord = 8192;          // bytes of each record's contents
constexpr int kRecordsPerEntry = 128;       // about 1 MiB an entry

struct Data {
    std::string dir;
    std::vector<std::string> files;
    int64_t bytes = 0;
    int32_t from = 0, to = 0;
};

const Data& data() {
    static Data* d = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        auto* d = new Data;
        char tmpl[] = "/tmp/teskcli-pm-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        d->dir = tmpl;
        const char* mib = getenv("PM_BENCH_MIB");
        const int64_t want = (mib != nullptr ? atoll(mib) : 1024) << 20;
        std::string contents(kRecord, 'r');
        std::vector<qalrefd::pm::WriterRecord> recs(kRecordsPerEntry);
        for (int i = 0; i < kRecordsPerEntry; ++i)
            recs[i] = {{'P', 'M', i % 2 ? 'D' : 'A', i % 2 ? 'B' : 'P'}, contents.data(), kRecord};
        qalrefd::pm::Writer w(0, d->dir.c_str(), nullptr);
        int64_t written = 0;
        int32_t t = kFirstHour;
        for (int i = 0; written < want; ++i) {
            t = kFirstHour + (i / 300) * 3600 + (i % 300) * 12;
            if (w.append(t, nullptr, recs.data(), recs.size()) != 0) abort();
            written += kRecordsPerEntry * (8 + kRecord);
        }
        w.close();
        d->from = kFirstHour;
        d->to = t;
        for (const auto& e : std::filesystem::directory_iterator(d->dir)) {
            d->files.push_back(e.path());
            d->bytes += static_cast<int64_t>(e.file_size());
        }
        std::sort(d->files.begin(), d->files.end());
        atexit([] { std::filesystem::remove_all(data().dir); });
        return d;
    }();
    return *d;
}

int64_t walk_library() {
    const Data& d = data();
    CcrPM_FileIO_Ctx ctx{};
    ctx.fd = -1;
    ctx.type = 0;
    ctx.dir = d.dir.c_str();
    ctx.start_time = &d.from;
    ctx.end_time = &d.to;
    int64_t bytes = 0;
    if (CcrPM_FileIO_Open(&ctx) != 0) abort();
    CcrPM_IndexEntry e;
    int32_t r;
    while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
        for (int s = 0; s < ctx.seg_count; ++s) bytes += e.segments[s][1];
        benchmark::DoNotOptimize(e.records);
    }
    if (r != 1) abort();
    CcrPM_FileIO_Close(&ctx);
    return bytes;
}

int64_t read_raw() {
    static std::vector<char> buf(kRecordsPerEntry * (8 + kRecord));
    int64_t bytes = 0;
    for (const std::string& f : data().files) {
        const int fd = open(f.c_str(), O_RDONLY);
        if (fd < 0) abort();
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) bytes += n;
        close(fd);
    }
    benchmark::DoNotOptimize(buf.data());
    return bytes;
}

void BM_PmWalkNextIndex(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(walk_library());
    state.SetBytesProcessed(state.iterations() * data().bytes);
}
BENCHMARK(BM_PmWalkNextIndex)->Unit(benchmark::kMillisecond);

void BM_RawSequentialRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_raw());
    state.SetBytesProcessed(state.iterations() * data().bytes);
}
BENCHMARK(BM_RawSequentialRead)->Unit(benchmark::kMillisecond);

double seconds_of(int64_t (*f)()) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    data();
    read_raw();  // into the page cache
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::vector<double> ratios;
    for (int round = 0; round < 9; ++round) {
        const double lib = seconds_of(walk_library);
        const double raw = seconds_of(read_raw);
        ratios.push_back(raw / lib);  // throughput of the library over the baseline's
    }
    std::sort(ratios.begin(), ratios.end());
    printf(
        "pm walk: %.1f MiB in %zu files; library/raw throughput ratio, median of %zu paired "
        "rounds: %.2f (goal >= 0.80; range %.2f..%.2f)\n",
        static_cast<double>(data().bytes) / (1 << 20), data().files.size(), ratios.size(),
        ratios[ratios.size() / 2], ratios.front(), ratios.back());
    const double med = ratios[ratios.size() / 2];
    bench::report("performance-monitor walk, throughput over a raw read", "-", "-", med, ">= 0.80x",
                  med >= 0.80);
    benchmark::Shutdown();
    return 0;
}
