// A registry lookup (open the key, read one value, close) reads and parses the registry file each
// time. The raw baseline is the bare open, read and close of the same file: the ratio shows what
// the parse adds to the file read that any fresh lookup must pay.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
