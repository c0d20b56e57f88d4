// The process state of the server connection: the attached-system list, the process id the
// server knows this process by, the error record of the last failed system call and the error
// detail. One record per process, all zero when the library is loaded. No lock guards it: a
// process uses the server connection from one thread at a time.
#pragma once

#include <stdint.h>

#include "state/sysentry.h"

namespace ccr::ext {

// Layout of the process slot in the shared area, as far as this file reads it.
constexpr uint32_t kSlotViewAddress = 0x20;  // 64-bit: where the client mapped the area
constexpr uint32_t kSlotInUse = 0x1088;      // 512 x 32-bit in-use flags, one per run id
constexpr int32_t kRunIds = 512;

struct ErrorRecord {
    const char* file;  // caller's source file name (the caller's static text, not copied)
    int32_t line;      // caller's source line
    int32_t err;       // error number, reason code or offending value
    const char* call;  // name of the failed call or a short failure word (static text)
};

struct ProcState {
    char list_tag[4];   // "FACR" once the first entry has been created
    CcrSysEntry* head;  // most recently created entry, or none
    uint32_t own_pid;   // recorded by every registration call
    ErrorRecord error;  // set only by CcrExtSetErrEx; read by the panic
    int32_t detail;     // returned by CcrExtGetError; set by attach and connect failures
};

// The one process state.
extern ProcState g_state;

// Clears the process state (the load handler does, before anything else runs).
void clear_state();

// A new zero-filled entry tagged "FACS" for kind and name (NULL or empty: the default system;
// a longer name is cut to 15 characters), not yet in the list; NULL when out of memory.
CcrSysEntry* entry_create(uint32_t kind, const char* name);
// Links entry at the head of the list; the first entry of the process marks the list "FACR".
void entry_link(CcrSysEntry* entry);
// Takes entry out of the list (nothing when it is not in it).
void entry_unlink(CcrSysEntry* entry);
// Frees an entry that is not in the list.
void entry_free(CcrSysEntry* entry);

// The first entry of kind whose name matches: the first 16 characters of name when one is given,
// an empty entry name when name is NULL.
CcrSysEntry* entry_find(uint32_t kind, const char* name);
// Whether entry is in the list (an entry pointer from a caller is checked this way).
bool entry_listed(const CcrSysEntry* entry);

}  // namespace ccr::ext
