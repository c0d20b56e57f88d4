// The monotonic clock and the calling thread's id: what a trace line stamps each call with.
// Neither makes a system call once warm (the clock is read through the vDSO, the thread id is
// kept per thread), so that a traced call costs no more than the write of its line.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "port/port.h"

namespace {

// The thread id and the process it was learned in: a forked child's thread has a new id.
struct ThreadId {
    DWORD pid;
    DWORD tid;
};
thread_local ThreadId t_id = {0, 0};

}  // namespace

extern "C" DWORD GetCurrentThreadId(void) {
    const DWORD pid = GetCurrentProcessId();
    if (t_id.pid != pid) {
        t_id.tid = static_cast<DWORD>(syscall(SYS_gettid));
        t_id.pid = pid;
    }
    return t_id.tid;
}

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DWORD e = port::fault_check("QueryPerformanceCounter")) {
        SetLastError(e);
        return FALSE;
    }
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        port::set_last_error_from_errno(errno);
        return FALSE;
    }
    count->QuadPart = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = 1000000000;
    return TRUE;
}
