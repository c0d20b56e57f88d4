// The record kinds that the performance-monitor writer stores and that ccr pm reads: a stored
// layout, little-endian, fixed widths.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ccr::pm {

// Contents of the record kinds a server writes with this writer (the reader does not interpret
// them; ccr pm plot draws the counters). Little-endian, fixed widths, no terminators required.
//
// Report files, kind "PMCM": a server's counters at the entry's time, one or more of these.
struct PmCounter {
    char name[16];  // NUL-padded; a name of 16 characters has no terminator
    int64_t value;
};
static_assert(sizeof(PmCounter) == 24);
static_assert(offsetof(PmCounter, value) == 16);

// SQL-list files, kind "PMSA": one request the server served, followed by the request's text
// (the rest of the record, not terminated).
struct PmServed {
    int32_t pid;         // the client's process
    int32_t request;     // the request's kind
    int32_t result;      // what the server answered
    int32_t reserved;    // 0
    int64_t elapsed_us;  // how long it took
};
static_assert(sizeof(PmServed) == 24);
static_assert(offsetof(PmServed, request) == 4);
static_assert(offsetof(PmServed, result) == 8);
static_assert(offsetof(PmServed, elapsed_us) == 16);

}  // namespace ccr::pm
