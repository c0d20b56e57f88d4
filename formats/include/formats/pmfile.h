/* Performance-monitor report and SQL-list files: the stored layout shared by the PM writer of
 * the reference server and the library's PM reader (CcrPM_*), and read by ccr pm. All numbers
 * are little-endian; records are read and written with memcpy.
 *
 *   offset 0    management record 0, 24 bytes
 *   offset 24   management record 1, 24 bytes
 *   offset 48   index area: max_entries index entries of entry_size bytes, one after another
 *   head_size   data blocks, where the index entries point
 *
 * Nothing here may hold a pointer or a type whose width depends on the platform. C-compatible
 * and depending on the C library only; the C++ names in ccr::pm below are the ones the C++ code
 * uses; the functions are in formats/src/pmfile.c. The record kinds a server stores are in
 * pmrecords.h. */
#ifndef TESKFORMATS_PMFILE_H
#define TESKFORMATS_PMFILE_H

#include <stddef.h>
#include <stdint.h>

#include "formats/fmtassert.h"

#define QAL_PM_MANAGE_MAGIC "PMMI"
#define QAL_PM_INDEX_MAGIC "PMIX"

/* Management record. */
typedef struct QalPmManage {
    char magic[4];       /* "PMMI" */
    int32_t count;       /* valid index entries, 1 to max_entries */
    int64_t last_offset; /* file offset of the last valid index entry */
    uint32_t writer;     /* the writer's own; not read */
    int32_t count_copy;  /* equals count in a whole record */
} QalPmManage;
QAL_FORMAT_ASSERT(sizeof(QalPmManage) == 24, "management record size");
QAL_FORMAT_ASSERT(offsetof(QalPmManage, magic) == 0, "management magic");
QAL_FORMAT_ASSERT(offsetof(QalPmManage, count) == 4, "management count");
QAL_FORMAT_ASSERT(offsetof(QalPmManage, last_offset) == 8, "management last offset");
QAL_FORMAT_ASSERT(offsetof(QalPmManage, writer) == 16, "management writer word");
QAL_FORMAT_ASSERT(offsetof(QalPmManage, count_copy) == 20, "management count copy");

#define QAL_PM_MANAGE_OFFSET0 0
#define QAL_PM_MANAGE_OFFSET1 24
#define QAL_PM_INDEX_START 48

/* The fixed part of an index entry; the segment table of seg_count pairs follows at offset 32. */
typedef struct QalPmIndexHead {
    char magic[4];       /* "PMIX" */
    uint8_t writer[12];  /* the writer's own; handed to readers with the magic */
    int64_t time;        /* seconds since 1970 */
    int64_t data_offset; /* file offset of the entry's data block */
} QalPmIndexHead;
QAL_FORMAT_ASSERT(sizeof(QalPmIndexHead) == 32, "index entry head size");
QAL_FORMAT_ASSERT(offsetof(QalPmIndexHead, magic) == 0, "index magic");
QAL_FORMAT_ASSERT(offsetof(QalPmIndexHead, writer) == 4, "index writer bytes");
QAL_FORMAT_ASSERT(offsetof(QalPmIndexHead, time) == 16, "index time");
QAL_FORMAT_ASSERT(offsetof(QalPmIndexHead, data_offset) == 24, "index data offset");

typedef struct QalPmSegment {
    uint32_t count; /* records */
    uint32_t bytes; /* their bytes */
} QalPmSegment;
QAL_FORMAT_ASSERT(sizeof(QalPmSegment) == 8, "segment size");
QAL_FORMAT_ASSERT(offsetof(QalPmSegment, bytes) == 4, "segment bytes");

/* A data record's head; the contents follow, length - 8 bytes. */
typedef struct QalPmRecordHead {
    char kind[4];
    uint32_t length; /* the whole record, these 8 bytes included */
} QalPmRecordHead;
QAL_FORMAT_ASSERT(sizeof(QalPmRecordHead) == 8, "record head size");
QAL_FORMAT_ASSERT(offsetof(QalPmRecordHead, length) == 4, "record length");
#define QAL_PM_RECORD_HEAD_SIZE 8u

#define QAL_PM_MAX_SEGMENTS 10

/* The shapes of the two file types: type 0 report files, type 1 SQL-list files. The kinds are
 * the record kinds of the segments in segment order, four letters each. */
#define QAL_PM_REPORT_ENTRY_SIZE 112
#define QAL_PM_REPORT_MAX_ENTRIES 360
#define QAL_PM_REPORT_SEG_COUNT 10
#define QAL_PM_REPORT_HEAD_SIZE (48 + 112 * 360)
#define QAL_PM_REPORT_PREFIX "_PMreport_"
#define QAL_PM_REPORT_KINDS "PMAPPMDBPMDSPMTLPMALPMMEPMLWPMDLPMCMPMRL"
#define QAL_PM_SQL_ENTRY_SIZE 48
#define QAL_PM_SQL_MAX_ENTRIES 3600
#define QAL_PM_SQL_SEG_COUNT 2
#define QAL_PM_SQL_HEAD_SIZE (48 + 48 * 3600)
#define QAL_PM_SQL_PREFIX "_PMsqllist_"
#define QAL_PM_SQL_KINDS "PMWTPMSA"
QAL_FORMAT_ASSERT(QAL_PM_REPORT_HEAD_SIZE == 40368, "report file head size");
QAL_FORMAT_ASSERT(QAL_PM_SQL_HEAD_SIZE == 172848, "SQL-list file head size");
QAL_FORMAT_ASSERT(QAL_PM_REPORT_ENTRY_SIZE == 32 + 8 * QAL_PM_REPORT_SEG_COUNT,
                  "report index entry size");
