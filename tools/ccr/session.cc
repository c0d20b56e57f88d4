// ccr connect, ccr run and ccr stop: a client session with a system's database server through
// the library (register, connect, run a request, break), and the server's stop signal.
#include <ctype.h>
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
    "connects (a hello request), shows the server's reply and the run identifier it gave,\n"
    "then breaks the connection and unregisters.\n"
    "exit status: 0 connected, 1 the registration or the connect failed, 2 bad arguments.\n";

const char kRunHelp[] =
    "usage: ccr run [SYSTEM] OP [WORD2 [WORD3]] [TEXT]\n"
    "Registers with the server of SYSTEM ('-' or left out: the default system), connects, runs\n"
    "one request and shows its result code and reply, then breaks and unregisters. OP is a\n"
    "request number or a name of the reference server's set: hello, echo TEXT, sleep MS,\n"
    "fail CODE, counters. WORD2 and WORD3 are request words 2 and 3 (numbers); TEXT becomes\n"
    "the 128 bytes of request data.\n"
    "exit status: 0 the request was answered with 0, 1 it failed or was answered otherwise,\n"
    "2 bad arguments.\n";

const char kStopHelp[] =
    "usage: ccr stop [SYSTEM]\n"
    "Signals the stop event of SYSTEM's database server (the default system when left out);\n"
    "does not wait for it to end.\n"
    "exit status: 0 signalled, 1 no server (message 02250), 2 bad arguments.\n";

struct OpName {
    const char* name;
    int32_t op;
};
const OpName kOps[] = {{"hello", 0}, {"echo", 1}, {"sleep", 2}, {"fail", 3}, {"counters", 4}};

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

// The reply: as text when it is a printable text, else its words up to the last non-zero one.
void show_reply(const unsigned char* reply) {
    size_t len = strnlen(reinterpret_cast<const char*>(reply), 128);
    bool text = len > 0 && len < 128;
    for (size_t i = 0; text && i < len; ++i) text = isprint(reply[i]) != 0;
    if (text) {
        printf("  reply            \"%s\"\n", reinterpret_cast<const char*>(reply));
        return;
    }
    int last = -1;
    for (int i = 0; i < 32; ++i) {
        uint32_t w;
        memcpy(&w, reply + 4 * i, 4);
        if (w != 0) last = i;
    }
    printf("  reply words     ");
    for (int i = 0; i <= last; ++i) {
        uint32_t w;
        memcpy(&w, reply + 4 * i, 4);
        printf(" %u", w);
    }
    printf("%s\n", last < 0 ? " (all zero)" : "");
}

// Registers and connects; the entry, or NULL after a message.
CcrSysEntry* open_session(const char* command, const char* sysname, unsigned char* reply) {
    const std::string label = "system " + system_label(sysname);
    if (int32_t r = CcrSetProcExitF(sysname, 0, nullptr, 0)) {
        fail(command, "%s: %s (%d)", label.c_str(), registration_failure(r).c_str(), r);
        return nullptr;
    }
    CcrSysEntry* entry = nullptr;
    unsigned char data[128] = {};
    int32_t r = CcrConnectSv(sysname, 0, data, 0, 0, reply, &entry, 0, 1, 0);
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
    unsigned char reply[128] = {};
    CcrSysEntry* entry = open_session("connect", sysname, reply);
    if (entry == nullptr) return kFailed;
    printf("system %s: connected\n", system_label(sysname).c_str());
    show_reply(reply);
    CcrExtBreak(entry);
    printf("system %s: disconnected and unregistered\n", system_label(sysname).c_str());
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
    if (i >= argc || !op_of(argv[i], &op)) {
        fail("run", i >= argc ? "no request given" : "unknown request %s",
             i < argc ? quoted(argv[i]).c_str() : "");
        fputs(kRunHelp, stderr);
        return kUsage;
    }
    ++i;
    int32_t words[2] = {0, 0};
    for (int w = 0; w < 2 && i < argc && number(argv[i], &words[w]); ++w) ++i;
    unsigned char data[128] = {};
    if (i < argc) {
        snprintf(reinterpret_cast<char*>(data), sizeof data, "%s", argv[i]);
        ++i;
    }
    if (i < argc) {
        fail("run", "too many arguments");
        fputs(kRunHelp, stderr);
        return kUsage;
    }
    if (!check_system("run", sysname, NameUse::kSystem)) return kUsage;
    unsigned char reply[128] = {};
    CcrSysEntry* entry = open_session("run", sysname, reply);
    if (entry == nullptr) return kFailed;
    int32_t runid = -1;
    memset(reply, 0, sizeof reply);
    int32_t r = CcrExtRunIdt(entry, op, data, words[0], words[1], reply, &runid, 0);
    printf("request %d on system %s: result %d\n", op, system_label(sysname).c_str(), r);
    if (r == 0) {
        printf("  run id           %d\n", runid);
        show_reply(reply);
    } else if (r == -202 || r == -203) {
        printf("  (%s)\n", connect_failure(r).c_str());
    }
    CcrExtBreak(entry);
    return r == 0 ? kOk : kFailed;
}

int ccr_tool::cmd_stop(int argc, char** argv) {
    const char* sysname = nullptr;
    if (int status = system_argument("stop", kStopHelp, argc, argv, &sysname); status >= 0) {
        return status;
    }
    if (!check_system("stop", sysname, NameUse::kSystem)) return kUsage;
    if (CcrTerminateProcessNT(sysname) != 1) return kFailed;  // message 02250 said why
    printf("system %s: stop event signalled\n", system_label(sysname).c_str());
    return kOk;
}
