// The reference server qalrefd as a child process of a test, and a small client written by hand
// on the raw protocol (not the library's): registration messages through the pipe, the shared
// area mapped as bytes, and the request exchange on the connection block.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "formats/shmlayout.h"
#include "port/win.h"

namespace testing_support {

class TempInstall;

// The names of an instance's objects ("Global\db01qal2extmem", "\\.\pipe\db01qal2pipe_s").
std::string area_name(int prjcode, int sysid, bool yrn = false);
std::string pipe_name(int prjcode, int sysid, bool yrn = false);
std::string stop_event_name(int prjcode, int sysid);

// A qalrefd child in the test's temporary installation (the environment the test set up),
// started with --foreground and the given arguments; its output goes to a file of the
// installation. Stopped (SIGTERM) when the object goes.
class RefServer {
  public:
    explicit RefServer(const TempInstall& install) : install_(install) {}
    ~RefServer();
    RefServer(const RefServer&) = delete;
    RefServer& operator=(const RefServer&) = delete;

    // Starts it and waits up to wait_ms until the shared area named area has its ready flag set.
    // False (with the output in output()) when it ended or did not become ready; it may then
    // still run (stop or kill it).
    bool start(const std::vector<std::string>& args, const std::string& area, int wait_ms = 10000);
    // SIGTERM (or SIGKILL) and reap: the exit code, or 128 + the signal.
    int stop();
    int kill();
    // Waits for the child to end by itself (up to ms): its status, or -1 when it still runs.
    int wait_exit(int ms);
    pid_t pid() const { return pid_; }
    std::string output() const;

  private:
    const TempInstall& install_;
    pid_t pid_ = -1;
    int serial_ = 0;
};

// Runs "qalrefd ARGS" to its end (for --stop, --help, a refused start): exit code and output.
struct RunResult {
    int status;
    std::string out;
};
RunResult run_qalrefd(const std::string& args);

// One message through a pipe and its reply. ok is false when connect, write or read failed
// (error then holds the Windows error); got is the reply's length.
struct PipeReply {
    bool ok = false;
    DWORD error = 0;
    DWORD got = 0;
    QalRegReply reply = {};
};
PipeReply pipe_exchange(const std::string& pipe, const void* message, size_t length);
// A well-formed registration ("REGP") or unregistration ("UNRE") message for pid.
QalRegMessage reg_message(const char* command, uint32_t pid);

// The shared area mapped whole, read-write.
class AreaView {
  public:
    AreaView() = default;
    ~AreaView();
    AreaView(const AreaView&) = delete;
    AreaView& operator=(const AreaView&) = delete;
    // False when the area does not exist or cannot be mapped.
    bool open(const std::string& name);
    unsigned char* base() const { return base_; }
    QalShmHeader* header() const { return reinterpret_cast<QalShmHeader*>(base_); }
    QalShmConnBlock* block() const;
    QalShmSlot* slot(uint32_t offset) const {
        return reinterpret_cast<QalShmSlot*>(base_ + offset);
    }
    template <typename T>
    T* at(uint32_t offset) const {
        return reinterpret_cast<T*>(base_ + offset);
    }

  private:
    HANDLE mapping_ = nullptr;
    unsigned char* base_ = nullptr;
};

// The client's side of the request exchange, written out step by step: lock (recording the
// holder), 'N', the request fields, drain the reply semaphore, publish the letter, wake the
// server if it sleeps, wait for the reply (at most wait_ms), read back, unlock.
struct Request {
    char letter = 'R';
    int32_t word1 = 0, word2 = 0, word3 = 0, word4 = 0;
    unsigned char data[QAL_SHM_DATA_SIZE] = {};
    std::vector<uint64_t> run_ids;  // stop: one; break: all, the further ones flagged
    uint32_t pid = 0;               // requester and lock holder; 0: this process
};
struct Answer {
    bool ok = false;      // the exchange completed (false: a semaphore failed or timed out)
    std::string failure;  // what failed
    int32_t result = 0;
    unsigned char reply[QAL_SHM_DATA_SIZE] = {};
    uint64_t run_id = 0;
    uint32_t client_word = 0;  // the client word right after the reply
};
Answer exchange(const AreaView& area, const Request& request, int wait_ms = 10000);

// A registered raw client: registers this process at construction.
struct RawClient {
    bool ok = false;
    uint32_t slot = 0;
    PipeReply reg;
};
RawClient raw_register(const std::string& pipe, uint32_t pid = 0);

// A child process that takes the lock of view's connection block (registered first when
// `registered`), records itself as its holder when `record`, sets the client word to
// `client_word` unless that is 0, and then waits to be killed. Returns its pid once it holds the
// lock; -1 (the child reaped) when it could not take it.
pid_t spawn_lock_holder(const std::string& pipe, AreaView& view, bool registered, bool record,
                        uint32_t client_word);

// Counters of the server (its counters request), indexed by qalrefd::Counter.
std::vector<uint32_t> server_counters(const AreaView& area);

}  // namespace testing_support
