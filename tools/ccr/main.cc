// ccr: a command-line client over the library's public API, one subcommand per task.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "teskcli.h"

#ifndef CCR_TOOL_VERSION
#error "the build gives the version (the project's version, as the shared objects carry it)"
#endif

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
    {"msg", "msg CODE [INSERT...] a catalogue message on standard output (-m MODE: elsewhere)",
     ccr_tool::cmd_msg},
    {"core", "core FILE [--region ADDR]  a core dump file (--region: hex dump of one region)",
     ccr_tool::cmd_core},
    {"conv", "conv --from CODE --to CODE [FILE]  convert text (--env: the environment's choice)",
     ccr_tool::cmd_conv},
    {"pm", "pm list|dump|plot DIR ...  performance-monitor files of a span (pm --help)",
     ccr_tool::cmd_pm},
    {"status", "status [SYSTEM]      whether a system's server has started, and its status",
     ccr_tool::cmd_status},
    {"register", "register [SYSTEM]    register with a system's server, show the slot, leave",
     ccr_tool::cmd_register},
    {"connect", "connect [SYSTEM]     connect to a system's server, show its reply, break",
     ccr_tool::cmd_connect},
    {"run", "run [SYSTEM] OP [ARGS]  one request round trip: its result and reply",
     ccr_tool::cmd_run},
    {"stop", "stop [SYSTEM]        signal a system's server to stop", ccr_tool::cmd_stop},
    {"trace", "trace FILE [--follow]  a summary of a QALTRACE file: calls, latency, errors",
     ccr_tool::cmd_trace},
    {"top",
     "top [SYSTEM]         a live view of a system's server and its clients (--once, --json)",
     ccr_tool::cmd_top},
    {"metrics", "metrics [SYSTEM...]  the servers' figures for Prometheus (--output FILE)",
     ccr_tool::cmd_metrics},
};

int usage(FILE* out) {
    fprintf(out,
            "usage: ccr COMMAND [ARG...]\n"
            "       ccr --version\n"
            "A client of the database product's runtime library; 'ccr COMMAND --help' tells "
            "more.\n\ncommands:\n");
    for (const Command& c : kCommands) fprintf(out, "  %s\n", c.usage);
    fprintf(out,
            "\nSYSTEM is a system name of 1 to 8 letters or digits.\n"
            "exit status: 0 success, 1 the operation failed (the message says what failed),\n"
            "2 bad arguments (unknown command or option, a missing value, an invalid system "
            "name),\n130 cancelled by Ctrl-C (connect, register, run)\n");
    return out == stdout ? ccr_tool::kOk : ccr_tool::kUsage;
}

int run(int argc, char** argv) {
    if (argc < 2) return ccr_tool::usage_error("", "a command is needed");
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) return usage(stdout);
    if (strcmp(argv[1], "--version") == 0) {
        printf("ccr (teskcli) %s\n", CCR_TOOL_VERSION);
        return ccr_tool::kOk;
    }
    for (const Command& c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        const bool help =
            argc > 2 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0);
        if (!help && c.run != ccr_tool::cmd_help && !ccr_tool::check_drives())
            return ccr_tool::kUsage;
        return c.run(argc - 1, argv + 1);
    }
    return ccr_tool::usage_error("", "unknown command " + ccr_tool::quoted(argv[1]));
}

}  // namespace

int ccr_tool::cmd_help(int, char**) { return usage(stdout); }

int main(int argc, char** argv) {
    int status = run(argc, argv);
    // Output that could not be written (a full disk, a closed pipe) is a failure too.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int err = errno;
        fprintf(stderr, "ccr: cannot write the output: %s\n", strerror(err));
        if (status == ccr_tool::kOk) status = ccr_tool::kFailed;
    }
    return status;
}
