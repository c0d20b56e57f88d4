// libteskicnv.so: the converter library, over the C library's iconv.
//
// It exports iconv_open, iconv, iconv_close and iconv_error, the names and calling pattern of
// POSIX iconv plus a per-descriptor error number. Because its exported names equal the C
// library's, two rules keep the two apart:
//   - Inside, no call goes to iconv_open, iconv or iconv_close by name (this file does not
//     include <iconv.h>): the C library's functions are looked up once in the C library's own
//     module (dlsym on its handle), so they can never resolve to the definitions below.
//   - Outside, the library is built with -Bsymbolic and a version script that exports only these
//     four names under its own version TESKICNV_1, and it is loaded with local scope: a process
//     that loads it keeps the C library's iconv for its own calls.
//
// The maker's code-set names are mapped onto the C library's: "U90" and "S90" (the two EUC
// variants) onto EUC-JP, "SJIS" onto SHIFT_JIS, "UTF8" onto UTF-8. SHIFT_JIS rather than CP932:
// the C library's SHIFT_JIS and EUC-JP share one mapping of JIS X 0208 to Unicode, so text
// converts between the two EUC kinds and SJIS losslessly in both directions. CP932 maps six
// symbols (the wave dash 0x8160, the full-width minus 0x817C, ...) to other code points, which
// EUC-JP then refuses or turns into JIS X 0212 characters. Any other name goes to the C library
// unchanged.
//
// One correction is made: SHIFT_JIS reads the single bytes 0x5C and 0x7E as YEN SIGN and
// OVERLINE, so an SQL text's backslashes and tildes would reach a UTF-8 database as other
// characters. From "SJIS" to UTF-8 those two characters are written back as the ASCII bytes
// they came from (no double-byte SHIFT_JIS character maps to either, so nothing else changes);
// towards EUC-JP the C library keeps them as they are already.

#include <dlfcn.h>
#include <errno.h>
#include <gnu/lib-names.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define TESKICNV_API extern "C" __attribute__((visibility("default")))

