// Helpers that every subcommand of ccr shares: how arguments and file contents are shown, how a
// failure is reported, and the one check of a system name.
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

// Length of the UTF-8 character at s (n bytes available) when it is whole and printable
// (U+00A0 and above, no surrogate); 0 otherwise.
size_t utf8_printable(const unsigned char* s, size_t n) {
    size_t len;
    uint32_t cp;
    if (s[0] >= 0xc2 && s[0] <= 0xdf) {
        len = 2;
        cp = s[0] & 0x1fu;
    } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
        len = 3;
        cp = s[0] & 0x0fu;
    } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
        len = 4;
        cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp < 0xa0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

constexpr size_t kQuoteMax = 40;

// The state of Ctrl-C: the command, how many SIGINTs came, and what is cut short by ending now
// (empty: the main flow is between library calls and looks at the flag itself).
struct Interrupts {
    std::mutex mu;
    std::string command;
    std::string waiting;
    std::atomic<int> count{0};
};
Interrupts& interrupts() {
    static Interrupts* state = new Interrupts;  // outlives exit: the thread may still read it
    return *state;
}

void* take_interrupts(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        Interrupts& st = interrupts();
        std::lock_guard<std::mutex> g(st.mu);
        const int n = ++st.count;
        if (n == 1 && st.waiting.empty()) continue;  // the main flow stops what it can
        std::string line = "ccr " + st.command + ": ";
        if (n == 1) {
            fflush(stdout);  // idle: the main flow is inside a library call
            line += "cancelled: " + st.waiting + "\n";
        } else {
            line += "interrupted again: ending at once\n";  // stdout may be in use: not waited on
        }
        ssize_t w = write(2, line.data(), line.size());
        (void)w;
        _exit(ccr_tool::kInterrupted);
    }
}

}  // namespace

std::string ccr_tool::printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (s[i] >= 0x20 && s[i] < 0x7f) {
            out += static_cast<char>(s[i++]);
        } else if (size_t len = s[i] >= 0x80 ? utf8_printable(s + i, n - i) : 0) {
            out.append(text, i, len);
            i += len;
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", s[i++]);
            out += hex;
        }
    }
    return out;
}

std::string ccr_tool::for_stdout(const std::string& text) {
    static const bool terminal = isatty(1) == 1;
    if (!terminal) return text;
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\t') {
            out += printable(text.substr(from, i - from));
            if (i < text.size()) out += text[i];
            from = i + 1;
        }
    }
    return out;
}

std::string ccr_tool::quoted(const char* arg) {
    if (arg == nullptr) return "''";
    const size_t n = strlen(arg);
    if (n <= kQuoteMax) return "'" + printable(arg) + "'";
    size_t cut = kQuoteMax;
    while (cut > 0 && (static_cast<unsigned char>(arg[cut]) & 0xc0) == 0x80) --cut;
    return "'" + printable(std::string(arg, cut)) + "...' (" + std::to_string(n) + " bytes)";
}

void ccr_tool::fail(const char* command, const char* format, ...) {
    fflush(stdout);
    fprintf(stderr, command[0] != '\0' ? "ccr %s: " : "ccr: ", command);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void ccr_tool::catch_interrupts(const char* command) {
    Interrupts& st = interrupts();
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (!st.command.empty()) return;
        st.command = command;
    }
    // A tool started with SIGINT ignored (a background job of a script) keeps ignoring it.
    struct sigaction old;
    if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t t;
    if (pthread_create(&t, nullptr, take_interrupts, &set) == 0) {
        pthread_detach(t);
    } else {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // Ctrl-C then ends the tool as before
    }
}

bool ccr_tool::interrupted() { return interrupts().count.load() > 0; }

ccr_tool::ServerWait::ServerWait(const std::string& what) {
    fflush(stdout);
    Interrupts& st = interrupts();
    std::lock_guard<std::mutex> g(st.mu);
    st.waiting = what;
}

ccr_tool::ServerWait::~ServerWait() {
    Interrupts& st = interrupts();
    std::lock_guard<std::mutex> g(st.mu);
    st.waiting.clear();
}

