// The process state, the attached-system list, the error record, the shared-area address
// translations and the library's load handler.
#include "state/procstate.h"

#include <stdlib.h>
#include <string.h>

#include "state/coreswitch.h"

namespace ccr::ext {

ProcState g_state;

void clear_state() { memset(&g_state, 0, sizeof g_state); }

CcrSysEntry* entry_create(uint32_t kind, const char* name) {
    auto* e = static_cast<CcrSysEntry*>(calloc(1, sizeof(CcrSysEntry)));
    if (e == nullptr) return nullptr;
    memcpy(e->tag, "FACS", 4);
    if (name != nullptr) {
        size_t n = strnlen(name, sizeof e->sysname - 1);
        memcpy(e->sysname, name, n);
    }
    e->kind = kind;
    return e;
}

void entry_link(CcrSysEntry* entry) {
    if (g_state.head == nullptr) memcpy(g_state.list_tag, "FACR", 4);
    entry->next = g_state.head;
    g_state.head = entry;
}

void entry_unlink(CcrSysEntry* entry) {
    for (CcrSysEntry** p = &g_state.head; *p != nullptr; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            entry->next = nullptr;
            return;
        }
    }
}

void entry_free(CcrSysEntry* entry) { free(entry); }

CcrSysEntry* entry_find(uint32_t kind, const char* name) {
    for (CcrSysEntry* e = g_state.head; e != nullptr; e = e->next) {
        if (e->kind != kind) continue;
        if (name != nullptr ? strncmp(name, e->sysname, sizeof e->sysname) == 0
                            : e->sysname[0] == '\0')
            return e;
    }
    return nullptr;
}

bool entry_listed(const CcrSysEntry* entry) {
    for (const CcrSysEntry* e = g_state.head; e != nullptr; e = e->next) {
        if (e == entry) return true;
    }
    return false;
}

namespace {

// Load: the process state and the core-dump switch start cleared (unload is in detach.cc).
__attribute__((constructor)) void on_load() {
    clear_state();
    crash::set_core_switch(0);
}

}  // namespace

}  // namespace ccr::ext

using ccr::ext::g_state;

extern "C" {

CCR_API void CcrExtSetErrEx(const char* file, int32_t line, const char* call, int32_t err) {
    g_state.error = {file, line, err, call};
}

CCR_API int32_t CcrExtGetError(void) { return g_state.detail; }

// An entry without a view has no shared area: no offset has an address there, and no address
// an offset. The sums are those of addresses as numbers: an offset is not checked against the
// view, so the result need not lie in it.
CCR_API void* CcrExtOffsetToAddrC(CcrSysEntry* entry, uint32_t offset) {
    if (offset == 0 || entry == nullptr || entry->view == nullptr) return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(entry->view) + offset);
}

CCR_API uint32_t CcrExtAddrToOffsetC(CcrSysEntry* entry, const void* addr) {
    if (addr == nullptr || entry == nullptr || entry->view == nullptr) return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) -
                                 reinterpret_cast<uintptr_t>(entry->view));
}

CCR_API void* CcrExtOffsetToAddrC4RunIdt(CcrSysEntry* entry, int32_t runid, uint32_t offset) {
    if (offset == 0) return nullptr;
    void* const refused = reinterpret_cast<void*>(~uintptr_t{0});
    // A run id outside the slot's table, or an entry without a slot, has no in-use flag to read.
    if (entry == nullptr || entry->slot == nullptr || runid < 0 || runid >= ccr::ext::kRunIds)
        return refused;
    uint32_t in_use;
    memcpy(&in_use, entry->slot + ccr::ext::kSlotInUse + 4 * static_cast<uint32_t>(runid),
           sizeof in_use);
    if (in_use == 0) return refused;
    return CcrExtOffsetToAddrC(entry, offset);
}

}  // extern "C"
