// Child processes for cross-process tests: run a function in a forked child, signal between the
// two sides through a pipe, and collect the child's result.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

// A one-way signal between processes: one side posts bytes, the other waits for one.
class Gate {
  public:
    Gate() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Gate() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void post() const {
        char c = 1;
        (void)!write(fds_[1], &c, 1);
    }
    // True when a post arrived within ms milliseconds.
    bool wait(int ms = 10000) const {
        struct pollfd p = {fds_[0], POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char c;
        return read(fds_[0], &c, 1) == 1;
    }

  private:
    int fds_[2];
};

// The monotonic clock in milliseconds, for the bounds of waits across processes.
inline uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Runs fn in a child process, which ends with _exit(fn()) (exit handlers do not run unless fn
// calls exit itself). Returns the child's pid.
inline pid_t spawn(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

// Waits for a child: its exit code, or 128 + the signal that ended it.
inline int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills a child with SIGKILL and reaps it.
inline int kill_child(pid_t pid) {
    kill(pid, SIGKILL);
    return reap(pid);
}

}  // namespace testing_support