int ccr_tool::system_argument(const char* command, const char* help, int argc, char** argv,
                              const char** sysname) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(help, stdout);
        return kOk;
    }
    if (argc > 2) return usage_error(command, "too many arguments");
    if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')
        return usage_error(command, "unknown option " + quoted(argv[1]));
    *sysname = argc == 2 && strcmp(argv[1], "-") != 0 ? argv[1] : nullptr;
    return -1;
}

int ccr_tool::usage_error(const char* command, const std::string& what) {
    if (!what.empty()) fail(command, "%s", what.c_str());
    fprintf(stderr, command[0] != '\0' ? "Try 'ccr %s --help'.\n" : "Try 'ccr --help'.\n", command);
    return kUsage;
}

bool ccr_tool::check_system(const char* command, const char* sysname, NameUse use) {
    // The name check of the YRN configuration file's name consults no environment variable:
    // it is the library's plain rule for a system name.
    char path[260];
    const char* bad = nullptr;
    const char* from = nullptr;
    if (sysname != nullptr && CcrGetSysConfigPathYrn(sysname, path) != 0) {
        bad = sysname;
    } else if (use == NameUse::kSystem && CcrGetSysConfigPath(sysname, path) != 0) {
        const char* dummy = NTapi_getenv("QALNAMEDUMMY");
        from = dummy != nullptr ? "QALNAMEDUMMY" : "QALSYSTEMNAMECCR";
        bad = dummy != nullptr ? dummy : NTapi_getenv("QALSYSTEMNAMECCR");
    } else if (use == NameUse::kMessage && sysname == nullptr) {
        const char* env = NTapi_getenv("QALSYSTEMNAMECCR");
        if (env != nullptr && CcrGetSysConfigPathYrn(env, path) != 0) {
            bad = env;
            from = "QALSYSTEMNAMECCR";
        }
    }
    if (bad == nullptr && from == nullptr) return true;
    fail(command, "invalid system name %s%s%s: a system name has 1 to 8 letters or digits",
         quoted(bad).c_str(), from != nullptr ? " in " : "", from != nullptr ? from : "");
    return false;
}

bool ccr_tool::check_drives() {
    const char* map = NTapi_getenv("QALPORT_DRIVES");
    if (map == nullptr) return true;
    const std::string all = map;
    std::string why;
    size_t from = 0;
    for (;;) {
        const size_t end = std::min(all.find(',', from), all.size());
        const std::string item = all.substr(from, end - from);
        const unsigned char letter = item.empty() ? 0 : static_cast<unsigned char>(item[0]);
        if (item.size() < 2 || !((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z') ||
            item[1] != '=') {
            why = "item " + quoted(item.c_str()) + " is not LETTER=FOLDER";
        } else if (item.size() == 2 || item[2] != '/') {
            why = "the folder of drive " + std::string(1, static_cast<char>(letter)) +
                  " is not an absolute path";
        }
        if (!why.empty() || end == all.size()) break;
        from = end + 1;
    }
    if (why.empty()) return true;
    fail("", "QALPORT_DRIVES=%s is not a list of drive mappings (such as C=/,D=/srv/d): %s",
         quoted(map).c_str(), why.c_str());
    return false;
}

std::string ccr_tool::system_label(const char* sysname) {
    return sysname != nullptr ? printable(sysname) : "the default system";
}

std::string ccr_tool::config_path(const char* sysname) {
    char path[260] = {};
    if (CcrGetSysConfigPath(sysname, path) != 0) return "(unknown)";
    return printable(path);
}

std::string ccr_tool::system_named(const char* sysname) {
    return sysname != nullptr ? "system " + printable(sysname) : "the default system";
}

std::string ccr_tool::config_reason(int32_t code, const std::string& files) {
    switch (code) {
        case -1:
            return files + " does not exist";
        case -2:
            return files + ": permission denied";
        case -3:
            return "too many open files";
        case -4:
            return "a read of " + files + " failed: input/output error";
        case -5:
            return files + " holds an entry the library refuses (a line of 1024 characters or " +
                   "more, unbalanced parentheses, a key given twice, or a bad value)";
        case -98:
            return "a read of " + files + " failed";
        case -99:
            return files + " cannot be opened";
        case -351:
            return "out of memory";
        case -999:
            return "interrupted";
        case -9999:
            return "a system call on " + files + " failed (reported as an event)";
        default:
            return "unexpected result";
    }
}
