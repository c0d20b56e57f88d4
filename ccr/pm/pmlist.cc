// Performance-monitor files: the list of a directory's files for a span of hours, the check of a
// head's management records, and the loading of the next file's head into a reader context (the
// file keys and names are formats/pmfile.h's).
//
// Divisions: the file list; the head check; single reads and writes; loading a head.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>

#include "formats/pmfile.h"
#include "port/win.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace ccr::pm {

namespace {

// ---- the file list

void* page_alloc(size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void page_free(void* p) {
    if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// The ten key characters behind the prefix, when they are ten decimal digits: a name whose key
// is anything else is not a file of this format (and would name another file when the name is
// formed again from the key).
bool take_key(const char* name, size_t prefix_length, int64_t* value) {
    const char* key = name + prefix_length;
    int64_t v = 0;
    for (int32_t i = 0; i < kKeyLength; ++i) {
        if (key[i] < '0' || key[i] > '9') return false;  // also ends at the terminator
        v = v * 10 + (key[i] - '0');
    }
    *value = v;
    return true;
}

bool in_range(int32_t mode, int64_t key, int64_t lower, int64_t upper) {
    switch (mode) {
        case 0:
            return lower <= key && key <= upper;
        case 1:
            return key <= lower;
        case 2:
            return key >= lower;
        default:
            return true;
    }
}

// Keys are ten digits, so their byte order is their numeric order.
int compare_up(const void* a, const void* b) { return memcmp(a, b, kKeyLength); }
int compare_down(const void* a, const void* b) { return memcmp(b, a, kKeyLength); }

struct DirCloser {
    NTapi_DIR* dir;
    ~DirCloser() {
        if (dir != nullptr) NTapi_closedir(dir);
    }
};

int32_t file_list(const char* name, const char* dir, char** out, int32_t* out_len,
                  int32_t range_mode, int32_t order, CcrPM_FileListOpt* opt) {
    if (out_len != nullptr) *out_len = 0;
    if (dir == nullptr || out == nullptr || out_len == nullptr || opt == nullptr) {
        if (opt != nullptr) opt->err = EINVAL;
        return 1;
    }
    std::string prefix;
    try {
        prefix = make_prefix(name, opt->type);
    } catch (const std::bad_alloc&) {
        opt->err = ENOMEM;
        return 2;
    }
    const int64_t lower = opt->start_time != nullptr ? key_of_time(*opt->start_time) : 0;
    const int64_t upper = opt->end_time != nullptr ? key_of_time(*opt->end_time) : 0;

    size_t capacity = kListStep;
    size_t used = 0;
    char* list = static_cast<char*>(page_alloc(capacity));
    if (list == nullptr) {
        opt->err = ENOMEM;
        return 2;
    }
    DirCloser d{NTapi_opendir(dir)};
    if (d.dir == nullptr) {
        opt->err = errno;
        page_free(list);
        return 1;
    }
    while (NTapi_dirent* e = NTapi_readdir(d.dir)) {
        const char* fname = e->d_name;
        if (strncasecmp(fname, prefix.c_str(), prefix.size()) != 0) continue;
        int64_t key;
        if (!take_key(fname, prefix.size(), &key) || !in_range(range_mode, key, lower, upper))
            continue;
        if (used == capacity) {
            // Doubling keeps a directory of many files linear; the used length stays 32-bit.
            const size_t grown = capacity * 2;
            char* bigger = grown <= INT32_MAX ? static_cast<char*>(page_alloc(grown)) : nullptr;
            if (bigger == nullptr) {
                opt->err = ENOMEM;
                page_free(list);
                return 2;
            }
            memcpy(bigger, list, used);
            page_free(list);
            list = bigger;
            capacity = grown;
        }
        memcpy(list + used, fname + prefix.size(), kKeyLength);
        used += kKeyLength;
    }
    qsort(list, used / kKeyLength, kKeyLength, order == 0 ? compare_up : compare_down);
    *out = list;
    *out_len = static_cast<int32_t>(used);
    return 0;
}

// ---- the head check

bool manage_valid(const uint8_t* head, int32_t which, int32_t head_size, int32_t entry_size,
                  int32_t max_entries) {
    PmManage m;
    memcpy(&m, head + kManageOffset[which], sizeof m);
    if (memcmp(m.magic, kManageMagic, 4) != 0) return false;
    if (m.count <= 0 || m.count != m.count_copy || m.count > max_entries) return false;
    if (m.last_offset < kIndexStart || m.last_offset > head_size - entry_size) return false;
    // The walk steps by entries from the first and stops on this offset: one between entries
    // would be passed and the walk run out of the head. One on the grid is taken whatever the
    // count, which need not name the same entry.
    if ((m.last_offset - kIndexStart) % entry_size != 0) return false;
    return memcmp(head + m.last_offset, kIndexMagic, 4) == 0;
}

int32_t check_manage(const uint8_t* head, int32_t head_size, int32_t entry_size,
                     int32_t max_entries) {
    if (head == nullptr || head_size < kIndexStart || entry_size < 4 || max_entries < 1) return 2;
    PmManage m0;
    memcpy(&m0, head, sizeof m0);
    if (memcmp(m0.magic, kManageMagic, 4) != 0 || m0.count == 0) return 2;
    const bool v0 = manage_valid(head, 0, head_size, entry_size, max_entries);
    const bool v1 = manage_valid(head, 1, head_size, entry_size, max_entries);
    if (v0 && v1) {
        PmManage m1;
        memcpy(&m1, head + kManageOffset[1], sizeof m1);
        return m0.count <= m1.count ? 1 : 0;
    }
    if (v0) return 0;
    if (v1) return 1;
    return -1;
}

// ---- loading a head

// Reads until n bytes are in or the file ends: the count, or -1 with *err set.
int64_t read_full(int32_t fd, uint8_t* buf, int64_t n, int32_t* err) {
    int64_t done = 0;
    while (done < n) {
        const int64_t rest = n - done;
        const int32_t piece = rest > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rest);
        const int32_t got = CcrPMReadFile(fd, buf + done, piece, err);
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

int32_t load_next_head(CcrPM_FileIO_Ctx* ctx) {
    if (ctx->fd >= 0) {
        NTapi_close(ctx->fd);
        ctx->fd = -1;
    }
    // Only positions inside both the count and the list's used length name a key.
    if (ctx->next_file < 0 || ctx->next_file >= ctx->file_count ||
        ctx->next_file >= ctx->list_len / kKeyLength)
        return 1;
    if (ctx->list == nullptr || ctx->path == nullptr || ctx->head == nullptr) {
        ctx->err = EINVAL;
        return 3;
    }
    const char* key = ctx->list + static_cast<size_t>(ctx->next_file) * kKeyLength;
    ++ctx->next_file;

    // The name is the prefix, the key and the ending, joined as texts: a "%" in the system
    // name is a character like any other.
    std::string prefix;
    try {
        prefix = make_prefix(ctx->name, ctx->type);
    } catch (const std::bad_alloc&) {
        ctx->err = ENOMEM;
        return 3;
    }
    const size_t need = prefix.size() + kKeyLength + sizeof kFileEnding;
    if (need > static_cast<size_t>(kTextSize)) {
        ctx->err = ENAMETOOLONG;
        return 3;
    }
    memcpy(ctx->file_name, prefix.data(), prefix.size());
    memcpy(ctx->file_name + prefix.size(), key, kKeyLength);
    memcpy(ctx->file_name + prefix.size() + kKeyLength, kFileEnding, sizeof kFileEnding);
    if (CcrMakePath(ctx->path, kTextSize, ctx->dir, ctx->file_name) != 0) {
        ctx->err = ENAMETOOLONG;
        return 3;
    }

    const int32_t fd = NTapi_open(ctx->path, NTAPI_O_RDONLY);
    if (fd < 0) {
        ctx->err = errno;
        return 3;
    }
    ctx->fd = fd;
    const int64_t got = read_full(fd, ctx->head, ctx->head_size, &ctx->err);
    if (got < 0) return 4;
    if (got < ctx->head_size) return 2;
    const int64_t size = NTapi_lseek64(fd, 0, NTAPI_SEEK_END);
    if (size == -1) {
        ctx->err = errno;
        return 4;
    }
    ctx->file_size = size;
    const int32_t in_force =
        check_manage(ctx->head, ctx->head_size, ctx->entry_size, ctx->max_entries);
    if (in_force == -1) return 5;
    if (in_force == 2) return 2;
    ctx->manage = ctx->head + kManageOffset[in_force];
    ctx->entry = ctx->head + kIndexStart;
    ctx->eof = 0;
    return 0;
}

}  // namespace
}  // namespace ccr::pm

extern "C" {

CCR_API int32_t CcrPM_Get_PMFileList(const char* name, const char* dir, char** list, int32_t* len,
                                     int32_t range_mode, int32_t order, CcrPM_FileListOpt* opt) {
    return ccr::pm::file_list(name, dir, list, len, range_mode, order, opt);
}

CCR_API void CcrPM_FreeFileList(char* list) { ccr::pm::page_free(list); }

CCR_API int32_t CcrPMCheckIxManage(const uint8_t* head, int32_t head_size, int32_t entry_size,
                                   int32_t max_entries) {
    return ccr::pm::check_manage(head, head_size, entry_size, max_entries);
}

CCR_API int32_t CcrPMReadFile(int32_t fd, void* buf, int32_t n, int32_t* err) {
    if (buf == nullptr || n < 0) {
        if (err != nullptr) *err = EINVAL;
        return -1;
    }
    const int32_t got = NTapi_read(fd, buf, static_cast<uint32_t>(n));
    if (got == -1 && err != nullptr) *err = errno;
    return got;
}

CCR_API int32_t CcrPMWriteFile(int32_t fd, const void* buf, int32_t n, int32_t* err) {
    if (buf == nullptr || n < 0) {
        if (err != nullptr) *err = EINVAL;
        return -1;
    }
    const int32_t put = NTapi_write(fd, buf, static_cast<uint32_t>(n));
    if (put == -1 && err != nullptr) *err = errno;
    return put;
}

CCR_API int32_t CcrPM_Get_PMFileIndex(CcrPM_FileIO_Ctx* ctx) {
    if (ctx == nullptr) return 3;
    return ccr::pm::load_next_head(ctx);
}

}  // extern "C"
