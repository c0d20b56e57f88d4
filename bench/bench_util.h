// Pieces the ratio benchmarks share: a monotonic clock, pinning to one CPU, and the median of
// the paired rounds.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Keeps the process on the first CPU it may use while it lives.
class Pinned {
  public:
    Pinned() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &saved_)) {
                CPU_SET(i, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~Pinned() { sched_setaffinity(0, sizeof saved_, &saved_); }

  private:
    cpu_set_t saved_;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One row of the benchmark report: scripts/bench.sh gathers these lines from every program into
// docs/benchmarks.md. The library's figure, its raw baseline (as texts with their units), the
// ratio, the goal ("<= 1.2x", ">= 0.95x", or "-" for none) and whether it was met.
inline void report(const char* figure, const char* library, const char* baseline, double ratio,
                   const char* goal, bool met) {
    printf("result|%s|%s|%s|%.2fx|%s|%s\n", figure, library, baseline, ratio, goal,
           goal[0] == '-' ? "-"
           : met          ? "met"
                          : "not met");
    fflush(stdout);
}

}  // namespace bench