QAL_FORMAT_ASSERT(QAL_PM_SQL_ENTRY_SIZE == 32 + 8 * QAL_PM_SQL_SEG_COUNT,
                  "SQL-list index entry size");
QAL_FORMAT_ASSERT(sizeof QAL_PM_REPORT_KINDS == 4 * QAL_PM_REPORT_SEG_COUNT + 1, "report kinds");
QAL_FORMAT_ASSERT(sizeof QAL_PM_SQL_KINDS == 4 * QAL_PM_SQL_SEG_COUNT + 1, "SQL-list kinds");

/* File names: system name (QAL_PM_DEFAULT_NAME when none), type prefix, the key of
 * QAL_PM_KEY_LENGTH digits (YYYYMMDDHH of local time), QAL_PM_FILE_ENDING. */
#define QAL_PM_DEFAULT_NAME "QALII"
#define QAL_PM_KEY_LENGTH 10
#define QAL_PM_FILE_ENDING ".dat"

#ifdef __cplusplus
extern "C" {
#endif

/* The file key of a moment: YYYYMMDDHH of its local time, as a number; 0 when the moment has no
 * local time. */
int64_t qal_pm_key_of_time(int64_t seconds);

/* The sums of the segment table of the index entry at entry: the record count and the byte size
 * of its data block (64-bit, so that no table overflows them). */
void qal_pm_block_sums(const uint8_t* entry, int32_t seg_count, uint64_t* records, uint64_t* bytes);

#ifdef __cplusplus
}

#include <string>

namespace ccr::pm {

using PmManage = QalPmManage;
using PmIndexHead = QalPmIndexHead;
using PmSegment = QalPmSegment;
using PmRecordHead = QalPmRecordHead;

constexpr char kManageMagic[4] = {'P', 'M', 'M', 'I'};
constexpr char kIndexMagic[4] = {'P', 'M', 'I', 'X'};
constexpr int32_t kManageOffset[2] = {QAL_PM_MANAGE_OFFSET0, QAL_PM_MANAGE_OFFSET1};
constexpr int32_t kIndexStart = QAL_PM_INDEX_START;
constexpr uint32_t kRecordHeadSize = QAL_PM_RECORD_HEAD_SIZE;

// The shape of one file type.
struct PmShape {
    int32_t entry_size;
    int32_t max_entries;
    int32_t seg_count;
    int32_t head_size;
    const char* prefix;  // the file name after the system name, before the key
    const char (*kinds)[4];
};

constexpr int32_t kMaxSegments = QAL_PM_MAX_SEGMENTS;

constexpr char kReportKinds[kMaxSegments][4] = {{'P', 'M', 'A', 'P'}, {'P', 'M', 'D', 'B'},
                                                {'P', 'M', 'D', 'S'}, {'P', 'M', 'T', 'L'},
                                                {'P', 'M', 'A', 'L'}, {'P', 'M', 'M', 'E'},
                                                {'P', 'M', 'L', 'W'}, {'P', 'M', 'D', 'L'},
                                                {'P', 'M', 'C', 'M'}, {'P', 'M', 'R', 'L'}};
constexpr char kSqlKinds[2][4] = {{'P', 'M', 'W', 'T'}, {'P', 'M', 'S', 'A'}};

constexpr PmShape kReportShape{QAL_PM_REPORT_ENTRY_SIZE, QAL_PM_REPORT_MAX_ENTRIES,
                               QAL_PM_REPORT_SEG_COUNT,  QAL_PM_REPORT_HEAD_SIZE,
                               QAL_PM_REPORT_PREFIX,     kReportKinds};
constexpr PmShape kSqlShape{QAL_PM_SQL_ENTRY_SIZE, QAL_PM_SQL_MAX_ENTRIES, QAL_PM_SQL_SEG_COUNT,
                            QAL_PM_SQL_HEAD_SIZE,  QAL_PM_SQL_PREFIX,      kSqlKinds};

// Whether the kinds of a shape are the letters of the C kinds string.
constexpr bool same_kinds(const PmShape& shape, const char* letters) {
    for (int32_t i = 0; i < shape.seg_count * 4; ++i)
        if (shape.kinds[i / 4][i % 4] != letters[i]) return false;
    return letters[shape.seg_count * 4] == '\0';
}
static_assert(same_kinds(kReportShape, QAL_PM_REPORT_KINDS));
static_assert(same_kinds(kSqlShape, QAL_PM_SQL_KINDS));

inline const PmShape& shape_of(int32_t type) { return type == 0 ? kReportShape : kSqlShape; }

constexpr char kDefaultName[] = QAL_PM_DEFAULT_NAME;
constexpr int32_t kKeyLength = QAL_PM_KEY_LENGTH;
constexpr char kFileEnding[] = QAL_PM_FILE_ENDING;
constexpr int32_t kTextSize = 256;      // path, file name and name format
constexpr int32_t kDirMax = 200;        // characters of a reader's directory
constexpr int32_t kListStep = 240;      // first list block: 24 keys
constexpr int32_t kDataStep = 4194304;  // the data buffer grows in these steps

inline int64_t key_of_time(int64_t seconds) { return qal_pm_key_of_time(seconds); }

// The file name prefix of a system name (NULL or empty: the default) and a file type; the name is
// copied as it is.
inline std::string make_prefix(const char* name, int32_t type) {
    std::string prefix = (name == nullptr || name[0] == '\0') ? kDefaultName : name;
    prefix += shape_of(type).prefix;
    return prefix;
}

inline void block_sums(const uint8_t* entry, int32_t seg_count, uint64_t* records,
                       uint64_t* bytes) {
    qal_pm_block_sums(entry, seg_count, records, bytes);
}

}  // namespace ccr::pm
#endif

#endif /* TESKFORMATS_PMFILE_H */
