// The exception filter and its Linux front: the signal handler that turns a fault into
// exception information and hands it to the installed filter.
//
//   choosing the directory, the dump and the end   exception_core, CcrExtExceptionCore,
//                                                  CcrExtTopLevelExceptionFilter
//   the signal handler                             on_signal, CcrSetUnhandledExceptionFilter
//
// Everything from the handler down is async-signal-safe: static buffers, the calls of
// port/crashio.h, VirtualQuery, CcrMakePath. The process ends with _exit, since exit handlers
// and stdio flushing may not run inside a signal handler (and hold locks the fault interrupted).
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "crash/corewrite.h"
#include "port/crashio.h"
#include "port/win.h"
#include "state/coreswitch.h"
#include "teskcli.h"

namespace ccr::crash {

namespace {

constexpr size_t kPathSize = 261;  // 260 characters and the NUL
constexpr size_t kDirSize = 260;   // the environment's directory value

char g_core_path[kPathSize];
char g_env_dir[kDirSize];

// The thread that is choosing the directory and writing the dump, or 0.
std::atomic<long> g_dumping{0};
static_assert(std::atomic<long>::is_always_lock_free);

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The handler while the dump is under way. A fault of the dumping thread (exception information
// that points at nothing, say) ends the process with exit code 2 and leaves the dump marked
// incomplete; a fault of another thread waits for the end.
void on_fault_while_dumping(int) {
    if (syscall(SYS_gettid) == g_dumping.load()) port::crash_exit(2);
    for (;;) pause();
}

// Whoever called: the library's own filter, a program's filter or signal handler, or a program
// with no handler at all. The faults are unblocked too, since a fault of a blocked signal (in
// a program's handler without SA_NODEFER) would kill the process with that signal.
void guard_the_dump() {
    struct sigaction sa = {};
    sa.sa_handler = on_fault_while_dumping;
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigset_t faults;
    sigemptyset(&faults);
    for (int sig : kSignals) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&faults, sig);
    }
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
}

[[noreturn]] void exception_core(const CcrExceptionPointers* info, const char* fallback) {
    // One dump at a time. A thread that fails while another writes the dump waits for that one
    // to end the process (ending it now would cut the dump short); a fault raised inside the
    // dump itself ends the process at once.
    long me = syscall(SYS_gettid);
    long expected = 0;
    if (!g_dumping.compare_exchange_strong(expected, me)) {
        if (expected == me) port::crash_exit(2);
        for (;;) pause();
    }
    memset(g_core_path, 0, sizeof g_core_path);
    if (core_switch() == 0) port::crash_exit(2);
    guard_the_dump();

    // A value of 260 characters or more does not fit and counts as unset.
    const char* dir = ".";
    if (port::crash_getenv("QALCOREPATH", g_env_dir, sizeof g_env_dir) > 0)
        dir = g_env_dir;
    else if (fallback != nullptr && fallback[0] != '\0')
        dir = fallback;
    SetErrorMode(SEM_FAILCRITICALERRORS);
    DWORD attr = port::crash_file_attributes(dir);
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        port::crash_probe_dir(dir) != 0)
        dir = ".";
    memset(g_core_path, 0, sizeof g_core_path);
    // A path longer than 260 characters stays empty, and no dump can be created.
    if (CcrMakePath(g_core_path, static_cast<int32_t>(sizeof g_core_path), dir, "CORE") != 0)
        g_core_path[0] = '\0';
    CcrExtWriteCoreFile(g_core_path, info);
    port::crash_exit(2);
}

// ---- the signal handler -------------------------------------------------------------------

constexpr size_t kAltStackSize = 128 * 1024;

std::atomic<CcrExceptionFilter> g_filter{nullptr};
std::atomic<long> g_in_filter{0};  // a thread whose fault the filter is handling, or 0
struct sigaction g_previous[kSignalCount];
bool g_installed = false;
alignas(64) char g_alt_stack[kAltStackSize];
bool g_own_alt_stack = false;

