/* The file keys and the segment sums of the performance-monitor files (formats/pmfile.h). */
#define _POSIX_C_SOURCE 200809L

#include "formats/pmfile.h"

#include <string.h>
#include <time.h>

int64_t qal_pm_key_of_time(int64_t seconds) {
    const time_t t = (time_t)seconds;
    struct tm tm;
    if (localtime_r(&t, &tm) == NULL) return 0;
    return ((int64_t)tm.tm_year + 1900) * 1000000 + (tm.tm_mon + 1) * 10000 + tm.tm_mday * 100 +
           tm.tm_hour;
}

void qal_pm_block_sums(const uint8_t* entry, int32_t seg_count, uint64_t* records,
                       uint64_t* bytes) {
    *records = 0;
    *bytes = 0;
    for (int32_t i = 0; i < seg_count; ++i) {
        QalPmSegment seg;
        memcpy(&seg, entry + sizeof(QalPmIndexHead) + (size_t)i * sizeof(QalPmSegment), sizeof seg);
        *records += seg.count;
        *bytes += seg.bytes;
    }
}
