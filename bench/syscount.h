// Counts the system calls a piece of code makes, for machines where the kernel's syscall
// tracepoint cannot be read (no tracefs, no performance counters). The code runs on a thread of
// its own under a seccomp filter that traps every system call but those made from one
// instruction here; the SIGSYS handler counts the call and makes it from that instruction, so
// the code sees every call's usual result. Code that makes no system call runs untouched. The
// filter ends with the thread. x86-64 only; elsewhere, or where seccomp is refused, the count is
// -1. Include in one source file of a program (it defines the trampoline).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// long bench_syscall6(long nr, long a1, ..., long a6): the one instruction the filter lets by.
asm(R"(
    .text
    .globl bench_syscall6
    .type bench_syscall6, @function
bench_syscall6:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl bench_syscall6_after
bench_syscall6_after:
    ret
    .size bench_syscall6, . - bench_syscall6
)");
extern "C" long bench_syscall6(long, long, long, long, long, long, long);
extern "C" char bench_syscall6_after[];
#endif

namespace bench {

#if defined(__x86_64__)
inline std::atomic<long> g_trapped{0};

inline void on_sigsys(int, siginfo_t* si, void* context) {
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    g_trapped.fetch_add(1, std::memory_order_relaxed);
    r[REG_RAX] = bench_syscall6(si->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10],
                                r[REG_R8], r[REG_R9]);
}

// Traps every system call of the calling thread except rt_sigreturn (the handler's own return)
// and those made by bench_syscall6.
inline bool trap_system_calls() {
    const uint64_t ip = reinterpret_cast<uint64_t>(bench_syscall6_after);
    const uint32_t lo = static_cast<uint32_t>(ip), hi = static_cast<uint32_t>(ip >> 32);
    const uint32_t kIp = offsetof(seccomp_data, instruction_pointer);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lo, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, hi, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
#endif

// The system calls f makes when run a second time, on a new thread (the first run warms what
// the thread caches); -1 when they cannot be counted.
template <typename F>
long trapped_syscalls_of(F f) {
#if defined(__x86_64__)
    struct sigaction sa = {}, old = {};
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, &old) != 0) return -1;
    long counted = -1;
    std::thread t([&] {
        f();
        if (!trap_system_calls()) return;
        const long before = g_trapped.load();
        f();
        counted = g_trapped.load() - before;
    });
    t.join();
    sigaction(SIGSYS, &old, nullptr);
    return counted;
#else
    f();
    return -1;
#endif
}

}  // namespace bench
