// qalrefd, the reference server instance, as a library: the program (main.cc) runs one Server,
// and tests and benchmarks may run one in their own process. docs/server.md describes what it
// creates, its request set and its limits.
//
// A Server is used from one thread (start, run, finish); request_stop may be called from any
// thread and from a signal handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qalrefd {

// The request set (request word 1) and the server's result codes.
enum Op : int32_t {
    kOpHello = 0,      // reply: "qalrefd SYSTEM pid N"
    kOpEcho = 1,       // reply: the 128 request bytes
    kOpSleep = 2,      // waits word 2 ms (0 to 60000); ends early when the requester dies
    kOpFail = 3,       // answers with result code word 2 (negative)
    kOpCounters = 4,   // reply: the counters (Counter) as 32-bit words
    kOpPostLater = 5,  // posts wait channel word 2 after word 3 ms (0 to 60000)
    kOpArmPost = 6,    // post record word 2: marks cleared; word 3 != 0 arms it, 0 disarms it
};

enum Result : int32_t {
    kUnknownOp = -1001,      // request word 1 names no operation
    kBadArgument = -1002,    // a request word is out of range
    kStopping = -1003,       // the server stops; the request was not served
    kNotRegistered = -1004,  // the requester has no process slot
    kUnknownRun = -1005,     // stop: the run identifier is not one of the requester's
    kAbandoned = -1006,      // the requester died while its request was served
};

// Indexes of the counters in the reply of kOpCounters.
enum Counter : int {
    kRequests,         // requests taken (every letter)
    kRuns,             // connect and run requests answered with 0 (a run identifier given)
    kStops,            // stops of a known run identifier
    kStopsUnknown,     // stops of an identifier the requester does not have
    kBreaks,           // break requests
    kBreakIds,         // run identifiers dropped by breaks
    kRegistrations,    // registrations answered with a slot
    kUnregistrations,  // unregistrations of a registered process
    kRefusals,         // registrations refused
    kSlotsReclaimed,   // slots of dead client processes freed
    kLocksReclaimed,   // locks given back for a dead holder
    kPostsConsumed,    // posts of an armed post record, every flag of its chain set
    kPostsUnexpected,  // posts of a disarmed record, or with a flag of the chain missing
    kChannelPosts,     // wait channel posts made
    kClients,          // registered client processes now
    kLiveRuns,         // run identifiers the requester holds now
    kLastState,        // connection state of the requester's slot when the previous request
                       // was taken (0xFFFFFFFF: no slot)
    kLastLetter,       // client word letter of the previous request
    kBadRequests,      // requests answered with kUnknownOp, kBadArgument or kNotRegistered
    kRunsEvicted,      // oldest identifiers dropped when a slot held 512
    kBadPipeMessages,  // registration messages refused as malformed
    kPmEntries,        // performance-monitor entries written (both file types)
    kPmFailures,       // performance-monitor entries that could not be written
    kPmDropped,        // served requests that reached no SQL-list file
    kCounterCount,
};

// The counters that describe the whole server (all but the requester-bound kLiveRuns, kLastState
// and kLastLetter), by the name that the performance-monitor files and the shared area's counter
// table give them (at most 15 characters).
struct NamedCounter {
    Counter counter;
    const char* name;
};
inline constexpr NamedCounter kNamedCounters[] = {
    {kRequests, "requests"},
    {kRuns, "runs"},
    {kClients, "clients"},
    {kRegistrations, "registrations"},
    {kUnregistrations, "unregistrations"},
    {kBadRequests, "bad_requests"},
    {kStops, "stops"},
    {kStopsUnknown, "stops_unknown"},
    {kBreaks, "breaks"},
    {kBreakIds, "break_ids"},
    {kRefusals, "refusals"},
    {kSlotsReclaimed, "slots_reclaimed"},
    {kLocksReclaimed, "locks_reclaimed"},
    {kPostsConsumed, "posts_consumed"},
    {kPostsUnexpected, "posts_unexpected"},
    {kChannelPosts, "channel_posts"},
    {kRunsEvicted, "runs_evicted"},
    {kBadPipeMessages, "bad_pipe_msgs"},
    {kPmEntries, "pm_entries"},
    {kPmFailures, "pm_failures"},
    {kPmDropped, "pm_dropped"},
};
inline constexpr size_t kNamedCounterCount = sizeof kNamedCounters / sizeof kNamedCounters[0];
static_assert(kNamedCounterCount == kCounterCount - 3);

struct Options {
    std::string system;           // system name; empty for the default system
    bool yrn = false;             // the YRN component's server (kind 1) instead of the database's
    uint32_t max_clients = 32;    // process slots, 1 to 256
    std::string faults;           // test settings and faults, docs/server.md ("mode=0x3,no-reply")
    uint32_t pm_interval_s = 60;  // seconds between two counters entries, 1 to 3600
};

// What the request thread saw when it took a request (for a hook set by a test).
struct Taken {
    char letter;         // 'R', 'C' or 'M'
    uint32_t state;      // connection state of the requester's slot, or 0xFFFFFFFF for none
    int32_t word1;       // request word 1
    uint32_t requester;  // the requesting process (requester field or lock holder)
};

class Server {
  public:
    Server();
    ~Server();  // finishes a started server
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the instance's identity and creates every object; the ready flag is set last.
    // 0, or -1 with error() telling why (nothing is left behind then).
    int start(const Options& options);
    // Serves until request_stop, the stop event, then removes every object. Returns 0.
    int run();
    // Asks run to end; async-signal-safe.
    void request_stop();
    // Called on the request thread for every request taken, before it is answered.
    void set_hook(std::function<void(const Taken&)> hook);

    const std::string& error() const;
    // The names the server made, for messages ("Global\db01qal2extmem").
    std::string area_name() const;
    uint32_t counter(Counter which) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Signals the stop event of a running server and waits up to wait_ms for its shared area to go.
// 0 stopped; 1 no such server is running; 2 it did not stop in time; -1 the identity could not
// be read. message says what happened in words.
int stop_server(const Options& options, int wait_ms, std::string* message);

}  // namespace qalrefd
