// Reading core dump files (both format versions) from a byte buffer, for the ccr tool and the
// fuzz target. Every offset and count in the file is checked before it is used: the reader
// never reads outside the buffer, whatever the file holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace corefile {

struct Region {
    uint64_t base;     // address of the region in the dumped process
    uint64_t size;     // bytes of memory the record holds
    uint64_t record;   // file offset of its record
    uint64_t data;     // file offset of its memory
    uint32_t protect;  // page protection (version 5; 0 in version 4)
    std::string name;  // mapping name (version 5; may be empty)
};

struct Core {
    uint32_t version = 0;   // 4 (32-bit fields) or 5 (64-bit fields)
    bool complete = false;  // completion mark 0
    uint64_t exc_address = 0;
    uint32_t exc_code = 0;
    uint32_t context_count = 0;        // 0 or 1
    uint32_t region_count = 0;         // as the header counts them (0 in an incomplete dump)
    const uint8_t* context = nullptr;  // the thread context's bytes, when there is one
    size_t context_size = 0;           // 716 (version 4) or 696 (version 5)
    std::vector<Region> regions;       // the records found by following the chain
    std::string cut;  // an incomplete dump: why the readable records end before the file does
};

enum class Status {
    kComplete,    // a complete dump, every record accounted for
    kIncomplete,  // a dump whose writer stopped early: regions holds what can be read
    kCorrupt,     // not a core file, or one whose header or records contradict each other
};

// Parses the size bytes at data into *out (which points into data). kCorrupt sets *error.
Status parse(const uint8_t* data, size_t size, Core* out, std::string* error);

// The region that holds address, or NULL.
const Region* region_at(const Core& core, uint64_t address);

// The name of an exception code ("ACCESS_VIOLATION"), or NULL for a code it does not know.
const char* exception_name(uint32_t code);

}  // namespace corefile
