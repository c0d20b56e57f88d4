// ccr log SYSTEM [TEXT]: appends TEXT as a record to the report log of SYSTEM, or shows the log.
// SYSTEM "-" is the default system.
//
// No function names a system's report log, so the tool finds its directory as the report log's
// set-up does: the first QALREPORT line of the system configuration file, read with the
// library's line reader.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr log SYSTEM [TEXT]\n"
    "Appends TEXT as a record to the report log of SYSTEM ('-': the default system), or\n"
    "shows the log. A TEXT of a product message (jvtNNNNNx:...) gets its severity word.\n"
    "The report log is the file SYSTEM.log (qalreport.log for the default system) in the\n"
    "directory that the QALREPORT line of the system configuration file names.\n"
    "Exit status 1 when the system has no report log or it cannot be read or written;\n"
    "2 for an invalid system name.\n";

// Where the report log of a system is, as its configuration file says.
struct Settings {
    bool found = false;   // a QALREPORT line with a value
    std::string dir;      // its value
    std::string problem;  // why there is none, in words (empty when found)
};

// Reads the QALREPORT directory of a system from its configuration file at path.
Settings read_settings(const char* path) {
    Settings s;
    const std::string shown = printable(path);
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) {
        s.problem = errno == ENOENT ? "its configuration file " + shown + " does not exist"
                                    : "its configuration file " + shown +
                                          " cannot be opened: " + strerror(errno);
        return s;
    }
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    char line[1024];
    for (long line_no = 1;; ++line_no) {
        int32_t n = CcrEnvReadLine(&ctx, line, sizeof line);
        if (n == -2) {
            s.problem = shown + " has no QALREPORT line";
            break;
        }
        if (n == -1) {
            s.problem = "a read of " + shown + " failed: " + strerror(ctx.err);
            break;
        }
        if (n >= static_cast<int32_t>(sizeof line)) {
            s.problem =
                shown + ": line " + std::to_string(line_no) + " has 1024 characters or more";
            break;
        }
        char* cursor = nullptr;
        char delim = 0;
        CcrEnvLineInit(&cursor, line);
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delim);
        if (key == nullptr || strcmp(key, "QALREPORT") != 0) continue;
        const char* value = CcrEnvLineGetWord(&cursor, ",", &delim);
        if (value == nullptr || value[0] == '\0') {
            s.problem = "the QALREPORT line of " + shown + " has no directory";
        } else {
            s.found = true;
            s.dir = value;
        }
        break;
    }
    CcrEnvReadTerm(&ctx);
    NTapi_close(fd);
    return s;
}

int show(const char* sysname, const char* label, const Settings& settings) {
    char path[1100];
    if (CcrMakePath(path, 1090, settings.dir.c_str(), sysname != nullptr ? sysname : "qalreport") !=
        0) {
        fail("log", "the report directory of %s is too long: %s", label,
             quoted(settings.dir.c_str()).c_str());
        return kFailed;
    }
    strcat(path, ".log");
    const std::string shown = printable(path);
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) {
            fail("log", "the report log of %s holds no record yet (%s does not exist)", label,
                 shown.c_str());
        } else {
            fail("log", "cannot open the report log of %s: %s: %s", label, shown.c_str(),
                 strerror(errno));
        }
        return kFailed;
    }
    int status = kOk;
    char buf[65536];
    std::string held;  // the whole log, when it goes to a terminal and is shown printable
    const bool terminal = isatty(1) == 1;
    for (;;) {
        int32_t n = NTapi_read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            fail("log", "a read of the report log %s failed: %s", shown.c_str(), strerror(errno));
            status = kFailed;
            break;
        }
        if (terminal) {
            held.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
            status = kFailed;  // main reports the failed output
            break;
        }
    }
    NTapi_close(fd);
    if (terminal) fputs(for_stdout(held).c_str(), stdout);
    return status;
}

}  // namespace

int ccr_tool::cmd_log(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kHelp, stdout);
        return kOk;
    }
    if (argc < 2 || argc > 3) {
        return usage_error("log", argc < 2 ? "a system is needed" : "too many arguments");
    }
    const char* sysname = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    if (!check_system("log", sysname, NameUse::kSystem)) return kUsage;
    const std::string label = system_label(sysname);
    char cfg[260];
    if (CcrGetSysConfigPath(sysname, cfg) != 0) return kUsage;
    if (argc == 2) {
        Settings settings = read_settings(cfg);
        if (!settings.found) {
            fail("log", "system %s has no report log: %s", label.c_str(), settings.problem.c_str());
            return kFailed;
        }
        return show(sysname, label.c_str(), settings);
    }
    switch (CcrUlogAppendText(sysname, argv[2])) {
        case 0:
            return kOk;
        case 1: {
            Settings settings = read_settings(cfg);
            if (!settings.found) {
                fail("log", "system %s has no report log: %s", label.c_str(),
                     settings.problem.c_str());
            } else {
                fail("log",
                     "the report-log settings of %s in %s are wrong (the event log says why)",
                     label.c_str(), printable(cfg).c_str());
            }
            return kFailed;
        }
        default:
            fail("log",
                 "the record was not written to the report log of %s (the event log says why)",
                 label.c_str());
            return kFailed;
    }
}
