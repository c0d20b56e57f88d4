// Joining and splitting paths over arbitrary bytes, under both multibyte code pages: results fit
// their buffers and nothing is written beyond the sizes given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "teskcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t out_size = data[0] % 64;
    setenv("QALPORT_CODEPAGE", (data[1] & 1) != 0 ? "932" : "0", 1);
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t cut = text.find('\0');
    std::string dir = text.substr(0, cut);
    std::string name = cut == std::string::npos ? "" : text.substr(cut + 1);
    name = name.substr(0, name.find('\0'));

    char out[96];
    memset(out, 0x5A, sizeof out);
    if (CcrMakePath(out, out_size, dir.c_str(), name.c_str()) == 0 &&
        strlen(out) + 1 > static_cast<size_t>(out_size))
        abort();
    for (size_t i = static_cast<size_t>(out_size); i < sizeof out; ++i)
        if (out[i] != 0x5A) abort();

    char d[96];
    char n[96];
    memset(d, 0x5A, sizeof d);
    memset(n, 0x5A, sizeof n);
    const int32_t nsize = data[1] % 64;
    if (CcrSplitPath(d, out_size, n, nsize, dir.c_str()) == 0 &&
        (strlen(d) + 1 > static_cast<size_t>(out_size) ||
         strlen(n) + 1 > static_cast<size_t>(nsize)))
        abort();
    for (size_t i = static_cast<size_t>(out_size); i < sizeof d; ++i)
        if (d[i] != 0x5A) abort();
    for (size_t i = static_cast<size_t>(nsize); i < sizeof n; ++i)
        if (n[i] != 0x5A) abort();
    return 0;
}
