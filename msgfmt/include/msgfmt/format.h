// The message formatter. A message text is a printf-style format read from a file, so it is
// checked before anything is formatted: only the conversions d, i, u, x, X (with the length
// modifiers hh, h, l, ll), c and s, with flags, a width and a precision, and "%%" are honoured.
// "%n", "*" widths and precisions, positional arguments and every other conversion refuse the
// whole text. A catalogue text must have exactly as many conversions as values are given
// (format_message); the library's own texts may use fewer (fill_message).
//
// Insert values are pointer-sized. A conversion without a length modifier takes the value's low
// 32 bits; "l" and "ll" take the whole value. "%s" never faults, whatever value it is given (a
// damaged or translated text may give it an integer): it reads the text through a call that
// reports an unreadable address, and writes "(null)" for a null value and "(invalid)" for an
// address that cannot be read, up to the text's NUL.
//
// It lies below the library and the message library, which both fill their messages with it,
// and depends on neither: the catalogue compiler uses it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace msgfmt {

constexpr int kMaxInserts = 8;        // a caller gives at most eight inserts ...
constexpr int kInsertSlots = 9;       // ... and the system-name suffix takes the slot after them
constexpr int kTextSize = 1024;       // a message text or finished message: 1023 characters + NUL
constexpr int kMaxFieldWidth = 1023;  // larger widths and precisions fit no message

// The number of conversions of fmt (0 to kInsertSlots), or -1 when fmt holds anything a message
// text may not, or more conversions than there are insert slots.
int count_conversions(const char* fmt);

// Fills fmt with slots[0 .. nslots-1] into out (size bytes). The text is refused (-1, out gets
// the empty text) unless fmt passes count_conversions with exactly nslots conversions. Otherwise
// returns the length of the text written; a longer message is cut to size - 1 characters.
// out is always NUL-terminated when size > 0; nothing is written past out[size - 1].
int format_message(char* out, size_t size, const char* fmt, const intptr_t* slots, int nslots);

// Fills one of the library's own texts: as format_message, but fmt may have fewer conversions
// than nslots (the later values are not read). Returns the length the whole message has, so a
// result >= size tells that out holds it cut to size - 1 characters; -1 when fmt is refused (a
// conversion that is not allowed, or more conversions than nslots; out gets the empty text).
// size may be 0 (out may then be null): nothing is written, the length is still returned.
int fill_message(char* out, size_t size, const char* fmt, const intptr_t* slots, int nslots);

}  // namespace msgfmt
