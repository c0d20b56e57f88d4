// The campaigns of the stress program and their settings (tests/stress/main.cc reads them from
// the command line). Each campaign prints its figures and counts its failed checks through
// stress::fail.
#pragma once

#include <stdint.h>

#include <vector>

namespace stress {

constexpr uint32_t kMaxLoadClients = 128;

struct Options {
    uint64_t seed = 1;
    std::vector<uint32_t> clients = {1, 8, 16, 64};  // load: the rounds' client counts
    uint32_t requests = 1000;                        // load: echo requests per client
    uint32_t trials = 20;                            // kills: trials; hostile area: rounds
    uint32_t messages = 200;                         // hostile: random messages
    bool stale_client = false;  // server kills: a client of the killed instance runs on the next
    // server kills: the clients break with their run ids still in use, so a break may send its
    // request to the dead instance (it ends the process through the panic when its lock wait
    // fails with errno 13, a dead creator, today); without it they free them first
    bool break_with_runs = false;
    bool silent_beyond = false;  // hostile: more silent connections than the server has workers
    uint32_t write_ms = 300;     // hostile area: how long each round writes into its region
    // hostile area: two checks fail the campaign, not only counted: a call still waiting after
    // 5 s, a connect or run that returns a positive result word (ctest and stress.sh give it)
    bool strict = false;
    uint32_t writers = 8;    // report log: writer processes
    uint32_t records = 500;  // report log: records per writer
};

void run_load(const Options& o);
void run_client_kills(const Options& o);
void run_server_kills(const Options& o);
void run_hostile(const Options& o);
void run_hostile_area(const Options& o);
void run_report_log(const Options& o);

}  // namespace stress
