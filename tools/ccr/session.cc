// ccr connect, ccr run and ccr stop: a client session with a system's database server through
// the library (register, connect, run a request, break), and the server's stop signal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "teskcli.h"

using namespace ccr_tool;

namespace {

const char kConnectHelp[] =
    "usage: ccr connect [SYSTEM]\n"
    "Registers with the database server of SYSTEM (the default system when left out),\n"
    "connects (a hello request), shows the server's reply, then breaks the connection and\n"
    "unregisters.\n"
    "Ctrl-C cancels as in ccr run.\n"
    "exit status: 0 connected, 1 the registration or the connect failed, 2 bad arguments,\n"
    "130 cancelled by Ctrl-C.\n";

const char kRunHelp[] =
    "usage: ccr run [SYSTEM] OP [WORD2 [WORD3]] [TEXT]\n"
    "Registers with the server of SYSTEM ('-' or left out: the default system), connects, runs\n"
    "one request and shows its result code and reply, then breaks and unregisters. OP is a\n"
    "request number or a name of the reference server's set: hello, echo TEXT, sleep MS,\n"
    "fail CODE, counters. WORD2 and WORD3 are request words 2 and 3 (numbers); TEXT becomes\n"
    "the 128 bytes of request data. sleep and fail need their number.\n"
    "Ctrl-C cancels: a run id in use is stopped and the connection broken; a request under way\n"
    "cannot be stopped before its reply (its run id comes with it), so ccr ends and the server\n"
    "drops the request of a client that has ended. A second Ctrl-C ends ccr at once.\n"
    "exit status: 0 the request was answered with 0, 1 it failed or was answered with another\n"
    "result (its meaning on standard error), 2 bad arguments, 130 cancelled by Ctrl-C.\n";

const char kStopHelp[] =
    "usage: ccr stop [SYSTEM]\n"
    "Signals the stop event of SYSTEM's database server (the default system when left out);\n"
    "does not wait for it to end.\n"
    "exit status: 0 signalled, 1 no server (message 02250), 2 bad arguments.\n";

// The reference server's request set, each with the form of its reply.
enum class Shows : uint8_t { kText, kEcho, kNothing, kCounters, kWords };
struct OpName {
    const char* name;
    int32_t op;
    bool needs_word2;  // a number in request word 2 is the request's argument
    Shows shows;
};
const OpName kOps[] = {
    {"hello", 0, false, Shows::kText},        {"echo", 1, false, Shows::kEcho},
    {"sleep", 2, true, Shows::kText},         {"fail", 3, true, Shows::kNothing},
    {"counters", 4, false, Shows::kCounters},
};

const OpName* op_entry(int32_t op) {
    for (const OpName& o : kOps)
        if (o.op == op) return &o;
    return nullptr;
}

// The reference server's counters, in the order of its counters reply.
const char* const kCounterNames[] = {
    "requests",
    "runs",
    "stops",
    "stops of unknown runs",
    "breaks",
    "break run ids",
    "registrations",
    "unregistrations",
    "refusals",
    "slots reclaimed",
    "locks reclaimed",
    "posts consumed",
    "posts unexpected",
    "channel posts",
    "clients",
    "live runs",
    "last state",
    "last letter",
    "bad requests",
    "runs evicted",
    "bad pipe messages",
    "PM entries",
    "PM failures",
    "PM dropped",
};

// The reference server's own result codes (below -1000), in words.
const char* server_result(int32_t code) {
    switch (code) {
        case -1001:
            return "the server has no such request";
        case -1002:
            return "a request word is out of range";
        case -1003:
            return "the server is stopping; the request was not served";
        case -1004:
            return "the server has no process slot for this client";
        case -1005:
            return "the run identifier is not one of this client's";
        default:
            return nullptr;
    }
}

bool number(const char* s, int32_t* out) {
    if (s == nullptr || *s == '\0') return false;
    char* end = nullptr;
    long v = strtol(s, &end, 0);
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool op_of(const char* s, int32_t* op) {
    for (const OpName& o : kOps) {
        if (strcmp(s, o.name) == 0) {
            *op = o.op;
            return true;
        }
    }
    return number(s, op);
}

bool wants_help(int argc, char** argv) {
    return argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

std::string registration_failure(int32_t code) {
    switch (code) {
        case -203:
            return "the server is not running or not ready";
        case -101:
            return "the server's shared area cannot be mapped";
        case -207:
        case -403:
        case -404:
            return "the server refused the registration";
        default:
            return "the registration failed";
    }
}

std::string connect_failure(int32_t code) {
    switch (code) {
        case -201:
            return "this process is already attached";
        case -601:
        case -602:
        case -612:
            return "the server does not accept this access mode (mode word 0x" + [] {
                char b[16];
                snprintf(b, sizeof b, "%x", static_cast<unsigned>(CcrExtGetError()));
                return std::string(b);
            }() + ")";
        case -9:
            return "the server serves another system";
        case -202:
            return "a wait on the server failed (reported as an event)";
        case -203:
            return "the server has gone";
        default:
            return "the server answered with result " + std::to_string(code);
    }
}

uint32_t word_at(const unsigned char* reply, int i) {
    uint32_t w;
    memcpy(&w, reply + 4 * i, 4);
    return w;
}

// The reply in the form of the request that was answered: a text up to its NUL, the counters by
// name, or (an operation the tool does not know) its words and bytes up to the last non-zero.
void show_reply(const unsigned char* reply, Shows shows) {
    const std::string text(reinterpret_cast<const char*>(reply),
                           strnlen(reinterpret_cast<const char*>(reply), 128));
    switch (shows) {
        case Shows::kNothing:
            return;
        case Shows::kText:
        case Shows::kEcho:
            printf("  reply            \"%s\"\n", printable(text).c_str());
            return;
        case Shows::kCounters: {
            constexpr int kNamed = sizeof kCounterNames / sizeof kCounterNames[0];
            int last = kNamed - 1;
            while (last < 31 && word_at(reply, last + 1) != 0) ++last;
            for (int i = 0; i <= last; ++i) {
                printf("  %-18s %u\n", i < kNamed ? kCounterNames[i] : "(further word)",
                       word_at(reply, i));
            }
            return;
        }
        case Shows::kWords:
            break;
    }
    int last = -1;
    for (int i = 0; i < 32; ++i)
        if (word_at(reply, i) != 0) last = i;
    printf("  reply words     ");
    for (int i = 0; i <= last; ++i) printf(" %u", word_at(reply, i));
    printf("%s\n", last < 0 ? " (all zero)" : "");
    if (last >= 0) {
        printf("  reply bytes     ");
        for (int i = 0; i < 4 * (last + 1); ++i) printf(" %02x", reply[i]);
        printf("\n");
    }
}

// What the server does with a client that ends in the middle of an exchange.
const char kClientEnds[] = "the server drops the request and the slot of a client that has ended";

// Breaks the connection, also after a Ctrl-C (a second one ends the tool inside the break).
void break_session(CcrSysEntry* entry, const std::string& label) {
    ServerWait w("the break with " + label + " cut short (" + kClientEnds + ")");
    CcrExtBreak(entry);
}

// After a Ctrl-C between library calls: the run id still in use is stopped (runid >= 0), the
// connection broken, and the cancel told; gives the exit status.
int cancel_session(const char* command, CcrSysEntry* entry, const std::string& label,
                   int32_t runid) {
    if (runid >= 0) {
        int32_t r = 0;
        {
            ServerWait w("the stop of run id " + std::to_string(runid) + " cut short (" +
                         kClientEnds + ")");
            r = CcrExtStopIdt(entry, runid);
        }
        break_session(entry, label);
        if (r == 0) {
            fail(command, "cancelled: run id %d stopped", static_cast<int>(runid));
        } else {
            fail(command, "cancelled: the stop of run id %d failed (%d); the connection is broken",
                 static_cast<int>(runid), r);
        }
    } else {
        break_session(entry, label);
        fail(command, "cancelled: the connection to %s broken", label.c_str());
    }
    return kInterrupted;
}

// Registers and connects; the entry, or NULL after a message.
CcrSysEntry* open_session(const char* command, const char* sysname, unsigned char* reply) {
    const std::string label = system_named(sysname);
    int32_t r = 0;
    {
        ServerWait w("the registration with " + label + " given up");
        r = CcrSetProcExitF(sysname, 0, nullptr, 0);
    }
    if (r != 0) {
        const std::string refused = ipc_folder_refused();
        fail(command, "%s: %s (%d)", label.c_str(),
             (refused.empty() ? registration_failure(r) : refused).c_str(), r);
        return nullptr;
    }
    CcrSysEntry* entry = nullptr;
    if (interrupted()) {  // a Ctrl-C while the registration finished: undone, no connect
        {
            ServerWait w("the unregistration from " + label + " cut short (" + kClientEnds + ")");
            CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1));
        }
        fail(command, "cancelled: the registration with %s undone", label.c_str());
        return nullptr;
    }
    unsigned char data[128] = {};
    {
        ServerWait w("the connect to " + label + " given up (" + kClientEnds + ")");
        r = CcrConnectSv(sysname, 0, data, 0, 0, reply, &entry, 0, 1, 0);
    }
    if (r != 0) {
        fail(command, "%s: the connect failed: %s (%d)", label.c_str(), connect_failure(r).c_str(),
             r);
        // No entry came back: (CcrSysEntry*)1 asks the break to end this process's business with
        // every server, which undoes the registration above.
        CcrExtBreak(entry != nullptr ? entry : reinterpret_cast<CcrSysEntry*>(1));
        return nullptr;
    }
    return entry;
}

}  // namespace

