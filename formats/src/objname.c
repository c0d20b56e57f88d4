/* The table of object names (formats/objname.h). */
#include "formats/objname.h"

#include <stdio.h>

static const struct {
    const char* suffix;
    int pipe;
} kNames[QAL_OBJ_NAME_COUNT] = {
    [QAL_OBJ_SHARED_AREA] = {"qal2extmem", 0},
    [QAL_OBJ_YRN_SHARED_AREA] = {"yrnextmem", 0},
    [QAL_OBJ_STOP_EVENT] = {"qal2emstop", 0},
    [QAL_OBJ_REPORT_MUTEX] = {"reportmutex", 0},
    [QAL_OBJ_REGISTRATION_PIPE] = {"qal2pipe_s", 1},
    [QAL_OBJ_YRN_REGISTRATION_PIPE] = {"yrnpipe_s", 1},
    [QAL_OBJ_YRN_STOP_EVENT] = {"yrnemstop", 0},
};

#define PREFIX_FORMAT "%02x%02d"

/* What snprintf returned, as the callers are told: the length, or -1 with an emptied out. */
static int checked(int n, char* out, size_t size) {
    if (n < 0 || (size_t)n >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return n;
}

const char* qal_object_suffix(QalObjName which) { return kNames[which].suffix; }

int qal_object_is_pipe(QalObjName which) { return kNames[which].pipe; }

int qal_object_name(char* out, size_t size, QalObjName which, int32_t prjcode, int32_t sysid) {
    if (out == NULL) return -1;
    int n = snprintf(out, size,
                     kNames[which].pipe ? "\\\\.\\pipe\\" PREFIX_FORMAT "%s"
                                        : "Global\\" PREFIX_FORMAT "%s",
                     (unsigned)prjcode, (int)sysid, kNames[which].suffix);
    return checked(n, out, size);
}

int qal_object_prefix(char* out, size_t size, int32_t prjcode, int32_t sysid) {
    if (out == NULL) return -1;
    return checked(snprintf(out, size, PREFIX_FORMAT, (unsigned)prjcode, (int)sysid), out, size);
}

int qal_semaphore_prefix(char* out, size_t size, uint32_t kind, int32_t prjcode, int32_t sysid) {
    if (out == NULL) return -1;
    int n = snprintf(out, size, PREFIX_FORMAT "%s", (unsigned)prjcode, (int)sysid,
                     kind == 0 ? "qal2" : "yrn");
    return checked(n, out, size);
}
