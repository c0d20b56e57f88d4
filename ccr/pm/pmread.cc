// Performance-monitor record reading: a reader context walks the index entries of the files of a
// span of time in time order, reading each entry's data block into its buffer and checking the
// block's records; and the 128-byte set-up record at the start of a file.
//
// Divisions: buffers; open; next entry; close; the set-up record.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "formats/pmfile.h"
#include "port/win.h"
#include "teskcli.h"
#include "teskuapi.h"

static_assert(offsetof(CcrPM_FileIO_Ctx, type) == 0);
static_assert(sizeof(CcrPM_IndexEntry::head) == 16);
static_assert(sizeof(CcrPM_IndexEntry::segments) == 8 * ccr::pm::kMaxSegments);

namespace ccr::pm {
namespace {

// ---- buffers

void* page_alloc(size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
template <typename T>
void page_release(T*& p) {
    if (p != nullptr) VirtualFree(const_cast<void*>(static_cast<const void*>(p)), 0, MEM_RELEASE);
    p = nullptr;
}

// The results of loading a head, as the reader's calls give them; 2 (skip) never arrives here.
int32_t load_result(int32_t r) {
    switch (r) {
        case 1:
            return 1;
        case 3:
            return 4;
        case 4:
            return 5;
        default:
            return 7;
    }
}

// Loads heads until one is usable.
int32_t load_usable(CcrPM_FileIO_Ctx* ctx) {
    int32_t r;
    while ((r = CcrPM_Get_PMFileIndex(ctx)) == 2) {
    }
    return r;
}

int64_t entry_time(const uint8_t* entry) {
    PmIndexHead h;
    memcpy(&h, entry, sizeof h);
    return h.time;
}

int64_t last_offset(const CcrPM_FileIO_Ctx* ctx) {
    PmManage m;
    memcpy(&m, ctx->manage, sizeof m);
    return m.last_offset;
}

int32_t manage_count(const CcrPM_FileIO_Ctx* ctx) {
    PmManage m;
    memcpy(&m, ctx->manage, sizeof m);
    return m.count;
}

// ---- open

int32_t open_reader(CcrPM_FileIO_Ctx* ctx) {
    ctx->err = 0;
    ctx->list_len = 0;
    ctx->file_count = 0;
    ctx->next_file = 0;
    ctx->eof = 0;
    ctx->data_size = 0;
    ctx->list = nullptr;
    ctx->path = ctx->file_name = ctx->name_format = nullptr;
    ctx->head = ctx->data = nullptr;
    ctx->manage = ctx->entry = nullptr;
    ctx->fd = -1;
    ctx->file_size = 0;
    if (ctx->dir == nullptr || strlen(ctx->dir) > static_cast<size_t>(kDirMax)) return 8;

    char* texts = static_cast<char*>(page_alloc(3 * kTextSize));
    if (texts == nullptr) return 2;
    ctx->path = texts;
    ctx->file_name = texts + kTextSize;
    ctx->name_format = texts + 2 * kTextSize;

    const PmShape& shape = shape_of(ctx->type);
    ctx->max_entries = shape.max_entries;
    ctx->entry_size = shape.entry_size;
    ctx->head_size = shape.head_size;
    ctx->seg_count = shape.seg_count;
    std::string format;
    try {
        format = make_prefix(ctx->name, ctx->type);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    // A name too long for any file name of the format could never be opened.
    if (format.size() + kKeyLength + sizeof kFileEnding > static_cast<size_t>(kTextSize)) return 8;
    format += "%s";
    format += kFileEnding;
    memcpy(ctx->name_format, format.c_str(), format.size() + 1);

    ctx->head = static_cast<uint8_t*>(page_alloc(static_cast<size_t>(ctx->head_size)));
    if (ctx->head == nullptr) return 2;
    ctx->data = static_cast<uint8_t*>(page_alloc(kDataStep));
    if (ctx->data == nullptr) return 2;
    ctx->data_size = kDataStep;

    if (ctx->start_time == nullptr || ctx->end_time == nullptr) return 1;
    CcrPM_FileListOpt opt{ctx->type, ctx->start_time, ctx->end_time, 0};
    const int32_t listed =
        CcrPM_Get_PMFileList(ctx->name, ctx->dir, &ctx->list, &ctx->list_len, 0, 0, &opt);
    if (listed == 1) {
        ctx->err = opt.err;
        return 3;
    }
    if (listed != 0) return 2;
    ctx->file_count = ctx->list_len / kKeyLength;
    if (ctx->file_count == 0) return 1;

    const int64_t start = *ctx->start_time;
    for (;;) {
        const int32_t r = load_usable(ctx);
        if (r != 0) return load_result(r);
        if (entry_time(ctx->head + last_offset(ctx)) >= start) break;
    }
    // The last valid entry is not before the start; the walk stops on it at the latest, even
    // when the low halves of the times disagree with the whole times or the count names a later
    // entry than the last entry offset.
    const int32_t count = manage_count(ctx);
    const uint8_t* last = ctx->head + last_offset(ctx);
    for (int32_t i = 0; i + 1 < count && ctx->entry != last &&
                        start > static_cast<int32_t>(entry_time(ctx->entry));
         ++i)
        ctx->entry += ctx->entry_size;
    return 0;
}

// ---- next entry

bool is_kind(const PmShape& shape, const char* kind) {
    for (int32_t i = 0; i < shape.seg_count; ++i) {
        if (memcmp(shape.kinds[i], kind, 4) == 0) return true;
    }
    return false;
}

// Whether the block's records are whole and of the file type's kinds: each record's length is at
// least its own head and keeps it inside the block.
bool records_sound(const PmShape& shape, const uint8_t* block, uint64_t size, uint64_t count) {
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (size - pos < kRecordHeadSize) return false;
        PmRecordHead r;
        memcpy(&r, block + pos, sizeof r);
        if (r.length < kRecordHeadSize || r.length > size - pos) return false;
        if (!is_kind(shape, r.kind)) return false;
        pos += r.length;
    }
    return true;
}

int32_t next_entry(CcrPM_FileIO_Ctx* ctx, CcrPM_IndexEntry* out) {
    if (ctx->eof) {
        const int32_t r = load_usable(ctx);
        if (r != 0) return load_result(r);
    }
    if (ctx->head == nullptr || ctx->entry == nullptr || ctx->manage == nullptr) return 1;
    const PmShape& shape = shape_of(ctx->type);
    // The sizes the open set must still be those of the type, or the walk would leave the head.
    if (ctx->entry_size != shape.entry_size || ctx->head_size != shape.head_size ||
        ctx->seg_count != shape.seg_count)
        return 7;
    const uint8_t* entry = ctx->entry;
    if (entry < ctx->head + kIndexStart || entry + ctx->entry_size > ctx->head + ctx->head_size)
        return 7;
    if (memcmp(entry, kIndexMagic, 4) != 0) return 7;

    PmIndexHead h;
    memcpy(&h, entry, sizeof h);
    memcpy(out->head, entry, sizeof out->head);
    memset(out->segments, 0, sizeof out->segments);
    memcpy(out->segments, entry + sizeof(PmIndexHead), shape.seg_count * sizeof(PmSegment));
    out->time = static_cast<int32_t>(h.time);
    if (ctx->end_time != nullptr && out->time > *ctx->end_time) return 1;

    uint64_t records, bytes;
    block_sums(entry, shape.seg_count, &records, &bytes);
    // A block must lie inside its file, behind the head; this also keeps the buffer below what
    // the file could hold.
    if (h.data_offset < 0 || h.data_offset > ctx->file_size ||
        bytes > static_cast<uint64_t>(ctx->file_size - h.data_offset) ||
        bytes > static_cast<uint64_t>(INT32_MAX - kDataStep))
        return 7;
    if (bytes > static_cast<uint64_t>(ctx->data_size)) {
        page_release(ctx->data);
        ctx->data_size = 0;
        const int64_t grown = (static_cast<int64_t>(bytes) / kDataStep + 1) * kDataStep;
        ctx->data = static_cast<uint8_t*>(page_alloc(static_cast<size_t>(grown)));
        if (ctx->data == nullptr) return 2;
        ctx->data_size = static_cast<int32_t>(grown);
    }
    if (NTapi_lseek64(ctx->fd, h.data_offset, NTAPI_SEEK_SET) == -1) {
        ctx->err = errno;
        return 6;
    }
    int64_t done = 0;
    while (done < static_cast<int64_t>(bytes)) {
        const int32_t got =
            CcrPMReadFile(ctx->fd, ctx->data + done, static_cast<int32_t>(bytes - done), &ctx->err);
        if (got < 0) return 5;
        if (got == 0) return 7;
        done += got;
    }
    if (!records_sound(shape, ctx->data, bytes, records)) return 7;
    out->records = ctx->data;

    if (entry - ctx->head == last_offset(ctx))
        ctx->eof = 1;
    else
        ctx->entry += ctx->entry_size;
    return 0;
}

// ---- close

int32_t close_reader(CcrPM_FileIO_Ctx* ctx) {
    if (ctx->fd >= 0) NTapi_close(ctx->fd);
    ctx->fd = -1;
    page_release(ctx->list);
    page_release(ctx->path);
    ctx->file_name = ctx->name_format = nullptr;
    page_release(ctx->head);
    page_release(ctx->data);
    ctx->manage = ctx->entry = nullptr;
    ctx->data_size = 0;
    ctx->list_len = ctx->file_count = ctx->next_file = 0;
    return 0;
}

// ---- the set-up record

constexpr int32_t kSetupSize = 128;

int32_t setup_file(const char* path, uint8_t* buf, int32_t* detail, int32_t mode, int32_t op) {
    int32_t ignored;
    if (detail == nullptr) detail = &ignored;
    if (path == nullptr || buf == nullptr) {
        *detail = EINVAL;
        return 1;
    }
    const int32_t fd = NTapi_open(path, NTAPI_O_RDWR | NTAPI_O_CREAT, mode);
    if (fd < 0) {
        *detail = errno;
        return 1;
    }
    int32_t moved = 0;
    int32_t result = 0;
    while (moved < kSetupSize) {
        const int32_t n = op == 2 ? CcrPMReadFile(fd, buf + moved, kSetupSize - moved, detail)
                                  : CcrPMWriteFile(fd, buf + moved, kSetupSize - moved, detail);
        if (n < 0) {
            result = 2;
            break;
        }
        if (n == 0) break;
        moved += n;
    }
    NTapi_close(fd);
    if (result == 0 && moved < kSetupSize) {
        *detail = moved;
        result = 3;
    }
    return result;
}

}  // namespace
}  // namespace ccr::pm

extern "C" {

CCR_API int32_t CcrPM_FileIO_Open(CcrPM_FileIO_Ctx* ctx) {
    if (ctx == nullptr) return 8;
    return ccr::pm::open_reader(ctx);
}

CCR_API int32_t CcrPM_FileIO_NextIndex(CcrPM_FileIO_Ctx* ctx, CcrPM_IndexEntry* out) {
    if (ctx == nullptr || out == nullptr) return 1;
    return ccr::pm::next_entry(ctx, out);
}

CCR_API int32_t CcrPM_FileIO_Close(CcrPM_FileIO_Ctx* ctx) {
    if (ctx == nullptr) return 0;
    return ccr::pm::close_reader(ctx);
}

CCR_API int32_t CcrPM_IOSetupFILE(const char* path, uint8_t* buf, int32_t* detail, int32_t mode,
                                  int32_t op) {
    return ccr::pm::setup_file(path, buf, detail, mode, op);
}

}  // extern "C"
