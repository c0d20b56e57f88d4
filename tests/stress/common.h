// What the stress campaigns share: a clock, memory shared with forked children, a qalrefd child
// in a temporary installation, a read-only view of its shared area with the checks of its slot
// and lock tables, a full client session through the public API, and the look at this process's
// mappings.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "formats/shmlayout.h"
#include "support/install.h"
#include "support/refserver.h"

namespace stress {

// Monotonic clock in nanoseconds.
uint64_t now_ns();
inline double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// n zeroed objects in memory that forked children share with this process (never freed: the
// campaigns end with the process).
void* shared_bytes(size_t bytes);
template <typename T>
T* shared_new(size_t n = 1) {
    return static_cast<T*>(shared_bytes(sizeof(T) * n));
}

// A small random generator (splitmix64), seeded per campaign so a failing run can be repeated.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next();
    // Uniform in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }

  private:
    uint64_t s_;
};

// System DB01 (project code 219, system id 1) in a temporary installation, served by a qalrefd
// child once start() is called.
class Instance {
  public:
    Instance();
    bool start(const std::vector<std::string>& extra = {});
    int kill() { return server.kill(); }
    int stop() { return server.stop(); }
    // Waits up to ms for qalrefd to end by itself: its status, or -1 while it runs.
    int wait_exit(int ms) { return server.wait_exit(ms); }
    pid_t server_pid() const { return server.pid(); }
    std::string output() const { return server.output(); }
    // The native path of the IPC folder, where the area's object file lies.
    std::string ipc_dir() const { return install.native("ipc"); }

    testing_support::TempInstall install;
    const std::string area = testing_support::area_name(219, 1);
    const std::string pipe = testing_support::pipe_name(219, 1);

  private:
    testing_support::RefServer server{install};
};

// The shared area mapped read-only, every offset checked against the area's size.
class AreaReader {
  public:
    AreaReader() = default;
    ~AreaReader();
    AreaReader(const AreaReader&) = delete;
    AreaReader& operator=(const AreaReader&) = delete;
    bool open(const std::string& name);
    void close();

    const QalShmHeader* header() const { return reinterpret_cast<const QalShmHeader*>(base_); }
    // NULL when the offset and size do not lie inside the area.
    const void* at(uint32_t offset, size_t size) const;
    const QalShmConnBlock* block() const;
    const QalShmProbe* probe() const;
    // Slot index (0 .. slot_count - 1), NULL when out of range.
    const QalShmSlot* slot(uint32_t index) const;

  private:
    void* mapping_ = nullptr;
    const unsigned char* base_ = nullptr;
    uint32_t size_ = 0;
};

// The slot and lock tables of the area at one moment.
struct Tables {
    bool ok = false;             // the area could be read
    std::vector<uint32_t> pids;  // processes of the slots in use
    int32_t holder = 0;          // the lock's holder
    uint32_t client_word = 0;
    uint32_t clients = 0;  // registered clients, as the probe area counts them
};
Tables read_tables(const AreaReader& area);
std::string describe(const Tables& t);

// Whether the lock's count is 1: takes it without waiting and gives it back. Only while no
// client runs.
bool lock_count_is_one(const AreaReader& area);

// Waits up to ms until the instance is quiet: no slot in use, no client counted, the lock free
// (holder -1, count 1). Empty when it is; else what was seen last.
std::string wait_quiet(const AreaReader& area, int ms);

// Whether a process is alive (a zombie counts as gone).
bool alive(pid_t pid);

// A whole session of this process through the public API on DB01: register, connect, `runs`
// echo requests (each reply checked), one stop, the break. 0, or a text saying what failed.
std::string session(int runs);

// Lines of /proc/self/maps that name a file under dir whose name holds part.
std::vector<std::string> mappings_under(const std::string& dir, const std::string& part = "");

// Whether a line of /proc/self/maps maps an object's data (a view), not only the one page of
// its header that the port keeps for every object it opened (its bounded object cache).
bool maps_object_data(const std::string& line);
// Descriptors of this process open on files under dir.
std::vector<std::string> descriptors_under(const std::string& dir);

// Request data for request `seq` of client `client`: the two numbers, then bytes derived from
// them; what_reply() tells what a reply holds.
void fill_request(unsigned char* data, uint32_t client, uint32_t seq);
enum class ReplyKind { kSame, kEarlier, kOtherClient, kGarbage };
ReplyKind what_reply(const unsigned char* reply, uint32_t client, uint32_t seq);

// Forks a child that runs fn and ends with _exit of its result.
pid_t fork_child(int (*fn)(void*), void* arg);
// Waits up to ms for child pid: its status as testing_support::reap gives it, or -1 (still
// running; then it is killed and reaped when kill_late is set).
int wait_child(pid_t pid, int ms, bool kill_late = true);

// A campaign's check that failed: printed at once and counted.
void fail(const char* campaign, const std::string& what);

// Starts inst's qalrefd (with extra arguments) and opens area on its shared area; false after
// the failure was reported for campaign.
bool start_watched(const char* campaign, Instance* inst, AreaReader* area,
                   const std::vector<std::string>& extra = {});
int failures();

// The figures of a campaign, printed as one line "campaign: text".
void report(const char* campaign, const std::string& text);

}  // namespace stress
