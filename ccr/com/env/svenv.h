// The server environment of an attached system: the keys and values of its configuration files,
// loaded once into a pool of pages and looked up by name. The environment lives in the
// attached-system entry (CcrSysEntry); registration reads it and unregistration closes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "com/ext/sysentry.h"
#include "teskcli.h"

namespace ccr::env {

// One page of the storage pool (CcrEnvPool, in the entry): this header, then the data. Pages
// come from the page allocator and go back all at once.
struct CcrEnvPoolPage {
    CcrEnvPoolPage* next;  // the next page of the chain, or none
    uint32_t first_free;   // offset from the page start of the first free byte
    int32_t free;          // free bytes left in the page
};

constexpr size_t kPoolPageSize = 4096;
constexpr size_t kPoolPageHeader = 16;
constexpr size_t kPoolPageData = kPoolPageSize - kPoolPageHeader;  // 4080
static_assert(sizeof(CcrEnvPoolPage) <= kPoolPageHeader, "page header must fit its place");

// Empties the pool without releasing pages (for a pool that holds none).
void CcrEnvPoolInit(CcrEnvPool* pool);
// size bytes (raised to a multiple of the pointer size) from the first page with room, or from a
// new page appended to the chain; NULL for 0, for more than one page's data (4080 bytes), or when
// no page can be had.
void* CcrEnvPoolAlloc(CcrEnvPool* pool, size_t size);
// Releases every page and empties the pool.
void CcrEnvPoolFree(CcrEnvPool* pool);

// Unloads the environment of entry when it is loaded: no keys, not loaded, pool released.
void close_server_env(CcrSysEntry* entry);

// The first key entry of the entry's environment named key, or NULL.
CcrEnvKey* find_env_key(const CcrSysEntry* entry, const char* key);

}  // namespace ccr::env
