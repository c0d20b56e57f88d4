/* The public header is plain C and the shared library links from a C program. */
#include <stdio.h>
#include <string.h>

#include <teskcli.h>

static int failures = 0;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    char buf[16];
    char dir[16];
    int32_t v = 0;
    CHECK(CcrAtoi("-2147483648", &v) == 0 && v == (int32_t)0x80000000);
    CHECK(CcrItoa(4294967295u, buf) == 10 && strcmp(buf, "4294967295") == 0);
    CHECK(CcrMakePath(buf, sizeof buf, "C:", "a.cfg") == 0 && strcmp(buf, "C:a.cfg") == 0);
    CHECK(CcrSplitPath(dir, sizeof dir, buf, sizeof buf, "C:\\a\\b.txt") == 0 &&
          strcmp(dir, "C:\\a") == 0 && strcmp(buf, "b.txt") == 0);
    CHECK(CcrNtol2("0xFFFFFFFF", &v) == 0 && v == -1);
    {
        const char sjis[] = "\x83\x5c\x5c"; /* the first 0x5C is a trail byte */
        CHECK(CcrMbsChrSJIS(sjis, '\\') == sjis + 2);
    }
    CHECK(CcrGetHomePathCl(21) == NULL);
    /* A record that crosses the boundary keeps its fixed-width layout. */
    CHECK(sizeof(((CcrEnvReadCtx*)0)->buf) == 4096);
    return failures == 0 ? 0 : 1;
}
