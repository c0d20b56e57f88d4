// The configuration line reader: a 4096-byte buffered reader over a teskuapi descriptor that
// delivers physical lines or parenthesised multi-line entries, the word cutter that splits a
// delivered line into a key and its values, and the number parser for values.
//
// Divisions: buffer refill; physical lines; the multi-line scan and read; words; numbers.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "teskcli.h"
#include "teskuapi.h"

static_assert(offsetof(CcrEnvReadCtx, fd) == 0);
static_assert(offsetof(CcrEnvReadCtx, pos) == sizeof(void*));
static_assert(offsetof(CcrEnvReadCtx, remaining) == 2 * sizeof(void*));
static_assert(offsetof(CcrEnvReadCtx, err) == 2 * sizeof(void*) + 4);
static_assert(offsetof(CcrEnvReadCtx, buf) == 2 * sizeof(void*) + 8);
static_assert(sizeof(CcrEnvReadCtx::buf) == 4096);

namespace ccr::env {
namespace {

constexpr int32_t kBlock = static_cast<int32_t>(sizeof(CcrEnvReadCtx::buf));

// Result of taking the next byte.
enum class Next { kByte, kEnd, kError };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// A character of a multi-line entry that only is stored: none of the line feed, NUL, carriage
// return, "#", the parentheses, "=" and the blanks.
constexpr struct Ordinary {
    bool is[256];
    constexpr Ordinary() : is() {
        for (int c = 0; c < 256; ++c) is[c] = true;
        const char special[] = "\n\r#()= \t\f";
        is[0] = false;
        for (const char* c = special; *c != '\0'; ++c) is[static_cast<unsigned char>(*c)] = false;
    }
} kOrdinary;

inline bool ordinary(char c) { return kOrdinary.is[static_cast<unsigned char>(c)]; }

// A context whose cursor does not lie inside its own buffer (never initialised, or copied as a
// whole to another place) would make the reader walk foreign memory: refuse it.
bool sane(const CcrEnvReadCtx* ctx) {
    if (ctx->remaining < 0 || ctx->remaining > kBlock) return false;
    if (ctx->remaining == 0) return true;
    auto begin = reinterpret_cast<uintptr_t>(ctx->buf);
    auto pos = reinterpret_cast<uintptr_t>(ctx->pos);
    return pos >= begin && pos - begin <= static_cast<uintptr_t>(kBlock - ctx->remaining);
}

// Reads the next block into the context's buffer. kError keeps errno in the context.
Next refill(CcrEnvReadCtx* ctx) {
    int32_t n = NTapi_read(ctx->fd, ctx->buf, static_cast<uint32_t>(kBlock));
    if (n < 0) {
        ctx->err = errno;
        ctx->pos = ctx->buf;
        ctx->remaining = 0;
        return Next::kError;
    }
    ctx->pos = ctx->buf;
    ctx->remaining = n > kBlock ? kBlock : n;
    return n == 0 ? Next::kEnd : Next::kByte;
}

// Takes the next byte of the descriptor through the context's buffer.
inline Next take(CcrEnvReadCtx* ctx, char* c) {
    if (ctx->remaining == 0) {
        Next r = refill(ctx);
        if (r != Next::kByte) return r;
    }
    *c = *ctx->pos++;
    --ctx->remaining;
    return Next::kByte;
}

// Copies n bytes without their carriage returns and NUL bytes; the count stored. Most text has
// none, or one carriage return at the end of the line: copy in bulk, then close the gaps.
int32_t copy_dropping(char* out, const char* from, int32_t n) {
    if (n == 0) return 0;
    memcpy(out, from, static_cast<size_t>(n));
    char* end = out + n;
    auto* cr = static_cast<char*>(memchr(out, '\r', static_cast<size_t>(n)));
    auto* nul = static_cast<char*>(memchr(out, '\0', static_cast<size_t>(n)));
    char* w = cr == nullptr ? nul : nul == nullptr ? cr : cr < nul ? cr : nul;
    if (w == nullptr) return n;
    for (const char* r = w; r < end; ++r) {
        *w = *r;
        w += *r != '\r' && *r != '\0';
    }
    return static_cast<int32_t>(w - out);
}

int32_t read_line(CcrEnvReadCtx* ctx, char* out, int32_t max) {
    int32_t n = 0;
    for (;;) {
        if (n >= max) return n;  // full: the rest of the line comes with the next call
        if (ctx->remaining == 0) {
            Next r = refill(ctx);
            if (r == Next::kError) return -1;
            if (r == Next::kEnd) {
                if (n == 0) return -2;
                out[n] = '\0';
                return n;
            }
        }
        // Take bytes up to the line feed, but no more than could still be stored, so that a
        // full buffer stops before the next byte exactly as one byte at a time would.
        int32_t avail = ctx->remaining < max - n ? ctx->remaining : max - n;
        const char* from = ctx->pos;
        const auto* lf = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(avail)));
        int32_t take = lf != nullptr ? static_cast<int32_t>(lf - from) : avail;
        n += copy_dropping(out + n, from, take);
        ctx->pos += take;
        ctx->remaining -= take;
        if (lf != nullptr) {
            ++ctx->pos;
            --ctx->remaining;
            out[n] = '\0';
            return n;
        }
    }
}

