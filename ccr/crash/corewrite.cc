// The core dump writer. One file, written front to back: the header marked incomplete, the
// context record, then the region records in address order while VirtualQuery walks the
// address space; at the end the header is written again, counted and marked complete.
//
// Region data go straight from memory to write(2). Memory that cannot be read (a [vvar]
// page, a file mapping past the end of a file that shrank) makes write(2) fail with EFAULT
// instead of raising a fault, so such a region is taken back out of the file, or cut to the
// part that was written, and the walk goes on.
#include "crash/corewrite.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "formats/coreformat.h"
#include "port/crashio.h"
#include "port/win.h"

namespace ccr::crash {

namespace {

#if defined(__i386__)
using Native = CoreLayout32;
#else
using Native = CoreLayout64;
#endif
static_assert(Native::kVersion == kCoreVersionNative);
static_assert(sizeof(Native::Context::context) == sizeof(CcrContext));

// The public context records are the core file's context records: every field at the same offset
// with the same size, so a context is copied into the file as it is.
#define SAME_FIELD(pub, fmt, field)                               \
    static_assert(offsetof(pub, field) == offsetof(fmt, field) && \
                      sizeof(pub::field) == sizeof(fmt::field),   \
                  #pub "." #field " differs from the core file's context")
static_assert(sizeof(CcrContextX86) == sizeof(CoreContextX86));
static_assert(sizeof(CcrContextX64) == sizeof(CoreContextX64));
SAME_FIELD(CcrContextX86, CoreContextX86, flags);
SAME_FIELD(CcrContextX86, CoreContextX86, dr0);
SAME_FIELD(CcrContextX86, CoreContextX86, dr1);
SAME_FIELD(CcrContextX86, CoreContextX86, dr2);
SAME_FIELD(CcrContextX86, CoreContextX86, dr3);
SAME_FIELD(CcrContextX86, CoreContextX86, dr6);
SAME_FIELD(CcrContextX86, CoreContextX86, dr7);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_control);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_status);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_tag);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_error_offset);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_error_selector);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_data_offset);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_data_selector);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_registers);
SAME_FIELD(CcrContextX86, CoreContextX86, fp_cr0_npx_state);
SAME_FIELD(CcrContextX86, CoreContextX86, gs);
SAME_FIELD(CcrContextX86, CoreContextX86, fs);
SAME_FIELD(CcrContextX86, CoreContextX86, es);
SAME_FIELD(CcrContextX86, CoreContextX86, ds);
SAME_FIELD(CcrContextX86, CoreContextX86, edi);
SAME_FIELD(CcrContextX86, CoreContextX86, esi);
SAME_FIELD(CcrContextX86, CoreContextX86, ebx);
SAME_FIELD(CcrContextX86, CoreContextX86, edx);
SAME_FIELD(CcrContextX86, CoreContextX86, ecx);
SAME_FIELD(CcrContextX86, CoreContextX86, eax);
SAME_FIELD(CcrContextX86, CoreContextX86, ebp);
SAME_FIELD(CcrContextX86, CoreContextX86, eip);
SAME_FIELD(CcrContextX86, CoreContextX86, cs);
SAME_FIELD(CcrContextX86, CoreContextX86, eflags);
SAME_FIELD(CcrContextX86, CoreContextX86, esp);
SAME_FIELD(CcrContextX86, CoreContextX86, ss);
SAME_FIELD(CcrContextX86, CoreContextX86, extended);
SAME_FIELD(CcrContextX64, CoreContextX64, flags);
SAME_FIELD(CcrContextX64, CoreContextX64, reserved);
SAME_FIELD(CcrContextX64, CoreContextX64, rax);
SAME_FIELD(CcrContextX64, CoreContextX64, rbx);
SAME_FIELD(CcrContextX64, CoreContextX64, rcx);
SAME_FIELD(CcrContextX64, CoreContextX64, rdx);
SAME_FIELD(CcrContextX64, CoreContextX64, rsi);
SAME_FIELD(CcrContextX64, CoreContextX64, rdi);
SAME_FIELD(CcrContextX64, CoreContextX64, rbp);
SAME_FIELD(CcrContextX64, CoreContextX64, rsp);
SAME_FIELD(CcrContextX64, CoreContextX64, r8);
SAME_FIELD(CcrContextX64, CoreContextX64, r9);
SAME_FIELD(CcrContextX64, CoreContextX64, r10);
SAME_FIELD(CcrContextX64, CoreContextX64, r11);
SAME_FIELD(CcrContextX64, CoreContextX64, r12);
SAME_FIELD(CcrContextX64, CoreContextX64, r13);
SAME_FIELD(CcrContextX64, CoreContextX64, r14);
SAME_FIELD(CcrContextX64, CoreContextX64, r15);
SAME_FIELD(CcrContextX64, CoreContextX64, rip);
SAME_FIELD(CcrContextX64, CoreContextX64, rflags);
SAME_FIELD(CcrContextX64, CoreContextX64, cs);
SAME_FIELD(CcrContextX64, CoreContextX64, gs);
SAME_FIELD(CcrContextX64, CoreContextX64, fs);
SAME_FIELD(CcrContextX64, CoreContextX64, ss);
SAME_FIELD(CcrContextX64, CoreContextX64, trapno);
SAME_FIELD(CcrContextX64, CoreContextX64, err);
SAME_FIELD(CcrContextX64, CoreContextX64, cr2);
SAME_FIELD(CcrContextX64, CoreContextX64, fxsave);
#undef SAME_FIELD

