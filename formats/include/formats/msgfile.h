// The message control file "qalmsgctl": the layout that the catalogue compiler writes and the
// catalogue reads. All integers are 32-bit little-endian; the records are read and written with
// memcpy, so this host must be little-endian too.
//
//   offset 0                 header, 64 bytes
//   header.index_offset      index: index_length / 16 entries of 16 bytes, in no required order
//   entry.order_offset       insert-order records, 40 bytes each, where entries point
//
// Nothing here may hold a pointer or a type whose width depends on the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>

namespace ccr::msg {

static_assert(std::endian::native == std::endian::little, "the control file is little-endian");

constexpr char kControlFileName[] = "qalmsgctl";
constexpr char kTextFileName[] = "ostrabase";
constexpr char kControlMagic[] = "QALMSGCTL 01";  // written into header.magic; never checked

// Header, at offset 0.
struct MsgCtlHeader {
    char magic[16];          // not read by the library
    int32_t index_offset;    // file offset of the first index entry
    int32_t index_length;    // bytes of index, a multiple of 16
    uint32_t entry_count;    // written by the compiler for readers of the file; not read
    uint32_t reserved;       // 0
    char suffix_format[32];  // NUL-terminated, one "%s" for the message system name
};
static_assert(sizeof(MsgCtlHeader) == 64);
static_assert(offsetof(MsgCtlHeader, index_offset) == 16);
static_assert(offsetof(MsgCtlHeader, index_length) == 20);
static_assert(offsetof(MsgCtlHeader, suffix_format) == 32);

// Index entry.
struct MsgCtlEntry {
    char code[8];          // control code, NUL-terminated (at most 7 characters)
    uint32_t text_number;  // key of the text in the message text file
    int32_t order_offset;  // file offset of the insert-order record; 0: the caller's order
};
static_assert(sizeof(MsgCtlEntry) == 16);
static_assert(offsetof(MsgCtlEntry, text_number) == 8);
static_assert(offsetof(MsgCtlEntry, order_offset) == 12);

// Insert-order record: position[k] is the 1-based place, among the text's conversions, of the
// caller's insert k. The first n positions of a message with n inserts are a permutation of 1..n.
struct MsgCtlOrder {
    int32_t position[10];
};
static_assert(sizeof(MsgCtlOrder) == 40);

constexpr int32_t kIndexPiece = 2048;  // the index is read in pieces of 128 entries

// Whether the header's index lies inside a file of file_size bytes and is whole entries, and
// its suffix format is NUL-terminated and passes is_suffix_format.
bool header_is_sound(const MsgCtlHeader& header, int64_t file_size);

// Whether the first n positions of order are a permutation of 1..n.
bool order_is_permutation(const MsgCtlOrder& order, int n);

// Whether fmt is a suffix format: exactly one plain "%s", and no other conversion ("%%" aside).
bool is_suffix_format(const char* fmt);

}  // namespace ccr::msg
