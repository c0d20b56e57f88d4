// Text lookup in the message text file (format in docs/messages.md): the header, a binary search
// of the fixed-size index records, then the one text line. The file is never read whole.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "teskmsg.h"

namespace {

constexpr long kHeaderSize = 31;
constexpr long kRecordSize = 22;
constexpr size_t kTextMax = 1023;
constexpr char kMagic[] = "QALTXT01 ";

struct Failure {
    const char* call;
    int err;
};

// Ten decimal digits at p, or -1.
long long ten_digits(const char* p) {
    long long v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

bool seek(FILE* f, long long off, Failure* fail) {
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
        *fail = {"fseek", errno};
        return false;
    }
    return true;
}

// Reads exactly n bytes; a short read is a read error, or a bad (truncated) file at its end.
bool read_exact(FILE* f, char* buf, size_t n, Failure* fail) {
    if (fread(buf, 1, n, f) != n) {
        *fail = {"fread", ferror(f) ? errno : EINVAL};
        return false;
    }
    return true;
}

int lookup(FILE* f, const char* number, char* text, Failure* fail) {
    // The text number: 1 to 10 decimal digits, leading zeros allowed.
    size_t digits = strlen(number);
    if (digits == 0 || digits > 10 || strspn(number, "0123456789") != digits) {
        *fail = {"lookup", EINVAL};
        return -1;
    }
    long long want = 0;
    for (const char* p = number; *p; ++p) want = want * 10 + (*p - '0');

    char head[kHeaderSize];
    if (!seek(f, 0, fail) || !read_exact(f, head, sizeof head, fail)) return -1;
    long long count = ten_digits(head + 9);
    long long index = ten_digits(head + 20);
    if (memcmp(head, kMagic, 9) != 0 || head[19] != ' ' || head[30] != '\n' || count < 0 ||
        index < kHeaderSize) {
        *fail = {"fread", EINVAL};
        return -1;
    }
    // The index runs to the end of the file.
    if (fseeko(f, 0, SEEK_END) != 0) {
        *fail = {"fseek", errno};
        return -1;
    }
    off_t size = ftello(f);
    if (size < 0) {
        *fail = {"ftell", errno};
        return -1;
    }
    if (static_cast<long long>(size) != index + count * kRecordSize) {
        *fail = {"fread", EINVAL};
        return -1;
    }

    long long lo = 0, hi = count, line = -1;
    while (lo < hi) {
        long long mid = lo + (hi - lo) / 2;
        char rec[kRecordSize];
        if (!seek(f, index + mid * kRecordSize, fail) || !read_exact(f, rec, sizeof rec, fail))
            return -1;
        long long num = ten_digits(rec);
        long long off = ten_digits(rec + 11);
        if (num < 0 || off < 0 || rec[10] != ' ' || rec[21] != '\n') {
            *fail = {"fread", EINVAL};
            return -1;
        }
        if (num == want) {
            line = off;
            break;
        }
        if (num < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (line < 0) {
        *fail = {"lookup", ENOENT};
        return -1;
    }
    if (line < kHeaderSize || line >= index) {
        *fail = {"fread", EINVAL};
        return -1;
    }

    // The line: the number without leading zeros, ':', the escaped text, '\n' before the index.
    char prefix[16];
    int plen = snprintf(prefix, sizeof prefix, "%lld:", want);
    char got[16];
    if (line + plen > index) {
        *fail = {"fread", EINVAL};
        return -1;
    }
    if (!seek(f, line, fail) || !read_exact(f, got, static_cast<size_t>(plen), fail)) return -1;
    if (memcmp(got, prefix, static_cast<size_t>(plen)) != 0) {
        *fail = {"fread", EINVAL};
        return -1;
    }
    long long left = index - line - plen;  // bytes before the index
    size_t n = 0;
    for (;;) {
        if (left-- <= 0) {
            *fail = {"fread", EINVAL};
            return -1;
        }
        int c = getc(f);
        if (c == EOF) {
            *fail = {"fread", ferror(f) ? errno : EINVAL};
            return -1;
        }
        if (c == '\n') break;
        if (c == '\\') {
            if (left-- <= 0) {
                *fail = {"fread", EINVAL};
                return -1;
            }
            int e = getc(f);
            if (e == 'n')
                c = '\n';
            else if (e == '\\')
                c = '\\';
            else {
                *fail = {"fread", e == EOF && ferror(f) ? errno : EINVAL};
                return -1;
            }
        }
        if (n == kTextMax) {
            *fail = {"fread", EINVAL};
            return -1;
        }
        text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    return 0;
}

}  // namespace

extern "C" TESKMSG_API int32_t TeskmsgGetText(FILE* stream, const char* number, char* text,
                                              char* syscall, int32_t* err) {
    Failure fail{"lookup", EINVAL};
    int rc = -1;
    if (stream != nullptr && number != nullptr && text != nullptr) {
        // The text is built aside so that a failure leaves the caller's buffer as it was.
        char buf[kTextMax + 1];
        rc = lookup(stream, number, buf, &fail);
        if (rc == 0) memcpy(text, buf, strlen(buf) + 1);
    }
    if (rc == 0) return 0;
    if (syscall != nullptr) {
        strncpy(syscall, fail.call, 15);
        syscall[15] = '\0';
    }
    if (err != nullptr) *err = fail.err;
    return -1;
}
