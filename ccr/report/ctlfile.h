// Reading the message control file: its header at open, and the lookup of one control code.
// The file comes from the installation and is treated as untrusted: an index outside the file,
// a suffix format other than one "%s" and an insert order that is not a permutation are refused,
// never followed.
#pragma once

#include <stdint.h>

#include "formats/msgfile.h"

namespace ccr::msg {

constexpr int kCallNameSize = 16;
constexpr int kNumberSize = 12;

// Results of read_control_header.
enum : int32_t {
    kHeaderSound = 0,
    kHeaderCallFailed = -1,  // callname and *err name the failed call
    kHeaderDamaged = -2,     // shorter than a header, or the header does not fit the file
};

// Reads the 64-byte header of the control file open as fd and checks it against the file.
int32_t read_control_header(int32_t fd, MsgCtlHeader* header, char* callname, int32_t* err);

// Results of CcrUmsgLookupCode.
enum : int32_t {
    kLookupFound = 0,
    kLookupCallFailed = -1,  // "lseek" or "read" in callname; the error number in *err
    kLookupNotFound = -2,
    kLookupBadOrder = -3,  // the entry's insert order is outside the file or no permutation
};

// Looks code up in the index of the control file fd described by header. Found: the text
// number as decimal text in number (12 bytes) and inserts[0 .. n-1] placed into slots in the
// text's order (slots n and above untouched). n must be 0 to 8.
int32_t CcrUmsgLookupCode(int32_t fd, const MsgCtlHeader& header, const char* code, int32_t n,
                          const intptr_t* inserts, char* number, intptr_t* slots, char* callname,
                          int32_t* err);

}  // namespace ccr::msg
