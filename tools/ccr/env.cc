// ccr env [SYSTEM]: a system's environment as the library sees it (envinst.cc), or the entries of
// its configuration file, read as the library reads them (the line reader and its word cutter).
// Everything a file holds is shown through printable(): a binary file cannot reach the terminal.
//
// Each view of a system's environment is one row of kViews; the instance view is the default.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr env [--instance | --file | --yrn] [SYSTEM]\n"
    "Shows the environment of SYSTEM (1 to 8 letters or digits), or of the default system when\n"
    "SYSTEM is left out, as the library reads it.\n"
    "  --instance  its client environment (project code, system id, map file), the keys of its\n"
    "              server environment and the installed product's information (the default)\n"
    "  --file      the entries of its system configuration file, one entry a line: the key,\n"
    "              '=' and its values separated by ', '; comments and empty lines left out\n"
    "  --yrn       the client and server environment of its YRN side and the SQL servers that\n"
    "              its YRN configuration lists\n"
    "Bytes that are not printable are shown as \\xHH.\n"
    "Exit status 1 when a part of the environment cannot be read (a message on standard error\n"
    "says which and why; with --file a line of 1024 characters or more is reported and\n"
    "skipped); 2 for an invalid system name or an unknown option.\n";

// The longest line the library's readers take; a longer one is an error in the file.
constexpr int32_t kLineMax = 1024;

// Prints one line's entry; nothing for a comment or an empty line.
void print_entry(char* line) {
    char* cursor = nullptr;
    char delimiter = 0;
    CcrEnvLineInit(&cursor, line);
    const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
    if (key == nullptr) return;
    std::string out = "  ";
    out += printable(key);
    out += " =";
    const char* sep = " ";
    while (const char* value = CcrEnvLineGetWord(&cursor, ",", &delimiter)) {
        out += sep;
        out += printable(value);
        sep = ", ";
    }
    puts(out.c_str());
}

int show_file(const char* sysname) {
    if (!check_system("env", sysname, NameUse::kSystem)) return kUsage;
    char path[260];
    if (CcrGetSysConfigPath(sysname, path) != 0) return kUsage;
    const std::string shown = printable(path);
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) {
        fail("env", "cannot read the system configuration file of %s: %s: %s",
             system_label(sysname).c_str(), shown.c_str(), strerror(errno));
        return kFailed;
    }
    printf("%s\n", shown.c_str());
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    int status = kOk;
    long line_no = 0;
    char line[kLineMax + 1];
    for (;;) {
        int32_t n = CcrEnvReadLine(&ctx, line, kLineMax);
        if (n == -2) break;
        if (n == -1) {
            fail("env", "%s: a read failed: %s", shown.c_str(), strerror(ctx.err));
            status = kFailed;
            break;
        }
        ++line_no;
        if (n >= kLineMax) {
            fail("env", "%s: line %ld: %d characters or more, skipped", shown.c_str(), line_no,
                 kLineMax);
            status = kFailed;
            // The rest of the line comes in further pieces; the last is shorter.
            while ((n = CcrEnvReadLine(&ctx, line, kLineMax)) >= kLineMax) {
            }
            if (n == -1) {
                fail("env", "%s: a read failed: %s", shown.c_str(), strerror(ctx.err));
                break;
            }
            if (n == -2) break;
            continue;
        }
        print_entry(line);
    }
    CcrEnvReadTerm(&ctx);
    if (NTapi_close(fd) != 0 && status == kOk) {
        fail("env", "%s: close failed: %s", shown.c_str(), strerror(errno));
        status = kFailed;
    }
    return status;
}

struct View {
    const char* option;
    int (*show)(const char* sysname);
};

const View kViews[] = {
    {"--instance", ccr_tool::show_instance_env},
    {"--file", show_file},
    {"--yrn", ccr_tool::show_yrn_env},
};

}  // namespace

int ccr_tool::cmd_env(int argc, char** argv) {
    const View* view = &kViews[0];
    const char* sysname = nullptr;
    int args = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kHelp, stdout);
            return kOk;
        }
        if (argv[i][0] == '-') {
            const View* found = nullptr;
            for (const View& v : kViews)
                if (strcmp(argv[i], v.option) == 0) found = &v;
            if (found == nullptr) {
                return usage_error("env", "unknown option " + quoted(argv[i]));
            }
            view = found;
            continue;
        }
        if (++args > 1) {
            return usage_error("env", "more than one system given");
        }
        sysname = argv[i];
    }
    ccr_tool::warn_registry("env");
    return view->show(sysname);
}
