/* The names of an instance's kernel objects and pipes: the one table of them, formed in one place
 * from the instance's project code and system id, so that the library, the reference server and
 * the tools can never derive different names. No other file holds a name format. C-compatible
 * and depending on the C library only (formats/src/objname.c); the C++ names in ccr::env below
 * are the ones the C++ code uses.
 *
 *   prefix  "%02x%02d"   project code in two lower-case hex digits, system id in two decimals
 *   object  "Global\" prefix suffix        pipe  "\\.\pipe\" prefix suffix
 *
 * The server makes its semaphores itself and writes their names into the shared area, where the
 * client reads them; it forms them from qal_semaphore_prefix ("db01qal2" + "lock"). */
#ifndef TESKFORMATS_OBJNAME_H
#define TESKFORMATS_OBJNAME_H

#include <stddef.h>
#include <stdint.h>

/* The named objects, in the order of the table. */
typedef enum QalObjName {
    QAL_OBJ_SHARED_AREA = 0,       /* "qal2extmem": the database server's shared area */
    QAL_OBJ_YRN_SHARED_AREA,       /* "yrnextmem": the shared area of a YRN system */
    QAL_OBJ_STOP_EVENT,            /* "qal2emstop": the event that asks the server to stop */
    QAL_OBJ_REPORT_MUTEX,          /* "reportmutex": the report log's mutex */
    QAL_OBJ_REGISTRATION_PIPE,     /* "qal2pipe_s": the database server's registration pipe */
    QAL_OBJ_YRN_REGISTRATION_PIPE, /* "yrnpipe_s": the registration pipe of a YRN system */
    QAL_OBJ_YRN_STOP_EVENT,        /* "yrnemstop": the event that asks a YRN server to stop */
    QAL_OBJ_NAME_COUNT
} QalObjName;

/* Large enough for every name, whatever 32-bit numbers it is formed from. */
#define QAL_OBJ_NAME_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

/* The suffix after the prefix, and whether the name is a pipe's (1) or an object's (0). which
 * must be one of the table's entries. */
const char* qal_object_suffix(QalObjName which);
int qal_object_is_pipe(QalObjName which);

/* Forms the full name into out (size bytes). The numbers are formatted as they are given (the
 * callers hold 0 to 255 and 0 to 31). Returns the length, or -1 when out is NULL or too small
 * (out then holds an empty text if size > 0). */
int qal_object_name(char* out, size_t size, QalObjName which, int32_t prjcode, int32_t sysid);

/* The instance prefix alone ("db01"), for messages that show it; returns as qal_object_name. */
int qal_object_prefix(char* out, size_t size, int32_t prjcode, int32_t sysid);

/* The start of the names of the semaphores a server of a kind (0 the database server, any other
 * YRN) makes for itself: the instance prefix and "qal2" or "yrn" ("db01qal2", "ac02yrn");
 * returns as qal_object_name. */
int qal_semaphore_prefix(char* out, size_t size, uint32_t kind, int32_t prjcode, int32_t sysid);

#ifdef __cplusplus
}

namespace ccr::env {

enum class ObjName : int {
    kSharedArea = QAL_OBJ_SHARED_AREA,
    kYrnSharedArea = QAL_OBJ_YRN_SHARED_AREA,
    kStopEvent = QAL_OBJ_STOP_EVENT,
    kReportMutex = QAL_OBJ_REPORT_MUTEX,
    kRegistrationPipe = QAL_OBJ_REGISTRATION_PIPE,
    kYrnRegistrationPipe = QAL_OBJ_YRN_REGISTRATION_PIPE,
    kYrnStopEvent = QAL_OBJ_YRN_STOP_EVENT,
};

constexpr size_t kObjNameSize = QAL_OBJ_NAME_SIZE;

inline const char* object_suffix(ObjName which) {
    return qal_object_suffix(static_cast<QalObjName>(which));
}
inline bool object_is_pipe(ObjName which) {
    return qal_object_is_pipe(static_cast<QalObjName>(which)) != 0;
}

// The shared area, registration pipe and stop event of a kind: 0 the database server, any other
// YRN.
constexpr ObjName shared_area_of(uint32_t kind) {
    return kind == 0 ? ObjName::kSharedArea : ObjName::kYrnSharedArea;
}
constexpr ObjName registration_pipe_of(uint32_t kind) {
    return kind == 0 ? ObjName::kRegistrationPipe : ObjName::kYrnRegistrationPipe;
}
constexpr ObjName stop_event_of(uint32_t kind) {
    return kind == 0 ? ObjName::kStopEvent : ObjName::kYrnStopEvent;
}

inline int object_name(char* out, size_t size, ObjName which, int32_t prjcode, int32_t sysid) {
    return qal_object_name(out, size, static_cast<QalObjName>(which), prjcode, sysid);
}

}  // namespace ccr::env
#endif

#endif /* TESKFORMATS_OBJNAME_H */
