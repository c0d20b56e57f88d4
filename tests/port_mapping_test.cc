// File mappings and page memory: a mapping shared by processes at different addresses, views at
// a requested address, view bounds, lifetime of the creator's mapping, VirtualAlloc/VirtualFree,
// and VirtualQuery over the whole address space.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"
#include "support/process.h"

namespace {

using testing_support::Gate;
using testing_support::reap;
using testing_support::spawn;
using testing_support::TempInstall;

constexpr DWORD kSize = 64 * 1024;

class PortMapping : public ::testing::Test {
  protected:
    void TearDown() override { port::fault_set(nullptr); }
    bool object_file_exists(const char* leaf) const {
        struct stat st;
        return stat((inst_.native("ipc/Global/") + leaf).c_str(), &st) == 0;
    }
    TempInstall inst_;
};

// An address range of `bytes` that nothing occupies right now.
void* free_range(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, bytes);
    return p;
}

TEST_F(PortMapping, SharedAcrossProcessesAtDifferentAddresses) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                  "Global\\db00qal2extmem");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* mine = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(mine, nullptr);
    for (DWORD i = 0; i < kSize; ++i) mine[i] = static_cast<unsigned char>(i * 7);
    // The child maps the area whole at an address other than ours, checks it and answers in it.
    void* elsewhere = free_range(kSize * 4);
    pid_t child = spawn([&] {
        HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\db00qal2extmem");
        if (h == nullptr) return 10;
        auto* v = static_cast<unsigned char*>(
            MapViewOfFileEx(h, FILE_MAP_ALL_ACCESS, 0, 0, 0, elsewhere));
        if (v == nullptr || v == mine) return 11;
        for (DWORD i = 0; i < kSize; ++i)
            if (v[i] != static_cast<unsigned char>(i * 7)) return 12;
        memcpy(v + 100, "answer", 6);
        if (!UnmapViewOfFile(v)) return 13;
        CloseHandle(h);
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(memcmp(mine + 100, "answer", 6), 0);
    // A second view in this process sees the same bytes at another address.
    auto* second = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, mine);
    EXPECT_EQ(memcmp(second + 100, "answer", 6), 0);
    EXPECT_TRUE(UnmapViewOfFile(second));
    EXPECT_TRUE(UnmapViewOfFile(mine));
    CloseHandle(m);
}

