// The stress program: one campaign per run, its counts from the command line. Exit status 0 when
// every check held, 1 when one failed (each failure is printed), 2 for wrong usage.
//
//   stress load [--clients 1,8,16,64] [--requests N]
//   stress client-kills [--trials N]
//   stress server-kills [--trials N] [--stale-client] [--break-with-runs]
//   stress hostile [--messages N] [--silent-beyond]
//   stress hostile-area [--trials N] [--write-ms N] [--strict]
//   stress report-log [--writers N] [--records N]
//   common: [--seed N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "stress/campaigns.h"
#include "stress/common.h"

namespace {

int usage(FILE* to = stderr, int status = 2) {
    fprintf(to,
            "usage: stress load [--clients 1,8,16,64] [--requests N]\n"
            "       stress client-kills [--trials N]\n"
            "       stress server-kills [--trials N] [--stale-client] [--break-with-runs]\n"
            "       stress hostile [--messages N] [--silent-beyond]\n"
            "       stress hostile-area [--trials N] [--write-ms N] [--strict]\n"
            "       stress report-log [--writers N] [--records N]\n"
            "       (each also takes --seed N)\n");
    return status;
}

bool number(const char* s, uint64_t* out) {
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string campaign = argv[1];
    if (campaign == "--help" || campaign == "-h") return usage(stdout, 0);
    if (campaign != "load" && campaign != "client-kills" && campaign != "server-kills" &&
        campaign != "hostile" && campaign != "hostile-area" && campaign != "report-log")
        return usage();
    stress::Options o;
    o.seed = static_cast<uint64_t>(time(nullptr));
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        uint64_t v = 0;
        auto value = [&](uint32_t* into) {
            if (i + 1 >= argc || !number(argv[++i], &v) || v > UINT32_MAX) return false;
            *into = static_cast<uint32_t>(v);
            return true;
        };
        if (a == "--seed") {
            if (i + 1 >= argc || !number(argv[++i], &o.seed)) return usage();
        } else if (a == "--clients") {
            if (i + 1 >= argc) return usage();
            o.clients.clear();
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                if (!number(list.substr(at, comma - at).c_str(), &v) || v > UINT32_MAX)
                    return usage();
                o.clients.push_back(static_cast<uint32_t>(v));
                at = comma + 1;
            }
        } else if (a == "--requests") {
            if (!value(&o.requests)) return usage();
        } else if (a == "--trials") {
            if (!value(&o.trials)) return usage();
        } else if (a == "--messages") {
            if (!value(&o.messages)) return usage();
        } else if (a == "--write-ms") {
            if (!value(&o.write_ms)) return usage();
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--writers") {
            if (!value(&o.writers)) return usage();
        } else if (a == "--records") {
            if (!value(&o.records)) return usage();
        } else if (a == "--stale-client") {
            o.stale_client = true;
        } else if (a == "--break-with-runs") {
            o.break_with_runs = true;
        } else if (a == "--silent-beyond") {
            o.silent_beyond = true;
        } else {
            return usage();
        }
    }
    // A client that fails a write to a pipe whose reader is gone gets the error, not the signal.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s: seed %llu\n", campaign.c_str(), static_cast<unsigned long long>(o.seed));
    if (campaign == "load")
        stress::run_load(o);
    else if (campaign == "client-kills")
        stress::run_client_kills(o);
    else if (campaign == "server-kills")
        stress::run_server_kills(o);
    else if (campaign == "hostile")
        stress::run_hostile(o);
    else if (campaign == "hostile-area")
        stress::run_hostile_area(o);
    else if (campaign == "report-log")
        stress::run_report_log(o);
    else
        return usage();
    if (stress::failures() != 0) {
        printf("%s: %d checks failed\n", campaign.c_str(), stress::failures());
        return 1;
    }
    printf("%s: passed\n", campaign.c_str());
    return 0;
}
