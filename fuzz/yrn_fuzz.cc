// The SQL server lookup over an arbitrary YRN configuration file.
#include <stdint.h>
#include <string.h>

#include "fuzz_install.h"
#include "teskcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::install_root();
    fuzz_support::write_file("yrn/ETC/yrnsysconfig", data, size);
    for (const char* server : {"SRV1", "", "SQLSERVER"}) {
        char out[16];
        memset(out, 0x7F, sizeof out);
        int32_t r = CcrExtFindSQLSERVERfromYRN(nullptr, server, out, 8);
        if (r == 1 && strnlen(out, 8) >= 8) __builtin_trap();
        if (r != 1 && out[0] != 0x7F) __builtin_trap();  // written only when listed
        for (size_t i = 8; i < sizeof out; ++i) {
            if (out[i] != 0x7F) __builtin_trap();
        }
        // Asking without a buffer finds what the lookup with one found: the file is read only
        // once more where there is something to find, not for every name.
        if (r == 1 && CcrExtFindSQLSERVERfromYRN(nullptr, server, nullptr, 0) != 1)
            __builtin_trap();
    }
    return 0;
}
