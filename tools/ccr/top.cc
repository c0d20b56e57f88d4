// ccr top [SYSTEM]: a live view of a database server instance, refreshed like top: the server,
// its registered processes, the lock and the request rate, as the shared area and the probe area
// say. It only reads the area (instance.cc), so watching changes nothing.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "instance.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr top [SYSTEM] [--once] [--json] [--interval SEC] [--count N]\n"
    "Shows what the database server of SYSTEM (1 to 8 letters or digits; the default system\n"
    "when left out or '-') is doing, refreshed every second like top: the server's process,\n"
    "state, uptime and heartbeat; every registered process with its command, connection state\n"
    "and run ids in use; who holds the lock and for how long; requests per second and the\n"
    "slots reclaimed from dead clients. It only reads the shared area: nothing is registered.\n"
    "A server that is not running, or stops while watched, is shown as such.\n"
    "  --once          one frame, then end\n"
    "  --json          one JSON object per frame and line (docs/monitoring.md names the fields)\n"
    "  --interval SEC  seconds between frames, 0.1 to 3600 (default 1)\n"
    "  --count N       end after N frames\n"
    "On a terminal 'q' ends it. exit status: 0 (also when the server is not running), 1 the\n"
    "system's configuration cannot be read, 2 bad arguments, 128 + the signal when ended by\n"
    "one (130 for Ctrl-C).\n";

// The handler does nothing but store the signal number, which is allowed at any point of the
// program. The loop in cmd_top acts on it, so the exit is an ordinary return and RawInput's
// destructor runs.
volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

// The terminal's input set to single keys without echo while the view runs, and put back.
class RawInput {
  public:
    // ISIG is left set, so Ctrl-C still arrives as SIGINT. With VMIN and VTIME 0 a read never
    // blocks. active_ becomes true only after the change has succeeded; when standard input is no
    // terminal, nothing is touched and the view runs without keys.
    RawInput() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            struct termios t = saved_;
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            t.c_cc[VMIN] = 0;
            t.c_cc[VTIME] = 0;
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        }
    }
    ~RawInput() {
        // saved_ holds real settings only when active_ is set; otherwise it is all zero and must
        // not be applied.
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;
    bool active() const { return active_; }

  private:
    struct termios saved_ {};
    bool active_ = false;
};

struct Options {
    const char* sysname = nullptr;
    bool json = false;
    long count = 0;  // 0: no end
    int interval_ms = 1000;
};

// What the previous frame saw, for the request rate and for a server that went away.
struct Previous {
    // Covers generation, requests and at_ms, which are overwritten after each frame and mean
    // something just when valid is true. server_pid and last_seen follow another rule: they keep
    // the last sighting through frames without an area.
    bool valid = false;
    uint32_t generation = 0;
    uint32_t requests = 0;
    uint64_t at_ms = 0;
    uint32_t server_pid = 0;
    int64_t last_seen = 0;  // wall clock of the last frame that saw the server's area
};

std::string clock_text(int64_t wall) {
    time_t t = static_cast<time_t>(wall);
    struct tm tm;
    char buf[16];
    if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0)
        return "?";
    return buf;
}

// Days appear from 86400 seconds on: 3725 gives "1:02:05" and 90061 gives "1 01:01:01". Hours are
// reduced modulo 24 only in the form with days.
std::string duration_text(uint64_t s) {
    char buf[48];
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%llud %02llu:%02llu:%02llu",
                 static_cast<unsigned long long>(s / 86400),
                 static_cast<unsigned long long>(s / 3600 % 24),
                 static_cast<unsigned long long>(s / 60 % 60),
                 static_cast<unsigned long long>(s % 60));
    else
        snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                 static_cast<unsigned long long>(s / 60 % 60),
                 static_cast<unsigned long long>(s % 60));
    return buf;
}

