#include "msgfmt/format.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace msgfmt {

namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong };

// One parsed conversion. form is a copy of the conversion as written ("%-08.3lx"), small
// enough that every legal conversion fits.
struct Conversion {
    char conv = 0;  // 0 for "%%"
    Length length = Length::kNone;
    char form[24] = {};
    bool left = false;  // '-': padded on the right
    int width = 0;
    int precision = -1;  // none
};

// Reads up to four decimal digits; false when there are more or the value exceeds the bound.
bool read_field(const char*& p, char*& w, int* out) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 4) return false;
        value = value * 10 + (*p - '0');
        *w++ = *p++;
    }
    *out = value;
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
            c.left |= *q == '-';
            *w++ = *q;
        } else {
            break;
        }
    }
    if (!read_field(q, w, &c.width)) return false;
    if (*q == '.') {
        precision = true;
        *w++ = *q++;
        if (!read_field(q, w, &c.precision)) return false;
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

// The message being written: keeps what fits in out (size bytes, room for the NUL) and counts
// the length of the whole message.
struct Sink {
    char* out;
    size_t size;
    size_t len = 0;

    void put(const char* text, size_t n) {
        if (len + 1 < size) {
            size_t room = size - 1 - len;
            memcpy(out + len, text, n < room ? n : room);
        }
        len += n;
    }
    // Where a conversion may write and how much, its NUL included: nothing once out is full.
    char* dst() const { return len < size ? out + len : nullptr; }
    size_t room() const { return len < size ? size - len : 0; }
    void finish() {
        if (size > 0) out[len < size ? len : size - 1] = '\0';
    }
};

// The text of a "%s" insert. The formatter cannot know whether a value is a text: a damaged or
// translated message text may hand "%s" an integer. So the text is read through
// process_vm_readv on the own process, which reports an address that cannot be read instead of
// faulting, in pieces that never cross a page boundary (a text that ends just before an
// unmapped page is still read whole). Only this formatting path reads memory this way.
class InsertText {
  public:
    explicit InsertText(uintptr_t at) : at_(at) {}

    // Hands the text's bytes up to its NUL, at most limit of them, to each(piece, n) in order
    // and returns how many there were; -1 when some byte cannot be read (each may then have
    // seen a part).
    template <typename F>
    long walk(size_t limit, F&& each) const {
        const int saved = errno;  // callers may still look at the error they are reporting
        long r = walk_pieces(limit, each);
        errno = saved;
        return r;
    }

  private:
    static size_t page_size() {
        static const size_t size = [] {
            long p = sysconf(_SC_PAGESIZE);
            return p > 0 ? static_cast<size_t>(p) : size_t{4096};
        }();
        return size;
    }

    template <typename F>
    long walk_pieces(size_t limit, F& each) const {
        char piece[512];
        size_t done = 0;
        uintptr_t a = at_;
        while (done < limit) {
            size_t page_left = page_size() - a % page_size();
            size_t n = page_left < sizeof piece ? page_left : sizeof piece;
            if (n > limit - done) n = limit - done;
            if (a + n < a) return -1;  // runs past the top of the address space
            struct iovec local = {piece, n};
            struct iovec remote = {reinterpret_cast<void*>(a), n};
            ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
                // The system refuses the call itself: read the text as it stands.
                const char* s = reinterpret_cast<const char*>(a);
                size_t len = strnlen(s, limit - done);
                each(s, len);
                return static_cast<long>(done + len);
            }
            if (got != static_cast<ssize_t>(n)) return -1;
            const void* nul = memchr(piece, '\0', n);
            size_t len =
                nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - piece) : n;
            each(piece, len);
            done += len;
            if (nul != nullptr) break;
            a += n;
        }
        return static_cast<long>(done);
    }

    uintptr_t at_;
};

