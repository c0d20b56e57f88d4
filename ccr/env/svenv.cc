// The server environment in memory.
//
//   - the storage pool: 4096-byte pages from the page allocator, handed out front to back, and
//     the loader's first fit that skips the pages too full for a request;
//   - the key index: the keys one load has stored, by name, for the duplicate-key refusal;
//   - loading: the files of a kind read entry by entry, every key stored with all its values;
//   - the exported open, close and lookup, over the process's attached-system entries;
//   - the core-dump directory, read straight from the system configuration file.
#include "env/svenv.h"

#include <stdint.h>
#include <string.h>

#include "config/envfile.h"
#include "env/filereport.h"
#include "port/win.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "teskcli.h"

namespace ccr::env {

// ---- storage pool --------------------------------------------------------------------------

void CcrEnvPoolInit(CcrEnvPool* pool) {
    pool->first = nullptr;
    pool->last = nullptr;
}

namespace {

// Key entries hold pointers: every piece starts on a pointer boundary.
constexpr size_t kAlign = sizeof(void*);

// A request rounded up to the alignment, or 0 for one that no page can hold.
size_t rounded(size_t size) {
    if (size == 0 || size > kPoolPageData) return 0;
    return (size + kAlign - 1) & ~(kAlign - 1);
}

// A new page from the page allocator, appended at the end of the chain; NULL when none is had.
CcrEnvPoolPage* add_page(CcrEnvPool* pool) {
    auto* page = static_cast<CcrEnvPoolPage*>(
        VirtualAlloc(nullptr, kPoolPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (page == nullptr) return nullptr;
    page->next = nullptr;
    page->first_free = kPoolPageHeader;
    page->free = static_cast<int32_t>(kPoolPageData);
    if (pool->last != nullptr) {
        static_cast<CcrEnvPoolPage*>(pool->last)->next = page;
    } else {
        pool->first = page;
    }
    pool->last = page;
    return page;
}

// Hands out the first free bytes of a page with room for size (already rounded).
void* take(CcrEnvPoolPage* page, size_t size) {
    void* p = reinterpret_cast<char*>(page) + page->first_free;
    page->first_free += static_cast<uint32_t>(size);
    page->free -= static_cast<int32_t>(size);
    return p;
}

}  // namespace

void* CcrEnvPoolAlloc(CcrEnvPool* pool, size_t size) {
    size = rounded(size);
    if (size == 0) return nullptr;
    auto* page = static_cast<CcrEnvPoolPage*>(pool->first);
    while (page != nullptr && static_cast<size_t>(page->free) < size) page = page->next;
    if (page == nullptr) page = add_page(pool);
    return page != nullptr ? take(page, size) : nullptr;
}

void* PoolFit::alloc(size_t size) {
    size = rounded(size);
    if (size == 0) return nullptr;
    // Every page before from[c] has fewer than c pieces' worth of bytes free. Free counts only
    // fall and pages are only appended, so that stays true, and each search goes on from there.
    CcrEnvPoolPage*& from = from_[size / kAlign];
    auto* page = from != nullptr ? from : static_cast<CcrEnvPoolPage*>(pool_->first);
    while (page != nullptr && static_cast<size_t>(page->free) < size) page = page->next;
    if (page == nullptr) page = add_page(pool_);
    if (page == nullptr) return nullptr;
    from = page;
    return take(page, size);
}

KeyIndex::~KeyIndex() {
    if (slots_ != nullptr) VirtualFree(slots_, 0, MEM_RELEASE);
}

namespace {

size_t name_hash(const char* name) {
    uint64_t h = 14695981039346656037u;  // FNV-1a
    for (const char* c = name; *c != '\0'; ++c)
        h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

const CcrEnvKey* KeyIndex::find(const char* name) const {
    if (slots_ == nullptr) return nullptr;
    const size_t h = name_hash(name);
    for (size_t i = h & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
        const Slot& s = slots_[i];
        if (s.key == nullptr) return nullptr;
        if (s.hash == h && strcmp(s.key->name, name) == 0) return s.key;
    }
}

bool KeyIndex::grow() {
    size_t capacity = capacity_ == 0 ? kPoolPageSize / sizeof(Slot) : capacity_ * 2;
    auto* slots = static_cast<Slot*>(
        VirtualAlloc(nullptr, capacity * sizeof(Slot), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (slots == nullptr) return false;  // fresh pages are zero: every slot empty
    for (size_t j = 0; j < capacity_; ++j) {
        const Slot& s = slots_[j];
        if (s.key == nullptr) continue;
        size_t i = s.hash & (capacity - 1);
        while (slots[i].key != nullptr) i = (i + 1) & (capacity - 1);
        slots[i] = s;
    }
    if (slots_ != nullptr) VirtualFree(slots_, 0, MEM_RELEASE);
    slots_ = slots;
    capacity_ = capacity;
    return true;
}

bool KeyIndex::add(const CcrEnvKey* key) {
    // At most half the slots in use keeps the probe runs short.
    if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
    const size_t h = name_hash(key->name);
    size_t i = h & (capacity_ - 1);
    while (slots_[i].key != nullptr) i = (i + 1) & (capacity_ - 1);
    slots_[i] = Slot{key, h};
    ++count_;
    return true;
}

void CcrEnvPoolFree(CcrEnvPool* pool) {
    auto* page = static_cast<CcrEnvPoolPage*>(pool->first);
    while (page != nullptr) {
        CcrEnvPoolPage* next = page->next;
        VirtualFree(page, 0, MEM_RELEASE);
        page = next;
    }
    CcrEnvPoolInit(pool);
}

void close_server_env(CcrSysEntry* entry) {
    if (entry->env_loaded == 0) return;
    entry->env_keys = nullptr;
    entry->env_loaded = 0;
    CcrEnvPoolFree(&entry->env_pool);
}

CcrEnvKey* find_env_key(const CcrSysEntry* entry, const char* key) {
    for (CcrEnvKey* k = entry->env_keys; k != nullptr; k = k->next) {
        if (strcmp(k->name, key) == 0) return k;
    }
    return nullptr;
}

namespace {

constexpr CodeTable kTable = CodeTable::kServer;
constexpr int32_t kMaxValues = 129;
constexpr size_t kKeySize = sizeof(static_cast<CcrEnvKey*>(nullptr)->name);

// ---- loading -------------------------------------------------------------------------------

class Loader {
  public:
    Loader(CcrSysEntry* entry, bool kind0) : entry_(entry), kind0_(kind0), fit_(&entry->env_pool) {}

    // Reads one file into the environment. A missing file is -1, or no error at all when
    // optional.
    int32_t read_file(const char* path, bool optional) {
        ConfigFile file;
        if (int e = file.open(path)) {
            if (e == 2) return optional ? 0 : -1;
            int32_t code = open_failure_code(e, kTable);
            if (code == kUnexpected) report_file_failure("open", e, CCR_SRC, __LINE__);
            return code;
        }
        EntryReader reader(file, !kind0_);
        for (;;) {
            switch (reader.next()) {
                case EntryStatus::kEntry:
                    break;
                case EntryStatus::kEnd:
                    return 0;
                case EntryStatus::kTooLong:
                case EntryStatus::kMalformed:
                    return -5;
                case EntryStatus::kNoMemory:
                    return -351;
                case EntryStatus::kReadError: {
                    int32_t code = read_failure_code(reader.error(), kTable);
                    if (code == kUnexpected)
                        report_file_failure("read", reader.error(), CCR_SRC, __LINE__);
                    return code;
                }
            }
            if (int32_t r = store(reader.text())) return r;
        }
    }

  private:
    // Stores one entry with all its values; an entry without a key is skipped.
    int32_t store(char* text) {
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, text);
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (key == nullptr || key[0] == '\0') return 0;
        // A key that does not fit is refused, never cut: two cut keys could become one.
        size_t klen = strlen(key);
        if (klen >= kKeySize) return -5;
        // Kind 0 refuses a key stored before, in either file; the index finds it without a walk
        // over every key (the list stays the one the lookups walk).
        if (kind0_ && stored_.find(key) != nullptr) return -5;

        char* values[kMaxValues];
        int32_t count = 0;
        while (const char* v = CcrEnvLineGetWord(&cursor, ",", &delimiter)) {
            if (count == kMaxValues) return -5;
            size_t len = strlen(v);
            auto* copy = static_cast<char*>(fit_.alloc(len + 1));
            if (copy == nullptr) return -351;
            memcpy(copy, v, len + 1);
            values[count++] = copy;
        }
        size_t size = offsetof(CcrEnvKey, values) + sizeof(char*) * static_cast<size_t>(count);
        auto* k = static_cast<CcrEnvKey*>(fit_.alloc(size));
        if (k == nullptr) return -351;
        memset(k->name, 0, kKeySize);
        memcpy(k->name, key, klen);
        k->count = count;
        for (int32_t i = 0; i < count; ++i) k->values[i] = values[i];
        if (kind0_ && !stored_.add(k)) return -351;
        k->next = entry_->env_keys;
        entry_->env_keys = k;
        return 0;
    }

    CcrSysEntry* entry_;
    bool kind0_;
    PoolFit fit_;      // the pool's allocation, without a walk over the full pages
    KeyIndex stored_;  // kind 0: the keys stored so far, by name
};

// Reads the files of the kind into the entry's environment.
int32_t load(CcrSysEntry* entry, const char* sysname, uint32_t kind) {
    Loader loader(entry, kind == 0);
    char path[260];
    if (kind != 0) {
        if (CcrGetSysConfigPathYrn(sysname, path) != 0) return -1;
        return loader.read_file(path, false);
    }
    if (CcrGetSysConfigPath(sysname, path) != 0) return -1;
    if (int32_t r = loader.read_file(path, false)) return r;

    // "qalsysparm" lies in the directory that "QALSYSPARM" names, or beside the configuration.
    const char* dir = nullptr;
    const CcrEnvKey* parm = find_env_key(entry, "QALSYSPARM");
    if (parm != nullptr && parm->count > 0) {
        dir = parm->values[0];
    } else {
        dir = CcrGetHomePathCl(5);
    }
    if (CcrMakePath(path, 256, dir, "qalsysparm") != 0) return -5;
    return loader.read_file(path, true);
}

int32_t open_env(const char* sysname, CcrSysEntry** out, uint32_t kind) {
    ext::ProcState& state = ext::g_state;
    if (state.head == nullptr) memcpy(state.list_tag, "FACR", 4);
    if (sysname != nullptr) {
        size_t len = strnlen(sysname, 9);
        if (len < 1 || len > 8) return -1;
    }
    CcrSysEntry* entry = ext::entry_find(kind, sysname);
    if (entry != nullptr && entry->env_loaded != 0) {
        *out = entry;
        return 0;
    }
    bool created = false;
    if (entry == nullptr) {
        entry = ext::entry_create(kind, sysname);
        if (entry == nullptr) return -351;
        ext::entry_link(entry);
        created = true;
    }
    CcrEnvPoolInit(&entry->env_pool);
    entry->env_keys = nullptr;
    if (int32_t r = load(entry, sysname, kind)) {
        entry->env_keys = nullptr;
        entry->env_loaded = 0;
        CcrEnvPoolFree(&entry->env_pool);
        if (created) {
            ext::entry_unlink(entry);
            ext::entry_free(entry);
        }
        return r;
    }
    entry->env_loaded = 1;
    *out = entry;
    return 0;
}

// ---- core-dump directory -------------------------------------------------------------------

void core_path(const char* sysname, char* out) {
    out[0] = '\0';
    char path[260];
    if (CcrGetSysConfigPath(sysname, path) != 0) return;
    ConfigFile file;
    if (file.open(path) != 0) return;
    EntryReader reader(file, false);
    while (reader.next() == EntryStatus::kEntry) {
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, reader.text());
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (key == nullptr || strcmp(key, "QALCORE") != 0) continue;
        const char* v = CcrEnvLineGetWord(&cursor, ",", &delimiter);
        if (v == nullptr || delimiter == ',') return;
        // A line holds fewer than 1024 characters, so the value fits out.
        memcpy(out, v, strlen(v) + 1);
        return;
    }
}

}  // namespace
}  // namespace ccr::env

extern "C" {

CCR_API int32_t CcrExtOpenEnvFileF(const char* sysname, CcrSysEntry** entry, uint32_t kind) {
    if (entry == nullptr) return -1;
    return ccr::env::open_env(sysname, entry, kind);
}

CCR_API void CcrExtCloseEnvFile(CcrSysEntry* entry) {
    if (entry == nullptr || !ccr::ext::entry_listed(entry)) return;
    ccr::env::close_server_env(entry);
}

CCR_API CcrEnvKey* CcrExtGetQalEnv(const char* key, CcrSysEntry* entry) {
    if (key == nullptr || entry == nullptr || !ccr::ext::entry_listed(entry)) return nullptr;
    return ccr::env::find_env_key(entry, key);
}

CCR_API void CcrExtGetCorePath(const char* sysname, char* out) {
    if (out == nullptr) return;
    ccr::env::core_path(sysname, out);
}

}  // extern "C"
