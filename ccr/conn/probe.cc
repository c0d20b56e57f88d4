// Status probes: a look at a database server's shared area from outside, without registering.
// CcrExtChkStart keeps the area mapped as the process's status view, which the four accessors
// read afresh at every call; the other probes map, read and unmap in one call.
#include <string.h>

#include "formats/objname.h"
#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "report/syserr.h"
#include "teskcli.h"

namespace {

// The header of the last area CcrExtChkStart accepted; never cleared, its view stays mapped.
const QalShmHeader* g_status_view = nullptr;

struct Area {
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    uint64_t size = 0;

    void close() {
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
        view = nullptr;
        mapping = nullptr;
    }
};

// Maps the database server's area of a system, for reading and writing or (read_only) for
// reading only. 0, a code of the client environment, -203 (no area; reported unless it is
// missing, when report is set) or -101.
int32_t open_area(const char* sysname, bool report, Area* area, bool read_only = false) {
    const DWORD access = read_only ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS;
    int32_t prj = 0, sid = 0;
    if (int32_t r = CcrReadEnvFileForCl(sysname, &prj, &sid, nullptr, 0, 0)) return r;
    char name[64];
    ccr::env::object_name(name, sizeof name, ccr::env::ObjName::kSharedArea, prj, sid);
    area->mapping = OpenFileMappingA(access, FALSE, name);
    if (area->mapping == nullptr) {
        DWORD err = GetLastError();
        if (report && err != ERROR_FILE_NOT_FOUND)
            CcrUmsgOutputSysErrorF("OpenFileMapping", static_cast<int32_t>(err), CCR_SRC, __LINE__);
        return -203;
    }
    area->view = static_cast<uint8_t*>(MapViewOfFile(area->mapping, access, 0, 0, 0));
    if (area->view == nullptr) {
        area->close();
        return -101;
    }
    area->size = port::view_length(area->view);
    // An area too small for a header is no server's area.
    if (area->size < sizeof(QalShmHeader)) {
        area->close();
        return -203;
    }
    return 0;
}

const QalShmHeader* header(const Area& a) { return reinterpret_cast<const QalShmHeader*>(a.view); }

int32_t read_word(const uint32_t* field) {
    return static_cast<int32_t>(__atomic_load_n(field, __ATOMIC_RELAXED));
}

}  // namespace

extern "C" {

CCR_API int32_t CcrExtChkStart(const char* sysname, void** probe) {
    Area a;
    if (int32_t r = open_area(sysname, false, &a)) return r;
    const QalShmHeader* h = header(a);
    char want[12] = {};
    if (sysname != nullptr) memcpy(want, sysname, strnlen(sysname, sizeof want));
    uint64_t probe_at = h->probe;
    bool ok = memcmp(h->magic, QAL_SHM_MAGIC, 4) == 0 && h->kind == QAL_SHM_KIND_QAL &&
              __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) != 0 &&
              memcmp(h->system_name, want, sizeof h->system_name) == 0 &&
              probe_at < a.size;  // the probe address lies inside the area; the caller reads it
    if (!ok) {
        a.close();
        return -203;
    }
    g_status_view = h;
    if (probe != nullptr) *probe = a.view + probe_at;
    // The view stays for the rest of the process; it holds the mapping itself, so the handle
    // (which nothing would close) goes now.
    CloseHandle(a.mapping);
    return 0;
}

CCR_API int32_t CcrExtChkHSGetStat(void) {
    return g_status_view == nullptr ? -1 : read_word(&g_status_view->mode) & 0xF;
}

CCR_API int32_t CcrExtChkStatus(void) {
    return g_status_view == nullptr ? -1 : read_word(&g_status_view->status);
}

CCR_API int32_t CcrExtChkPid(void) {
    return g_status_view == nullptr ? -1 : read_word(&g_status_view->server_pid);
}

CCR_API int32_t CcrExtChkStartOpt(void) {
    return g_status_view == nullptr ? -1 : read_word(&g_status_view->mode) & 0x300000;
}

CCR_API int32_t CcrExtGetStatus(const char* sysname, int32_t* status) {
    Area a;
    if (int32_t r = open_area(sysname, true, &a)) return r;
    int32_t r = -203;
    if (header(a)->kind == QAL_SHM_KIND_QAL) {
        if (status != nullptr) *status = read_word(&header(a)->status);
        r = 0;
    }
    a.close();
    return r;
}

CCR_API int32_t CcrGetQalSpacePidUid(const char* sysname, int32_t* pid, int32_t* uid,
                                     int32_t* third) {
    Area a;
    if (int32_t r = open_area(sysname, true, &a)) return r;
    int32_t r = -203;
    const QalShmHeader* h = header(a);
    if (h->kind == QAL_SHM_KIND_QAL) {
        if (pid != nullptr) *pid = read_word(&h->server_pid);
        if (uid != nullptr) *uid = read_word(&h->user_id);
        if (third != nullptr) *third = read_word(&h->identity3);
        r = 0;
    }
    a.close();
    return r;
}

CCR_API int32_t CcrExtGetSecurityMode(void) { return 0; }

CCR_API int32_t CcrExtCopySharedArea(const char* sysname, void* buf, uint64_t size,
                                     uint64_t* area_size) {
    Area a;
    if (int32_t r = open_area(sysname, false, &a, true)) return r;
    if (area_size != nullptr) *area_size = a.size;
    if (buf != nullptr) memcpy(buf, a.view, size < a.size ? size : a.size);
    a.close();
    return 0;
}

}  // extern "C"
