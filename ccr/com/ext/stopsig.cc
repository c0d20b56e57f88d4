// The stop signal: asks a database server to terminate by setting its stop event. Nothing is
// registered and the shared area is not touched.
#include <stdio.h>

#include "port/win.h"
#include "teskcli.h"

namespace {

// The stop event's name without "Global\" into out (16 bytes); false when the system's project
// code and system id cannot be had.
bool make_emstop_name(const char* sysname, char* out) {
    int32_t prj = 0, sid = 0;
    char key[12] = {};
    if (CcrGetPidSidNTSys(sysname, &prj, &sid, key, 0) != 0) return false;
    snprintf(out, 16, "%02x%02dqal2emstop", static_cast<unsigned>(prj & 0xFF), sid);
    return true;
}

}  // namespace

extern "C" CCR_API int32_t CcrTerminateProcessNT(const char* sysname) {
    char name[16];
    if (make_emstop_name(sysname, name)) {
        char full[32];
        snprintf(full, sizeof full, "Global\\%s", name);
        if (HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, full)) {
            SetEvent(h);
            CloseHandle(h);
            return 1;
        }
    }
    if (CcrUmsgOpen() >= 0) {
        const intptr_t inserts[1] = {reinterpret_cast<intptr_t>("qalstop")};
        CcrUmsgPrinting("02250", 1, inserts, nullptr, 'p');
        CcrUmsgClose();
    }
    return 0;
}