namespace {

using OpenFn = void* (*)(const char* to, const char* from);
using ConvFn = size_t (*)(void* cd, char** in, size_t* inleft, char** out, size_t* outleft);
using CloseFn = int (*)(void* cd);

// The C library's iconv, found in the C library's own module.
struct Libc {
    OpenFn open = nullptr;
    ConvFn conv = nullptr;
    CloseFn close = nullptr;
};

Libc g_libc;
pthread_once_t g_libc_once = PTHREAD_ONCE_INIT;

void find_libc() {
    // The C library is loaded in every process; RTLD_NOLOAD only takes a reference to it.
    void* h = dlopen(LIBC_SO, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return;
    Libc l;
    l.open = reinterpret_cast<OpenFn>(dlsym(h, "iconv_open"));
    l.conv = reinterpret_cast<ConvFn>(dlsym(h, "iconv"));
    l.close = reinterpret_cast<CloseFn>(dlsym(h, "iconv_close"));
    if (l.open != nullptr && l.conv != nullptr && l.close != nullptr) g_libc = l;
    // The reference is kept: the C library stays loaded for the life of the process anyway.
}

const Libc* libc() {
    pthread_once(&g_libc_once, find_libc);
    return g_libc.open != nullptr ? &g_libc : nullptr;
}

// A descriptor of this library: the C library's descriptor and the error number of the last
// failure on it.
struct Descriptor {
    void* cd;
    int error;
    bool sjis_ascii;  // from "SJIS" to an ASCII-based code set: 0x5C and 0x7E stay themselves
};

// The error number of the last failed iconv_open on this thread, for iconv_error((iconv_t)-1).
thread_local int t_open_error = 0;

void* const kFailed = reinterpret_cast<void*>(-1);

const char* libc_name(const char* name) {
    struct Alias {
        const char* maker;
        const char* libc;
    };
    static const Alias kAliases[] = {{"U90", "EUC-JP"},
                                     {"S90", "EUC-JP"},
                                     {"SJIS", "SHIFT_JIS"},
                                     {"UTF8", "UTF-8"}};
    for (const Alias& a : kAliases)
        if (strcmp(name, a.maker) == 0) return a.libc;
    return name;
}

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Whether converting from `from` to `to` gets the SJIS correction.
bool sjis_ascii(const char* to, const char* from) {
    if (strcmp(from, "SJIS") != 0) return false;
    const char* t = libc_name(to);
    return same(t, "UTF-8") || same(t, "UTF8");
}

// Rewrites U+00A5 (C2 A5) as '\' and U+203E (E2 80 BE) as '~' in the UTF-8 text p[0..n), in
// place; the new length.
size_t ascii_back(char* p, size_t n) {
    char* end = p + n;
    auto find = [end](char* from, int byte) {
        void* f = memchr(from, byte, static_cast<size_t>(end - from));
        return f != nullptr ? static_cast<char*>(f) : end;
    };
    char* yen = find(p, 0xC2);
    char* over = find(p, 0xE2);
    char* r = p;  // next byte to read
    char* w = p;  // next byte to write
    while (yen < end || over < end) {
        char* c = yen < over ? yen : over;
        size_t len = c == yen ? 2 : 3;
        bool hit = c == yen ? c + 1 < end && static_cast<unsigned char>(c[1]) == 0xA5
                            : c + 2 < end && static_cast<unsigned char>(c[1]) == 0x80 &&
                                  static_cast<unsigned char>(c[2]) == 0xBE;
        if (hit) {
            if (w != r) memmove(w, r, static_cast<size_t>(c - r));
            w += c - r;
            *w++ = c == yen ? '\\' : '~';
            r = c + len;
        }
        if (c == yen)
            yen = find(c + 1, 0xC2);
        else
            over = find(c + 1, 0xE2);
        if (yen < r) yen = find(r, 0xC2);
        if (over < r) over = find(r, 0xE2);
    }
    if (w != r) memmove(w, r, static_cast<size_t>(end - r));
    return static_cast<size_t>(w - p) + static_cast<size_t>(end - r);
}

// SJIS to UTF-8: the C library's conversion, then the correction over what it wrote. When the
// output filled up and the correction made room, or the next character is one of the two, the
// conversion goes on.
size_t convert_sjis(const Libc* c, Descriptor* d, char** in, size_t* inleft, char** out,
                    size_t* outleft) {
    for (;;) {
        char* start = *out;
        size_t r = c->conv(d->cd, in, inleft, out, outleft);
        int err = errno;
        size_t written = static_cast<size_t>(*out - start);
        size_t kept = ascii_back(start, written);
        *out = start + kept;
        *outleft += written - kept;
        if (r == static_cast<size_t>(-1) && err == E2BIG) {
            if (kept < written) continue;
            // The C library wants two or three bytes for a 0x5C or 0x7E that needs one here: an
            // output buffer of exactly the size needed still takes it.
            auto next = *inleft > 0 ? static_cast<unsigned char>(**in) : 0;
            if (*outleft > 0 && (next == 0x5C || next == 0x7E)) {
                *(*out)++ = *(*in)++;
                --*inleft;
                --*outleft;
                continue;
            }
        }
        errno = err;
        return r;
    }
}

}  // namespace

// A descriptor converting from the code set `from` to `to`; (iconv_t)-1 on failure, with the
// error number for iconv_error((iconv_t)-1) on this thread.
TESKICNV_API void* iconv_open(const char* to, const char* from) {
    const Libc* c = libc();
    if (c == nullptr) {
        t_open_error = ENOSYS;
        return kFailed;
    }
    if (to == nullptr || from == nullptr) {
        t_open_error = EINVAL;
        return kFailed;
    }
    auto* d = static_cast<Descriptor*>(malloc(sizeof(Descriptor)));
    if (d == nullptr) {
        t_open_error = ENOMEM;
        return kFailed;
    }
    errno = 0;
    d->cd = c->open(libc_name(to), libc_name(from));
    if (d->cd == kFailed) {
        t_open_error = errno != 0 ? errno : EINVAL;
        free(d);
        return kFailed;
    }
    d->error = 0;
    d->sjis_ascii = sjis_ascii(to, from);
    return d;
}

// Converts as the C library's iconv does; on failure the error number is kept for iconv_error.
TESKICNV_API size_t iconv(void* cd, char** in, size_t* inleft, char** out, size_t* outleft) {
    const Libc* c = libc();
    if (cd == nullptr || cd == kFailed || c == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    auto* d = static_cast<Descriptor*>(cd);
    bool corrected = d->sjis_ascii && in != nullptr && *in != nullptr && inleft != nullptr &&
                     out != nullptr && *out != nullptr && outleft != nullptr;
    size_t r = corrected ? convert_sjis(c, d, in, inleft, out, outleft)
                         : c->conv(d->cd, in, inleft, out, outleft);
    if (r == static_cast<size_t>(-1)) d->error = errno;
    return r;
}

TESKICNV_API int iconv_close(void* cd) {
    const Libc* c = libc();
    if (cd == nullptr || cd == kFailed || c == nullptr) {
        errno = EBADF;
        return -1;
    }
    auto* d = static_cast<Descriptor*>(cd);
    int r = c->close(d->cd);
    free(d);
    return r;
}

// The error number of the last failure on cd; for (iconv_t)-1 that of this thread's last failed
// iconv_open. 0 when nothing failed.
TESKICNV_API int iconv_error(void* cd) {
    if (cd == kFailed) return t_open_error;
    if (cd == nullptr) return EBADF;
    return static_cast<Descriptor*>(cd)->error;
}
