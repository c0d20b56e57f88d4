// File mappings: page-file backed sections (named object files or unnamed memory files) and
// the views mapped from them. Each view holds a reference on its mapping object, so a mapping
// lives on while any view of it exists, and the view table keeps each view's length for
// UnmapViewOfFile.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "handle.h"
#include "port/port.h"
#include "sync_object.h"

namespace {

struct MappingHandle : port::Handle {
    MappingHandle(port::Object* o, bool w)
        : Handle(port::HandleKind::kMapping), obj(o), writable(w) {}
    ~MappingHandle() override { port::object_unref(obj); }
    port::Object* obj;
    bool writable;  // views may be mapped for writing
};

struct View {
    size_t length;
    port::Object* obj;
};

struct Views {
    std::mutex mu;
    std::map<uintptr_t, View> by_base;
};

Views& views() {
    static port::Forever<Views> v;  // views may be unmapped from exit handlers
    return v.get();
}

HANDLE fail_handle(DWORD err) {
    SetLastError(err);
    return nullptr;
}

void* fail_view(DWORD err) {
    SetLastError(err);
    return nullptr;
}

size_t page_size() {
    static const size_t n = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return n;
}

void* map_view(const char* op, HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
               SIZE_T bytes, void* base) {
    if (DWORD e = port::fault_check(op)) return fail_view(e);
    auto* mh = port::handle_as<MappingHandle>(mapping, port::HandleKind::kMapping);
    if (mh == nullptr) return nullptr;
    port::Object* o = mh->obj;
    uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
    uint64_t size = o->hdr->data_size;
    if (offset % page_size() != 0) return fail_view(ERROR_MAPPED_ALIGNMENT);
    if (offset >= size) return fail_view(ERROR_INVALID_PARAMETER);
    if (bytes == 0) bytes = static_cast<SIZE_T>(size - offset);
    if (bytes > size - offset) return fail_view(ERROR_INVALID_PARAMETER);
    int prot;
    int flags = MAP_SHARED;
    if (access == FILE_MAP_COPY) {
        prot = PROT_READ | PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if ((access & FILE_MAP_WRITE) != 0) {
        if (!mh->writable) return fail_view(ERROR_ACCESS_DENIED);
        prot = PROT_READ | PROT_WRITE;
    } else if ((access & FILE_MAP_READ) != 0) {
        prot = PROT_READ;
    } else {
        return fail_view(ERROR_INVALID_PARAMETER);
    }
    if (base != nullptr) {
        if (reinterpret_cast<uintptr_t>(base) % page_size() != 0)
            return fail_view(ERROR_INVALID_ADDRESS);
        flags |= MAP_FIXED_NOREPLACE;
    }
    void* p =
        mmap(base, bytes, prot, flags, o->fd, static_cast<off_t>(port::kObjectDataOffset + offset));
    if (p == MAP_FAILED) {
        int e = errno;
        return fail_view(e == EEXIST ? ERROR_INVALID_ADDRESS : port::win_error_from_errno(e));
    }
    if (base != nullptr && p != base) {
        // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
        munmap(p, bytes);
        return fail_view(ERROR_INVALID_ADDRESS);
    }
    Views& v = views();
    std::lock_guard<std::mutex> lock(v.mu);
    try {
        v.by_base[reinterpret_cast<uintptr_t>(p)] = View{bytes, o};
    } catch (const std::bad_alloc&) {
        munmap(p, bytes);
        return fail_view(ERROR_NOT_ENOUGH_MEMORY);
    }
    port::object_ref(o);
    return p;
}

}  // namespace

extern "C" HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES*, DWORD protect,
                                     DWORD size_high, DWORD size_low, const char* name) {
    if (DWORD e = port::fault_check("CreateFileMappingA")) return fail_handle(e);
    if (file != INVALID_HANDLE_VALUE) return fail_handle(ERROR_INVALID_HANDLE);
    uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) return fail_handle(ERROR_INVALID_PARAMETER);
    bool writable;
    switch (protect & 0xFFu) {
        case PAGE_READWRITE:
        case PAGE_EXECUTE_READWRITE:
        case PAGE_WRITECOPY:
            writable = true;
            break;
        case PAGE_READONLY:
        case PAGE_EXECUTE_READ:
            writable = false;
            break;
        default:
            return fail_handle(ERROR_INVALID_PARAMETER);
    }
    port::CreateSpec how{port::ObjectType::kMapping};
    how.data_size = size;
    bool existed = false;
    port::Object* o = name == nullptr ? port::object_create_anonymous(how)
                                      : port::object_create(name, how, &existed);
    if (o == nullptr) return nullptr;
    HANDLE h = port::alloc<MappingHandle>(o, writable || existed);
    if (h == nullptr) {
        port::object_unref(o);
        return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

extern "C" HANDLE OpenFileMappingA(DWORD access, BOOL, const char* name) {
    if (DWORD e = port::fault_check("OpenFileMappingA")) return fail_handle(e);
    if (name == nullptr) return fail_handle(ERROR_INVALID_PARAMETER);
    port::Object* o = port::object_open(name, port::ObjectType::kMapping);
    if (o == nullptr) return nullptr;
    HANDLE h =
        port::alloc<MappingHandle>(o, access == FILE_MAP_COPY || (access & FILE_MAP_WRITE) != 0);
    if (h == nullptr) {
        port::object_unref(o);
        return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

extern "C" void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                               SIZE_T bytes) {
    return map_view("MapViewOfFile", mapping, access, offset_high, offset_low, bytes, nullptr);
}

extern "C" void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                 SIZE_T bytes, void* base) {
    return map_view("MapViewOfFileEx", mapping, access, offset_high, offset_low, bytes, base);
}

extern "C" BOOL UnmapViewOfFile(const void* base) {
    if (DWORD e = port::fault_check("UnmapViewOfFile")) {
        SetLastError(e);
        return FALSE;
    }
    Views& v = views();
    View view;
    {
        std::lock_guard<std::mutex> lock(v.mu);
        auto it = v.by_base.find(reinterpret_cast<uintptr_t>(base));
        if (it == v.by_base.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = it->second;
        v.by_base.erase(it);
    }
    munmap(const_cast<void*>(base), view.length);
    port::object_unref(view.obj);
    return TRUE;
}

size_t port::view_length(const void* base) {
    Views& v = views();
    std::lock_guard<std::mutex> lock(v.mu);
    auto it = v.by_base.find(reinterpret_cast<uintptr_t>(base));
    return it == v.by_base.end() ? 0 : it->second.length;
}

namespace {
thread_local const void* t_wait_guard = nullptr;
thread_local bool (*t_wait_check)(void*) = nullptr;
thread_local void* t_wait_check_arg = nullptr;
}  // namespace

void port::set_wait_guard(const void* guard) { t_wait_guard = guard; }

void port::set_wait_check(bool (*stop)(void* arg), void* arg) {
    t_wait_check = stop;
    t_wait_check_arg = arg;
}

bool port::wait_guard_gone() {
    if (t_wait_check != nullptr && t_wait_check(t_wait_check_arg)) return true;
    const void* guard = t_wait_guard;
    if (guard == nullptr) return false;
    Views& v = views();
    std::lock_guard<std::mutex> lock(v.mu);  // the view cannot go while its object is looked at
    const auto at = reinterpret_cast<uintptr_t>(guard);
    auto it = v.by_base.upper_bound(at);
    if (it == v.by_base.begin()) return true;  // no view holds it: unmapped under the wait
    --it;
    if (at >= it->first + it->second.length) return true;
    return port::object_dead(it->second.obj, false);
}
