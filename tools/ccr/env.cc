// ccr env [SYSTEM]: a system's environment as the library sees it (envinst.cc), or the entries of
// its configuration file, read as the library reads them (the line reader and its word cutter).
//
// Each view of a system's environment is one row of kViews; the instance view is the default.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

const char kUsage[] =
    "usage: ccr env [--instance | --file | --yrn] [SYSTEM]\n"
    "Shows the environment of SYSTEM (1 to 8 letters or digits), or of the default system when\n"
    "SYSTEM is left out.\n"
    "  --instance  its client environment (project code, system id, map file), the keys of its\n"
    "              server environment and the installed product's information (the default)\n"
    "  --file      the entries of its system configuration file, one entry a line: the key,\n"
    "              '=' and its values separated by ', '; comments and empty lines left out\n"
    "  --yrn       the client and server environment of its YRN side and the SQL servers that\n"
    "              its YRN configuration lists\n"
    "Exit status 1 when a part of the environment cannot be read (the output says which);\n"
    "2 for an invalid system name, or, with --file, a file that cannot be read or a line of\n"
    "1024 characters or more (reported and skipped).\n";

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
    out += key;
    out += " =";
    const char* sep = " ";
    while (const char* value = CcrEnvLineGetWord(&cursor, ",", &delimiter)) {
        out += sep;
        out += value;
        sep = ", ";
    }
    puts(out.c_str());
}

int show_file(const char* sysname) {
    char path[260];
    if (CcrGetSysConfigPath(sysname, path) != 0) {
        fprintf(stderr, "ccr env: invalid system name '%s'%s\n", sysname != nullptr ? sysname : "",
                sysname == nullptr ? " (from QALSYSTEMNAMECCR or QALNAMEDUMMY)" : "");
        fprintf(stderr, "a system name has 1 to 8 letters or digits\n");
        return 2;
    }
    int32_t fd = NTapi_open(path, 0);
    if (fd < 0) {
        fprintf(stderr, "ccr env: cannot open %s: %s\n", path, strerror(errno));
        return 2;
    }
    printf("%s\n", path);
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    int status = 0;
    long line_no = 0;
    char line[kLineMax + 1];
    for (;;) {
        int32_t n = CcrEnvReadLine(&ctx, line, kLineMax);
        if (n == -2) break;
        if (n == -1) {
            fprintf(stderr, "ccr env: %s: read failed: %s\n", path, strerror(ctx.err));
            status = 2;
            break;
        }
        ++line_no;
        if (n >= kLineMax) {
            fprintf(stderr, "ccr env: %s: line %ld: %d characters or more, skipped\n", path,
                    line_no, kLineMax);
            status = 2;
            // The rest of the line comes in further pieces; the last is shorter.
            while ((n = CcrEnvReadLine(&ctx, line, kLineMax)) >= kLineMax) {
            }
            if (n == -1) {
                fprintf(stderr, "ccr env: %s: read failed: %s\n", path, strerror(ctx.err));
                break;
            }
            if (n == -2) break;
            continue;
        }
        print_entry(line);
    }
    CcrEnvReadTerm(&ctx);
    NTapi_close(fd);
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
            fputs(kUsage, stdout);
            return 0;
        }
        if (argv[i][0] == '-') {
            const View* found = nullptr;
            for (const View& v : kViews)
                if (strcmp(argv[i], v.option) == 0) found = &v;
            if (found == nullptr) {
                fprintf(stderr, "ccr env: unknown option '%s'\n", argv[i]);
                fputs(kUsage, stderr);
                return 2;
            }
            view = found;
            continue;
        }
        if (++args > 1) {
            fputs(kUsage, stderr);
            return 2;
        }
        sysname = argv[i];
    }
    ccr_tool::warn_registry("env");
    return view->show(sysname);
}
