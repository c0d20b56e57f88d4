// The panic, the exception filter and its signal handler, and the core dump writer, each run in
// a child process that ends the way a failing program does; the dumps are read back through
// the core-file reader of the ccr tool.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corefile.h"
#include "crash/panic.h"
#include "formats/coreformat.h"
#include "port/port.h"
#include "support/process.h"
#include "support/tool.h"
#include "teskcli.h"

#if defined(__SANITIZE_ADDRESS__)
#define CRASH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASH_TEST_ASAN 1
#endif
#endif

// A dump holds every committed region of the process, and under AddressSanitizer that is its
// shadow memory too: terabytes of reserved address space.
#if defined(CRASH_TEST_ASAN)
#define SKIP_DUMPS_UNDER_ASAN()                                                                \
    GTEST_SKIP() << "a dump of an AddressSanitizer process would hold the sanitizer's shadow " \
                    "memory"
#else
#define SKIP_DUMPS_UNDER_ASAN() (void)0
#endif

namespace {

// How a fault ends that the filter hands on: by the default action, or under AddressSanitizer
// through the sanitizer's own handler, which reports it and exits with 1.
#if defined(CRASH_TEST_ASAN)
constexpr int kHandedOn = 1;
#else
constexpr int kHandedOn = 128 + SIGSEGV;
#endif

using testing_support::reap;
using testing_support::spawn;

// A scratch folder, removed with everything in it.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/teskcli-crash-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
    std::string sub(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string read_all(const std::string& p) {
    std::string out;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A child's exit code and what it wrote to its standard error stream.
struct Child {
    int code;
    std::string err;
};

Child run_child(const std::function<int()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, {}};
    pid_t pid = spawn([&] {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        return fn();
    });
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return {reap(pid), err};
}

// Calls code at an address that holds none: an access violation whose instruction address and
// accessed address are both known.
constexpr uintptr_t kBadCode = 0x1000;
[[noreturn]] void jump_to_nowhere() {
    volatile uintptr_t target = kBadCode;
    reinterpret_cast<void (*)()>(target)();
    abort();
}

// A child that installs the library's filter, turns the switch on (or not), sets or unsets
// QALCOREPATH, moves into cwd and runs crash.
int crashing_child(const char* core_path, const std::string& cwd, bool on,
                   const std::function<void()>& crash) {
    if (core_path != nullptr)
        setenv("QALCOREPATH", core_path, 1);
    else
        unsetenv("QALCOREPATH");
    if (chdir(cwd.c_str()) != 0) return 90;
    CcrSetUnhandledExceptionFilter(CcrExtTopLevelExceptionFilter);
    CcrSetSigFilter(on ? 1 : 0);
    crash();
    return 91;  // not reached
}

struct Dump {
    std::string bytes;
    corefile::Core core;
    corefile::Status status;
    std::string error;
};

Dump read_dump(const std::string& path) {
    Dump d;
    d.bytes = read_all(path);
    d.status = corefile::parse(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size(),
                               &d.core, &d.error);
    return d;
}

[[maybe_unused]] CcrContextX64 context_of(const corefile::Core& core) {
    CcrContextX64 c{};
    if (core.context != nullptr && core.context_size == sizeof c)
        memcpy(&c, core.context, sizeof c);
    return c;
}

// What the tests read of a dump's context, from the record of this build's format version
// (version 5 on x86_64, version 4 in a 32-bit build). fault is 0 where the record has no cr2.
struct Regs {
    uint64_t ip = 0, sp = 0, fault = 0;
};
Regs regs_of(const corefile::Core& core) {
#if defined(__x86_64__)
    CcrContextX64 c = context_of(core);
    return {c.rip, c.rsp, c.cr2};
#else
    CcrContextX86 c{};
    if (core.context != nullptr && core.context_size == sizeof c)
        memcpy(&c, core.context, sizeof c);
    return {c.eip, c.esp, 0};
#endif
}
// Version 5 records name each region's mapping; version 4 records have no names.
constexpr bool kNamedRegions = ccr::crash::kCoreVersionNative == ccr::crash::kCoreVersion64;

// ---- the panic ----------------------------------------------------------------------------

TEST(PanicText, RendersTheErrorRecord) {
    struct Case {
        const char* name;
        const char* file;
        int32_t line;
        const char* call;
        int32_t err;
        const char* text;
    } const cases[] = {
        {"a stored path: behind the last backslash", "C:\\src\\ccr\\extrun.cc", 120,
         "Illegal run_id", 600,
         "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=extrun.cc, line=120, "
         "syscall=Illegal run_id, errno=600"},
        {"a native path, a base name cut at 11", "/src/ccr/com/ext/breakworker.cc", 7,
         "param: NULL", 0,
         "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=breakworker, line=7, "
         "syscall=param: NULL, errno=0"},
        {"numbers unsigned", "x.cc", -1, "CcrSemaphorLockNT", -5,
         "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=x.cc, line=4294967295, "
         "syscall=CcrSemaphorLockNT, errno=4294967291"},
        {"an empty record", nullptr, 0, nullptr, 0,
         "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=, line=0, syscall=, errno=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[ccr::crash::kPanicTextSize];
        size_t n = ccr::crash::panic_text(c.file, c.line, c.call, c.err, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.text);
    }
}

TEST(PanicText, TheLongestRecordFitsIn148Bytes) {
    std::string call(60, 'c');  // cut at 47
    char out[ccr::crash::kPanicTextSize];
    size_t n =
        ccr::crash::panic_text("C:\\a\\abcdefghijklmnop.cc", -1, call.c_str(), -1, out, sizeof out);
    EXPECT_EQ(
        std::string(out, n),
        "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=abcdefghijk, line=4294967295, syscall=" +
            std::string(47, 'c') + ", errno=4294967295");
    EXPECT_EQ(n, ccr::crash::kPanicTextSize - 1);
}

TEST(Panic, EndsWithExitCode1AndThePanicTextOnly) {
    TempDir dir;
    Child c = run_child([&] {
        if (chdir(dir.path.c_str()) != 0) return 90;
        CcrSetSigFilter(1);  // the panic writes no dump whatever the switch says
        setenv("QALCOREPATH", dir.path.c_str(), 1);
        CcrExtSetErrEx("C:\\src\\extrun.cc", 412, "param: NULL", 0);
        CcrExtSysCrashF();
        return 91;
    });
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err,
              "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=extrun.cc, line=412, "
              "syscall=param: NULL, errno=0\n");
    EXPECT_FALSE(exists(dir.sub("CORE")));
}

// ---- the signal handler -------------------------------------------------------------------

// What a filter of the test saw, written to a pipe by the child.
struct Seen {
    uint32_t code;
    uintptr_t address;
    uint32_t nparams;
    uintptr_t params[2];
    int has_context;
};

int g_seen_fd = -1;

int32_t report_filter(CcrExceptionPointers* info) {
    Seen s{};
    s.code = info->record->code;
    s.address = reinterpret_cast<uintptr_t>(info->record->address);
    s.nparams = info->record->nparams;
    s.params[0] = info->record->params[0];
    s.params[1] = info->record->params[1];
    s.has_context = info->context != nullptr;
    (void)!write(g_seen_fd, &s, sizeof s);
    _exit(0);
}

volatile int g_zero = 0;

TEST(UnhandledExceptionFilter, GivesTheExceptionCodeOfEachSignal) {
    struct Case {
        const char* name;
        void (*raise_it)();
        uint32_t code;
        int access;  // params[0] of an access violation, -1 when not one
    } const cases[] = {
        {"call into nothing", [] { jump_to_nowhere(); }, CCR_EXC_ACCESS_VIOLATION, 8},
        {"read from nothing", [] { (void)*reinterpret_cast<volatile int*>(uintptr_t{0x2000}); },
         CCR_EXC_ACCESS_VIOLATION, 0},
        {"write to nothing", [] { *reinterpret_cast<volatile int*>(uintptr_t{0x2000}) = 1; },
         CCR_EXC_ACCESS_VIOLATION, 1},
        {"integer division by zero",  // by the processor, not the sanitizer's check
         [] {
             int a = 7, d = g_zero;
             __asm__ volatile("cltd; idivl %[d]" : "+a"(a) : [d] "r"(d) : "edx", "cc");
         },
         CCR_EXC_INT_DIVIDE_BY_ZERO, -1},
        {"a mapped file that shrank",
         [] {
             int fd = memfd_create("shrinks", 0);
             if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(80);
             void* p = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
             if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(81);
             (void)*static_cast<volatile char*>(p);
         },
         CCR_EXC_IN_PAGE_ERROR, -1},
        {"undefined instruction", [] { __asm__ volatile("ud2"); }, CCR_EXC_ILLEGAL_INSTRUCTION, -1},
        {"breakpoint", [] { __asm__ volatile("int3"); }, CCR_EXC_BREAKPOINT, -1},
        {"SIGSYS", [] { raise(SIGSYS); }, CCR_EXC_INVALID_SYSTEM_SERVICE, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = spawn([&] {
            g_seen_fd = fds[1];
            CcrSetUnhandledExceptionFilter(report_filter);
            c.raise_it();
            return 91;
        });
        close(fds[1]);
        Seen s{};
        ssize_t n = read(fds[0], &s, sizeof s);
        close(fds[0]);
        EXPECT_EQ(reap(pid), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof s));
        EXPECT_EQ(s.code, c.code);
        EXPECT_TRUE(s.has_context);
        if (c.access >= 0) {
            EXPECT_EQ(s.nparams, 2u);
            EXPECT_EQ(s.params[0], static_cast<uintptr_t>(c.access));
            EXPECT_EQ(s.params[1], c.access == 8 ? kBadCode : uintptr_t{0x2000});
        }
        if (c.access == 8) {
            EXPECT_EQ(s.address, kBadCode);
        }
    }
}

TEST(UnhandledExceptionFilter, ReturnsThePreviousFilterAndHandsOnWhenTheFilterDeclines) {
    static int calls;
    Child c = run_child([] {
        calls = 0;
        auto resume = [](CcrExceptionPointers*) -> int32_t {
            ++calls;
            return -1;
        };
        if (CcrSetUnhandledExceptionFilter(resume) != nullptr) return 80;
        raise(SIGTRAP);  // resumed behind the raise
        if (calls != 1) return 81;
        if (CcrSetUnhandledExceptionFilter(nullptr) != resume) return 82;
        auto decline = [](CcrExceptionPointers*) -> int32_t { return 0; };
        CcrSetUnhandledExceptionFilter(decline);
        jump_to_nowhere();  // handed on to the default action
        return 83;
    });
    EXPECT_EQ(c.code, kHandedOn);
}

TEST(UnhandledExceptionFilter, AFaultInsideTheFilterIsHandedOn) {
    Child c = run_child([] {
        auto faulty = [](CcrExceptionPointers*) -> int32_t {
            *reinterpret_cast<volatile int*>(uintptr_t{0x3000}) = 1;
            return -1;
        };
        CcrSetUnhandledExceptionFilter(faulty);
        jump_to_nowhere();
        return 83;
    });
    EXPECT_EQ(c.code, kHandedOn);
}

TEST(UnhandledExceptionFilter, SwitchOffEndsWithExitCode2AndNoFile) {
    TempDir dir;
    Child c = run_child([&] {
        return crashing_child(dir.path.c_str(), dir.path, false, [] { jump_to_nowhere(); });
    });
    EXPECT_EQ(c.code, 2);
    EXPECT_FALSE(exists(dir.sub("CORE")));
    EXPECT_EQ(c.err, "");
}

// ---- dumps --------------------------------------------------------------------------------

TEST(CoreDump, HoldsTheFaultTheStackAndTheHeap) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    std::vector<uint8_t> heap(64 * 1024);
    for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<uint8_t>(i * 7 + 3);
    // A region larger than one piece of writing (page size x 1024), and one without access.
    const size_t big_size = 5u << 20;
    void* big = mmap(nullptr, big_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    memset(big, 0x5A, big_size);
    static_cast<uint8_t*>(big)[big_size - 1] = 0xA5;
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    Child c = run_child(
        [&] { return crashing_child(dir.path.c_str(), "/", true, [] { jump_to_nowhere(); }); });
    ASSERT_EQ(c.code, 2);
    // The child was forked from this process: its stack lies where this one does.
    volatile int here = 0;
    uintptr_t near_stack = reinterpret_cast<uintptr_t>(&here);

    Dump d = read_dump(dir.sub("CORE"));
    ASSERT_EQ(d.status, corefile::Status::kComplete) << d.error;
    EXPECT_EQ(d.core.version, ccr::crash::kCoreVersionNative);
    EXPECT_EQ(d.core.exc_code, CCR_EXC_ACCESS_VIOLATION);
    EXPECT_EQ(d.core.exc_address, kBadCode);
    ASSERT_EQ(d.core.context_count, 1u);
    Regs ctx = regs_of(d.core);
    EXPECT_EQ(ctx.ip, kBadCode);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(ctx.fault, kBadCode);
    }
    EXPECT_EQ(d.core.region_count, d.core.regions.size());
    EXPECT_EQ(d.core.regions.back().data + d.core.regions.back().size, d.bytes.size());

    const corefile::Region* stack = corefile::region_at(d.core, ctx.sp);
    ASSERT_NE(stack, nullptr);
    if (kNamedRegions) {
        EXPECT_EQ(stack->name, "[stack]");
    }
    EXPECT_NE(corefile::region_at(d.core, near_stack), nullptr);

    auto at = reinterpret_cast<uintptr_t>(heap.data());
    const corefile::Region* r = corefile::region_at(d.core, at);
    ASSERT_NE(r, nullptr);
    ASSERT_LE(at + heap.size(), r->base + r->size);
    EXPECT_EQ(memcmp(d.bytes.data() + r->data + (at - r->base), heap.data(), heap.size()), 0);

    auto big_at = reinterpret_cast<uintptr_t>(big);
    const corefile::Region* br = corefile::region_at(d.core, big_at);
    ASSERT_NE(br, nullptr);
    ASSERT_LE(big_at + big_size, br->base + br->size);  // one record
    const char* in_file = d.bytes.data() + br->data + (big_at - br->base);
    EXPECT_EQ(in_file[0], 0x5A);
    EXPECT_EQ(static_cast<uint8_t>(in_file[big_size - 1]), 0xA5);
    EXPECT_EQ(corefile::region_at(d.core, reinterpret_cast<uintptr_t>(none)), nullptr);
    munmap(big, big_size);
    munmap(none, 4096);

    // Regions are what the process could read: nothing without access.
    // (Version 4 records hold no protection.)
    for (const corefile::Region& reg : d.core.regions) {
        if (!kNamedRegions) break;
        SCOPED_TRACE(reg.name);
        EXPECT_NE(reg.protect, 0u);
        EXPECT_EQ(reg.protect & (PAGE_NOACCESS | PAGE_GUARD), 0u);
    }

    // The file holds the process's memory: its user alone may read it.
    struct stat st;
    ASSERT_EQ(stat(dir.sub("CORE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // ccr core shows it, and the heap buffer as a hex dump.
    testing_support::ToolResult t = testing_support::ccr("core " + dir.sub("CORE"));
    EXPECT_EQ(t.status, 0) << t.out;
    if (!kNamedRegions) {
        EXPECT_NE(t.out.find("format version 4 (32-bit), complete"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("eip 0x00001000"), std::string::npos) << t.out;
        return;
    }
    EXPECT_NE(t.out.find("format version 5 (64-bit), complete"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("exception: 0xc0000005 ACCESS_VIOLATION at 0x0000000000001000"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("rip    0x0000000000001000"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("[stack]"), std::string::npos);
    char addr[32];
    snprintf(addr, sizeof addr, "%lx", static_cast<unsigned long>(at + 16));
    t = testing_support::ccr("core " + dir.sub("CORE") + " --region " + addr);
    EXPECT_EQ(t.status, 0) << t.out;
    char line[128];
    snprintf(line, sizeof line, "%016lx  %02x %02x %02x", static_cast<unsigned long>(at + 16),
             heap[16], heap[17], heap[18]);
    EXPECT_NE(t.out.find(line), std::string::npos) << line;
}

// The file this build writes, read by hand at the offsets the format documents (version 4 in a
// 32-bit build, version 5 on x86_64), not through the reader.
uint64_t le(const std::string& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b.at(at + i));
    return v;
}

TEST(CoreDump, WritesItsVersionByteByByte) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    Child c = run_child(
        [&] { return crashing_child(dir.path.c_str(), "/", true, [] { jump_to_nowhere(); }); });
    ASSERT_EQ(c.code, 2);
    const std::string b = read_all(dir.sub("CORE"));
    const bool v4 = ccr::crash::kCoreVersionNative == ccr::crash::kCoreVersion32;
    ASSERT_GE(b.size(), 32u);
    EXPECT_EQ(le(b, 0, 4), 0u);  // complete
    EXPECT_EQ(le(b, 4, 4), v4 ? 4u : 5u);
    const size_t w = v4 ? 4 : 8;  // address and size fields
    EXPECT_EQ(le(b, 8, w), kBadCode);
    EXPECT_EQ(le(b, 8 + w, 4), CCR_EXC_ACCESS_VIOLATION);
    EXPECT_EQ(le(b, 12 + w, 4), 1u);  // one context record
    const uint64_t regions = le(b, 16 + w, 4);
    EXPECT_EQ(le(b, 20 + w, 32 - 20 - w), 0u);  // reserved
    // The context record: eip at 184 of the 716-byte x86 context, then a thread word; rip at
    // 136 of the 696-byte x86_64 context, then a thread word and a reserved word.
    const size_t context = v4 ? 720 : 704;
    ASSERT_GE(b.size(), 32 + context);
    EXPECT_EQ(le(b, 32 + (v4 ? 184 : 136), w), kBadCode);
    EXPECT_EQ(le(b, 32 + (v4 ? 716 : 696), context - (v4 ? 716 : 696)), 0u);
    // The region records, each naming the next; the last one's next is the file's length.
    uint64_t at = 32 + context, count = 0, end_of_last = 0;
    while (at < b.size()) {
        SCOPED_TRACE(at);
        const size_t head = v4 ? 12 : 32;
        ASSERT_LE(at + head, b.size());
        const uint64_t base = le(b, at, w), size = le(b, at + w, w), next = le(b, at + 2 * w, w);
        uint64_t name_field = 0;
        if (!v4) {
            const uint64_t name = le(b, at + 28, 4);
            ASSERT_LE(name, 255u);
            name_field = (name + 7) / 8 * 8;
            for (uint64_t i = name; i < name_field; ++i) EXPECT_EQ(b.at(at + head + i), '\0');
        }
        EXPECT_EQ(next, at + head + name_field + size);
        EXPECT_GE(base, end_of_last);  // in address order, apart
        end_of_last = base + size;
        ++count;
        at = next;
    }
    EXPECT_EQ(at, b.size());
    EXPECT_EQ(count, regions);
}

TEST(CoreDump, GoesToTheCurrentDirectoryWhenQalcorepathCannotBeUsed) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    std::string cwd = dir.sub("cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    std::string file = dir.sub("a-file");
    std::string readonly = dir.sub("readonly");
    ASSERT_EQ(mkdir(readonly.c_str(), 0500), 0);
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    std::string long_dir = dir.path + "/" + std::string(300, 'x');  // >= 260: as if unset
    struct Case {
        const char* name;
        std::string value;
        bool needs_non_root;
    } const cases[] = {
        {"unset", "", false},
        {"a file, not a folder", file, false},
        {"a folder that does not exist", dir.sub("missing"), false},
        {"a read-only folder", readonly, true},
        {"260 characters or more", long_dir, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0) continue;  // root writes there anyway
        unlink((cwd + "/CORE").c_str());
        Child r = run_child([&] {
            return crashing_child(c.value.empty() ? nullptr : c.value.c_str(), cwd, true,
                                  [] { jump_to_nowhere(); });
        });
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(read_dump(cwd + "/CORE").status, corefile::Status::kComplete);
        // The writability probe leaves nothing behind.
        EXPECT_EQ(std::string(read_all(readonly)), "");
        EXPECT_FALSE(exists(readonly + "/CORE"));
    }
}

TEST(CoreDump, APathTooLongForTheNameGivesNoDump) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    // A folder of 259 characters: usable, but with "\CORE" the path passes 260.
    std::string deep = dir.path;
    while (deep.size() < 259) {
        size_t part = std::min<size_t>(100, 259 - deep.size() - 1);
        deep += "/" + std::string(part, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
    }
    ASSERT_EQ(deep.size(), 259u);
    Child c = run_child(
        [&] { return crashing_child(deep.c_str(), dir.path, true, [] { jump_to_nowhere(); }); });
    EXPECT_EQ(c.code, 2);
    EXPECT_FALSE(exists(deep + "/CORE"));
    EXPECT_FALSE(exists(dir.sub("CORE")));
}

TEST(CoreDump, ExceptionCoreTakesItsFallbackAfterQalcorepath) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    std::string cwd = dir.sub("cwd"), env = dir.sub("env"), fb = dir.sub("fallback");
    for (const std::string& d : {cwd, env, fb}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* env;
        const char* fallback;
        std::string expect;
    } const cases[] = {
        {"fallback used", nullptr, fb.c_str(), fb},
        {"empty fallback: current folder", nullptr, "", cwd},
        {"NULL fallback: current folder", nullptr, nullptr, cwd},
        {"the environment wins", env.c_str(), fb.c_str(), env},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& d : {cwd, env, fb}) unlink((d + "/CORE").c_str());
        Child r = run_child([&] {
            if (c.env != nullptr)
                setenv("QALCOREPATH", c.env, 1);
            else
                unsetenv("QALCOREPATH");
            if (chdir(cwd.c_str()) != 0) return 90;
            CcrSetSigFilter(1);
            CcrExtExceptionCore(nullptr, c.fallback);
            return 91;
        });
        EXPECT_EQ(r.code, 2);
        for (const std::string& d : {cwd, env, fb})
            EXPECT_EQ(exists(d + "/CORE"), d == c.expect) << d;
        // Called without exception information: zero exception fields, no context.
        Dump dump = read_dump(c.expect + "/CORE");
        ASSERT_EQ(dump.status, corefile::Status::kComplete) << dump.error;
        EXPECT_EQ(dump.core.exc_address, 0u);
        EXPECT_EQ(dump.core.exc_code, 0u);
        EXPECT_EQ(dump.core.context_count, 0u);
        ASSERT_FALSE(dump.core.regions.empty());
        EXPECT_EQ(dump.core.regions.front().record, ccr::crash::kCoreHeaderSize);
    }
}

constexpr uint64_t kHandMadeAddress = sizeof(void*) == 8 ? 0x123456789Au : 0x9ABCDEF0u;

TEST(CoreDump, TakesAHandMadeExceptionRecord) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    Child c = run_child([&] {
        setenv("QALCOREPATH", dir.path.c_str(), 1);
        CcrSetSigFilter(1);
        CcrExceptionRecord rec{};
        rec.code = 0xE0000001u;
        // An address that needs more than 32 bits where a pointer has them.
        rec.address = reinterpret_cast<void*>(static_cast<uintptr_t>(kHandMadeAddress));
        CcrExceptionPointers info = {&rec, nullptr};
        CcrExtTopLevelExceptionFilter(&info);
        return 91;
    });
    EXPECT_EQ(c.code, 2);
    Dump d = read_dump(dir.sub("CORE"));
    ASSERT_EQ(d.status, corefile::Status::kComplete) << d.error;
    EXPECT_EQ(d.core.exc_code, 0xE0000001u);
    EXPECT_EQ(d.core.exc_address, static_cast<uintptr_t>(kHandMadeAddress));
    EXPECT_EQ(d.core.context_count, 0u);
}

// Exception information that points at nothing makes the writer fault while it reads it. Each
// way of reaching the writer ends with exit code 2 and leaves no complete-looking dump.
CcrExceptionRecord g_bad_record = {CCR_EXC_ACCESS_VIOLATION, 1, nullptr, nullptr, 0, {}};
CcrExceptionPointers g_bad_context = {&g_bad_record,
                                      reinterpret_cast<CcrContext*>(uintptr_t{0x10})};
const char* g_dump_dir = nullptr;

TEST(CoreDump, AFaultInsideTheWriterEndsWithExitCode2OnEveryPath) {
    TempDir dir;
    g_dump_dir = dir.path.c_str();
    struct Case {
        const char* name;
        void (*run)();
        bool header;  // whether the header is written before the fault
    } const cases[] = {
        {"a program's own filter",
         [] {
             CcrSetUnhandledExceptionFilter([](CcrExceptionPointers*) -> int32_t {
                 CcrExtExceptionCore(&g_bad_context, g_dump_dir);
                 return 0;  // not reached
             });
             jump_to_nowhere();
         },
         true},
        {"a program's own SIGSEGV handler, the signal blocked while it runs",
         [] {
             struct sigaction sa = {};
             sa.sa_handler = [](int) { CcrExtExceptionCore(&g_bad_context, g_dump_dir); };
             sigemptyset(&sa.sa_mask);
             sigaction(SIGSEGV, &sa, nullptr);
             jump_to_nowhere();
         },
         true},
        {"a direct call without a handler", [] { CcrExtExceptionCore(&g_bad_context, g_dump_dir); },
         true},
        {"a direct call of the installed library filter",
         [] {
             CcrSetUnhandledExceptionFilter(CcrExtTopLevelExceptionFilter);
             CcrExtTopLevelExceptionFilter(&g_bad_context);
         },
         true},
        {"exception information itself at a bad address",
         [] { CcrExtExceptionCore(reinterpret_cast<CcrExceptionPointers*>(0x10), g_dump_dir); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir.sub("CORE").c_str());
        Child r = run_child([&] {
            unsetenv("QALCOREPATH");
            if (chdir(g_dump_dir) != 0) return 90;
            CcrSetSigFilter(1);
            c.run();
            return 91;
        });
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "");
        std::string bytes = read_all(dir.sub("CORE"));
        if (!c.header) {
            EXPECT_EQ(bytes.size(), 0u);
            continue;
        }
        Dump d = read_dump(dir.sub("CORE"));
        ASSERT_EQ(d.status, corefile::Status::kIncomplete) << d.error;
        EXPECT_EQ(d.core.exc_code, CCR_EXC_ACCESS_VIOLATION);
        EXPECT_EQ(d.core.region_count, 0u);
    }
}

TEST(CoreDump, ReplacesAFileButFollowsNoLink) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    std::string target = dir.sub("target");
    {
        int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    // A large old dump is replaced, not appended to.
    std::string old(8 << 20, 'J');
    {
        int fd = open(dir.sub("CORE").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        close(fd);
    }
    auto crash = [&] {
        return run_child(
            [&] { return crashing_child(dir.path.c_str(), "/", true, [] { jump_to_nowhere(); }); });
    };
    EXPECT_EQ(crash().code, 2);
    Dump d = read_dump(dir.sub("CORE"));
    EXPECT_EQ(d.status, corefile::Status::kComplete) << d.error;

    ASSERT_EQ(unlink(dir.sub("CORE").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.sub("CORE").c_str()), 0);
    EXPECT_EQ(crash().code, 2);
    EXPECT_EQ(read_all(target), "keep");
}

TEST(CoreDump, AFullOrFailingTargetLeavesTheIncompleteMark) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void()> limit;
    } const cases[] = {
        {"file size limit: the disk is full",
         [] {
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit rl = {256 * 1024, 256 * 1024};
             setrlimit(RLIMIT_FSIZE, &rl);
         }},
        {"the medium turns read-only at the fourth write",
         [] { port::fault_set("WriteFile@4=19"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir.sub("CORE").c_str());
        Child r = run_child([&] {
            c.limit();
            return crashing_child(dir.path.c_str(), "/", true, [] { jump_to_nowhere(); });
        });
        EXPECT_EQ(r.code, 2);
        Dump d = read_dump(dir.sub("CORE"));
        ASSERT_EQ(d.status, corefile::Status::kIncomplete) << d.error;
        EXPECT_FALSE(d.core.complete);
        EXPECT_EQ(d.core.region_count, 0u);
        EXPECT_EQ(d.core.exc_code, CCR_EXC_ACCESS_VIOLATION);  // the header was written first
        testing_support::ToolResult t = testing_support::ccr("core " + dir.sub("CORE"));
        EXPECT_EQ(t.status, 2);
        EXPECT_NE(t.out.find("INCOMPLETE"), std::string::npos) << t.out;
        EXPECT_NE(t.err.find("is incomplete: the dump stopped before it was finished"),
                  std::string::npos)
            << t.err;
    }
}

void recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (g_zero == 0) recurse(depth + 1);
    pad[1] = pad[0];
}

TEST(CoreDump, CatchesAStackOverflow) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    Child c = run_child([&] {
        struct rlimit rl = {1 << 20, 1 << 20};  // a small stack, quickly used up
        setrlimit(RLIMIT_STACK, &rl);
        return crashing_child(dir.path.c_str(), "/", true, [] { recurse(0); });
    });
    ASSERT_EQ(c.code, 2);
    Dump d = read_dump(dir.sub("CORE"));
    ASSERT_EQ(d.status, corefile::Status::kComplete) << d.error;
    EXPECT_EQ(d.core.exc_code, CCR_EXC_STACK_OVERFLOW);
    // The stack pointer has run off the bottom of the stack, which is in the dump, used up. Without
    // region names (version 4) the stack is the region just above the stack pointer.
    Regs ctx = regs_of(d.core);
    const corefile::Region* stack = nullptr;
    for (const corefile::Region& r : d.core.regions) {
        if (kNamedRegions ? r.name == "[stack]"
                          : ctx.sp < r.base + 65536 && ctx.sp + 65536 >= r.base)
            stack = &r;
    }
    ASSERT_NE(stack, nullptr);
    EXPECT_LT(ctx.sp, stack->base + 65536);
    EXPECT_GE(ctx.sp + 65536, stack->base);
    EXPECT_GE(stack->size, uint64_t{1} << 19);
}

TEST(CoreDump, SkipsWhatCannotBeReadAfterAll) {
    SKIP_DUMPS_UNDER_ASAN();
    TempDir dir;
    const long page = sysconf(_SC_PAGESIZE);
    std::string path = dir.sub("shrinks");
    Child c = run_child([&] {
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
        if (fd < 0 || ftruncate(fd, 3 * page) != 0) return 80;
        void* p = mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ftruncate(fd, page) != 0) return 81;  // two pages past the end
        uintptr_t mapped_at = reinterpret_cast<uintptr_t>(p);
        (void)!write(STDERR_FILENO, &mapped_at, sizeof mapped_at);
        return crashing_child(dir.path.c_str(), "/", true, [] { jump_to_nowhere(); });
    });
    ASSERT_EQ(c.code, 2);
    ASSERT_EQ(c.err.size(), sizeof(uintptr_t));
    uintptr_t at;
    memcpy(&at, c.err.data(), sizeof at);
    Dump d = read_dump(dir.sub("CORE"));
    ASSERT_EQ(d.status, corefile::Status::kComplete) << d.error;
    const corefile::Region* r = corefile::region_at(d.core, at);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->base, at);
    EXPECT_EQ(r->size, static_cast<uint64_t>(page));  // the part that could be read
    if (kNamedRegions) {
        EXPECT_EQ(r->name, path);
    }
    EXPECT_EQ(corefile::region_at(d.core, at + page), nullptr);
}

}  // namespace
