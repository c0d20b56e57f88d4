// Thread-local Windows error numbers, the errno mapping and CloseHandle.
#include <errno.h>

#include "handle.h"
#include "port/port.h"

namespace {
// Initial-exec: inside a shared library the default model would call __tls_get_addr on every
// access, and the last error is touched by most failing calls.
__attribute__((tls_model("initial-exec"))) thread_local DWORD g_last_error = ERROR_SUCCESS;
}  // namespace

extern "C" DWORD GetLastError(void) { return g_last_error; }
extern "C" void SetLastError(DWORD err) { g_last_error = err; }

namespace port {

DWORD win_error_from_errno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
            return ERROR_NO_DATA;
        case ECONNRESET:
            return ERROR_BROKEN_PIPE;
        case ENOTCONN:
            return ERROR_PIPE_NOT_CONNECTED;
        case ECONNREFUSED:
            return ERROR_FILE_NOT_FOUND;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
            return ERROR_BUSY;
        case EAGAIN:
            return ERROR_BUSY;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EFAULT:
            return ERROR_NOACCESS;
        case EMSGSIZE:
            return ERROR_MORE_DATA;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void set_last_error_from_errno(int err) { SetLastError(win_error_from_errno(err)); }

Handle* bad_handle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace port

extern "C" BOOL CloseHandle(HANDLE h) {
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("CloseHandle")) {
        SetLastError(e);
        return FALSE;
    }
    if (!p->park()) delete p;
    return TRUE;
}
