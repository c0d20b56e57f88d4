/* The contents of the record kinds that the reference server's PM writer stores in the files of
 * pmfile.h and that ccr pm reads (the library's PM reader hands records on without interpreting
 * them; ccr pm plot draws the counters). A stored layout: little-endian, fixed widths, no
 * terminators required. C-compatible and depending on the C library only; the C++ names in
 * ccr::pm below are the ones the C++ code uses. */
#ifndef TESKFORMATS_PMRECORDS_H
#define TESKFORMATS_PMRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "formats/fmtassert.h"

/* Report files, kind "PMCM": a server's counters at the entry's time, one or more of these. */
typedef struct QalPmCounter {
    char name[16]; /* NUL-padded; a name of 16 characters has no terminator */
    int64_t value;
} QalPmCounter;
QAL_FORMAT_ASSERT(sizeof(QalPmCounter) == 24, "counter size");
QAL_FORMAT_ASSERT(offsetof(QalPmCounter, value) == 16, "counter value");

/* SQL-list files, kind "PMSA": one request the server served, followed by the request's text
 * (the rest of the record, not terminated). */
typedef struct QalPmServed {
    int32_t pid;        /* the client's process */
    int32_t request;    /* the request's kind */
    int32_t result;     /* what the server answered */
    int32_t reserved;   /* 0 */
    int64_t elapsed_us; /* how long it took */
} QalPmServed;
QAL_FORMAT_ASSERT(sizeof(QalPmServed) == 24, "served request size");
QAL_FORMAT_ASSERT(offsetof(QalPmServed, request) == 4, "served request kind");
QAL_FORMAT_ASSERT(offsetof(QalPmServed, result) == 8, "served result");
QAL_FORMAT_ASSERT(offsetof(QalPmServed, elapsed_us) == 16, "served time");

#ifdef __cplusplus
namespace ccr::pm {
using PmCounter = QalPmCounter;
using PmServed = QalPmServed;
}  // namespace ccr::pm
#endif

#endif /* TESKFORMATS_PMRECORDS_H */
