// Page memory: VirtualAlloc/VirtualFree over anonymous private mappings, and VirtualQuery over
// the kernel's list of this process's mappings (/proc/self/maps), so that it describes any
// address of the process, not only the regions allocated here. VirtualQuery allocates nothing
// and takes no lock, since a crash handler may walk the address space with it.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "maps.h"
#include "port/port.h"

namespace {

// The highest user address plus one: 47 bits of user address space on x86-64; for a 32-bit
// process on a 64-bit kernel, 4 GiB less the two pages at the top that the kernel keeps.
constexpr uintptr_t kUserTop =
    sizeof(void*) == 8 ? static_cast<uintptr_t>(uint64_t{1} << 47) : uintptr_t{0xFFFFE000u};

struct Regions {
    std::mutex mu;
    std::map<uintptr_t, size_t> by_base;  // reservations made by VirtualAlloc: base -> length
};

Regions& regions() {
    static port::Forever<Regions> r;  // never destroyed
    return r.get();
}

uintptr_t page_size() {
    static const uintptr_t n = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return n;
}

uintptr_t page_down(uintptr_t a) { return a & ~(page_size() - 1); }
uintptr_t page_up(uintptr_t a) { return (a + page_size() - 1) & ~(page_size() - 1); }

bool prot_of(DWORD protect, int* prot) {
    switch (protect) {
        case PAGE_NOACCESS:
            *prot = PROT_NONE;
            return true;
        case PAGE_READONLY:
            *prot = PROT_READ;
            return true;
        case PAGE_READWRITE:
            *prot = PROT_READ | PROT_WRITE;
            return true;
        case PAGE_EXECUTE:
            *prot = PROT_EXEC;
            return true;
        case PAGE_EXECUTE_READ:
            *prot = PROT_READ | PROT_EXEC;
            return true;
        case PAGE_EXECUTE_READWRITE:
            *prot = PROT_READ | PROT_WRITE | PROT_EXEC;
            return true;
        default:
            return false;
    }
}

void* fail_ptr(DWORD err) {
    SetLastError(err);
    return nullptr;
}

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// The reservation that holds [lo, hi), or by_base.end() (lock held).
std::map<uintptr_t, size_t>::iterator region_of(Regions& r, uintptr_t lo, uintptr_t hi) {
    auto it = r.by_base.upper_bound(lo);
    if (it == r.by_base.begin()) return r.by_base.end();
    --it;
    if (hi > it->first + it->second) return r.by_base.end();
    return it;
}

using port::each_mapping;
using port::MapLine;

DWORD protect_of(const char* perms) {
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (w) return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace

extern "C" void* VirtualAlloc(void* address, SIZE_T size, DWORD type, DWORD protect) {
    if (DWORD e = port::fault_check("VirtualAlloc")) return fail_ptr(e);
    int prot;
    if (size == 0 || (type & (MEM_COMMIT | MEM_RESERVE)) == 0 ||
        (type & ~(MEM_COMMIT | MEM_RESERVE)) != 0 || !prot_of(protect, &prot))
        return fail_ptr(ERROR_INVALID_PARAMETER);
    auto a = reinterpret_cast<uintptr_t>(address);
    Regions& r = regions();
    std::lock_guard<std::mutex> lock(r.mu);
    if ((type & MEM_RESERVE) == 0) {
        // Commit inside an earlier reservation.
        uintptr_t lo = page_down(a), hi = page_up(a + size);
        if (address == nullptr || region_of(r, lo, hi) == r.by_base.end())
            return fail_ptr(ERROR_INVALID_ADDRESS);
        if (mprotect(reinterpret_cast<void*>(lo), hi - lo, prot) != 0)
            return fail_ptr(port::win_error_from_errno(errno));
        return reinterpret_cast<void*>(lo);
    }
    uintptr_t lo = page_down(a);
    size_t len = page_up(a + size) - lo;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if ((type & MEM_COMMIT) == 0) {
        prot = PROT_NONE;
        flags |= MAP_NORESERVE;
    }
    if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
    void* p =
        mmap(address != nullptr ? reinterpret_cast<void*>(lo) : nullptr, len, prot, flags, -1, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        return fail_ptr(e == EEXIST ? ERROR_INVALID_ADDRESS : port::win_error_from_errno(e));
    }
    if (address != nullptr && reinterpret_cast<uintptr_t>(p) != lo) {
        munmap(p, len);
        return fail_ptr(ERROR_INVALID_ADDRESS);
    }
    try {
        r.by_base[reinterpret_cast<uintptr_t>(p)] = len;
    } catch (const std::bad_alloc&) {
        munmap(p, len);
        return fail_ptr(ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

extern "C" BOOL VirtualFree(void* address, SIZE_T size, DWORD type) {
    if (DWORD e = port::fault_check("VirtualFree")) return fail(e);
    auto a = reinterpret_cast<uintptr_t>(address);
    Regions& r = regions();
    std::lock_guard<std::mutex> lock(r.mu);
    if (type == MEM_RELEASE) {
        if (size != 0) return fail(ERROR_INVALID_PARAMETER);
        auto it = r.by_base.find(a);
        if (it == r.by_base.end()) return fail(ERROR_INVALID_ADDRESS);
        munmap(address, it->second);
        r.by_base.erase(it);
        return TRUE;
    }
    if (type != MEM_DECOMMIT) return fail(ERROR_INVALID_PARAMETER);
    uintptr_t lo = page_down(a);
    auto it = region_of(r, lo, lo + 1);
    if (it == r.by_base.end()) return fail(ERROR_INVALID_ADDRESS);
    uintptr_t end = it->first + it->second;
    uintptr_t hi = size == 0 ? end : page_up(a + size);
    if (hi > end) return fail(ERROR_INVALID_ADDRESS);
    // A fresh inaccessible mapping over our own pages drops their contents.
    void* p = mmap(reinterpret_cast<void*>(lo), hi - lo, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return fail(port::win_error_from_errno(errno));
    return TRUE;
}

extern "C" SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
    if (DWORD e = port::fault_check("VirtualQuery")) {
        SetLastError(e);
        return 0;
    }
    auto a = reinterpret_cast<uintptr_t>(address);
    if (info == nullptr || length < sizeof *info || a >= kUserTop) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t page = page_down(a);
    MEMORY_BASIC_INFORMATION m{};
    bool found = false;
    bool ok = each_mapping([&](const MapLine& l) {
        if (l.lo >= kUserTop) return true;
        if (page < l.lo) {  // in the gap before this mapping
            m.BaseAddress = reinterpret_cast<void*>(page);
            m.RegionSize = l.lo - page;
            found = true;
            return true;
        }
        if (page < l.hi) {
            bool none = strncmp(l.perms, "---", 3) == 0;
            m.BaseAddress = reinterpret_cast<void*>(page);
            m.AllocationBase = reinterpret_cast<void*>(l.lo);
            m.RegionSize = l.hi - page;
            m.State = none ? MEM_RESERVE : MEM_COMMIT;
            m.Protect = none ? 0 : protect_of(l.perms);
            m.AllocationProtect = none ? PAGE_NOACCESS : m.Protect;
            m.Type = l.file || l.perms[3] == 's' ? MEM_MAPPED : MEM_PRIVATE;
            found = true;
            return true;
        }
        return false;
    });
    if (!ok) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (!found || m.State == 0) {  // free: from the end of the previous mapping to the next
        m.BaseAddress = reinterpret_cast<void*>(page);
        if (!found) m.RegionSize = kUserTop - page;
        m.AllocationBase = nullptr;
        m.AllocationProtect = 0;
        m.State = MEM_FREE;
        m.Protect = PAGE_NOACCESS;
        m.Type = 0;
    }
    *info = m;
    return sizeof *info;
}