// Counting state of the scan, fed byte by byte from the buffer and then from further blocks.
struct Scan {
    int32_t count = 0;
    int32_t depth = 0;
    bool comment = false;

    // Returns true when c ends the entry.
    bool feed(char c) {
        if (ordinary(c) || c == '=' || is_blank(c)) {
            ++count;
            return false;
        }
        switch (c) {
            case '\0':
            case '\r':
                return false;
            case '\n':
                comment = false;
                if (depth <= 0) return true;
                ++count;
                return false;
            case '#':
                comment = true;
                break;
            case '(':
                if (!comment) {
                    ++depth;
                    return false;
                }
                break;
            case ')':
                if (!comment) {
                    --depth;
                    return false;
                }
                break;
            default:
                break;
        }
        ++count;  // every other byte, comment text included, so the count is an upper bound
        return false;
    }
};

int32_t scan_multi_line(CcrEnvReadCtx* ctx) {
    Scan s;
    // First what the buffer still holds: most entries end there and need no system call.
    for (int32_t i = 0; i < ctx->remaining; ++i) {
        if (s.feed(ctx->pos[i])) return s.count;
    }
    // The entry goes on past the buffer: read ahead into a block of our own, so that the
    // context stays as it is, and seek back to where the descriptor was.
    int32_t start = NTapi_lseek(ctx->fd, 0, NTAPI_SEEK_CUR);
    if (start < 0) {
        ctx->err = errno;
        return -1;
    }
    char block[kBlock];
    bool ended = false;
    while (!ended) {
        int32_t n = NTapi_read(ctx->fd, block, static_cast<uint32_t>(kBlock));
        if (n < 0) {
            ctx->err = errno;
            return -1;
        }
        if (n == 0) break;
        if (n > kBlock) n = kBlock;
        for (int32_t i = 0; i < n && !ended; ++i) ended = s.feed(block[i]);
    }
    if (!ended && s.count == 0) return -2;
    if (NTapi_lseek(ctx->fd, start, NTAPI_SEEK_SET) != start) {
        ctx->err = errno;
        return -1;
    }
    return s.count;
}

int32_t read_multi_line(CcrEnvReadCtx* ctx, char* out, int32_t max, int32_t* lines) {
    int32_t n = 0;
    int32_t depth = 0;
    bool comment = false;
    bool may_open = false;
    bool closed = false;
    *lines = 0;
    for (;;) {
        if (n >= max) return n;
        if (comment && ctx->remaining > 0) {
            // The rest of a comment is dropped up to its line feed.
            const auto* lf = static_cast<const char*>(
                memchr(ctx->pos, '\n', static_cast<size_t>(ctx->remaining)));
            int32_t skip = lf != nullptr ? static_cast<int32_t>(lf - ctx->pos) : ctx->remaining;
            ctx->pos += skip;
            ctx->remaining -= skip;
            if (ctx->remaining == 0) continue;
        } else if (!comment && !closed && ctx->remaining > 0 && ordinary(*ctx->pos)) {
            // A run of value characters: stored as they are, and no parenthesis may follow.
            int32_t room = ctx->remaining < max - n ? ctx->remaining : max - n;
            int32_t run = 0;
            while (run < room && ordinary(ctx->pos[run])) {
                out[n + run] = ctx->pos[run];
                ++run;
            }
            n += run;
            ctx->pos += run;
            ctx->remaining -= run;
            may_open = false;
            continue;
        }
        char c = 0;  // set by take() unless it reports an error or the end
        Next r = take(ctx, &c);
        if (r == Next::kError) return -1;
        if (r == Next::kEnd) {
            if (depth > 0) return -3;
            if (n == 0) return -2;
            out[n] = '\0';
            return n;
        }
        if (c == '\n') {
            comment = false;
            ++*lines;
            if (depth == 0) {
                out[n] = '\0';
                return n;
            }
            out[n++] = ' ';  // a line feed inside parentheses is a blank
            continue;
        }
        if (c == '\0' || c == '\r') continue;
        if (c == '#') comment = true;
        if (comment) continue;
        switch (c) {
            case '(':
                if (++depth > 1 || !may_open || closed) return -3;
                continue;
            case ')':
                if (--depth < 0) return -3;
                closed = true;
                continue;
            case '=':
                may_open = true;
                break;
            case ' ':
            case '\t':
            case '\f':
                break;
            default:
                if (closed) return -3;
                may_open = false;
                break;
        }
        out[n++] = c;
    }
}

