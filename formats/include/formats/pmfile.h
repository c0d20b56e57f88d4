// Performance-monitor report and SQL-list files: the stored layout shared by the reader and the
// writer. All numbers are little-endian; records are read and written with memcpy.
//
//   offset 0    management record 0, 24 bytes
//   offset 24   management record 1, 24 bytes
//   offset 48   index area: max_entries index entries of entry_size bytes, one after another
//   head_size   data blocks, where the index entries point
//
// Nothing here may hold a pointer or a type whose width depends on the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <string>

namespace ccr::pm {

static_assert(std::endian::native == std::endian::little, "the files are little-endian");

constexpr char kManageMagic[4] = {'P', 'M', 'M', 'I'};
constexpr char kIndexMagic[4] = {'P', 'M', 'I', 'X'};

// Management record.
struct PmManage {
    char magic[4];        // "PMMI"
    int32_t count;        // valid index entries, 1 to max_entries
    int64_t last_offset;  // file offset of the last valid index entry
    uint32_t writer;      // the writer's own; not read
    int32_t count_copy;   // equals count in a whole record
};
static_assert(sizeof(PmManage) == 24);
static_assert(offsetof(PmManage, magic) == 0);
static_assert(offsetof(PmManage, count) == 4);
static_assert(offsetof(PmManage, last_offset) == 8);
static_assert(offsetof(PmManage, writer) == 16);
static_assert(offsetof(PmManage, count_copy) == 20);

constexpr int32_t kManageOffset[2] = {0, 24};
constexpr int32_t kIndexStart = 48;

// The fixed part of an index entry; the segment table of seg_count pairs follows at offset 32.
struct PmIndexHead {
    char magic[4];        // "PMIX"
    uint8_t writer[12];   // the writer's own; handed to readers with the magic
    int64_t time;         // seconds since 1970
    int64_t data_offset;  // file offset of the entry's data block
};
static_assert(sizeof(PmIndexHead) == 32);
static_assert(offsetof(PmIndexHead, magic) == 0);
static_assert(offsetof(PmIndexHead, writer) == 4);
static_assert(offsetof(PmIndexHead, time) == 16);
static_assert(offsetof(PmIndexHead, data_offset) == 24);

struct PmSegment {
    uint32_t count;  // records
    uint32_t bytes;  // their bytes
};
static_assert(sizeof(PmSegment) == 8);
static_assert(offsetof(PmSegment, bytes) == 4);

// A data record's head; the contents follow, length - 8 bytes.
struct PmRecordHead {
    char kind[4];
    uint32_t length;  // the whole record, these 8 bytes included
};
static_assert(sizeof(PmRecordHead) == 8);
static_assert(offsetof(PmRecordHead, length) == 4);
constexpr uint32_t kRecordHeadSize = 8;

// The shape of one file type.
struct PmShape {
    int32_t entry_size;
    int32_t max_entries;
    int32_t seg_count;
    int32_t head_size;
    const char* prefix;  // the file name after the system name, before the key
    const char (*kinds)[4];
};

constexpr int32_t kMaxSegments = 10;

constexpr char kReportKinds[kMaxSegments][4] = {{'P', 'M', 'A', 'P'}, {'P', 'M', 'D', 'B'},
                                                {'P', 'M', 'D', 'S'}, {'P', 'M', 'T', 'L'},
                                                {'P', 'M', 'A', 'L'}, {'P', 'M', 'M', 'E'},
                                                {'P', 'M', 'L', 'W'}, {'P', 'M', 'D', 'L'},
                                                {'P', 'M', 'C', 'M'}, {'P', 'M', 'R', 'L'}};
constexpr char kSqlKinds[2][4] = {{'P', 'M', 'W', 'T'}, {'P', 'M', 'S', 'A'}};

constexpr PmShape kReportShape{112, 360, 10, 48 + 112 * 360, "_PMreport_", kReportKinds};
constexpr PmShape kSqlShape{48, 3600, 2, 48 + 48 * 3600, "_PMsqllist_", kSqlKinds};
static_assert(kReportShape.head_size == 40368);
static_assert(kSqlShape.head_size == 172848);
static_assert(kReportShape.entry_size == 32 + 8 * kReportShape.seg_count);
static_assert(kSqlShape.entry_size == 32 + 8 * kSqlShape.seg_count);

inline const PmShape& shape_of(int32_t type) { return type == 0 ? kReportShape : kSqlShape; }

constexpr char kDefaultName[] = "QALII";
constexpr int32_t kKeyLength = 10;
constexpr char kFileEnding[] = ".dat";
constexpr int32_t kTextSize = 256;      // path, file name and name format
constexpr int32_t kDirMax = 200;        // characters of a reader's directory
constexpr int32_t kListStep = 240;      // first list block: 24 keys
constexpr int32_t kDataStep = 4194304;  // the data buffer grows in these steps

// The file key of a moment: YYYYMMDDHH of its local time, as a number; 0 when the moment has no
// local time.
int64_t key_of_time(int64_t seconds);
// The file name prefix of a system name (NULL or empty: the default) and a file type; the name is
// copied as it is.
std::string make_prefix(const char* name, int32_t type);

// The sums of the segment table of the index entry at entry: the record count and the byte size
// of its data block (64-bit, so that no table overflows them).
void block_sums(const uint8_t* entry, int32_t seg_count, uint64_t* records, uint64_t* bytes);

}  // namespace ccr::pm