std::string seconds_text(uint64_t ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Decides whether the area's fields may be shown and remembered: both frame forms, request_rate
// and the update of Previous in cmd_top go by it.
bool seen_area(const InstanceInfo& i) {
    return i.presence != Presence::kNoArea && i.presence != Presence::kForeign;
}

// Requests per second since the previous frame, or a negative value when there is none (the
// first frame, another start of the server, or no probe area).
double request_rate(const InstanceInfo& i, const Previous& prev) {
    // A new generation means that the counter belongs to another start, so a difference would be
    // meaningless. The time test also rules out a division by zero. Example: 1200 requests before
    // and 1500 now, 2000 ms apart, give 300 * 1000 / 2000 = 150 per second.
    if (!seen_area(i) || !i.probe || !prev.valid || prev.generation != i.generation ||
        i.now_ms <= prev.at_ms)
        return -1;
    return static_cast<double>(i.requests - prev.requests) * 1000.0 /
           static_cast<double>(i.now_ms - prev.at_ms);
}

std::string label_of(const char* sysname) { return sysname != nullptr ? printable(sysname) : "-"; }

// Lists at most max run ids and then counts the rest: 18 runs with max 16 give 16 ids and " +2".
// No runs give "-", so the column is never empty.
std::string runs_text(const ClientInfo& c, size_t max) {
    std::string s;
    for (size_t k = 0; k < c.runs.size(); ++k) {
        if (k == max) return s + " +" + std::to_string(c.runs.size() - max);
        if (!s.empty()) s += ' ';
        s += std::to_string(c.runs[k].run_id);
    }
    return s.empty() ? "-" : s;
}

// The frame as lines of text.
std::vector<std::string> text_frame(const Options& o, const InstanceInfo& i, int32_t code,
                                    const Previous& prev) {
    // The frame gets shorter the less is known: a non-zero code gives the heading and the reason,
    // no area or a foreign one gives the heading and the presence, and the rest needs a seen area.
    // prev must still be that of the frame before, so cmd_top updates it after printing.
    std::vector<std::string> lines;
    lines.push_back("ccr top - " + clock_text(i.wall) + " - system " + label_of(o.sysname));
    if (code != 0) {
        lines.push_back("server: " + (i.problem.empty()
                                          ? config_reason(code, "its system configuration file")
                                          : i.problem));
        return lines;
    }
    if (!seen_area(i)) {
        std::string s = "server: ";
        s += presence_word(i.presence);
        if (i.presence == Presence::kForeign) s += " (" + i.problem + ")";
        if (i.presence == Presence::kNoArea && prev.server_pid != 0)
            s += " (process " + std::to_string(prev.server_pid) + " was seen at " +
                 clock_text(prev.last_seen) + ")";
        lines.push_back(s);
        return lines;
    }
    std::string s = "server: " + std::string(presence_word(i.presence)) + ", process " +
                    std::to_string(i.server_pid) + (i.server_alive ? "" : " (gone)");
    if (i.probe) {
        // A start time later than the wall clock, as after the clock was set back, would wrap
        // around in the unsigned subtraction, so the uptime is left out. json_frame makes the same
        // test and writes null.
        if (i.started != 0 && static_cast<int64_t>(i.started) <= i.wall)
            s += ", up " + duration_text(static_cast<uint64_t>(i.wall) - i.started);
        s += ", heartbeat " +
             (i.heartbeat_known ? seconds_text(i.now_ms - i.heartbeat_ms) + " ago" : "unknown");
    }
    lines.push_back(s);
    if (i.probe) {
        const double rate = request_rate(i, prev);
        char r[32] = "-";
        if (rate >= 0) snprintf(r, sizeof r, "%.1f", rate);
        lines.push_back("clients: " + std::to_string(i.clients) + " registered of " +
                        std::to_string(i.slot_count) + " slots, " + r + " requests/s (" +
                        std::to_string(i.requests) + " served), " + std::to_string(i.reclaimed) +
                        " slots reclaimed");
    } else {
        lines.push_back("clients: the area has no probe area");
    }
    if (i.lock_holder < 0) {
        lines.push_back("lock: free");
    } else {
        std::string l = "lock: held by process " + std::to_string(i.lock_holder);
        // The holder's command comes from the process list; a holder that is not listed there, or
        // has no command, is shown by its number alone.
        for (const ClientInfo& c : i.processes)
            if (c.pid == static_cast<uint32_t>(i.lock_holder) && !c.command.empty())
                l += " (" + c.command + ")";
        l += i.lock_held_ms != 0 ? " for " + seconds_text(i.lock_held_ms) : " just now";
        lines.push_back(l);
    }
    if (!i.problem.empty()) lines.push_back("note: " + i.problem);
    lines.push_back("");
    char head[128];
    snprintf(head, sizeof head, "%8s %4s  %-16s %-24s %s", "PID", "SLOT", "COMMAND", "STATE",
             "RUN IDS");
    lines.push_back(head);
    for (const ClientInfo& c : i.processes) {
        char row[160];
        std::string cmd = c.command.empty() ? "?" : c.command;
        if (!c.alive) cmd += " (gone)";
        snprintf(row, sizeof row, "%8u %4u  %-16s %-24s ", c.pid, c.slot, cmd.c_str(),
                 state_words(c.state).c_str());
        // The run ids are joined on outside the fixed row buffer, so its 160 bytes do not limit
        // them.
        lines.push_back(row + runs_text(c, 16));
    }
    return lines;
}

std::string json_frame(const Options& o, const InstanceInfo& i, int32_t code,
                       const Previous& prev) {
    // Builds one object without line breaks, which keeps to one frame per line. It closes early
    // where text_frame does, so a reader must expect fields to be missing: after a non-zero code,
    // without a seen area, and those of the probe area when there is none.
    std::string j =
        "{\"time\":" + std::to_string(i.wall) + ",\"system\":" + json_string(label_of(o.sysname));
    if (code != 0) {
        return j + ",\"state\":\"unknown\",\"problem\":" +
               json_string(i.problem.empty() ? config_reason(code, "its system configuration file")
                                             : i.problem) +
               "}";
    }
    j += ",\"state\":" + json_string(presence_word(i.presence));
    if (!i.problem.empty()) j += ",\"problem\":" + json_string(i.problem);
    if (!seen_area(i)) return j + "}";
    j += ",\"server_pid\":" + std::to_string(i.server_pid);
    j += ",\"server_alive\":" + std::string(i.server_alive ? "true" : "false");
    j += ",\"status\":" + std::to_string(i.status);
    j += ",\"generation\":" + std::to_string(i.generation);
    j += ",\"slots\":" + std::to_string(i.slot_count);
    if (i.probe) {
        j += ",\"started\":" + std::to_string(i.started);
        j += ",\"uptime_s\":" + (i.started != 0 && static_cast<int64_t>(i.started) <= i.wall
                                     ? std::to_string(static_cast<uint64_t>(i.wall) - i.started)
                                     : std::string("null"));
        j += ",\"heartbeat_age_ms\":" +
             (i.heartbeat_known ? std::to_string(i.now_ms - i.heartbeat_ms) : std::string("null"));
        j += ",\"clients\":" + std::to_string(i.clients);
        j += ",\"requests\":" + std::to_string(i.requests);
        const double rate = request_rate(i, prev);
        // A rate that cannot be told is negative and becomes null here, so that a reader does not
        // take it for zero requests.
        char r[32] = "null";
        if (rate >= 0) snprintf(r, sizeof r, "%.3f", rate);
        j += ",\"requests_per_s\":" + std::string(r);
        j += ",\"slots_reclaimed\":" + std::to_string(i.reclaimed);
    }
    j += ",\"lock\":{\"holder\":" +
         (i.lock_holder < 0 ? std::string("null") : std::to_string(i.lock_holder)) +
         ",\"held_ms\":" + std::to_string(i.lock_held_ms) + "}";
    j += ",\"processes\":[";
    for (size_t k = 0; k < i.processes.size(); ++k) {
        const ClientInfo& c = i.processes[k];
        if (k != 0) j += ',';
        j += "{\"pid\":" + std::to_string(c.pid) + ",\"slot\":" + std::to_string(c.slot) +
             ",\"command\":" + (c.command.empty() ? std::string("null") : json_string(c.command)) +
             ",\"alive\":" + (c.alive ? "true" : "false") +
             ",\"state\":" + std::to_string(c.state) +
             ",\"state_text\":" + json_string(state_words(c.state)) + ",\"runs\":[";
        for (size_t r = 0; r < c.runs.size(); ++r) {
            char id[40];
            // The identifier is written as a string of 16 hex digits because many JSON readers
            // keep numbers as doubles, which are exact only up to 53 bits.
            snprintf(id, sizeof id, "\"0x%016llx\"",
                     static_cast<unsigned long long>(c.runs[r].identifier));
            j += std::string(r != 0 ? "," : "") +
                 "{\"run_id\":" + std::to_string(c.runs[r].run_id) + ",\"identifier\":" + id + "}";
        }
        j += "]}";
    }
    return j + "]}";
}

// The terminal's size, or 0 x 0 when standard output is not a terminal.
void terminal_size(int* rows, int* cols) {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        *rows = ws.ws_row;
        *cols = ws.ws_col;
    } else {
        *rows = *cols = 0;
    }
}

