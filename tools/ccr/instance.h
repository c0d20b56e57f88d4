// A look at a database server instance from outside (ccr top, ccr metrics): its shared area and
// probe area mapped read-only, copied once into plain values. Nothing is registered and nothing
// is written, so looking changes nothing. Every word comes from another process and is checked
// before it is used as an offset, a count or an index.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace ccr_tool {

// Where the instance stands, as far as the area tells.
enum class Presence {
    kNoArea,        // no shared area: the server is not running
    kForeign,       // an area that is not a database server's (magic, kind, size or name)
    kStarting,      // the area exists but is not ready yet (status 1, or no ready flag)
    kRunning,       // ready, running, heartbeat fresh
    kStopping,      // status 3, or the ready flag cleared after the start
    kUnresponsive,  // ready, but the heartbeat is stale: the process hangs or is gone
};

// A word for a presence: "not running", "not a server's area", "starting", "running",
// "stopping", "not responding".
const char* presence_word(Presence p);

// A connection state of a process slot in words ("attached", "run (lock held)").
std::string state_words(uint32_t state);

struct ClientInfo {
    uint32_t pid = 0;
    uint32_t slot = 0;    // index of its process slot
    uint32_t state = 0;   // QAL_SLOT_*
    std::string command;  // /proc/PID/comm, made printable; empty when unreadable
    bool alive = true;    // /proc/PID exists
    struct Run {
        uint32_t run_id;  // 0 to 511
        uint64_t identifier;
    };
    std::vector<Run> runs;  // run ids in use
};

struct CounterInfo {
    std::string name;  // checked: 1 to 15 of [a-z0-9_], starting with a letter
    bool gauge = false;
    uint64_t value = 0;
};

struct InstanceInfo {
    Presence presence = Presence::kNoArea;
    std::string problem;      // kForeign: what is wrong with the area
    uint64_t now_ms = 0;      // this process's monotonic clock (ms) when it looked
    int64_t wall = 0;         // seconds since 1970 when it looked
    uint32_t server_pid = 0;  // the following only when the area is a server's
    bool server_alive = false;
    uint32_t status = 0;  // header status word
    uint32_t generation = 0;
    uint32_t slot_count = 0;
    bool probe = false;  // a probe area lies inside the area; the fields below are read
    uint32_t clients = 0;
    uint32_t requests = 0;
    uint32_t reclaimed = 0;
    uint64_t heartbeat_ms = 0;
    bool heartbeat_known = false;  // the heartbeat is not after now_ms
    uint64_t started = 0;          // seconds since 1970
    int32_t lock_holder = -1;      // -1 free (or no connection block)
    uint64_t lock_held_ms = 0;     // how long its holder has held it (0: free, or under 50 ms)
    std::vector<ClientInfo> processes;
    std::vector<CounterInfo> counters;
};

// Looks at the area of the database server of sysname (nullptr: the default system) once:
// opens it read-only, copies what it says and unmaps it again, so a server that stops or starts
// anew between two looks is seen as it is. 0, or a code of the library's identity reading
// (CcrReadEnvFileForCl) when the system's configuration cannot be read; -101 when the area
// exists but cannot be mapped. The heartbeat is stale after stale_ms.
int32_t look_at_instance(const char* sysname, InstanceInfo* info, uint64_t stale_ms = 2000);

// The monotonic clock in ms, the clock of the server's heartbeat.
uint64_t monotonic_ms();

}  // namespace ccr_tool
