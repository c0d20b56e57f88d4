// Release of the first attached system's view, at unload or on request.
#include <string.h>

#include "state/procstate.h"

using ccr::ext::g_state;

// Only the view this process mapped and keeps in the entry is ever unmapped. The slot's record
// of that address lives in shared memory that the server and other clients can write: a slot
// that names some other address must not make this process unmap memory the entry does not own
// (and leak its own view). The record still says "not mapped" with 0 or all ones.
extern "C" CCR_API void CcrDetachQalNT(void) {
    CcrSysEntry* first = g_state.head;
    if (first == nullptr || first->slot == nullptr || first->view == nullptr) return;
    uint64_t recorded;
    memcpy(&recorded, first->slot + ccr::ext::kSlotViewAddress, sizeof recorded);
    if (recorded == 0 || recorded == ~uint64_t{0}) return;
    UnmapViewOfFile(first->view);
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
