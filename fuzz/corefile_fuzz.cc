// The core-file reader of ccr core over arbitrary bytes: it must never read outside the file,
// and whatever it accepts must hold together.
#include <stdint.h>
#include <string.h>

#include <string>

#include "corefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corefile::Core core;
    std::string error;
    corefile::Status st = corefile::parse(data, size, &core, &error);
    if (st == corefile::Status::kCorrupt) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if ((st == corefile::Status::kComplete) != core.complete) __builtin_trap();
    if (core.context != nullptr &&
        (core.context < data || core.context + core.context_size > data + size))
        __builtin_trap();
    uint8_t sum = 0;
    for (const corefile::Region& r : core.regions) {
        if (r.data > size || r.size > size - r.data) __builtin_trap();
        // Every byte the tool would dump.
        for (uint64_t i = 0; i < r.size; ++i) sum = static_cast<uint8_t>(sum + data[r.data + i]);
        if (r.size > 0 && corefile::region_at(core, r.base) != &r) __builtin_trap();
    }
    if (st == corefile::Status::kComplete && core.regions.size() != core.region_count)
        __builtin_trap();
    __asm__ volatile("" : : "r"(sum));  // keeps the reads
    return 0;
}
