// Handles: every HANDLE the port gives out points to a Handle of one kind. CloseHandle deletes it;
// the kind's destructor releases what it holds (unmaps, closes descriptors, drops the last
// reference of a named object).
#pragma once

#include <stdint.h>

#include "port/win.h"

namespace port {

enum class HandleKind : uint32_t {
    kSemaphore = 1,
    kEvent,
    kMutex,
    kMapping,
    kPipe,
    kFile,
    kRegKey,
};

struct Handle {
    static constexpr uint32_t kMagic = 0x4C444E48;   // "HNDL"
    static constexpr uint32_t kParked = 0x4B524150;  // "PARK": closed, kept for reuse
    explicit Handle(HandleKind k) : kind(k) {}
    virtual ~Handle() { magic = 0; }
    // Called by CloseHandle: true when the kind kept the closed handle for reuse (its magic is
    // then kParked, so it is no live handle), false when it is to be deleted.
    virtual bool park() { return false; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    uint32_t magic = kMagic;
    HandleKind kind;
};

// Sets ERROR_INVALID_HANDLE and returns nullptr.
Handle* bad_handle();

// The Handle behind h, or nullptr with ERROR_INVALID_HANDLE set when h is no live port handle.
inline Handle* handle_of(HANDLE h) {
    auto* p = static_cast<Handle*>(h);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || p->magic != Handle::kMagic)
        return bad_handle();
    return p;
}

// The Handle behind h when it is of kind k, or nullptr with ERROR_INVALID_HANDLE set.
template <typename T>
T* handle_as(HANDLE h, HandleKind k) {
    Handle* p = handle_of(h);
    if (p == nullptr) return nullptr;
    if (p->kind != k) return static_cast<T*>(bad_handle());
    return static_cast<T*>(p);
}

}  // namespace port
