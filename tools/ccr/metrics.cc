// ccr metrics [SYSTEM...]: the figures of database server instances in the Prometheus text
// exposition format, for the node exporter's textfile collector or any scraper of that format.
// Like ccr top it only reads the shared area (instance.cc).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "instance.h"

using namespace ccr_tool;

namespace {

const char kHelp[] =
    "usage: ccr metrics [SYSTEM...] [--output FILE]\n"
    "Prints the figures of the database server of each SYSTEM (1 to 8 letters or digits; the\n"
    "default system when none is given, or as '-') in the Prometheus text exposition format,\n"
    "labelled system=\"NAME\" (\"-\" for the default system): whether it is up, its start time,\n"
    "registered clients, requests served, slots reclaimed, how long the lock has been held, and\n"
    "the counters the server publishes in its shared area (docs/monitoring.md lists them).\n"
    "Nothing is registered. A server that is not running is reported with qal_up 0.\n"
    "  --output FILE  write FILE through a temporary file in its folder and a rename, so a\n"
    "                 reader (the node exporter's textfile collector) never sees half of it\n"
    "exit status: 0 written, 1 a system's configuration cannot be read (the others are still\n"
    "written) or the output cannot be written, 2 bad arguments.\n";

// Both strings are held unescaped; the label is escaped only when `Exposition::text` writes it,
// and the value is written as it stands.
struct Sample {
    std::string system;  // the label's value
    std::string value;   // the sample's value as written
};

// One metric family: its name, help text, type and samples in the order of the systems.
struct Family {
    std::string name;
    std::string help;
    // Only the pointer is stored, so it must outlive the family; `collect` passes string literals.
    const char* type;  // "gauge" or "counter"
    std::vector<Sample> samples;
};

// Gathers samples by metric before anything is printed. `collect` works system by system, but the
// format wants the lines of one metric together under a single HELP and TYPE. With systems A and
// B, the `qal_up` samples of both end up side by side although other metrics of A were added in
// between.
class Exposition {
  public:
    void add(const std::string& name, const char* type, const std::string& help,
             const std::string& system, const std::string& value) {
        // The name alone identifies a family: a later call adds its sample, and its type and help
        // text are ignored in favour of the first ones.
        for (Family& f : families_) {
            if (f.name == name) {
                f.samples.push_back({system, value});
                return;
            }
        }
        families_.push_back({name, help, type, {{system, value}}});
    }

    std::string text() const {
        std::string out;
        // Families appear in the order in which their names were first added.
        for (const Family& f : families_) {
            out += "# HELP " + f.name + " " + escape(f.help, false) + "\n";
            out += "# TYPE " + f.name + " " + f.type + "\n";
            for (const Sample& s : f.samples)
                out += f.name + "{system=\"" + escape(s.system, true) + "\"} " + s.value + "\n";
        }
        return out;
    }

  private:
    // Help texts escape backslash and line feed; label values also the double quote.
    static std::string escape(const std::string& s, bool label) {
        std::string out;
        for (char c : s) {
            // For example, a"b becomes a\"b in a label, where a bare quote would end the value,
            // and stays a"b in a help text.
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '"' && label)
                out += "\\\"";
            else
                out += c;
        }
        return out;
    }

    std::vector<Family> families_;
};

// Turns milliseconds into decimal seconds with integer arithmetic, so no digit is lost to
// rounding: 1234 gives "1.234" and 50 gives "0.050", the padding keeping the zero. The longest
// result has 21 characters and fits the buffer.
std::string seconds(uint64_t ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
             static_cast<unsigned long long>(ms % 1000));
    return buf;
}

