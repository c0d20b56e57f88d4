// The client's primitives on the server's named semaphores: drain, wait, post, lock and unlock.
// Each opens the semaphore named in its descriptor anew, does one operation and closes the
// handle again. Failure is -1 with errno 22 (the semaphore could not be opened) or 13 (the wait
// itself failed), the Windows error of the failing call left for GetLastError.
//
// A wait never outlives its server: the port fails a wait on a semaphore whose creator is gone
// within about a second, which comes back here as a failed wait (errno 13).
#include <errno.h>

#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "teskcli.h"

namespace {

// Opens "Global\NAME" for the descriptor's name. The port reads the name within its 16 bytes
// only (once), so a descriptor whose name lacks its NUL cannot make the open read the fields
// behind it.
HANDLE open_sem(const void* desc) {
    return port::open_semaphore_global(static_cast<const QalShmSemDesc*>(desc)->name);
}

// Closes h and keeps the Windows error the caller is to see (a close that succeeds leaves it).
void close_keeping_error(HANDLE h) {
    DWORD err = GetLastError();
    if (!CloseHandle(h)) SetLastError(err);
}

int32_t fail(int err) {
    errno = err;
    return -1;
}

// Waits without a time limit on the semaphore of desc: 0, or -1 with errno.
int32_t wait_forever(void* desc) {
    HANDLE h = open_sem(desc);
    if (h == nullptr) return fail(EINVAL);
    DWORD r = WaitForMultipleObjects(1, &h, FALSE, INFINITE);
    close_keeping_error(h);
    return r == WAIT_FAILED ? fail(EACCES) : 0;
}

int32_t release(void* desc) {
    HANDLE h = open_sem(desc);
    if (h == nullptr) return fail(EINVAL);
    ReleaseSemaphore(h, 1, nullptr);  // a post past the maximum is not the caller's failure
    CloseHandle(h);
    return 0;
}

}  // namespace

extern "C" {

CCR_API int32_t CcrSemaphorPrepareNT(void* desc) {
    HANDLE h = open_sem(desc);
    if (h == nullptr) return fail(EINVAL);
    DWORD r = WaitForSingleObject(h, 0);  // takes one pending count, never blocks
    close_keeping_error(h);
    return r == WAIT_FAILED ? fail(EACCES) : 0;
}

CCR_API int32_t CcrSemaphorWaitNT(void* desc, const void* companion) {
    (void)companion;
    return wait_forever(desc);
}

CCR_API int32_t CcrSemaphorPostNT(void* desc) { return release(desc); }

CCR_API int32_t CcrSemaphorLockNT(void* desc, const void* companion) {
    (void)companion;
    HANDLE h = open_sem(desc);
    if (h == nullptr) return fail(EINVAL);
    DWORD r = WaitForMultipleObjects(1, &h, FALSE, INFINITE);
    if (r == WAIT_FAILED) {
        close_keeping_error(h);
        return fail(EACCES);
    }
    // The holder is recorded only once the count is ours.
    __atomic_store_n(&static_cast<QalShmSemDesc*>(desc)->holder,
                     static_cast<int32_t>(GetCurrentProcessId()), __ATOMIC_RELAXED);
    CloseHandle(h);
    return 0;
}

CCR_API int32_t CcrSemaphorUnLockNT(void* desc) {
    HANDLE h = open_sem(desc);
    if (h == nullptr) return fail(EINVAL);
    // The holder is cleared before the count goes back, so the next holder's record stands.
    __atomic_store_n(&static_cast<QalShmSemDesc*>(desc)->holder, -1, __ATOMIC_RELAXED);
    ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return 0;
}

}  // extern "C"