// The writer's buffers: static, so that nothing is allocated and the (alternate) signal stack
// holds only a few words. One dump runs at a time (the filter lets one thread in).
struct Buffers {
    Native::Header header;
    Native::Context context;
    Native::Region region;
    char name[kCoreNameMax + 1 + 8];
};
Buffers g_buf;

class Writer {
  public:
    explicit Writer(int fd, size_t piece) : fd_(fd), piece_(piece) {}

    bool put(const void* data, size_t size) {
        size_t done;
        if (port::crash_write(fd_, data, size, &done) != 0) return false;
        length_ += size;
        return true;
    }

    uint64_t length() const { return length_; }

    // One region record. False when the dump must end (a write or seek failed); a region that
    // cannot be read at all is not written and not counted. A template on the layout, so that
    // `if constexpr` leaves out the name fields of a layout that has none (version 4).
    template <typename L>
    bool region(uintptr_t base, uintptr_t size, DWORD protect, uint32_t* count) {
        typename L::Region& r = g_buf.region;
        memset(&r, 0, sizeof r);
        uint64_t name_field = 0;
        if constexpr (L::kNames) {
            memset(g_buf.name, 0, sizeof g_buf.name);
            port::crash_mapping_name(reinterpret_cast<const void*>(base), g_buf.name,
                                     kCoreNameMax + 1);
            r.name_size = static_cast<uint32_t>(strlen(g_buf.name));
            r.protect = protect;
            name_field = name_field_size(r.name_size);
        }
        const uint64_t at = length_;
        const uint64_t head = sizeof r + name_field;
        r.base = static_cast<typename L::Word>(base);
        r.size = static_cast<typename L::Word>(size);
        r.next = static_cast<typename L::Word>(at + head + size);
        if (!put(&r, sizeof r)) return false;
        if (name_field != 0 && !put(g_buf.name, static_cast<size_t>(name_field))) return false;

        uintptr_t written = 0;
        while (written < size) {
            size_t chunk = size - written < piece_ ? size - written : piece_;
            size_t done = 0;
            int e =
                port::crash_write(fd_, reinterpret_cast<const void*>(base + written), chunk, &done);
            written += done;
            length_ += done;
            if (e == EFAULT) break;  // the rest of the region cannot be read
            if (e != 0) return false;
        }
        if (written < size) {
            if (written == 0) {
                // Nothing readable: the record goes again.
                if (port::crash_seek(fd_, at) != 0 || port::crash_truncate(fd_, at) != 0)
                    return false;
                length_ = at;
                return true;
            }
            // Readable in part: the record keeps what was written.
            r.size = static_cast<typename L::Word>(written);
            r.next = static_cast<typename L::Word>(at + head + written);
            size_t done;
            if (port::crash_seek(fd_, at) != 0 ||
                port::crash_write(fd_, &r, sizeof r, &done) != 0 ||
                port::crash_seek(fd_, length_) != 0)
                return false;
        }
        ++*count;
        return true;
    }

  private:
    int fd_;
    size_t piece_;
    uint64_t length_ = 0;
};

bool dumped(const MEMORY_BASIC_INFORMATION& m) {
    return m.State == MEM_COMMIT && (m.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 &&
           m.Protect != 0;
}

}  // namespace

void CcrExtWriteCoreFile(const char* path, const CcrExceptionPointers* info) {
    int fd = port::crash_create(path);
    if (fd < 0) return;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    Writer w(fd, static_cast<size_t>(si.dwPageSize) * 1024);

    Native::Header& h = g_buf.header;
    memset(&h, 0, sizeof h);
    h.mark = kCoreIncomplete;
    h.version = Native::kVersion;
    const CcrExceptionRecord* rec = info != nullptr ? info->record : nullptr;
    const CcrContext* ctx = info != nullptr ? info->context : nullptr;
    if (rec != nullptr) {
        h.exc_address = static_cast<Native::Word>(reinterpret_cast<uintptr_t>(rec->address));
        h.exc_code = rec->code;
    }
    h.context_count = ctx != nullptr ? 1 : 0;
    bool ok = w.put(&h, sizeof h);
    if (ok && ctx != nullptr) {
        memset(&g_buf.context, 0, sizeof g_buf.context);
        memcpy(&g_buf.context.context, ctx, sizeof g_buf.context.context);
        ok = w.put(&g_buf.context, sizeof g_buf.context);
    }

    uint32_t count = 0;
    uintptr_t addr = 0;
    while (ok) {
        MEMORY_BASIC_INFORMATION m;
        if (VirtualQuery(reinterpret_cast<const void*>(addr), &m, sizeof m) != sizeof m) break;
        auto base = reinterpret_cast<uintptr_t>(m.BaseAddress);
        if (dumped(m)) ok = w.region<Native>(base, m.RegionSize, m.Protect, &count);
        uintptr_t next = base + m.RegionSize;
        if (next <= addr) break;  // wrapped around, or a description that does not move on
        addr = next;
    }

    if (ok) {
        h.region_count = count;
        h.mark = kCoreComplete;
        size_t done;
        if (port::crash_seek(fd, 0) == 0) port::crash_write(fd, &h, sizeof h, &done);
    }
    port::crash_close(fd);
}

}  // namespace ccr::crash
