// The stop signal: asks a database server to terminate by setting its stop event. Nothing is
// registered and the shared area is not touched.
#include "formats/objname.h"
#include "port/win.h"
#include "teskcli.h"

extern "C" CCR_API int32_t CcrTerminateProcessNT(const char* sysname) {
    int32_t prj = 0, sid = 0;
    char key[12] = {};
    char name[ccr::env::kObjNameSize];
    using ccr::env::ObjName;
    if (CcrGetPidSidNTSys(sysname, &prj, &sid, key, 0) == 0 &&
        ccr::env::object_name(name, sizeof name, ObjName::kStopEvent, prj & 0xFF, sid) > 0) {
        if (HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name)) {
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
