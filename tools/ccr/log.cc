// ccr log SYSTEM [TEXT]: appends TEXT as a record to the report log of SYSTEM, or shows the log.
// SYSTEM "-" is the default system.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

// The QALREPORT directory from the system's configuration file, or an empty text.
std::string report_dir(const char* sysname) {
    char path[260];
    if (CcrGetSysConfigPath(sysname, path) != 0) return "";
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) return "";
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    std::string dir;
    char line[1024];
    for (;;) {
        int32_t n = CcrEnvReadLine(&ctx, line, sizeof line);
        if (n < 0 || n >= static_cast<int32_t>(sizeof line)) break;
        char* cursor = nullptr;
        char delim = 0;
        CcrEnvLineInit(&cursor, line);
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delim);
        if (key == nullptr || strcmp(key, "QALREPORT") != 0) continue;
        const char* value = CcrEnvLineGetWord(&cursor, ",", &delim);
        if (value != nullptr) dir = value;
        break;
    }
    CcrEnvReadTerm(&ctx);
    NTapi_close(fd);
    return dir;
}

int show(const char* sysname) {
    std::string dir = report_dir(sysname);
    if (dir.empty()) {
        fprintf(stderr, "ccr log: system %s has no report log\n", sysname ? sysname : "(default)");
        return 1;
    }
    char path[1100];
    if (CcrMakePath(path, 1090, dir.c_str(), sysname != nullptr ? sysname : "qalreport") != 0) {
        fprintf(stderr, "ccr log: report directory too long\n");
        return 1;
    }
    strcat(path, ".log");
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "ccr log: %s: %s\n", path, strerror(errno));
        return 1;
    }
    char buf[65536];
    int32_t n;
    while ((n = NTapi_read(fd, buf, sizeof buf)) > 0)
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
    NTapi_close(fd);
    return n < 0 ? 1 : 0;
}

}  // namespace

int ccr_tool::cmd_log(int argc, char** argv) {
    const char* usage =
        "usage: ccr log SYSTEM [TEXT]\n"
        "Appends TEXT as a record to the report log of SYSTEM ('-': the default system), or\n"
        "shows the log. A TEXT of a product message (jvtNNNNNx:...) gets its severity word.\n";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fputs(usage, stderr);
        return 2;
    }
    const char* sysname = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    if (argc == 2) return show(sysname);
    switch (CcrUlogAppendText(sysname, argv[2])) {
        case 0:
            return 0;
        case 1:
            fprintf(stderr, "ccr log: system %s has no report log, or its settings are wrong\n",
                    argv[1]);
            return 1;
        default:
            fprintf(stderr, "ccr log: the record was not written (the event log says why)\n");
            return 1;
    }
}
