// Release of the first attached system's view, at unload or on request.
#include <string.h>

#include "com/ext/procstate.h"

using ccr::ext::g_state;

extern "C" CCR_API void CcrDetachQalNT(void) {
    CcrSysEntry* first = g_state.head;
    if (first == nullptr || first->slot == nullptr) return;
    uint64_t addr;
    memcpy(&addr, first->slot + ccr::ext::kSlotViewAddress, sizeof addr);
    if (addr == 0 || addr == ~uint64_t{0}) return;
    UnmapViewOfFile(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)));
    CloseHandle(first->mapping);
    // The view is gone: the entry no longer has a slot or a mapping in this
    // process, so a second call finds nothing to release instead of reading the
    // unmapped slot.
    first->slot = nullptr;
    first->view = nullptr;
    first->mapping = nullptr;
}

namespace {

// Unload: the first attached system's view goes back; nothing else is released.
__attribute__((destructor)) void on_unload() { CcrDetachQalNT(); }

}  // namespace