// Appends a "%s" conversion of the text at v: "(null)" for a null value, "(invalid)" for an
// address that cannot be read, else the text, cut by the precision and padded to the width.
void append_text(Sink& sink, const Conversion& c, uintptr_t v) {
    const char* stand_in = nullptr;
    long len = 0;
    InsertText text(v);
    size_t limit = c.precision >= 0 ? static_cast<size_t>(c.precision) : static_cast<size_t>(-1);
    if (v == 0) {
        stand_in = "(null)";
    } else {
        len = text.walk(limit, [](const char*, size_t) {});
        if (len < 0) stand_in = "(invalid)";
    }
    if (stand_in != nullptr) {
        len = static_cast<long>(strnlen(stand_in, limit));
    }
    size_t pad = static_cast<size_t>(c.width) > static_cast<size_t>(len)
                     ? static_cast<size_t>(c.width) - static_cast<size_t>(len)
                     : 0;
    auto spaces = [&] {
        for (size_t i = 0; i < pad; ++i) sink.put(" ", 1);
    };
    if (!c.left) spaces();
    if (stand_in != nullptr) {
        sink.put(stand_in, static_cast<size_t>(len));
    } else {
        // Read again as it is written; a text that became unreadable meanwhile is replaced.
        size_t start = sink.len;
        auto put = [&](const char* s, size_t n) { sink.put(s, n); };
        if (text.walk(static_cast<size_t>(len), put) != len) {
            sink.len = start;
            sink.put("(invalid)", 9);
        }
    }
    if (c.left) spaces();
}

// Appends one conversion of value v.
void append_conversion(Sink& sink, const Conversion& c, intptr_t v) {
    if (c.conv == 's') {
        append_text(sink, c, static_cast<uintptr_t>(v));
        return;
    }
    char form[sizeof c.form + 2];
    // Rebuild the form with the modifier that matches the argument type passed below.
    size_t n = strlen(c.form);
    memcpy(form, c.form, n - 1);
    char* w = form + n - 1;
    bool wide = c.length == Length::kLong || c.length == Length::kLongLong;
    if (wide) *w++ = 'j';
    *w++ = c.conv;
    *w = '\0';

    char* dst = sink.dst();
    size_t room = sink.room();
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
    }
    // snprintf wrote what fits and its NUL inside the room; the next piece writes over the NUL.
    if (r > 0) sink.len += static_cast<size_t>(r);
}

// The conversions of fmt when fmt may be filled from nslots values, or -1. exact: the text
// must use every value.
int check(const char* fmt, const intptr_t* slots, int nslots, bool exact) {
    if (nslots < 0 || nslots > kInsertSlots || (slots == nullptr && nslots > 0)) return -1;
    int count = count_conversions(fmt);
    if (count < 0 || count > nslots || (exact && count != nslots)) return -1;
    return count;
}

// Writes the checked text fmt filled with slots into out (what fits of it, NUL-terminated when
// size > 0) and returns the length of the whole message.
size_t render(char* out, size_t size, const char* fmt, const intptr_t* slots) {
    Sink sink{out, size};
    int next = 0;
    for (const char* p = fmt; *p != '\0';) {
        const char* pct = strchr(p, '%');
        size_t n = pct == nullptr ? strlen(p) : static_cast<size_t>(pct - p);
        sink.put(p, n);
        if (pct == nullptr) break;
        p = pct;
        Conversion c;
        parse(p, c);  // checked before
        if (c.conv == 0) {
            sink.put("%", 1);
        } else {
            append_conversion(sink, c, slots[next++]);
        }
    }
    sink.finish();
    return sink.len;
}

int clamp_length(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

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
    if (check(fmt, slots, nslots, true) < 0) return -1;
    size_t len = render(out, size, fmt, slots);
    return clamp_length(len < size ? len : size - 1);
}

int fill_message(char* out, size_t size, const char* fmt, const intptr_t* slots, int nslots) {
    if (out == nullptr && size > 0) return -1;
    if (size > 0) out[0] = '\0';
    if (check(fmt, slots, nslots, false) < 0) return -1;
    return clamp_length(render(out, size, fmt, slots));
}

}  // namespace msgfmt
