// The names of an instance's kernel objects and pipes, formed in one place from its project code
// and system id, so that the library and the reference server can never derive different names.
// Depends on the C library only.
//
//   prefix  "%02x%02d"   project code in two lower-case hex digits, system id in two decimals
//   object  "Global\" prefix suffix        pipe  "\\.\pipe\" prefix suffix
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ccr::env {

enum class ObjName : int {
    kSharedArea,           // "qal2extmem": the database server's shared area (file mapping)
    kYrnSharedArea,        // "yrnextmem": the shared area of a YRN system
    kStopEvent,            // "qal2emstop": the event that asks the server to stop
    kReportMutex,          // "reportmutex": the report log's mutex
    kRegistrationPipe,     // "qal2pipe_s": the database server's registration pipe
    kYrnRegistrationPipe,  // "yrnpipe_s": the registration pipe of a YRN system
};

// Large enough for every name, whatever 32-bit numbers it is formed from.
constexpr size_t kObjNameSize = 64;

// The suffix after the prefix, and whether the name is a pipe's.
const char* object_suffix(ObjName which);
bool object_is_pipe(ObjName which);

// The shared area and registration pipe of a kind: 0 the database server, any other YRN.
constexpr ObjName shared_area_of(uint32_t kind) {
    return kind == 0 ? ObjName::kSharedArea : ObjName::kYrnSharedArea;
}
constexpr ObjName registration_pipe_of(uint32_t kind) {
    return kind == 0 ? ObjName::kRegistrationPipe : ObjName::kYrnRegistrationPipe;
}

// Forms the full name into out (size bytes). The numbers are formatted as they are given (the
// callers hold 0 to 255 and 0 to 31). Returns the length, or -1 when out is NULL or too small
// (out then holds an empty text if size > 0).
int object_name(char* out, size_t size, ObjName which, int32_t prjcode, int32_t sysid);

}  // namespace ccr::env