uint32_t code_of(int sig, int si_code, bool at_stack_pointer) {
    switch (sig) {
        case SIGSEGV:
            return at_stack_pointer ? CCR_EXC_STACK_OVERFLOW : CCR_EXC_ACCESS_VIOLATION;
        case SIGBUS:
            return si_code == BUS_ADRALN ? CCR_EXC_DATATYPE_MISALIGNMENT : CCR_EXC_IN_PAGE_ERROR;
        case SIGFPE:
            switch (si_code) {
                case FPE_INTDIV:
                    return CCR_EXC_INT_DIVIDE_BY_ZERO;
                case FPE_INTOVF:
                    return CCR_EXC_INT_OVERFLOW;
                case FPE_FLTDIV:
                    return CCR_EXC_FLT_DIVIDE_BY_ZERO;
                case FPE_FLTOVF:
                    return CCR_EXC_FLT_OVERFLOW;
                case FPE_FLTUND:
                    return CCR_EXC_FLT_UNDERFLOW;
                case FPE_FLTRES:
                    return CCR_EXC_FLT_INEXACT_RESULT;
                default:
                    return CCR_EXC_FLT_INVALID_OPERATION;
            }
        case SIGILL:
            return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? CCR_EXC_PRIV_INSTRUCTION
                                                                  : CCR_EXC_ILLEGAL_INSTRUCTION;
        case SIGTRAP:
            return si_code == TRAP_TRACE ? CCR_EXC_SINGLE_STEP : CCR_EXC_BREAKPOINT;
        default:
            return CCR_EXC_INVALID_SYSTEM_SERVICE;
    }
}

// The thread context from the signal's machine context. Returns the instruction and stack
// pointers (0 where this machine's context is not known).
void fill_context(const ucontext_t* uc, CcrContext* c, uintptr_t* ip, uintptr_t* sp) {
    memset(c, 0, sizeof *c);
    *ip = *sp = 0;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    auto u = [](greg_t v) { return static_cast<uint64_t>(v); };
    c->rax = u(g[REG_RAX]);
    c->rbx = u(g[REG_RBX]);
    c->rcx = u(g[REG_RCX]);
    c->rdx = u(g[REG_RDX]);
    c->rsi = u(g[REG_RSI]);
    c->rdi = u(g[REG_RDI]);
    c->rbp = u(g[REG_RBP]);
    c->rsp = u(g[REG_RSP]);
    c->r8 = u(g[REG_R8]);
    c->r9 = u(g[REG_R9]);
    c->r10 = u(g[REG_R10]);
    c->r11 = u(g[REG_R11]);
    c->r12 = u(g[REG_R12]);
    c->r13 = u(g[REG_R13]);
    c->r14 = u(g[REG_R14]);
    c->r15 = u(g[REG_R15]);
    c->rip = u(g[REG_RIP]);
    c->rflags = u(g[REG_EFL]);
    // REG_CSGSFS packs cs, gs, fs and a padding word (ss on recent kernels) low to high.
    uint64_t segs = u(g[REG_CSGSFS]);
    c->cs = static_cast<uint16_t>(segs);
    c->gs = static_cast<uint16_t>(segs >> 16);
    c->fs = static_cast<uint16_t>(segs >> 32);
    c->ss = static_cast<uint16_t>(segs >> 48);
    c->trapno = u(g[REG_TRAPNO]);
    c->err = u(g[REG_ERR]);
    c->cr2 = u(g[REG_CR2]);
    c->flags = CCR_CONTEXT_X64_CONTROL | CCR_CONTEXT_X64_INTEGER | CCR_CONTEXT_X64_SEGMENTS |
               CCR_CONTEXT_X64_FAULT;
    if (uc->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof *uc->uc_mcontext.fpregs == sizeof c->fxsave);
        memcpy(c->fxsave, uc->uc_mcontext.fpregs, sizeof c->fxsave);
        c->flags |= CCR_CONTEXT_X64_FLOATING_POINT;
    }
    *ip = static_cast<uintptr_t>(c->rip);
    *sp = static_cast<uintptr_t>(c->rsp);
#elif defined(__i386__)
    const greg_t* g = uc->uc_mcontext.gregs;
    auto u = [](greg_t v) { return static_cast<uint32_t>(v); };
    c->gs = u(g[REG_GS]) & 0xFFFF;
    c->fs = u(g[REG_FS]) & 0xFFFF;
    c->es = u(g[REG_ES]) & 0xFFFF;
    c->ds = u(g[REG_DS]) & 0xFFFF;
    c->edi = u(g[REG_EDI]);
    c->esi = u(g[REG_ESI]);
    c->ebx = u(g[REG_EBX]);
    c->edx = u(g[REG_EDX]);
    c->ecx = u(g[REG_ECX]);
    c->eax = u(g[REG_EAX]);
    c->ebp = u(g[REG_EBP]);
    c->eip = u(g[REG_EIP]);
    c->cs = u(g[REG_CS]) & 0xFFFF;
    c->eflags = u(g[REG_EFL]);
    c->esp = u(g[REG_UESP]);
    c->ss = u(g[REG_SS]) & 0xFFFF;
    c->flags = CCR_CONTEXT_X86_CONTROL | CCR_CONTEXT_X86_INTEGER | CCR_CONTEXT_X86_SEGMENTS;
    *ip = c->eip;
    *sp = c->esp;