char* line_get_word(char** cursor, const char* delimiters, char* delimiter) {
    char* p = *cursor;
    if (p == nullptr) return nullptr;
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#') {
        *cursor = nullptr;
        return nullptr;
    }
    char* word = p;
    if (delimiters[0] == '\0' || delimiters[1] == '\0') {
        // One delimiter (or none), as every caller passes.
        const char d = delimiters[0] != '\0' ? delimiters[0] : '#';
        while (*p != '\0' && *p != '#' && *p != d) ++p;
    } else {
        // The characters that end a word: the terminator, "#" and the delimiters.
        bool stop[256] = {};
        stop[0] = true;
        stop[static_cast<unsigned char>('#')] = true;
        for (const char* d = delimiters; *d != '\0'; ++d)
            stop[static_cast<unsigned char>(*d)] = true;
        while (!stop[static_cast<unsigned char>(*p)]) ++p;
    }
    char* end = p;
    if (*p == '\0' || *p == '#') {
        *cursor = nullptr;
        if (delimiter != nullptr) *delimiter = '\0';
    } else {
        if (delimiter != nullptr) *delimiter = *p;
        *cursor = p + 1;
    }
    while (end > word && is_blank(end[-1])) --end;
    *end = '\0';
    return word;
}

int32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t ntol2(const char* text, int32_t* value) {
    const char* p = text;
    char sign = 0;
    if (*p == '-' || *p == '+') sign = *p++;
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // The largest value before the last digit, and the largest last digit on it.
    uint32_t ceiling;
    uint32_t last;
    if (base == 10) {
        ceiling = 214748364;
        last = sign == '-' ? 8 : 7;
    } else if (sign == '+') {
        ceiling = 0x7FFFFFF;
        last = 15;
    } else if (sign == '-') {
        ceiling = 0x8000000;
        last = 0;
    } else {
        ceiling = 0xFFFFFFF;
        last = 15;
    }
    uint32_t v = 0;
    for (; *p != '\0'; ++p) {
        int32_t d = digit_value(*p);
        if (d < 0 || static_cast<uint32_t>(d) >= base) return -1;
        uint32_t digit = static_cast<uint32_t>(d);
        if (v > ceiling || (v == ceiling && digit > last)) return -2;
        v = v * base + digit;
    }
    if (sign == '-') v = 0u - v;
    *value = static_cast<int32_t>(v);
    return 0;
}

}  // namespace
}  // namespace ccr::env

extern "C" {

CCR_API void CcrEnvReadInit(CcrEnvReadCtx* ctx, int32_t fd) {
    if (ctx == nullptr) return;
    ctx->fd = fd;
    ctx->pos = ctx->buf;
    ctx->remaining = 0;
    ctx->err = 0;
}

CCR_API void CcrEnvReadTerm(CcrEnvReadCtx* ctx) {
    if (ctx == nullptr) return;
    ctx->fd = -1;
    ctx->pos = ctx->buf;
    ctx->remaining = 0;
}

CCR_API int32_t CcrEnvReadLine(CcrEnvReadCtx* ctx, char* out, int32_t max) {
    if (ctx == nullptr) return -1;
    if (out == nullptr || !ccr::env::sane(ctx)) {
        ctx->err = EINVAL;
        return -1;
    }
    return ccr::env::read_line(ctx, out, max);
}

CCR_API int32_t CcrEnvScanMultiLine(CcrEnvReadCtx* ctx) {
    if (ctx == nullptr) return -1;
    if (!ccr::env::sane(ctx)) {
        ctx->err = EINVAL;
        return -1;
    }
    return ccr::env::scan_multi_line(ctx);
}

CCR_API int32_t CcrEnvReadMultiLine(CcrEnvReadCtx* ctx, char* out, int32_t max, int32_t* lines) {
    if (ctx == nullptr) return -1;
    if (out == nullptr || !ccr::env::sane(ctx)) {
        ctx->err = EINVAL;
        return -1;
    }
    int32_t ignored;
    return ccr::env::read_multi_line(ctx, out, max, lines != nullptr ? lines : &ignored);
}

CCR_API void CcrEnvLineInit(char** cursor, char* line) {
    if (cursor != nullptr) *cursor = line;
}

CCR_API char* CcrEnvLineGetWord(char** cursor, const char* delimiters, char* delimiter) {
    if (cursor == nullptr) return nullptr;
    return ccr::env::line_get_word(cursor, delimiters != nullptr ? delimiters : "", delimiter);
}

CCR_API int32_t CcrNtol2(const char* text, int32_t* value) {
    if (text == nullptr || value == nullptr) return -1;
    return ccr::env::ntol2(text, value);
}

}  // extern "C"
