/* The public header is plain C and the shared library links from a C program. */
#include <stdio.h>
#include <string.h>

#include <teskcli.h>

static int failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

int main(void) {
    char buf[16];
    int32_t v = 0;
    CHECK(CcrAtoi("-2147483648", &v) == 0 && v == (int32_t)0x80000000);
    CHECK(CcrItoa(4294967295u, buf) == 10 && strcmp(buf, "4294967295") == 0);
    return failures == 0 ? 0 : 1;
}
