/* A stand-in for the maker's newer converter library, for the loader's failure tests. Built
 * twice: complete, and without iconv_error (CSET_TESTCONV_NO_ERROR). Its behaviour comes from
 * $CSET_TESTCONV at each call: "fail-second" fails every second iconv_open with ENOENT,
 * "errno=N" fails every iconv with error N; otherwise iconv copies bytes. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int g_opens;
static int g_error;

static const char* mode(void) {
    const char* m = getenv("CSET_TESTCONV");
    return m != NULL ? m : "";
}

EXPORT void* iconv_open(const char* to, const char* from) {
    (void)to;
    (void)from;
    ++g_opens;
    if (strcmp(mode(), "fail-second") == 0 && g_opens % 2 == 0) {
        g_error = ENOENT;
        return (void*)-1;
    }
    return &g_opens;
}

EXPORT size_t iconv(void* cd, char** in, size_t* inleft, char** out, size_t* outleft) {
    (void)cd;
    if (strncmp(mode(), "errno=", 6) == 0) {
        g_error = atoi(mode() + 6);
        return (size_t)-1;
    }
    if (in == NULL || *in == NULL) return 0;
    size_t n = *inleft < *outleft ? *inleft : *outleft;
    memcpy(*out, *in, n);
    *in += n;
    *inleft -= n;
    *out += n;
    *outleft -= n;
    if (*inleft > 0) {
        g_error = E2BIG;
        return (size_t)-1;
    }
    return 0;
}

EXPORT int iconv_close(void* cd) {
    (void)cd;
    return 0;
}

#ifndef CSET_TESTCONV_NO_ERROR
EXPORT int iconv_error(void* cd) {
    (void)cd;
    return g_error;
}
#endif
