// The message formatter over arbitrary texts: any text either is refused or formats into the
// buffer without reading an insert that was not given or writing past the buffer, and both entry
// points agree on every text they both accept.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "report/format.h"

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
    // The library's own texts: when the exact form accepts a text, fill_message gives the same
    // message and its whole length; out always holds the message or its cut.
    std::string exact = n >= 0 ? out : "";
    int whole = ccr::msg::fill_message(out, outsize, fmt.c_str(), given, nslots);
    if (whole >= 0) {
        size_t kept =
            static_cast<size_t>(whole) < outsize ? static_cast<size_t>(whole) : outsize - 1;
        if (strlen(out) != kept) __builtin_trap();
        bool exact_form = ccr::msg::count_conversions(fmt.c_str()) == nslots;
        if (exact_form != (n >= 0)) __builtin_trap();
        if (n >= 0 && (static_cast<size_t>(n) != kept || exact != out)) __builtin_trap();
    } else if (n >= 0 || out[0] != '\0') {
        __builtin_trap();
    }
    delete[] out;
    delete[] given;
    return 0;
}
