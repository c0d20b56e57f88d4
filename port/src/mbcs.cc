// Multibyte text under the process's multibyte code page: 932 (Shift-JIS) or byte-wise.
//
// The code page is decided at each call, so that it follows the program's setlocale and the
// environment as they are now: $QALPORT_CODEPAGE="932" selects 932 and any other value of it
// byte-wise; unset, 932 applies when the code set of the current LC_CTYPE locale is a Shift-JIS
// one. The port never calls setlocale itself. Byte-wise is right for every other code set the
// product uses: EUC-JP and UTF-8 trail bytes are never below 0x80, so they never equal an ASCII
// separator.
//
// Under 932 the bytes 0x81-0x9F and 0xE0-0xFC lead a two-byte character (a NUL in second place
// ends the text there) and 0xA1-0xDF are single-byte katakana.
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "port/port.h"
#include "port/win.h"

namespace {

bool code_page_932() {
    if (const char* cp = getenv("QALPORT_CODEPAGE")) return strcmp(cp, "932") == 0;
    return port::sjis_codeset(nl_langinfo(CODESET));
}

bool sjis_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Walks text character by character and returns the first (last == false) or last character
// equal to c; a double-byte character matches c == lead * 256 + trail. c == 0 finds the
// terminator.
unsigned char* search(const unsigned char* text, unsigned int c, bool last) {
    if (text == nullptr) return nullptr;
    const bool dbcs = code_page_932();
    const unsigned char* found = nullptr;
    const unsigned char* p = text;
    while (*p != '\0') {
        unsigned int ch = *p;
        size_t len = 1;
        if (dbcs && sjis_lead(*p)) {
            if (p[1] == '\0') {
                ++p;  // a lead byte without its trail byte: the text ends at the NUL after it
                break;
            }
            ch = (ch << 8) | p[1];
            len = 2;
        }
        if (ch == c) {
            if (!last) return const_cast<unsigned char*>(p);
            found = p;
        }
        p += len;
    }
    if (c == 0) return const_cast<unsigned char*>(p);
    return const_cast<unsigned char*>(found);
}

}  // namespace

namespace port {

bool sjis_codeset(const char* cs) {
    if (cs == nullptr) return false;
    static const char* const kNames[] = {"SHIFT_JIS", "SHIFT-JIS",   "SJIS",
                                         "CP932",     "WINDOWS-31J", "MS_KANJI"};
    for (const char* name : kNames)
        if (strcasecmp(cs, name) == 0) return true;
    return false;
}

}  // namespace port

extern "C" {

unsigned char* _mbschr(const unsigned char* text, unsigned int c) { return search(text, c, false); }

unsigned char* _mbsrchr(const unsigned char* text, unsigned int c) { return search(text, c, true); }

int _ismbbkana(unsigned int c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b >= 0xA1 && b <= 0xDF && code_page_932() ? 1 : 0;
}

}  // extern "C"
