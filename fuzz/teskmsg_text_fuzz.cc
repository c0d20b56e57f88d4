// The message library's text lookup over arbitrary message text files: it must fail cleanly,
// never read outside its buffers, and on success give a terminated text of at most 1023 bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "teskmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first two bytes choose the text number; the rest is the file.
    size_t n = size < 2 ? size : 2;
    unsigned num = n == 2 ? data[0] | (data[1] << 8) : 0;
    char number[12];
    snprintf(number, sizeof number, "%u", num);
    FILE* f = fmemopen(const_cast<uint8_t*>(data + n), size - n, "r");
    if (f == nullptr) return 0;  // fmemopen refuses an empty buffer
    char text[1024];
    char call[16];
    int32_t err = 0;
    if (TeskmsgGetText(f, number, text, call, &err) == 0) {
        if (strnlen(text, sizeof text) >= sizeof text) abort();
    } else if (strnlen(call, sizeof call) >= sizeof call) {
        abort();
    }
    fclose(f);
    return 0;
}
