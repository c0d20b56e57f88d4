// qalrefd: the reference server instance as a program. See docs/server.md and --help.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qalrefd.h"

namespace {

const char kUsage[] =
    "usage: qalrefd [--system NAME] [--yrn] [--foreground] [--max-clients N] [--pm-interval SEC]\n"
    "               [--fault ITEMS]\n"
    "       qalrefd [--system NAME] [--yrn] --stop\n"
    "       qalrefd --help | --version\n"
    "\n"
    "Serves one server instance: its shared area, semaphores, registration pipe and stop event,\n"
    "named from the project code and system id in the system's configuration file.\n"
    "\n"
    "  --system NAME     the system (1 to 8 letters or digits); default: the default system\n"
    "  --yrn             serve the YRN component's instance (its configuration file and names)\n"
    "  --foreground      stay in the foreground (otherwise it detaches once it is ready)\n"
    "  --max-clients N   process slots, 1 to 256 (default 32)\n"
    "  --pm-interval SEC seconds between two counters entries in the performance-monitor\n"
    "                    report files, 1 to 3600 (default 60); the files are written only when\n"
    "                    the configuration file names their directory (QALPMDIR = DIR)\n"
    "  --fault ITEMS     test settings and faults, a comma list (docs/server.md):\n"
    "                    mode=W optcheck=B kind=K base=ADDR refuse=R not-ready short-reply\n"
    "                    die-at-register no-reply extra-reply drop-reply die-in-request\n"
    "                    states\n"
    "  --stop            signal the running server's stop event and wait until it is gone\n"
    "  --help            this text\n"
    "  --version         the program's name and version\n"
    "\n"
    "It stops on its stop event, SIGTERM or SIGINT, and removes every object it made.\n"
    "Exit status: 0 success, 1 failure, 2 wrong usage.\n";

qalrefd::Server* g_server = nullptr;

void on_signal(int) {
    if (g_server != nullptr) g_server->request_stop();
}

int usage_error(const std::string& what) {
    fprintf(stderr, "qalrefd: %s\n%s", what.c_str(), "Try 'qalrefd --help'.\n");
    return 2;
}

std::string describe(const qalrefd::Options& o) {
    return (o.yrn ? "YRN system " : "system ") + (o.system.empty() ? "(default)" : o.system);
}

}  // namespace

int main(int argc, char** argv) {
    qalrefd::Options options;
    bool foreground = false, stop = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("qalrefd (teskcli) %s\n", QALREFD_VERSION);
            return 0;
        } else if (a == "--system") {
            if (!value(&options.system)) return usage_error("--system needs a name");
        } else if (a == "--yrn") {
            options.yrn = true;
        } else if (a == "--foreground") {
            foreground = true;
        } else if (a == "--stop") {
            stop = true;
        } else if (a == "--max-clients") {
            if (!value(&v)) return usage_error("--max-clients needs a number");
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 256)
                return usage_error("--max-clients must be 1 to 256");
            options.max_clients = static_cast<uint32_t>(n);
        } else if (a == "--pm-interval") {
            if (!value(&v)) return usage_error("--pm-interval needs a number of seconds");
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 3600)
                return usage_error("--pm-interval must be 1 to 3600 seconds");
            options.pm_interval_s = static_cast<uint32_t>(n);
        } else if (a == "--fault") {
            if (!value(&options.faults)) return usage_error("--fault needs a list of settings");
        } else {
            return usage_error("unknown argument '" + a + "'");
        }
    }

    if (stop) {
        std::string message;
        int rc = qalrefd::stop_server(options, 10000, &message);
        fprintf(rc == 0 ? stdout : stderr, "qalrefd: %s: %s\n", describe(options).c_str(),
                message.c_str());
        return rc == 0 ? 0 : 1;
    }

    // Detaching: the child starts the server and tells the parent how it went; the parent
    // prints that and ends. The fork comes before any object exists.
    int report[2] = {-1, -1};
    if (!foreground) {
        if (pipe2(report, O_CLOEXEC) != 0) {
            perror("qalrefd: pipe");
            return 1;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            perror("qalrefd: fork");
            return 1;
        }
        if (pid > 0) {
            close(report[1]);
            std::string text;
            char buf[512];
            ssize_t n;
            while ((n = read(report[0], buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
            bool ok = text.rfind("ok ", 0) == 0;
            if (ok)
                printf("qalrefd: %s\n", text.c_str() + 3);
            else
                fprintf(stderr, "qalrefd: %s\n", text.empty() ? "the server ended" : text.c_str());
            return ok ? 0 : 1;
        }
        close(report[0]);
        setsid();
    }

    qalrefd::Server server;
    g_server = &server;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int rc = server.start(options);
    std::string line = rc == 0 ? "serving " + describe(options) + " as " + server.area_name() +
                                     " (pid " + std::to_string(getpid()) + ")"
                               : describe(options) + ": " + server.error();
    if (!foreground) {
        std::string text = (rc == 0 ? "ok " : "") + line;
        (void)!write(report[1], text.data(), text.size());
        close(report[1]);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    } else {
        fprintf(rc == 0 ? stdout : stderr, "qalrefd: %s\n", line.c_str());
        fflush(nullptr);
    }
    if (rc != 0) return 1;
    server.run();
    g_server = nullptr;
    if (foreground) printf("qalrefd: %s stopped\n", describe(options).c_str());
    return 0;
}
