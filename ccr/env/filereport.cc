#include "env/filereport.h"

#include "teskcli.h"

namespace ccr::env {

void report_file_failure(const char* call, int err, const char* file, int line) {
    CcrExtSetErrEx(file, line, call, err);
    CcrUmsgOutputSysErrorF(call, err, file, line);
}

}  // namespace ccr::env
