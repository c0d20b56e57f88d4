// Search of a one-byte character in EUC, Shift-JIS and UTF-8 text. The text is walked from its
// first byte character by character, the first byte of each deciding its length, so a byte
// inside a multibyte character (the trail byte 0x5C of a Shift-JIS character) is never found.
#include <stdint.h>

#include "port/win.h"
#include "teskcli.h"

namespace ccr::env {
namespace {

size_t euc_length(unsigned char b) {
    if (b < 0x80) return 1;
    return b == 0x8F ? 3 : 2;
}

size_t sjis_length(unsigned char b) {
    if (b < 0x80) return 1;
    // Half-width katakana are single bytes while the process's code page is 932.
    return _ismbbkana(b) ? 1 : 2;
}

size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xF8 && b <= 0xFB) return 5;
    return 6;  // stray trail bytes, 0xC0, 0xC1 and 0xFC to 0xFF
}

// The first (last == false) or last character whose first byte is the low byte of ch; the
// terminator when ch is 0. A NUL inside a character ends the text there.
template <size_t (*Length)(unsigned char)>
char* search(const char* text, int32_t ch, bool last) {
    if (text == nullptr) return nullptr;
    const auto want = static_cast<unsigned char>(ch);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* found = nullptr;
    while (*p != 0) {
        if (*p == want) {
            if (!last) return const_cast<char*>(reinterpret_cast<const char*>(p));
            found = p;
        }
        size_t n = Length(*p++);
        while (--n > 0 && *p != 0) ++p;
    }
    if (ch == 0) found = p;
    return const_cast<char*>(reinterpret_cast<const char*>(found));
}

}  // namespace
}  // namespace ccr::env

extern "C" {

CCR_API char* CcrMbsChrEUC(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::euc_length>(text, ch, false);
}

CCR_API char* CcrMbsRchrEUC(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::euc_length>(text, ch, true);
}

CCR_API char* CcrMbsChrSJIS(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::sjis_length>(text, ch, false);
}

CCR_API char* CcrMbsRchrSJIS(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::sjis_length>(text, ch, true);
}

CCR_API char* CcrMbsChrUTF8(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::utf8_length>(text, ch, false);
}

CCR_API char* CcrMbsRchrUTF8(const char* text, int32_t ch) {
    return ccr::env::search<ccr::env::utf8_length>(text, ch, true);
}

}  // extern "C"
