// Fills a printf-style message text with its inserts, without trusting the text: every
// conversion takes the next insert as the type the conversion names, so a text with more
// conversions than inserts, an unknown conversion or a null text insert can never read outside
// the inserts or crash. Used by the report log, the system-error report, the message output and
// the message library, so that every message is formatted the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ccr::msg {

// Inserts of one message: up to nine values, text pointers or integers.
constexpr int kInsertCount = 9;

// Writes format with inserts[0..count) filled in into out (size bytes, always NUL-terminated
// when size > 0; a text that does not fit is cut). Conversions: d i u o x X c s p and %%, with
// flags, width and precision ('*' takes an insert) and the length modifiers hh h l ll j z t. An
// integer insert is taken as 32 bits (16 with h, 8 with hh) unless l, ll, j, z or t widen it. A
// null text insert prints "(null)"; a conversion past the last insert takes 0 (a null text);
// anything else is copied as it stands. Returns the length of the whole text, which exceeds
// size - 1 when the text was cut.
size_t format_inserts(char* out, size_t size, const char* format, const intptr_t* inserts,
                      int count);

}  // namespace ccr::msg
