// The report of a configuration file that the environments could not open or read. It sits with
// the environments, above the report log, so that the configuration reader below stays free of
// reporting.
#pragma once

namespace ccr::env {

// Records a failed "open" or "read" of a configuration file in the error record and reports it
// (message jvt13806i) with the caller's source file and line. call and file must be texts of
// static lifetime: the error record keeps the pointers.
void report_file_failure(const char* call, int err, const char* file, int line);

}  // namespace ccr::env
