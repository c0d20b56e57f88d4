// Number conversion and time: decimal and hexadecimal text of 32-bit integers, a character
// search, and microseconds split into seconds. No allocation, no state, no 64-bit division.
#include <stdint.h>

#include "teskcli.h"

namespace {
constexpr char kDecimal[] = "0123456789";
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

extern "C" {

CCR_API int32_t CcrInchr(const char* text, int32_t ch) {
    for (int32_t i = 0; text[i] != '\0'; ++i) {
        if (static_cast<int32_t>(static_cast<signed char>(text[i])) == ch) return i;
    }
    return -1;
}

CCR_API int32_t CcrAtoi(const char* text, int32_t* value) {
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '\0') return -1;
    int32_t v = 0;
    for (; *p != '\0'; ++p) {
        int32_t digit = CcrInchr(kDecimal, *p);
        if (digit < 0) return -1;
        if (!negative) {
            if (v > 214748364 || (v == 214748364 && digit > 7)) return -2;
            v = v * 10 + digit;
        } else {
            if (v < -214748364 || (v == -214748364 && digit > 8)) return -2;
            v = v * 10 - digit;
        }
    }
    *value = v;
    return 0;
}

CCR_API int32_t CcrItoa(uint32_t value, char* out) {
    int32_t n = 0;
    do {
        out[n++] = kDecimal[value % 10];
        value /= 10;
    } while (value != 0);
    out[n] = '\0';
    for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        char t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
    return n;
}

CCR_API int32_t CcrLtoa(uint32_t value, char* out) { return CcrItoa(value, out); }

CCR_API void CcrItox(uint32_t value, char* out, int32_t width) {
    for (int32_t i = width - 1; i >= 0; --i) {
        out[i] = kHex[value & 0xF];
        value >>= 4;
    }
    out[width < 0 ? 0 : width] = '\0';
}

CCR_API void CcrLtox(uint32_t value, char* out) { CcrItox(value, out, 8); }

// floor(X / 1000000) mod 2^32 and X mod 1000000 for the 64-bit X = in[0]:in[1], by a long
// division of X / 64 by 15625 in 16-bit digits, using 32-bit arithmetic only.
CCR_API void CcrCvtMicroSecToSecF(uint32_t out[2], const uint32_t in[2]) {
    const uint32_t high = in[0];
    const uint32_t low = in[1];
    const uint32_t low6 = low & 0x3F;
    // Y = X >> 6: the top 26 bits, then two 16-bit digits.
    const uint32_t y_top = high >> 6;
    const uint32_t y_low = (low >> 6) | (high << 26);
    uint32_t rem = y_top % 15625;  // the top quotient digit is dropped (seconds mod 2^32)
    uint32_t cur = (rem << 16) | (y_low >> 16);
    const uint32_t q1 = cur / 15625;
    rem = cur % 15625;
    cur = (rem << 16) | (y_low & 0xFFFF);
    const uint32_t q0 = cur / 15625;
    rem = cur % 15625;
    out[0] = (q1 << 16) | q0;
    out[1] = rem * 64 + low6;
}

}  // extern "C"