void print_text(const std::vector<std::string>& lines, bool screen) {
    int rows = 0, cols = 0;
    if (screen) terminal_size(&rows, &cols);
    // The escape codes move the cursor to the top left and erase from there on, so a shorter frame
    // leaves nothing of the longer one before it.
    std::string out = screen ? "\033[H\033[J" : "";
    size_t n = lines.size();
    // Leaves the last row free, as the newline after a line there would scroll the screen. With 24
    // rows and 30 lines, 22 are shown and "... 8 more lines" makes 23. When the size is unknown,
    // rows is 0 and nothing is left out.
    size_t shown =
        rows > 1 && n > static_cast<size_t>(rows - 1) ? static_cast<size_t>(rows - 2) : n;
    for (size_t k = 0; k < shown; ++k) {
        out += cols > 0 && lines[k].size() > static_cast<size_t>(cols)
                   ? lines[k].substr(0, static_cast<size_t>(cols))
                   : lines[k];
        out += '\n';
    }
    if (shown < n) out += "... " + std::to_string(n - shown) + " more lines\n";
    fputs(out.c_str(), stdout);
}

// Gives -1 to go on, or the exit status to end with, which is why cmd_top tests for >= 0.
// Arguments are handled from left to right and later ones win: "--once --count 5" shows five
// frames.
int parse(int argc, char** argv, Options* o) {
    bool named = false;
    for (int k = 1; k < argc; ++k) {
        const char* a = argv[k];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kHelp, stdout);
            return kOk;
        } else if (strcmp(a, "--once") == 0) {
            o->count = 1;
        } else if (strcmp(a, "--json") == 0) {
            o->json = true;
        } else if (strcmp(a, "--interval") == 0 || strcmp(a, "--count") == 0) {
            if (k + 1 >= argc) {
                fail("top", "%s needs a value", a);
                fputs(kHelp, stderr);
                return kUsage;
            }
            const char* v = argv[++k];
            char* end = nullptr;
            errno = 0;
            if (strcmp(a, "--interval") == 0) {
                double s = strtod(v, &end);
                // The range test is written as a negation so that "nan", which strtod accepts and
                // which fails every comparison, is refused too. The upper limit also keeps the
                // milliseconds within an int: 3600 gives 3600000.
                if (errno != 0 || end == v || *end != '\0' || !(s >= 0.1 && s <= 3600)) {
                    fail("top", "--interval takes 0.1 to 3600 seconds, not %s", quoted(v).c_str());
                    return kUsage;
                }
                o->interval_ms = static_cast<int>(s * 1000 + 0.5);
            } else {
                long n = strtol(v, &end, 10);
                if (errno != 0 || end == v || *end != '\0' || n < 1) {
                    fail("top", "--count takes a number of frames from 1, not %s",
                         quoted(v).c_str());
                    return kUsage;
                }
                o->count = n;
            }
        } else if (a[0] == '-' && strcmp(a, "-") != 0) {
            fail("top", "unknown option %s", quoted(a).c_str());
            fputs(kHelp, stderr);
            return kUsage;
        } else if (named) {
            fail("top", "one system at most, not also %s", quoted(a).c_str());
            fputs(kHelp, stderr);
            return kUsage;
        } else {
            // "-" counts as a name here, so "ccr top - ABC" is refused although sysname is still
            // null.
            named = true;
            o->sysname = strcmp(a, "-") == 0 ? nullptr : a;
        }
    }
    return -1;
}

}  // namespace

