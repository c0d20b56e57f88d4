// One report-log append through the library (report mutex, open, position, write, close) beside
// the raw form of the same append: flock on a lock file, open, write, close, of the same bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "report/ulog.h"
#include "teskcli.h"

namespace {

namespace fs = std::filesystem;

constexpr char kText[] =
    "jvt13806i:System function 'WaitForMultipleObjects (in sem:120)' error occurred. Error "
    "code = 6 (SYSTEMNAME=DB1 )";

// A scratch installation: a registry naming its QAL directories, the system DB1's configuration
// file with its report directory, and the folder of the named objects. Removed at the end.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/teskcli-bench-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root + "/qal/ETC");
        fs::create_directories(root + "/qal/TMP");
        fs::create_directories(root + "/ipc");
        write(root + "/registry.reg",
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\n"
              "\"InstallPath\"=\"Q:\\\\qal\"\n\"DataPath\"=\"Q:\\\\qal\"\n");
        write(root + "/qal/ETC/DB1.cfg",
              "QALPRJCODE=219\nQALSYSTEMID=0\nQALREPORT=Q:\\qal\\TMP\nQALREPORTSIZE=0x7fffffff\n");
        setenv("QALPORT_REGISTRY", (root + "/registry.reg").c_str(), 1);
        setenv("QALPORT_DRIVES", ("C=/,Q=" + root).c_str(), 1);
        setenv("QALPORT_IPCDIR", (root + "/ipc").c_str(), 1);
        unsetenv("QALPORT_EVENTLOG");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string root;
};

// The bytes the library appends for kText: time stamp, CR LF, "qal: INFO: ", text, CR LF CR LF.
std::string record_bytes() {
    time_t now = time(nullptr);
    char stamp[32];
    ctime_r(&now, stamp);
    return std::string(stamp, 24) + "\r\nqal: INFO: " + kText + "\r\n\r\n";
}

void BM_LibraryAppend(benchmark::State& state) {
    Scratch s;
    if (ccr::msg::CcrUlogSetupEnv("DB1") != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (ccr::msg::CcrUlogWriteText(kText) != ccr::msg::UlogResult::kWritten) {
            state.SkipWithError("record dropped");
            break;
        }
    }
    CcrUlogTermEnv();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record_bytes().size()));
}
BENCHMARK(BM_LibraryAppend);

void BM_RawFlockAppend(benchmark::State& state) {
    Scratch s;
    const std::string log = s.root + "/qal/TMP/DB1.log";
    int lock = open((s.root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    for (auto _ : state) {
        const std::string rec = record_bytes();  // built per record, as the library does
        flock(lock, LOCK_EX);
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        ssize_t w = write(fd, rec.data(), rec.size());
        close(fd);
        flock(lock, LOCK_UN);
        benchmark::DoNotOptimize(w);
    }
    close(lock);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record_bytes().size()));
}
BENCHMARK(BM_RawFlockAppend);

}  // namespace

BENCHMARK_MAIN();
