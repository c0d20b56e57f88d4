// The writer of performance-monitor files: opening or continuing the file of an hour, and
// appending one entry in the order data block, index entry, management record.
#include "pmwriter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "formats/pmfile.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace qalrefd::pm {

using namespace ::ccr::pm;  // the file layouts

namespace {

// Finds the segment number of a record kind. Kinds are four bytes without a terminator, hence
// memcmp. The -1 lets append refuse a foreign kind before it touches the file.
int kind_index(const PmShape& shape, const char* kind) {
    for (int32_t i = 0; i < shape.seg_count; ++i) {
        if (memcmp(shape.kinds[i], kind, 4) == 0) return i;
    }
    return -1;
}

}  // namespace

Writer::Writer(int32_t type, const char* dir, const char* name, int32_t mode)
    : type_(type),
      dir_(dir != nullptr ? dir : ""),
      name_(name != nullptr ? name : ""),
      mode_(mode) {}

Writer::~Writer() { close(); }

// May be called with no file open. count_, next_manage_ and end_ keep their old values here, and
// open_hour sets them again for the next file.
void Writer::close() {
    if (fd_ >= 0) NTapi_close(fd_);
    fd_ = -1;
    key_ = 0;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. With n 0 it
// only seeks, which is what an entry without records needs.
int32_t Writer::write_at(int64_t offset, const void* buf, size_t n) {
    if (NTapi_lseek64(fd_, offset, NTAPI_SEEK_SET) == -1) {
        err_ = errno;
        return kWriteIoFailed;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const int32_t piece = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
        const int32_t put = CcrPMWriteFile(fd_, p, piece, &err_);
        if (put <= 0) {
            // A write that puts nothing counts as a failure, or the loop would never end; EIO
            // gives error() a value for it.
            if (put == 0) err_ = EIO;
            return kWriteIoFailed;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return kWriteOk;
}

int32_t Writer::open_hour(int64_t key) {
    close();
    const PmShape& shape = shape_of(type_);
    char key_text[16];
    snprintf(key_text, sizeof key_text, "%010lld", static_cast<long long>(key));
    const std::string file = make_prefix(name_.c_str(), type_) + key_text + kFileEnding;
    char path[kTextSize];
    if (file.size() >= static_cast<size_t>(kTextSize) ||
        CcrMakePath(path, kTextSize, dir_.c_str(), file.c_str()) != 0)
        return kWriteNameTooLong;
    // The directory may be shared: a link or anything but a regular file at the name is refused.
    const int32_t fd = NTapi_open(path, NTAPI_O_RDWR | NTAPI_O_CREAT | NTAPI_O_NOFOLLOW, mode_);
    if (fd < 0) {
        err_ = errno;
        return kWriteOpenFailed;
    }
    fd_ = fd;
    key_ = key;

    // Continue a file whose head is in order; anything else holds no entry a reader would take,
    // so it is begun again.
    std::vector<uint8_t> head(static_cast<size_t>(shape.head_size));
    int64_t got = 0;
    // A read may return less than the whole head. A new file ends the loop at once with got 0, so
    // it takes the path that begins a file.
    for (;;) {
        const int32_t n = CcrPMReadFile(fd_, head.data() + got,
                                        static_cast<int32_t>(shape.head_size - got), &err_);
        if (n < 0) return kWriteIoFailed;
        if (n == 0) break;
        got += n;
        if (got == shape.head_size) break;
    }
    // The number of the management record in force, 0 or 1; any other value means the head cannot
    // be continued.
    const int32_t in_force =
        got == shape.head_size
            ? CcrPMCheckIxManage(head.data(), shape.head_size, shape.entry_size, shape.max_entries)
            : -1;
    if (in_force == 0 || in_force == 1) {
        PmManage m;
        memcpy(&m, head.data() + kManageOffset[in_force], sizeof m);
        count_ = m.count;
        next_manage_ = 1 - in_force;
        // New data goes behind whatever the file holds, so bytes left by an append that never
        // reached its management record are passed over, not reused.
        end_ = NTapi_lseek64(fd_, 0, NTAPI_SEEK_END);
        if (end_ == -1) {
            err_ = errno;
            return kWriteIoFailed;
        }
        if (end_ < shape.head_size) end_ = shape.head_size;
        return kWriteOk;
    }
    if (NTapi_ftruncate(fd_, 0) != 0) {
        err_ = errno;
        return kWriteIoFailed;
    }
    memset(head.data(), 0, head.size());
    if (int32_t r = write_at(0, head.data(), head.size())) return r;
    count_ = 0;
    next_manage_ = 0;  // record 0 must be the first in force
    end_ = shape.head_size;
    return kWriteOk;
}

// Checks every record first, then opens the file if needed, then writes. A bad record therefore
// leaves the file and the counts as they were.
int32_t Writer::append(int64_t time, const uint8_t* tag, const WriterRecord* records,
                       size_t count) {
    try {
        const PmShape& shape = shape_of(type_);
        if (count > 0 && records == nullptr) return kWriteBadRecord;
        PmSegment seg[kMaxSegments] = {};
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            const int k = kind_index(shape, records[i].kind);
            // The size limit keeps the record length, head included, from wrapping in 32 bits.
            if (k < 0 || records[i].size > UINT32_MAX - kRecordHeadSize ||
                (records[i].size > 0 && records[i].data == nullptr))
                return kWriteBadRecord;
            const uint64_t length = kRecordHeadSize + records[i].size;
            if (seg[k].bytes + length > UINT32_MAX || seg[k].count == UINT32_MAX)
                return kWriteBadRecord;
            seg[k].bytes += static_cast<uint32_t>(length);
            ++seg[k].count;
            total += length;
        }
        if (total > static_cast<uint64_t>(INT32_MAX - kDataStep)) return kWriteBadRecord;

        const int64_t key = key_of_time(time);
        if (key == 0) {
            err_ = EINVAL;
            return kWriteOpenFailed;
        }
        // Any other key switches files, an earlier hour's too.
        if (fd_ < 0 || key != key_) {
            if (int32_t r = open_hour(key)) {
                // open_hour sets fd_ and key_ before it has read the head. Without this close, the
                // next append in the same hour would skip opening and use the counts of an earlier
                // file.
                close();
                return r;
            }
        }
        if (count_ >= shape.max_entries) return kWriteFull;

        // The data block: the records grouped by kind, in the order of the segments.
        std::vector<uint8_t> block(static_cast<size_t>(total));
        size_t pos = 0;
        // One pass per kind keeps the callers' order within a kind: with kinds A, B, the records
        // B1, A1, B2 are stored as A1, B1, B2.
        for (int32_t k = 0; k < shape.seg_count; ++k) {
            for (size_t i = 0; i < count; ++i) {
                if (memcmp(records[i].kind, shape.kinds[k], 4) != 0) continue;
                PmRecordHead rh;
                memcpy(rh.kind, records[i].kind, 4);
                rh.length = kRecordHeadSize + records[i].size;
                memcpy(block.data() + pos, &rh, sizeof rh);
                if (records[i].size > 0)
                    memcpy(block.data() + pos + sizeof rh, records[i].data, records[i].size);
                pos += rh.length;
            }
        }

        std::vector<uint8_t> entry(static_cast<size_t>(shape.entry_size), 0);
        PmIndexHead ih;
        memcpy(ih.magic, kIndexMagic, 4);
        if (tag != nullptr)
            memcpy(ih.writer, tag, sizeof ih.writer);
        else
            memset(ih.writer, 0, sizeof ih.writer);
        ih.time = time;
        ih.data_offset = end_;
        memcpy(entry.data(), &ih, sizeof ih);
        memcpy(entry.data() + sizeof ih, seg, shape.seg_count * sizeof(PmSegment));

        // Entries lie at a fixed step, so with count_ 2 the new one takes the third place, two
        // entry sizes behind kIndexStart.
        const int64_t entry_offset = kIndexStart + static_cast<int64_t>(count_) * shape.entry_size;
        PmManage m;
        memcpy(m.magic, kManageMagic, 4);
        m.count = count_ + 1;
        m.last_offset = entry_offset;
        m.writer = 0;
        m.count_copy = m.count;

        if (int32_t r = write_at(end_, block.data(), block.size())) return r;
        // Moved on as soon as the data is written. If the index entry or management record then
        // fails, the next append puts its data behind this block but takes the same index place,
        // since count_ has not changed.
        end_ += static_cast<int64_t>(block.size());
        if (int32_t r = write_at(entry_offset, entry.data(), entry.size())) return r;
        if (int32_t r = write_at(kManageOffset[next_manage_], &m, sizeof m)) return r;
        ++count_;
        // Changes turns only after a complete write, so a failed management record is the one
        // written again and the one in force stays untouched.
        next_manage_ = 1 - next_manage_;
        return kWriteOk;
    } catch (const std::bad_alloc&) {
        err_ = ENOMEM;
        return kWriteIoFailed;
    }
}

}  // namespace qalrefd::pm