int ccr_tool::cmd_top(int argc, char** argv) {
    Options o;
    if (int status = parse(argc, argv, &o); status >= 0) return status;
    if (!check_system("top", o.sysname, NameUse::kSystem)) return kUsage;

    InstanceInfo info;
    int32_t code = look_at_instance(o.sysname, &info);
    // This first look can end the command when the configuration cannot be read. -101 is let
    // through and shown in the frame, and a failure in a later look is shown there as well while
    // the view goes on.
    if (code != 0 && code != -101) {
        fail("top", "system %s: %s", system_label(o.sysname).c_str(),
             config_reason(code, "its system configuration file").c_str());
        return kFailed;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: the wait between frames ends at once
    sigemptyset(&sa.sa_mask);
    // The handlers are in place before RawInput changes the terminal; with the default action, one
    // of these signals would end the process without putting the settings back.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    // The screen is redrawn in place just for a repeated text view on a terminal. --once, --json
    // and redirected output are written plainly, without escape codes.
    const bool screen = !o.json && o.count != 1 && isatty(STDOUT_FILENO);
    RawInput input;  // 'q' ends the view
    bool keys = input.active();
    Previous prev;
    for (long frame = 0;; ++frame) {
        // Frame 0 uses the look already taken above.
        if (frame != 0) code = look_at_instance(o.sysname, &info);
        if (o.json) {
            puts(json_frame(o, info, code, prev).c_str());
        } else {
            if (frame != 0 && !screen) putchar('\n');
            print_text(text_frame(o, info, code, prev), screen);
        }
        fflush(stdout);
        // Ends an endless view whose output can no longer be written, for instance to a full disk.
        if (ferror(stdout)) return kFailed;  // main reports the failed output

        // Not updated without an area, so that text_frame can still say which process was seen and
        // when after the server has gone.
        if (code == 0 && seen_area(info)) {
            prev.server_pid = info.server_pid;
            prev.last_seen = info.wall;
        }
        prev.valid = code == 0 && seen_area(info) && info.probe;
        prev.generation = info.generation;
        prev.requests = info.requests;
        prev.at_ms = info.now_ms;

        // Tested before the wait, so the last frame ends the command at once and not an interval
        // later.
        if (o.count != 0 && frame + 1 >= o.count) break;
        // Waits out the interval, ended early by 'q' or a signal.
        const uint64_t due = monotonic_ms() + static_cast<uint64_t>(o.interval_ms);
        bool quit = false;
        for (uint64_t now = monotonic_ms(); now < due && !quit && g_signal == 0;
             now = monotonic_ms()) {
            // poll passes over a negative descriptor, so without keys the same call serves as a
            // plain timer.
            struct pollfd p = {keys ? STDIN_FILENO : -1, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(due - now));
            // A timeout and an interruption by a signal both land here; the loop's conditions then
            // decide whether to wait for the time that is left or to stop.
            if (r <= 0) continue;
            char c = 0;
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
                read(STDIN_FILENO, &c, 1) != 1) {
                keys = false;  // the terminal went away: no more keys, the view goes on
            } else if (c == 'q' || c == 'Q') {
                quit = true;
            }
        }
        if (quit) break;
        // The usual shell convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
        if (g_signal != 0) return 128 + g_signal;
    }
    return kOk;
}