// The metrics of one system; false when its configuration could not be read (said on stderr;
// it is then shown as down).
bool collect(const char* sysname, Exposition* e) {
    const std::string sys = sysname != nullptr ? printable(sysname) : "-";
    InstanceInfo i;
    const int32_t code = look_at_instance(sysname, &i);
    // -101 is not a configuration code, so `config_reason` is not asked about it; the text for
    // that case comes from `i.problem`.
    if (code != 0 && code != -101) {
        fail("metrics", "system %s: %s", system_label(sysname).c_str(),
             config_reason(code, "its system configuration file").c_str());
    } else if (code == -101) {
        fail("metrics", "system %s: %s", system_label(sysname).c_str(), i.problem.c_str());
    }
    // True only when the fields read from the area belong to a server; a foreign area is treated
    // like a missing one.
    const bool area =
        code == 0 && i.presence != Presence::kNoArea && i.presence != Presence::kForeign;
    // This sample and the next are added before any early return, so a system that is down or
    // unreadable still shows up with zeros. Starting, stopping and unresponsive servers also count
    // as 0.
    e->add("qal_up", "gauge", "Whether the server runs and renews its heartbeat (1) or not (0).",
           sys, code == 0 && i.presence == Presence::kRunning ? "1" : "0");
    e->add("qal_server_status", "gauge",
           "The server's status word: 1 starting, 2 running, 3 stopping; 0 without a shared "
           "area.",
           sys, area ? std::to_string(i.status) : "0");
    // A server that is not running is a normal finding and returns true; only a failed look makes
    // the exit status 1.
    if (!area) return code == 0;
    e->add("qal_process_slots", "gauge", "Process slots of the server.", sys,
           std::to_string(i.slot_count));
    e->add("qal_lock_held_seconds", "gauge",
           "How long the present holder of the connection lock has held it; 0 while it is free.",
           sys, seconds(i.lock_holder < 0 ? 0 : i.lock_held_ms));
    // The figures below are filled in only from a probe area. Without one they are left out, as
    // zeros would look like real readings.
    if (!i.probe) return true;
    e->add("qal_start_time_seconds", "gauge", "Start time of the server, seconds since 1970.", sys,
           std::to_string(i.started));
    // `heartbeat_known` guarantees that the heartbeat is not after `now_ms`, so the unsigned
    // subtraction cannot wrap round. With 5000 and 4250 the age is 750 ms, written "0.750".
    if (i.heartbeat_known)
        e->add("qal_heartbeat_age_seconds", "gauge",
               "Seconds since the server last renewed its heartbeat.", sys,
               seconds(i.now_ms - i.heartbeat_ms));
    e->add("qal_registered_clients", "gauge", "Client processes registered with the server.", sys,
           std::to_string(i.clients));
    e->add("qal_requests_served_total", "counter",
           "Requests the server has served since it started.", sys, std::to_string(i.requests));
    e->add("qal_slots_reclaimed_total", "counter",
           "Process slots of dead client processes that the server reclaimed.", sys,
           std::to_string(i.reclaimed));
    // Counter names were checked to hold only lower-case letters, digits and underscores, so they
    // can become part of a metric name unescaped. A counter "hits" becomes
    // `qal_server_hits_total`, a gauge of that name `qal_server_hits`.
    for (const CounterInfo& c : i.counters) {
        if (c.gauge)
            e->add("qal_server_" + c.name, "gauge", "The server's figure " + c.name + ".", sys,
                   std::to_string(c.value));
        else
            e->add("qal_server_" + c.name + "_total", "counter",
                   "The server's counter " + c.name + ".", sys, std::to_string(c.value));
    }
    return true;
}

