#include "com/msg/format.h"

#include <stdio.h>
#include <string.h>

namespace ccr::msg {

namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong };

// One parsed conversion. form is a copy of the conversion as written ("%-08.3lx"), small
// enough that every legal conversion fits.
struct Conversion {
    char conv = 0;  // 0 for "%%"
    Length length = Length::kNone;
    char form[24] = {};
};

constexpr uintptr_t kLowestTextAddress = 4096;

// Reads up to four decimal digits; false when there are more or the value exceeds the bound.
bool read_field(const char*& p, char*& w) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 4) return false;
        value = value * 10 + (*p - '0');
        *w++ = *p++;
    }
    return value <= kMaxFieldWidth;
}

// Parses the conversion that starts at p (which points at '%'). On success p is moved past it.
// Refuses everything outside the allowed set and every combination whose meaning C leaves
// undefined ('#' other than with x and X, '0' with c and s, a precision with c).
bool parse(const char*& p, Conversion& c) {
    const char* q = p + 1;
    char* w = c.form;
    *w++ = '%';
    if (*q == '%') {
        c.conv = 0;
        p = q + 1;
        return true;
    }
    bool alt = false, zero = false, precision = false;
    int flags = 0;
    for (;; ++q) {
        if (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0') {
            if (++flags > 5) return false;
            alt |= *q == '#';
            zero |= *q == '0';
            *w++ = *q;
        } else {
            break;
        }
    }
    if (!read_field(q, w)) return false;
    if (*q == '.') {
        precision = true;
        *w++ = *q++;
        if (!read_field(q, w)) return false;
    }
    if (q[0] == 'h' && q[1] == 'h') {
        c.length = Length::kChar;
        q += 2;
    } else if (q[0] == 'h') {
        c.length = Length::kShort;
        q += 1;
    } else if (q[0] == 'l' && q[1] == 'l') {
        c.length = Length::kLongLong;
        q += 2;
    } else if (q[0] == 'l') {
        c.length = Length::kLong;
        q += 1;
    }
    switch (*q) {
        case 'd':
        case 'i':
        case 'u':
            if (alt) return false;
            break;
        case 'x':
        case 'X':
            break;
        case 'c':
            if (alt || zero || precision || c.length != Length::kNone) return false;
            break;
        case 's':
            if (alt || zero || c.length != Length::kNone) return false;
            break;
        default:  // n, *, $, p, f, ..., and the end of the text
            return false;
    }
    c.conv = *q;
    // The length modifier is not copied: each conversion is handed its value already cut to
    // the width the modifier asks for, with the type the plain conversion expects.
    *w++ = *q;
    *w = '\0';
    p = q + 1;
    return true;
}

// Appends text of length n at out[pos], never past out[size - 1]; returns the new position.
size_t append(char* out, size_t size, size_t pos, const char* text, size_t n) {
    size_t room = size - 1 - pos;
    if (n > room) n = room;
    memcpy(out + pos, text, n);
    return pos + n;
}

// Appends one conversion of value v.
size_t append_conversion(char* out, size_t size, size_t pos, const Conversion& c, intptr_t v) {
    char form[sizeof c.form + 2];
    // Rebuild the form with the modifier that matches the argument type passed below.
    size_t n = strlen(c.form);
    memcpy(form, c.form, n - 1);
    char* w = form + n - 1;
    bool wide = c.length == Length::kLong || c.length == Length::kLongLong;
    if (wide) *w++ = 'j';
    *w++ = c.conv;
    *w = '\0';

    char* dst = out + pos;
    size_t room = size - pos;  // snprintf writes the NUL inside the room
    int r = 0;
    switch (c.conv) {
        case 'd':
        case 'i': {
            intmax_t x;
            switch (c.length) {
                case Length::kChar:
                    x = static_cast<signed char>(v);
                    break;
                case Length::kShort:
                    x = static_cast<int16_t>(v);
                    break;
                case Length::kNone:
                    x = static_cast<int32_t>(v);
                    break;
                default:
                    x = v;
                    break;
            }
            r = wide ? snprintf(dst, room, form, x)
                     : snprintf(dst, room, form, static_cast<int>(x));
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uintmax_t x;
            uintptr_t u = static_cast<uintptr_t>(v);
            switch (c.length) {
                case Length::kChar:
                    x = static_cast<unsigned char>(u);
                    break;
                case Length::kShort:
                    x = static_cast<uint16_t>(u);
                    break;
                case Length::kNone:
                    x = static_cast<uint32_t>(u);
                    break;
                default:
                    x = u;
                    break;
            }
            r = wide ? snprintf(dst, room, form, x)
                     : snprintf(dst, room, form, static_cast<unsigned>(x));
            break;
        }
        case 'c': {
            // A NUL character would end the message early; it is written as nothing.
            unsigned char ch = static_cast<unsigned char>(v);
            if (ch == 0) {
                form[n - 1] = 's';
                r = snprintf(dst, room, form, "");
            } else {
                r = snprintf(dst, room, form, ch);
            }
            break;
        }
        case 's': {
            const char* s = static_cast<uintptr_t>(v) < kLowestTextAddress
                                ? "(null)"
                                : reinterpret_cast<const char*>(v);
            r = snprintf(dst, room, form, s);
            break;
        }
    }
    if (r < 0) return pos;
    size_t len = static_cast<size_t>(r);
    return len >= room ? size - 1 : pos + len;
}

}  // namespace

int count_conversions(const char* fmt) {
    if (fmt == nullptr) return -1;
    int count = 0;
    for (const char* p = fmt; *p != '\0';) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Conversion c;
        if (!parse(p, c)) return -1;
        if (c.conv != 0 && ++count > kInsertSlots) return -1;
    }
    return count;
}

int format_message(char* out, size_t size, const char* fmt, const intptr_t* slots, int nslots) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    if (nslots < 0 || nslots > kInsertSlots || count_conversions(fmt) != nslots) return -1;
    size_t pos = 0;
    int next = 0;
    for (const char* p = fmt; *p != '\0' && pos < size - 1;) {
        const char* pct = strchr(p, '%');
        size_t n = pct == nullptr ? strlen(p) : static_cast<size_t>(pct - p);
        pos = append(out, size, pos, p, n);
        if (pct == nullptr) break;
        p = pct;
        Conversion c;
        parse(p, c);  // checked above
        if (c.conv == 0) {
            pos = append(out, size, pos, "%", 1);
        } else {
            pos = append_conversion(out, size, pos, c, slots[next++]);
        }
    }
    out[pos] = '\0';
    return static_cast<int>(pos);
}

}  // namespace ccr::msg