int ccr_tool::cmd_connect(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("connect", kConnectHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    if (!check_system("connect", sysname, NameUse::kSystem)) return kUsage;
    catch_interrupts("connect");
    unsigned char reply[128] = {};
    CcrSysEntry* entry = open_session("connect", sysname, reply);
    if (entry == nullptr) return interrupted() ? kInterrupted : kFailed;
    if (interrupted()) return cancel_session("connect", entry, system_named(sysname), -1);
    printf("%s: connected\n", system_named(sysname).c_str());
    show_reply(reply, Shows::kText);
    break_session(entry, system_named(sysname));
    printf("%s: disconnected and unregistered\n", system_named(sysname).c_str());
    return kOk;
}

int ccr_tool::cmd_run(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        fputs(kRunHelp, stdout);
        return kOk;
    }
    int i = 1;
    const char* sysname = nullptr;
    int32_t op = 0;
    if (i < argc && (strcmp(argv[i], "-") == 0 || !op_of(argv[i], &op))) {
        if (strcmp(argv[i], "-") != 0) sysname = argv[i];
        ++i;
    }
    if (i >= argc) return usage_error("run", "no request given");
    if (!op_of(argv[i], &op)) return usage_error("run", "unknown request " + quoted(argv[i]));
    const OpName* known = op_entry(op);
    ++i;
    int32_t words[2] = {0, 0};
    if (known != nullptr && known->needs_word2) {
        if (i >= argc) return usage_error("run", std::string(known->name) + " needs a number");
        if (!number(argv[i], &words[0])) {
            return usage_error("run", std::string(known->name) + ": " + quoted(argv[i]) +
                                          " is not a number");
        }
        ++i;
        if (i < argc && number(argv[i], &words[1])) ++i;
    } else {
        for (int w = 0; w < 2 && i < argc && number(argv[i], &words[w]); ++w) ++i;
    }
    unsigned char data[128] = {};
    if (i < argc) {
        snprintf(reinterpret_cast<char*>(data), sizeof data, "%s", argv[i]);
        ++i;
    }
    if (i < argc) return usage_error("run", "too many arguments");
    if (!check_system("run", sysname, NameUse::kSystem)) return kUsage;
    catch_interrupts("run");
    unsigned char reply[128] = {};
    CcrSysEntry* entry = open_session("run", sysname, reply);
    const std::string label = system_named(sysname);
    if (entry == nullptr) return interrupted() ? kInterrupted : kFailed;
    if (interrupted()) return cancel_session("run", entry, label, -1);
    int32_t runid = -1;
    memset(reply, 0, sizeof reply);
    const std::string what = known != nullptr ? known->name : "request " + std::to_string(op);
    int32_t r = 0;
    {
        // The run id comes back with the reply only, and the exchange holds the connection's
        // lock until then: no stop can overtake the request. Ending is what cancels it.
        ServerWait w(what + " on " + label + " abandoned (no stop can be sent before its reply; " +
                     kClientEnds + ")");
        r = CcrExtRunIdt(entry, op, data, words[0], words[1], reply, &runid, 0);
    }
    if (interrupted()) return cancel_session("run", entry, label, r == 0 ? runid : -1);
    if (r == 0) {
        printf("%s on %s: result 0\n", what.c_str(), system_named(sysname).c_str());
        printf("  run id           %d\n", runid);
        show_reply(reply, known != nullptr ? known->shows : Shows::kWords);
    } else if (const char* meaning = server_result(r)) {
        fail("run", "%s on %s: result %d: %s", what.c_str(), system_named(sysname).c_str(), r,
             meaning);
    } else if (r == -202 || r == -203) {
        fail("run", "%s on %s: %s (%d)", what.c_str(), system_named(sysname).c_str(),
             connect_failure(r).c_str(), r);
    } else {
        fail("run", "%s on %s: the server answered with result %d", what.c_str(),
             system_named(sysname).c_str(), r);
    }
    break_session(entry, label);
    return r == 0 ? kOk : kFailed;
}

int ccr_tool::cmd_stop(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("stop", kStopHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    if (!check_system("stop", sysname, NameUse::kSystem)) return kUsage;
    if (CcrTerminateProcessNT(sysname) != 1) {
        // The library told the event log (message 02250); the user is told here.
        if (const std::string refused = ipc_folder_refused(); !refused.empty()) {
            fail("stop", "%s: its stop event cannot be opened: %s", system_named(sysname).c_str(),
                 refused.c_str());
            return kFailed;
        }
        fail("stop", "%s: the server is not running (its stop event could not be opened)",
             system_named(sysname).c_str());
        return kFailed;
    }
    printf("%s: stop event signalled\n", system_named(sysname).c_str());
    return kOk;
}
