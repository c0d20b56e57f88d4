// The message formatter over arbitrary texts: any text either is refused or formats into the
// buffer without reading an insert that was not given or writing past the buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "com/msg/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: the number of values given; second: the output buffer's size.
    int nslots = data[0] % (ccr::msg::kInsertSlots + 1);
    size_t outsize = 1 + data[1] % 64 * 32;
    std::string fmt(reinterpret_cast<const char*>(data + 2), size - 2);
    static const char kInsert[] = "insert";
    intptr_t slots[ccr::msg::kInsertSlots];
    for (int i = 0; i < nslots; ++i) slots[i] = (i % 2) ? reinterpret_cast<intptr_t>(kInsert) : i;
    // Only the values given are readable: the rest sit beyond the end of a heap copy.
    intptr_t* given = new intptr_t[nslots > 0 ? nslots : 1];
    memcpy(given, slots, sizeof(intptr_t) * nslots);
    char* out = new char[outsize];
    int n = ccr::msg::format_message(out, outsize, fmt.c_str(), given, nslots);
    if (n >= 0 && (static_cast<size_t>(n) >= outsize || strlen(out) > static_cast<size_t>(n)))
        __builtin_trap();
    delete[] out;
    delete[] given;
    return 0;
}
