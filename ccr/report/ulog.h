// The report log: one text file per server instance that every process of the instance appends
// message records to, under the instance's report mutex, switched to a previous generation
// (".old") at a size limit. Its own failures go out as events, never into the log.
//
// Writers (the message output and the system-error report) call CcrUlogSetupEnv with the message
// system name and, only when it returns 0, CcrUlogWriteRecord or CcrUlogWriteText. The
// environment is process-wide and has no lock: one thread at a time.
#pragma once

#include <stdint.h>

#include "port/win.h"

namespace ccr::msg {

// The report-log environment (fields in this order). Set up exactly when log_path is present;
// the three texts share one block from the page allocator.
struct UlogEnv {
    char tag[4];        // "FULG" while set up; "fulg" after it was ended
    char* log_path;     // directory \ base ".log"
    char* old_path;     // directory \ base ".old"
    int32_t limit;      // a record is not appended if the log would then exceed this size
    int32_t reserved1;  // stored, never read
    int32_t reserved2;  // stored, never read
    uint32_t perm;      // 0666: creation permission of a new log file
    char* sysname;      // the system name of the set-up, possibly empty

    // Kept with the settings of the same system name:
    void* block;  // the block holding the three texts
    size_t block_size;
    bool ids_known;  // project code and system id read for this set-up
    int32_t prjcode;
    int32_t sysid;
    HANDLE mutex;  // the report mutex, opened by the first record of the set-up; NULL before
};

extern UlogEnv g_ulog;

// What became of a record handed to the writer.
enum class UlogResult {
    kWritten,  // appended whole
    kOff,      // the environment is not set up: nothing was written
    kDropped,  // not written; the reason went out as an event, or the format was refused
};

// Sets the environment up for the system name (NULL taken as empty): 0 set up (at once when it
// already is for that name), -1 the report log is off or could not be set up (already reported).
int32_t CcrUlogSetupEnv(const char* sysname);

// The QALREPORT directory (dir: 1024 bytes) and the QALREPORTSIZE limit from the system's
// configuration file: 0 found, 1 no QALREPORT line (not reported), -1 error (reported).
int32_t CcrUlogReadSettings(const char* sysname, char* dir, int32_t* limit);

// Appends one record of format filled with the nine inserts. A format the message formatter
// refuses (fill_message) is dropped unreported: it is one of the library's own texts.
UlogResult CcrUlogWriteRecord(const char* format, const intptr_t inserts[9]);
// Appends one record of a finished text, which is written unchanged ("%" included).
UlogResult CcrUlogWriteText(const char* text);

// Reports one of the report log's own messages as an event: the suffix of the environment's
// system name goes into insert slot (0 to 8). A message whose severity letter is not e, u, w or
// i, or whose format is refused, is not reported.
void CcrUlogReportEvent(const char* format, int slot, intptr_t inserts[9]);

}  // namespace ccr::msg
