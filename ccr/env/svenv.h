// The server environment of an attached system: the keys and values of its configuration files,
// loaded once into a pool of pages and looked up by name. The environment lives in the
// attached-system entry (CcrSysEntry); registration reads it and unregistration closes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "state/sysentry.h"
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

// CcrEnvPoolAlloc for a loader that fills one pool from empty: the same piece of the same page
// for every request, found without walking the pages that are too full for it (a search per
// rounded size goes on from where the last one of that size ended). Only this object may
// allocate from the pool while it lives.
class PoolFit {
  public:
    explicit PoolFit(CcrEnvPool* pool) : pool_(pool) {}
    void* alloc(size_t size);

  private:
    CcrEnvPool* pool_;
    CcrEnvPoolPage* from_[kPoolPageData / sizeof(void*) + 1] = {};
};

// The keys stored so far by one load, by name, beside the environment's list: a hash table in
// pages from the page allocator, released with the object. Keys are found, never removed.
class KeyIndex {
  public:
    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // A key stored under name, or NULL.
    const CcrEnvKey* find(const char* name) const;
    // Adds a key whose name is not yet there; false when no memory can be had.
    bool add(const CcrEnvKey* key);

  private:
    struct Slot {
        const CcrEnvKey* key;  // NULL: empty
        size_t hash;           // of the key's name, kept so that probes and growth need no name
    };
    bool grow();

    Slot* slots_ = nullptr;
    size_t capacity_ = 0;  // a power of two
    size_t count_ = 0;
};

// Unloads the environment of entry when it is loaded: no keys, not loaded, pool released.
void close_server_env(CcrSysEntry* entry);

// The first key entry of the entry's environment named key, or NULL.
CcrEnvKey* find_env_key(const CcrSysEntry* entry, const char* key);

}  // namespace ccr::env
