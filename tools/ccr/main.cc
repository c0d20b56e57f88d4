// ccr: a command-line client over the library's public API, one subcommand per task.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "teskcli.h"

namespace {

struct Command {
    const char* name;
    const char* usage;
    int (*run)(int argc, char** argv);
};

int usage(FILE* out);

const Command kCommands[] = {
    {"help", "help                 this text", ccr_tool::cmd_help},
    {"paths", "paths [SYSTEM]       installation directories and configuration file names",
     ccr_tool::cmd_paths},
    {"env", "env [VIEW] [SYSTEM]  a system's environments (VIEW: --instance, --file, --yrn)",
     ccr_tool::cmd_env},
    {"log", "log SYSTEM [TEXT]    append TEXT to a system's report log, or show it ('-': default)",
     ccr_tool::cmd_log},
    {"msg", "msg CODE [INSERT...] a catalogue message (-m MODE, -s SYSTEM; --list: all)",
     ccr_tool::cmd_msg},
    {"pm", "pm list|dump|plot DIR ...  performance-monitor files of a span (pm --help)",
     ccr_tool::cmd_pm},
};

int usage(FILE* out) {
    fprintf(out,
            "usage: ccr COMMAND [ARG...]\n"
            "A client of the database product's runtime library.\n\ncommands:\n");
    for (const Command& c : kCommands) fprintf(out, "  %s\n", c.usage);
    fprintf(out, "\nexit status: 0 success, 1 the operation failed, 2 bad arguments or input\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int ccr_tool::cmd_help(int, char**) { return usage(stdout); }

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)
        return usage(argc < 2 ? stderr : stdout);
    for (const Command& c : kCommands) {
        if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    }
    fprintf(stderr, "ccr: unknown command '%s'\n", argv[1]);
    return usage(stderr);
}