// Writes text to path through a temporary file beside it and a rename. false, said on stderr,
// when that fails; the temporary file is removed then.
bool write_atomically(const std::string& path, const std::string& text) {
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    // `mkostemp` replaces the X characters in place, so `tmp` then holds the real name.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        fail("metrics", "cannot make a temporary file beside %s: %s", quoted(path.c_str()).c_str(),
             strerror(errno));
        return false;
    }
    // Null as long as every step has succeeded. A failing step sets it to the verb for the
    // message, which makes the later steps skip themselves, except for the close.
    const char* what = nullptr;
    int err = 0;
    size_t done = 0;
    // `mkostemp` creates the file for its owner alone; a reader running under another account
    // needs this wider mode.
    if (fchmod(fd, 0644) != 0) what = "set the mode of", err = errno;
    while (what == nullptr && done < text.size()) {
        // A write may take only part of the data. If 4096 of 10000 bytes are taken, the next round
        // starts at offset 4096 with 5904 left.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            what = "write";
            // A write that returns 0 sets no errno, so a general I/O error stands in for it.
            err = n < 0 ? errno : EIO;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (what == nullptr && fsync(fd) != 0) what = "write", err = errno;
    // Runs after a failure too, so the descriptor is not leaked, but an earlier error is the one
    // reported.
    if (close(fd) != 0 && what == nullptr) what = "write", err = errno;
    if (what == nullptr && rename(tmp.c_str(), path.c_str()) != 0) what = "rename", err = errno;
    if (what != nullptr) {
        // After a failed rename the temporary file still exists, so it is removed here as well.
        // The message uses the saved `err`, because this call may change errno.
        unlink(tmp.c_str());
        fail("metrics", "cannot %s %s: %s", what,
             quoted(strcmp(what, "rename") == 0 ? path.c_str() : tmp.c_str()).c_str(),
             strerror(err));
        return false;
    }
    return true;
}

}  // namespace

// Arguments are parsed and checked in full before the first system is looked at, so a usage error
// leaves no partial output and does not touch the output file.
int ccr_tool::cmd_metrics(int argc, char** argv) {
    std::vector<const char*> systems;
    const char* output = nullptr;
    for (int k = 1; k < argc; ++k) {
        const char* a = argv[k];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kHelp, stdout);
            return kOk;
        } else if (strcmp(a, "--output") == 0) {
            if (k + 1 >= argc || argv[k + 1][0] == '\0') {
                fail("metrics", "--output needs a file name");
                fputs(kHelp, stderr);
                return kUsage;
            }
            // The next argument is taken as the file name whatever it looks like, even with a
            // leading dash. If the option is repeated, the last name counts.
            output = argv[++k];
        } else if (a[0] == '-' && strcmp(a, "-") != 0) {
            fail("metrics", "unknown option %s", quoted(a).c_str());
            fputs(kHelp, stderr);
            return kUsage;
        } else {
            // From here on nullptr stands for the default system, the form that `look_at_instance`
            // expects.
            systems.push_back(strcmp(a, "-") == 0 ? nullptr : a);
        }
    }
    if (systems.empty()) systems.push_back(nullptr);
    for (size_t k = 0; k < systems.size(); ++k) {
        if (!check_system("metrics", systems[k], NameUse::kSystem)) return kUsage;
        // Each system is compared with those before it. A repeated one would produce two samples
        // with the same name and label, which the format does not allow.
        for (size_t j = 0; j < k; ++j) {
            // `strcmp` must not see a null pointer, so if either is null, the two are equal only
            // when both are.
            const bool same = systems[j] == nullptr || systems[k] == nullptr
                                  ? systems[j] == systems[k]
                                  : strcmp(systems[j], systems[k]) == 0;
            if (same) {
                fail("metrics", "system %s is named twice", system_label(systems[k]).c_str());
                return kUsage;
            }
        }
    }

    Exposition e;
    bool all = true;
    // `collect` stands to the left of &&, so it still runs for the remaining systems after one has
    // failed.
    for (const char* s : systems) all = collect(s, &e) && all;
    const std::string text = e.text();
    if (output != nullptr) {
        // The text is written even when a system failed; that failure shows only in the exit
        // status below.
        if (!write_atomically(output, text)) return kFailed;
    } else {
        // A failed write to stdout is not checked here, since `main` flushes and tests the stream
        // at the end.
        fputs(text.c_str(), stdout);
    }
    return all ? kOk : kFailed;
}