#else
    (void)uc;
#endif
}

void on_signal(int sig, siginfo_t* si, void* ucv) {
    CcrExceptionRecord rec;
    CcrContext ctx;
    uintptr_t ip, sp;
    fill_context(static_cast<const ucontext_t*>(ucv), &ctx, &ip, &sp);
    auto fault = reinterpret_cast<uintptr_t>(si->si_addr);
    // A fault just below (or at) the stack pointer is the stack running out.
    bool at_sp = sig == SIGSEGV && sp != 0 && fault + 65536 >= sp && fault < sp + 256;
    memset(&rec, 0, sizeof rec);
    rec.code = code_of(sig, si->si_code, at_sp);
    rec.flags = 1;  // the faulting instruction cannot simply go on
    rec.address = reinterpret_cast<void*>(ip != 0 ? ip : fault);
    if (sig == SIGSEGV || sig == SIGBUS) {
        uintptr_t kind = 0;
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch. The 32-bit
        // context record has no field for it; the signal's context has.
#if defined(__x86_64__)
        const uint64_t err = ctx.err;
#elif defined(__i386__)
        const uint64_t err =
            static_cast<uint32_t>(static_cast<const ucontext_t*>(ucv)->uc_mcontext.gregs[REG_ERR]);
#else
        const uint64_t err = 0;
#endif
        if ((err & 0x10) != 0)
            kind = 8;
        else if ((err & 0x2) != 0)
            kind = 1;
        rec.nparams = 2;
        rec.params[0] = kind;
        rec.params[1] = fault;
    }
    CcrExceptionPointers info = {&rec, &ctx};

    // A fault inside the filter itself is not given to it again: it is handed on.
    long me = syscall(SYS_gettid);
    long idle = 0;
    int32_t r = 0;
    if (g_in_filter.load(std::memory_order_relaxed) != me) {
        bool mine = g_in_filter.compare_exchange_strong(idle, me);
        CcrExceptionFilter filter = g_filter.load(std::memory_order_acquire);
        r = filter != nullptr ? filter(&info) : 0;
        if (mine) g_in_filter.store(0);
    }
    if (r == -1) return;  // resume

    // Handed on: the handler that was there before takes the signal (the default one ends
    // the process as the signal does). A fault comes again when the instruction is retried;
    // a signal that was sent, or a trap that has passed, is raised once more.
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
    if (si->si_code <= 0 || sig == SIGTRAP) raise(sig);
}

}  // namespace

}  // namespace ccr::crash

using namespace ccr::crash;

extern "C" CCR_API int32_t CcrExtTopLevelExceptionFilter(CcrExceptionPointers* info) {
    exception_core(info, nullptr);
}

extern "C" CCR_API void CcrExtExceptionCore(CcrExceptionPointers* info, const char* dir) {
    exception_core(info, dir);
}

extern "C" CCR_API CcrExceptionFilter CcrSetUnhandledExceptionFilter(CcrExceptionFilter filter) {
    port::crash_prepare();
    CcrExceptionFilter previous = g_filter.exchange(filter, std::memory_order_acq_rel);
    if (filter != nullptr && !g_installed) {
        // An alternate stack for this thread, unless it has one: a stack overflow leaves no
        // room for the handler on the stack itself.
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
            stack_t ss = {};
            ss.ss_sp = g_alt_stack;
            ss.ss_size = sizeof g_alt_stack;
            g_own_alt_stack = sigaltstack(&ss, nullptr) == 0;
        }
        struct sigaction sa = {};
        sa.sa_sigaction = on_signal;
        // SA_NODEFER: a fault inside the handler comes back to it (and ends the process with
        // exit code 2) instead of killing the process while the signal is blocked.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
        g_installed = true;
    } else if (filter == nullptr && g_installed) {
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed = false;
        stack_t current;
        if (g_own_alt_stack && sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == g_alt_stack && (current.ss_flags & SS_ONSTACK) == 0) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            g_own_alt_stack = false;
        }
    }
    return previous;
}
