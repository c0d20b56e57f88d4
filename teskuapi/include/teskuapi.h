/*
 * teskuapi: the portable system-call layer. All file, directory and environment access of the
 * library goes through these calls. Flags, whence values and errno numbers are the POSIX ones
 * listed below; paths are Windows paths, translated to native paths here.
 */
#ifndef TESKUAPI_H
#define TESKUAPI_H

#include <stdint.h>

#if defined(TESKUAPI_BUILDING)
#define NTAPI_API __attribute__((visibility("default")))
#else
#define NTAPI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define NTAPI_O_RDONLY 0x0000
#define NTAPI_O_WRONLY 0x0001
#define NTAPI_O_RDWR 0x0002
#define NTAPI_O_APPEND 0x0008
#define NTAPI_O_CREAT 0x0100
#define NTAPI_O_TRUNC 0x0200
#define NTAPI_O_EXCL 0x0400
#define NTAPI_O_TEXT 0x4000
#define NTAPI_O_BINARY 0x8000
/* This layer's own: for files written in shared directories. The last part of the path must not
 * be a symbolic link (ELOOP), must be a regular file (ENXIO for a FIFO, device, socket or
 * folder) and must belong to root, the caller's effective user or the service user that
 * QALPORT_IPCOWNER names (EACCES otherwise); the open never waits on a FIFO. */
#define NTAPI_O_NOFOLLOW 0x00100000

/* Whence values. */
#define NTAPI_SEEK_SET 0
#define NTAPI_SEEK_CUR 1
#define NTAPI_SEEK_END 2

/* A directory entry: the NUL-terminated name begins at byte offset 10. */
typedef struct NTapi_dirent {
    uint32_t d_ino;
    uint32_t d_off;
    uint16_t d_reclen;
    char d_name[256];
} NTapi_dirent;

typedef struct NTapi_DIR NTapi_DIR;

/* Opens path (a Windows or native path); a descriptor, or -1 with errno (EINVAL for the access
 * mode 3 or a flag not listed above). mode is read only with NTAPI_O_CREAT. The open never waits
 * for the other end of a FIFO. A read-only open of anything but a regular file succeeds, and
 * every NTapi_read, NTapi_lseek and NTapi_lseek64 on it then fails: EISDIR for a directory,
 * EOPNOTSUPP for a FIFO, a socket or a device. */
NTAPI_API int32_t NTapi_open(const char* path, int32_t flags, ...);
/* Reads up to n bytes; the count, 0 at end of file, or -1 with errno. */
NTAPI_API int32_t NTapi_read(int32_t fd, void* buf, uint32_t n);
/* Writes n bytes; the count written, or -1 with errno. */
NTAPI_API int32_t NTapi_write(int32_t fd, const void* buf, uint32_t n);
/* Moves the position; the resulting offset, or -1 with errno (EOVERFLOW when it would exceed 32
 * bits: the position then stays where it was). */
NTAPI_API int32_t NTapi_lseek(int32_t fd, int32_t off, int32_t whence);
/* Moves the position by a 64-bit offset; the resulting offset, or -1 (all bits set) with errno. */
NTAPI_API int64_t NTapi_lseek64(int32_t fd, int64_t off, int32_t whence);
/* Cuts or extends the file open as fd to length bytes; 0, or -1 with errno. */
NTAPI_API int32_t NTapi_ftruncate(int32_t fd, int64_t length);
/* Closes fd; 0, or -1 with errno. */
NTAPI_API int32_t NTapi_close(int32_t fd);
/* The value of an environment variable, or NULL when unset. */
NTAPI_API char* NTapi_getenv(const char* name);
/* Opens a directory for reading; a handle, or NULL with errno. */
NTAPI_API NTapi_DIR* NTapi_opendir(const char* path);
/* The next entry, valid until the next call on the handle; NULL at the end. */
NTAPI_API NTapi_dirent* NTapi_readdir(NTapi_DIR* dir);
/* Closes the handle; 0, or -1 with errno. */
NTAPI_API int32_t NTapi_closedir(NTapi_DIR* dir);

#ifdef __cplusplus
}
#endif

#endif /* TESKUAPI_H */
