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

/* SQL-list files, kind "PMWT": the totals of one kind of request the server served in the
 * entry's second. The PMWT records of a server's entries account for every request it served;
 * its PMSA records are a sample of them. */
typedef struct QalPmOpTotals {
    int32_t request;  /* the request's kind, as in QalPmServed; QAL_PM_OTHER_REQUESTS any other */
    int32_t reserved; /* 0 */
    char name[16];    /* the operation's name, NUL-padded; 16 characters have no terminator */
    int64_t count;    /* requests served */
    int64_t failures; /* of them, those answered with a result other than 0 */
    int64_t total_ns; /* their times added up, nanoseconds */
    int64_t max_ns;   /* the longest of them */
} QalPmOpTotals;
#define QAL_PM_OTHER_REQUESTS (-3)
QAL_FORMAT_ASSERT(sizeof(QalPmOpTotals) == 56, "request totals size");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, reserved) == 4, "request totals reserved");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, name) == 8, "request totals name");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, count) == 24, "request totals count");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, failures) == 32, "request totals failures");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, total_ns) == 40, "request totals time");
QAL_FORMAT_ASSERT(offsetof(QalPmOpTotals, max_ns) == 48, "request totals longest");

#ifdef __cplusplus
namespace ccr::pm {
using PmCounter = QalPmCounter;
using PmServed = QalPmServed;
using PmOpTotals = QalPmOpTotals;
constexpr int32_t kOtherRequests = QAL_PM_OTHER_REQUESTS;
}  // namespace ccr::pm
#endif

#endif /* TESKFORMATS_PMRECORDS_H */
