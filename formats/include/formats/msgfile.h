/* The message control file "qalmsgctl": the layout that the catalogue compiler (qalmsgc) writes
 * and the library's message catalogue reads. All integers are 32-bit little-endian; the records
 * are read and written with memcpy, so this host must be little-endian too.
 *
 *   offset 0                 header, 64 bytes
 *   header.index_offset      index: index_length / 16 entries of 16 bytes, in no required order
 *   entry.order_offset       insert-order records, 40 bytes each, where entries point
 *
 * Nothing here may hold a pointer or a type whose width depends on the platform. C-compatible
 * and depending on the C library only; the checks are in formats/src/msgfile.c, and the C++
 * names in ccr::msg below are the ones the C++ code uses. */
#ifndef TESKFORMATS_MSGFILE_H
#define TESKFORMATS_MSGFILE_H

#include <stddef.h>
#include <stdint.h>

#include "formats/fmtassert.h"

#define QAL_MSG_CONTROL_FILE_NAME "qalmsgctl"
#define QAL_MSG_TEXT_FILE_NAME "ostrabase"
#define QAL_MSG_CONTROL_MAGIC "QALMSGCTL 01" /* written into header.magic; never checked */

/* Header, at offset 0. */
typedef struct QalMsgCtlHeader {
    char magic[16];         /* not read by the library */
    int32_t index_offset;   /* file offset of the first index entry */
    int32_t index_length;   /* bytes of index, a multiple of 16 */
    uint32_t entry_count;   /* written by the compiler for readers of the file; not read */
    uint32_t reserved;      /* 0 */
    char suffix_format[32]; /* NUL-terminated, one "%s" for the message system name */
} QalMsgCtlHeader;
QAL_FORMAT_ASSERT(sizeof(QalMsgCtlHeader) == 64, "control header size");
QAL_FORMAT_ASSERT(offsetof(QalMsgCtlHeader, index_offset) == 16, "index offset");
QAL_FORMAT_ASSERT(offsetof(QalMsgCtlHeader, index_length) == 20, "index length");
QAL_FORMAT_ASSERT(offsetof(QalMsgCtlHeader, suffix_format) == 32, "suffix format");

/* Index entry. */
typedef struct QalMsgCtlEntry {
    char code[8];         /* control code, NUL-terminated (at most 7 characters) */
    uint32_t text_number; /* key of the text in the message text file */
    int32_t order_offset; /* file offset of the insert-order record; 0: the caller's order */
} QalMsgCtlEntry;
QAL_FORMAT_ASSERT(sizeof(QalMsgCtlEntry) == 16, "index entry size");
QAL_FORMAT_ASSERT(offsetof(QalMsgCtlEntry, text_number) == 8, "text number");
QAL_FORMAT_ASSERT(offsetof(QalMsgCtlEntry, order_offset) == 12, "order offset");

/* Insert-order record: position[k] is the 1-based place, among the text's conversions, of the
 * caller's insert k. The first n positions of a message with n inserts are a permutation of
 * 1..n. */
typedef struct QalMsgCtlOrder {
    int32_t position[10];
} QalMsgCtlOrder;
QAL_FORMAT_ASSERT(sizeof(QalMsgCtlOrder) == 40, "insert-order record size");

#define QAL_MSG_INDEX_PIECE 2048 /* the index is read in pieces of 128 entries */

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the header's index lies inside a file of file_size bytes and is whole entries, and its
 * suffix format is NUL-terminated and passes qal_msgctl_is_suffix_format: 1 or 0. */
int qal_msgctl_header_is_sound(const QalMsgCtlHeader* header, int64_t file_size);

/* Whether the first n positions of order are a permutation of 1..n: 1 or 0. */
int qal_msgctl_order_is_permutation(const QalMsgCtlOrder* order, int n);

/* Whether fmt is a suffix format: exactly one plain "%s", and no other conversion ("%%" aside);
 * 1 or 0. */
int qal_msgctl_is_suffix_format(const char* fmt);

#ifdef __cplusplus
}

namespace ccr::msg {

constexpr char kControlFileName[] = QAL_MSG_CONTROL_FILE_NAME;
constexpr char kTextFileName[] = QAL_MSG_TEXT_FILE_NAME;
constexpr char kControlMagic[] = QAL_MSG_CONTROL_MAGIC;
constexpr int32_t kIndexPiece = QAL_MSG_INDEX_PIECE;

using MsgCtlHeader = QalMsgCtlHeader;
using MsgCtlEntry = QalMsgCtlEntry;
using MsgCtlOrder = QalMsgCtlOrder;

inline bool header_is_sound(const MsgCtlHeader& header, int64_t file_size) {
    return qal_msgctl_header_is_sound(&header, file_size) != 0;
}
inline bool order_is_permutation(const MsgCtlOrder& order, int n) {
    return qal_msgctl_order_is_permutation(&order, n) != 0;
}
inline bool is_suffix_format(const char* fmt) { return qal_msgctl_is_suffix_format(fmt) != 0; }

}  // namespace ccr::msg
#endif

#endif /* TESKFORMATS_MSGFILE_H */
