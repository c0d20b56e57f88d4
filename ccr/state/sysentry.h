// The attached-system entry: this process's record of one server instance of one kind. Entries
// live in private memory of the process, zero-filled at creation, linked into the attached-system
// list of the process state (procstate.h). They are handed to callers as opaque handles.
#pragma once

#include <stdint.h>

#include "port/win.h"
#include "teskcli.h"

struct CcrEnvKey;

// Storage pool of a loaded server environment: a chain of pages from the page allocator.
struct CcrEnvPool {
    void* first;  // first page, or none
    void* last;   // page that receives the next storage
};

struct CcrSysEntry {
    char tag[4];  // "FACS" while the entry lives; "facs" just before a failed creator frees it
    CcrSysEntry* next;     // next entry of the list
    uint8_t* slot;         // this process's slot in the shared area; null until registered
    uint8_t* view;         // where this process mapped the shared area: base of every offset
    char sysname[16];      // system name, NUL-terminated; empty for the default system
    int32_t sysid;         // system id the server's object names were built with
    int32_t prjcode;       // project code the server's object names were built with
    HANDLE mapping;        // the opened file mapping
    uint32_t slot_offset;  // offset of the slot in the shared area, as the server assigned it

    // Server environment, filled when the instance's settings are loaded into memory.
    int32_t env_loaded;   // 1 while an environment is loaded
    CcrEnvKey* env_keys;  // most recently stored key entry
    CcrEnvPool env_pool;  // storage of all key entries and their values

    uint32_t kind;  // 0 the database server ("qal2" objects); any other value YRN ("yrn")

    uint64_t view_size;  // bytes of the view: every offset read from the area is checked by it
};
