// The SQL servers of a YRN system: its configuration file lists each with a "SQLSERVER" entry,
// 'SQLSERVER = (NAME, SECOND, ...)', possibly over several lines. The first entry of the requested
// name decides; entries after it are not read.
#include <stdint.h>
#include <string.h>

#include "config/envfile.h"
#include "env/filereport.h"
#include "report/syserr.h"
#include "teskcli.h"

namespace ccr::env {
namespace {

constexpr CodeTable kTable = CodeTable::kServer;

int32_t find_sqlserver(const char* sysname, const char* server, char* out, int32_t outsize) {
    char path[260];
    if (CcrGetSysConfigPathYrn(sysname, path) != 0) return -1;

    ConfigFile file;
    if (int e = file.open(path)) {
        int32_t code = open_failure_code(e, kTable);
        if (code == kUnexpected) report_file_failure("open", e, CCR_SRC, __LINE__);
        return code;
    }
    EntryReader reader(file, true);
    for (;;) {
        EntryStatus st = reader.next();
        switch (st) {
            case EntryStatus::kEntry:
                break;
            case EntryStatus::kEnd:
                return 0;
            case EntryStatus::kMalformed:
                return -999;
            case EntryStatus::kNoMemory:
                return -351;
            case EntryStatus::kTooLong:
                return -5;  // not in multi-line mode
            case EntryStatus::kReadError: {
                int32_t code = read_failure_code(reader.error(), kTable);
                if (code == kUnexpected)
                    report_file_failure("read", reader.error(), CCR_SRC, __LINE__);
                return code;
            }
        }
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, reader.text());
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (key == nullptr || strcmp(key, "SQLSERVER") != 0) continue;

        // Only a missing word is refused; an empty one ("(, DB0)") is a name like any other.
        const char* name = CcrEnvLineGetWord(&cursor, ",", &delimiter);
        if (name == nullptr) return -5;
        if (strcmp(name, server) != 0) continue;
        if (out == nullptr) return 1;

        const char* second = CcrEnvLineGetWord(&cursor, ",", &delimiter);
        if (second == nullptr) return -5;
        size_t len = strlen(second);
        if (outsize <= 0 || len >= static_cast<size_t>(outsize)) return -50;
        memcpy(out, second, len + 1);
        return 1;
    }
}

}  // namespace
}  // namespace ccr::env

extern "C" CCR_API int32_t CcrExtFindSQLSERVERfromYRN(const char* sysname, const char* server,
                                                      char* out, int32_t outsize) {
    if (server == nullptr) return -1;
    return ccr::env::find_sqlserver(sysname, server, out, outsize);
}