TEST_F(PortMapping, CreateTwiceOpensTheSameMapping) {
    HANDLE a =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Global\\area");
    ASSERT_NE(a, nullptr);
    HANDLE b =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\area");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    strcpy(va + kSize - 8, "tail");  // the existing size holds, not the one asked for
    EXPECT_STREQ(vb + kSize - 8, "tail");
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(PortMapping, ViewAtRequestedAddress) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                  "Global\\fixed");
    ASSERT_NE(m, nullptr);
    // Free: the view lies exactly there. A 32-bit address, as the server may ask for.
    void* want = reinterpret_cast<void*>(uintptr_t{0x5A000000});
    void* at = MapViewOfFileEx(m, FILE_MAP_ALL_ACCESS, 0, 0, 0, want);
    ASSERT_EQ(at, want);
    static_cast<char*>(at)[0] = 'v';
    // Taken (by our own view, and by memory of someone else): refused, nothing replaced.
    char* other = static_cast<char*>(
        mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(other, MAP_FAILED);
    other[4096] = 'k';
    struct Case {
        const char* name;
        void* base;
        DWORD error;
    } const cases[] = {
        {"own view", want, ERROR_INVALID_ADDRESS},
        {"inside other memory", other + 4096, ERROR_INVALID_ADDRESS},
        {"not page aligned", static_cast<char*>(free_range(kSize)) + 1, ERROR_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(MapViewOfFileEx(m, FILE_MAP_ALL_ACCESS, 0, 0, 0, c.base), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(other[4096], 'k');
    EXPECT_EQ(static_cast<char*>(at)[0], 'v');
    munmap(other, 2 * 4096);
    EXPECT_TRUE(UnmapViewOfFile(at));
    CloseHandle(m);
}

TEST_F(PortMapping, ViewBoundsAndAccess) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                  "Global\\bounds");
    ASSERT_NE(m, nullptr);
    auto* whole = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    whole[8192] = 'o';
    auto* part = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 8192, 100));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part[0], 'o');
    struct Case {
        const char* name;
        DWORD access, offset;
        SIZE_T bytes;
        DWORD error;
    } const cases[] = {
        {"longer than the mapping", FILE_MAP_READ, 0, kSize + 1, ERROR_INVALID_PARAMETER},
        {"past the end from an offset", FILE_MAP_READ, 4096, kSize, ERROR_INVALID_PARAMETER},
        {"offset at the end", FILE_MAP_READ, kSize, 0, ERROR_INVALID_PARAMETER},
        {"offset not aligned", FILE_MAP_READ, 100, 0, ERROR_MAPPED_ALIGNMENT},
        {"no access", 0, 0, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MapViewOfFile(m, c.access, 0, c.offset, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(UnmapViewOfFile(part));
    EXPECT_FALSE(UnmapViewOfFile(part));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(UnmapViewOfFile(whole + 4096));  // not a view's base
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(UnmapViewOfFile(whole));
    CloseHandle(m);

    HANDLE ro = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(ro);
}

TEST_F(PortMapping, CreateErrors) {
    int not_a_file = 0;
    struct Case {
        const char* name;
        HANDLE file;
        DWORD protect, high, low;
        DWORD error;
    } const cases[] = {
        {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, ERROR_INVALID_PARAMETER},
        {"a file", &not_a_file, PAGE_READWRITE, 0, 4096, ERROR_INVALID_HANDLE},
        {"bad protection", INVALID_HANDLE_VALUE, 0x1234, 0, 4096, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, c.high, c.low, "Global\\err"),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(object_file_exists("err"));
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                 "Global\\a/b"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// The creator's mapping goes when the creator lets go of it; its views hold it until then.
TEST_F(PortMapping, CreatorLifetime) {
    Gate made, closed, go;
    pid_t server = spawn([&] {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                      "Global\\srvarea");
        void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (m == nullptr || v == nullptr) return 10;
        strcpy(static_cast<char*>(v), "ready");
        made.post();
        go.wait();
        CloseHandle(m);  // the view still holds it
        closed.post();
        go.wait();
        UnmapViewOfFile(v);
        closed.post();
        go.wait();
        return 0;
    });
    ASSERT_TRUE(made.wait());
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\srvarea");
    ASSERT_NE(h, nullptr);
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "ready");
    CloseHandle(h);
    go.post();
    ASSERT_TRUE(closed.wait());
    HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\srvarea");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    go.post();
    ASSERT_TRUE(closed.wait());
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\srvarea"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(object_file_exists("srvarea"));
    EXPECT_STREQ(v, "ready");  // our view stays usable
    EXPECT_TRUE(UnmapViewOfFile(v));
    go.post();
    EXPECT_EQ(reap(server), 0);
}

TEST_F(PortMapping, UnnamedMappingSharedWithChild) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(m, nullptr);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    pid_t child = spawn([&] {
        strcpy(v, "from child");
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_STREQ(v, "from child");
    UnmapViewOfFile(v);
    CloseHandle(m);
}

// The mapping file byte by byte: the header with its data size, the data from 4096.
TEST_F(PortMapping, MappingFileLayout) {
    HANDLE m =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12345, "Global\\laid");
    ASSERT_NE(m, nullptr);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    memcpy(v, "DATA", 4);
    int fd = open(inst_.native("ipc/Global/laid").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char hdr[64];
    char data[4];
    ASSERT_EQ(pread(fd, hdr, sizeof hdr, 0), 64);
    ASSERT_EQ(pread(fd, data, 4, 4096), 4);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    uint64_t size;
    memcpy(&size, hdr + 40, 8);
    EXPECT_EQ(memcmp(hdr, "TKOB", 4), 0);
    EXPECT_EQ(hdr[6], 4);  // type: mapping
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(memcmp(data, "DATA", 4), 0);
    EXPECT_EQ(st.st_size, 4096 + 12345);
    UnmapViewOfFile(v);
    CloseHandle(m);
}

TEST_F(PortMapping, Faults) {
    HANDLE m =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\fm");
    ASSERT_NE(m, nullptr);
    struct Case {
        const char* plan;
        bool (*call)(HANDLE);
        DWORD error;
    } const cases[] = {
        {"OpenFileMappingA@1=5",
         [](HANDLE) {
             return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\fm") != nullptr;
         },
         5},
        {"MapViewOfFile@1=8",
         [](HANDLE h) { return MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) != nullptr; }, 8},
        {"MapViewOfFileEx@1=487",
         [](HANDLE h) {
             return MapViewOfFileEx(h, FILE_MAP_ALL_ACCESS, 0, 0, 0, nullptr) != nullptr;
         },
         487},
        {"CreateFileMappingA@1=14",
         [](HANDLE) {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                       nullptr) != nullptr;
         },
         14},
        {"VirtualAlloc@1=8",
         [](HANDLE) { return VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE) != nullptr; },
         8},
        {"VirtualQuery@1=5",
         [](HANDLE) {
             MEMORY_BASIC_INFORMATION mbi{};
             return VirtualQuery(&mbi, &mbi, sizeof mbi) != 0;
         },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        port::fault_set(c.plan);
        EXPECT_FALSE(c.call(m));
        EXPECT_EQ(GetLastError(), c.error);
    }
    port::fault_set("UnmapViewOfFile@1=6");
    void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(UnmapViewOfFile(v));
    EXPECT_TRUE(UnmapViewOfFile(v));  // the failed call left the view in place
    port::fault_set(nullptr);
    CloseHandle(m);
}

TEST_F(PortMapping, VirtualAllocCommitDecommitRelease) {
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    auto* p = static_cast<char*>(VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(p, nullptr);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_RESERVE);
    EXPECT_EQ(mbi.BaseAddress, p);
    // Commit the second page only.
    EXPECT_EQ(VirtualAlloc(p + page + 10, 1, MEM_COMMIT, PAGE_READWRITE), p + page);
    p[page] = 'x';
    ASSERT_EQ(VirtualQuery(p + page + 5, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    EXPECT_EQ(mbi.Type, MEM_PRIVATE);
    EXPECT_EQ(mbi.BaseAddress, p + page);
    EXPECT_EQ(mbi.RegionSize, page);
    // Decommit drops the contents.
    EXPECT_TRUE(VirtualFree(p + page, page, MEM_DECOMMIT));
    ASSERT_EQ(VirtualQuery(p + page, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_RESERVE);
    EXPECT_EQ(VirtualAlloc(p + page, page, MEM_COMMIT, PAGE_READWRITE), p + page);
    EXPECT_EQ(p[page], 0);
    struct Case {
        const char* name;
        void* address;
        SIZE_T size;
        DWORD type, error;
    } const cases[] = {
        {"release with a size", p, page, MEM_RELEASE, ERROR_INVALID_PARAMETER},
        {"release inside", p + page, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},
        {"decommit past the end", p, 5 * page, MEM_DECOMMIT, ERROR_INVALID_ADDRESS},
        {"unknown type", p, 0, 0x7, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(VirtualFree(c.address, c.size, c.type));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Commit outside any reservation, or reserve where memory is: refused.
    EXPECT_EQ(VirtualAlloc(p + 4 * page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(VirtualAlloc(p, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_FREE);

    auto* c = static_cast<char*>(
        VirtualAlloc(nullptr, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(VirtualQuery(c, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.Protect, PAGE_READONLY);
    EXPECT_GE(mbi.RegionSize, 3 * page);
    EXPECT_TRUE(VirtualFree(c, 0, MEM_RELEASE));
}

// Walking the address space from 0 with VirtualQuery, as a core-dump writer does: the regions
// follow each other without gap or overlap up to the top, and they describe what is known of
// this process (its stack, its code, a mapped view).
TEST_F(PortMapping, VirtualQueryWalksTheWholeAddressSpace) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    int on_stack = 0;
    auto code = reinterpret_cast<uintptr_t>(&VirtualQuery);
    auto stack = reinterpret_cast<uintptr_t>(&on_stack);
    auto mapped = reinterpret_cast<uintptr_t>(view);
    bool saw_code = false, saw_stack = false, saw_view = false;
    uintptr_t next = 0;
    int regions = 0;
    MEMORY_BASIC_INFORMATION mbi;
    while (VirtualQuery(reinterpret_cast<void*>(next), &mbi, sizeof mbi) == sizeof mbi) {
        auto base = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
        ASSERT_EQ(base, next);
        ASSERT_GT(mbi.RegionSize, 0u);
        auto end = base + mbi.RegionSize;
        if (code >= base && code < end) {
            saw_code = true;
            EXPECT_EQ(mbi.State, MEM_COMMIT);
            EXPECT_EQ(mbi.Protect, PAGE_EXECUTE_READ);
            EXPECT_EQ(mbi.Type, MEM_MAPPED);
        }
        if (stack >= base && stack < end) {
            saw_stack = true;
            EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
            EXPECT_EQ(mbi.Type, MEM_PRIVATE);
        }
        if (mapped >= base && mapped < end) {
            saw_view = true;
            EXPECT_EQ(mbi.Protect, PAGE_READONLY);
            EXPECT_EQ(mbi.Type, MEM_MAPPED);
        }
        if (mbi.State == MEM_FREE) {
            EXPECT_EQ(mbi.AllocationBase, nullptr);
        }
        next = end;
        ASSERT_LT(++regions, 100000);
    }
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The top of user space: 47 bits on x86-64, 0xFFFFE000 for a 32-bit process.
    EXPECT_EQ(next, sizeof(void*) == 8 ? static_cast<uintptr_t>(uint64_t{1} << 47)
                                       : uintptr_t{0xFFFFE000u});
    EXPECT_TRUE(saw_code);
    EXPECT_TRUE(saw_stack);
    EXPECT_TRUE(saw_view);
    EXPECT_EQ(VirtualQuery(&on_stack, &mbi, sizeof mbi - 1), 0u);
    UnmapViewOfFile(view);
    CloseHandle(m);
}

}  // namespace
