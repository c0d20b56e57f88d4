// Reading a configuration file entry by entry. The raw baseline reads the same file in the same
// 4096-byte blocks and finds its line feeds with memchr, the least that any line reader must do:
// the ratio shows what the reader's byte rules (carriage returns, NUL bytes, comments,
// parentheses) and the word cutting add.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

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
            for (const char* p = buf; (p = static_cast<const char*>(memchr(
                                           p, '\n', static_cast<size_t>(buf + n - p)))) != nullptr;
                 ++p)
                ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * lseek(fd, 0, SEEK_END));
}
BENCHMARK(BM_RawBlocksAndLineFeeds);

}  // namespace

BENCHMARK_MAIN();
