// The process calls: its id, the machine's figures, ending the process, and the environment
// with Windows results.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "port/port.h"

namespace {

// GetEnvironmentVariableA and _putenv exclude each other, so a value is never copied while it
// is being replaced.
std::mutex& env_mu() {
    static port::Forever<std::mutex> mu;
    return mu.get();
}

}  // namespace

namespace {

// The process id, kept once known (getpid is a system call, and the client's lock asks for it on
// every request); a forked child forgets it before it runs on.
std::atomic<DWORD> g_own_pid{0};
pthread_once_t g_pid_once = PTHREAD_ONCE_INIT;
void forget_pid() { g_own_pid.store(0, std::memory_order_relaxed); }
void watch_forks() { pthread_atfork(nullptr, nullptr, forget_pid); }

}  // namespace

extern "C" DWORD GetCurrentProcessId(void) {
    DWORD pid = g_own_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    pthread_once(&g_pid_once, watch_forks);
    pid = static_cast<DWORD>(getpid());
    g_own_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

extern "C" void GetSystemInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    memset(info, 0, sizeof *info);
    long page = sysconf(_SC_PAGESIZE);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info->wProcessorArchitecture = sizeof(void*) == 8 ? 9 : 0;  // AMD64, or x86
    info->dwPageSize = static_cast<DWORD>(page > 0 ? page : 4096);
    // mmap places and aligns views on page boundaries, so that is the granularity here.
    info->dwAllocationGranularity = info->dwPageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000));
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(
        sizeof(void*) == 8 ? static_cast<uintptr_t>(0x7FFFFFFEFFFFull) : 0xBFFEFFFFu);
    info->dwNumberOfProcessors = static_cast<DWORD>(cpus > 0 ? cpus : 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i)
            if (CPU_ISSET(i, &set)) info->dwActiveProcessorMask |= static_cast<uintptr_t>(1) << i;
    }
    info->dwProcessorType = sizeof(void*) == 8 ? 8664 : 586;
    info->wProcessorLevel = 6;
}

// Ends the process as exit(3) does: stdio is flushed and the exit handlers run, so the port's
// pipes are removed. Other threads are not waited for.
extern "C" void ExitProcess(DWORD code) {
    fflush(nullptr);
    exit(static_cast<int>(code));
}

extern "C" DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
    if (uint32_t e = port::fault_check("GetEnvironmentVariableA")) {
        SetLastError(e);
        return 0;
    }
    if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::lock_guard<std::mutex> lock(env_mu());
    const char* value = getenv(name);
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    size_t len = strlen(value);
    if (len >= 0xFFFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Too small: nothing is written and the answer is the size needed, terminator included.
    if (buffer == nullptr || len >= size) return static_cast<DWORD>(len + 1);
    memcpy(buffer, value, len + 1);
    // An empty value gives 0 like an unset one; the error number tells them apart.
    if (len == 0) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(len);
}

// "NAME=value" sets NAME to a copy of value (unlike putenv(3), the caller's text is not kept);
// "NAME=" removes NAME. Returns 0, or -1 with errno EINVAL for a text without a name or "=".
extern "C" int _putenv(const char* assignment) {
    if (uint32_t e = port::fault_check("_putenv")) {
        errno = static_cast<int>(e);
        return -1;
    }
    const char* eq = assignment != nullptr ? strchr(assignment, '=') : nullptr;
    if (eq == nullptr || eq == assignment) {
        errno = EINVAL;
        return -1;
    }
    char small[256];
    size_t n = static_cast<size_t>(eq - assignment);
    std::unique_ptr<char[]> large;
    char* name = small;
    if (n >= sizeof small) {
        large.reset(port::alloc_array<char>(n + 1));
        if (large == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        name = large.get();
    }
    memcpy(name, assignment, n);
    name[n] = '\0';
    std::lock_guard<std::mutex> lock(env_mu());
    int r = eq[1] == '\0' ? unsetenv(name) : setenv(name, eq + 1, 1);
    return r == 0 ? 0 : -1;
}
