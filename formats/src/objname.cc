#include "formats/objname.h"

#include <stdio.h>

namespace ccr::env {

namespace {

struct Entry {
    const char* suffix;
    bool pipe;
};

constexpr Entry kNames[] = {
    {"qal2extmem", false},  {"yrnextmem", false}, {"qal2emstop", false},
    {"reportmutex", false}, {"qal2pipe_s", true}, {"yrnpipe_s", true},
};

const Entry& entry(ObjName which) { return kNames[static_cast<int>(which)]; }

}  // namespace

const char* object_suffix(ObjName which) { return entry(which).suffix; }
bool object_is_pipe(ObjName which) { return entry(which).pipe; }

int object_name(char* out, size_t size, ObjName which, int32_t prjcode, int32_t sysid) {
    if (out == nullptr) return -1;
    const Entry& e = entry(which);
    int n = snprintf(out, size, e.pipe ? "\\\\.\\pipe\\%02x%02d%s" : "Global\\%02x%02d%s",
                     static_cast<unsigned>(prjcode), static_cast<int>(sysid), e.suffix);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return n;
}

}  // namespace ccr::env
