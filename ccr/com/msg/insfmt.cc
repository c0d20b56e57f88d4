#include "com/msg/insfmt.h"

#include <stdio.h>
#include <string.h>

namespace ccr::msg {

namespace {

// A bounded output: counts every byte, keeps what fits.
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;

    void put(const char* s, size_t n) {
        if (len < size) {
            size_t room = size - 1 - len;  // size > 0 here: len < size
            memcpy(buf + len, s, n < room ? n : room);
        }
        len += n;
    }
    void finish() {
        if (size > 0) buf[len < size ? len : size - 1] = '\0';
    }
};

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

}  // namespace

size_t format_inserts(char* out, size_t size, const char* format, const intptr_t* inserts,
                      int count) {
    Out o{out, size};
    if (format == nullptr) format = "";
    if (inserts == nullptr) count = 0;
    int next = 0;
    auto take = [&]() -> intptr_t { return next < count ? inserts[next++] : (next++, 0); };

    const char* p = format;
    while (*p != '\0') {
        const char* pct = strchr(p, '%');
        if (pct == nullptr) {
            o.put(p, strlen(p));
            break;
        }
        o.put(p, static_cast<size_t>(pct - p));
        const char* q = pct + 1;
        if (*q == '%') {
            o.put("%", 1);
            p = q + 1;
            continue;
        }
        // One conversion: rebuilt as a format of its own, with '*' resolved, then printed with
        // exactly one argument of the type it names.
        char piece[64];
        size_t n = 0;
        piece[n++] = '%';
        auto add = [&](const char* s, size_t k) {
            if (n + k < sizeof piece - 4) {
                memcpy(piece + n, s, k);
                n += k;
            }
        };
        while (is_flag(*q)) add(q++, 1);
        auto number = [&]() {
            if (*q == '*') {
                char num[16];
                int v = static_cast<int>(take());
                if (v < -4096 || v > 4096) v = 0;  // a width no message needs
                int k = snprintf(num, sizeof num, "%d", v);
                add(num, static_cast<size_t>(k));
                ++q;
            } else {
                const char* d = q;
                while (*q >= '0' && *q <= '9') ++q;
                if (q - d > 4) d = q - 4;  // widths beyond 9999 are cut
                add(d, static_cast<size_t>(q - d));
            }
        };
        number();
        if (*q == '.') {
            add(q++, 1);
            number();
        }
        bool wide = false;
        int narrow = 0;  // 1 for h, 2 for hh
        if (q[0] == 'h') {
            narrow = q[1] == 'h' ? 2 : 1;
            q += narrow;
        } else if (q[0] == 'l') {
            q += q[1] == 'l' ? 2 : 1;
            wide = true;
        } else if (q[0] == 'j' || q[0] == 'z' || q[0] == 't') {
            ++q;
            wide = true;
        }
        char conv = *q;
        char buf[4096 + 64];
        int k = -1;
        switch (conv) {
            case 'd':
            case 'i': {
                add("ll", 2);
                add(&conv, 1);
                piece[n] = '\0';
                intptr_t v = take();
                long long x = wide          ? static_cast<long long>(v)
                              : narrow == 1 ? static_cast<int16_t>(v)
                              : narrow == 2 ? static_cast<int8_t>(v)
                                            : static_cast<int32_t>(v);
                k = snprintf(buf, sizeof buf, piece, x);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                add("ll", 2);
                add(&conv, 1);
                piece[n] = '\0';
                intptr_t v = take();
                unsigned long long x = wide          ? static_cast<uintptr_t>(v)
                                       : narrow == 1 ? static_cast<uint16_t>(v)
                                       : narrow == 2 ? static_cast<uint8_t>(v)
                                                     : static_cast<uint32_t>(v);
                k = snprintf(buf, sizeof buf, piece, x);
                break;
            }
            case 'c': {
                add("c", 1);
                piece[n] = '\0';
                k = snprintf(buf, sizeof buf, piece,
                             static_cast<int>(static_cast<unsigned char>(take())));
                break;
            }
            case 'p': {
                add("p", 1);
                piece[n] = '\0';
                k = snprintf(buf, sizeof buf, piece, reinterpret_cast<void*>(take()));
                break;
            }
            case 's': {
                const char* s = reinterpret_cast<const char*>(take());
                if (s == nullptr) s = "(null)";
                // A long text goes straight through when it needs no padding or precision.
                if (n == 1) {
                    o.put(s, strlen(s));
                    p = q + 1;
                    continue;
                }
                add("s", 1);
                piece[n] = '\0';
                k = snprintf(buf, sizeof buf, piece, s);
                break;
            }
            default:
                break;
        }
        if (k < 0) {
            // Not a conversion we know (or the end of the text): copy it as it stands.
            size_t lit =
                conv == '\0' ? static_cast<size_t>(q - pct) : static_cast<size_t>(q + 1 - pct);
            o.put(pct, lit);
            p = pct + lit;
            continue;
        }
        o.put(buf, static_cast<size_t>(k) < sizeof buf ? static_cast<size_t>(k) : sizeof buf - 1);
        p = q + 1;
    }
    o.finish();
    return o.len;
}

}  // namespace ccr::msg
