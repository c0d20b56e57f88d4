// The portable system-call layer over POSIX: the product's flag and whence numbers become the
// native ones, Windows paths become native paths, and failures leave errno as POSIX sets it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "port/port.h"
#include "teskuapi.h"

static_assert(offsetof(NTapi_dirent, d_name) == 10, "entry name must begin at byte 10");

struct NTapi_DIR {
    DIR* dir;
    NTapi_dirent entry;
};

namespace {

// A planned fault of operation op: errno is set to the planned value.
bool faulted(const char* op) {
    if (uint32_t e = port::fault_check(op)) {
        errno = static_cast<int>(e);
        return true;
    }
    return false;
}

constexpr int32_t kKnownFlags = 3 | NTAPI_O_APPEND | NTAPI_O_CREAT | NTAPI_O_TRUNC | NTAPI_O_EXCL |
                                NTAPI_O_TEXT | NTAPI_O_BINARY | NTAPI_O_NOFOLLOW;

// The native open flags, or -1 for an access mode of 3 or a flag this layer does not know.
// Text and binary mode mean nothing here: files are read as they are.
int native_flags(int32_t flags) {
    if ((flags & ~kKnownFlags) != 0) return -1;
    int f = 0;
    switch (flags & 3) {
        case NTAPI_O_RDONLY:
            f = O_RDONLY;
            break;
        case NTAPI_O_WRONLY:
            f = O_WRONLY;
            break;
        case NTAPI_O_RDWR:
            f = O_RDWR;
            break;
        default:
            return -1;
    }
    if (flags & NTAPI_O_APPEND) f |= O_APPEND;
    if (flags & NTAPI_O_CREAT) f |= O_CREAT;
    if (flags & NTAPI_O_TRUNC) f |= O_TRUNC;
    if (flags & NTAPI_O_EXCL) f |= O_EXCL;
    // Without taking a terminal (the open never waits on a FIFO in any case).
    if (flags & NTAPI_O_NOFOLLOW) f |= O_NOFOLLOW | O_NOCTTY;
    return f | O_CLOEXEC;
}

// Descriptors that NTapi_open opened read-only on something other than a regular file: a
// directory, a FIFO, a socket or a device. Every caller reads configuration, message or product
// files through them, and a FIFO may never deliver a byte while /dev/zero never ends, so reads and
// seeks on them fail at once (port::not_regular_error: EISDIR, EOPNOTSUPP), as a failed read of
// the file would. A descriptor above the table is refused at the open instead.
constexpr int kMarkedFds = 1 << 16;
std::atomic<uint64_t> g_not_regular[kMarkedFds / 64];

void mark(int fd, bool on) {
    if (fd < 0 || fd >= kMarkedFds) return;
    uint64_t bit = uint64_t{1} << (fd % 64);
    if (on)
        g_not_regular[fd / 64].fetch_or(bit, std::memory_order_relaxed);
    else if (g_not_regular[fd / 64].load(std::memory_order_relaxed) & bit)
        g_not_regular[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
}

// The errno that refuses a read or seek on fd, or 0. The mark is checked against the descriptor
// itself, so one closed by other means and reused for a regular file reads normally.
int refusal(int fd) {
    if (fd < 0 || fd >= kMarkedFds) return 0;
    uint64_t bit = uint64_t{1} << (fd % 64);
    if (__builtin_expect((g_not_regular[fd / 64].load(std::memory_order_relaxed) & bit) == 0, 1))
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;  // the call itself then fails with the real error
    int err = port::not_regular_error(st);
    if (err == 0) mark(fd, false);
    return err;
}

bool refused(int fd) {
    if (int err = refusal(fd)) {
        errno = err;
        return true;
    }
    return false;
}

int native_whence(int32_t whence) {
    switch (whence) {
        case NTAPI_SEEK_SET:
            return SEEK_SET;
        case NTAPI_SEEK_CUR:
            return SEEK_CUR;
        case NTAPI_SEEK_END:
            return SEEK_END;
        default:
            return -1;
    }
}

}  // namespace

extern "C" {

NTAPI_API int32_t NTapi_open(const char* path, int32_t flags, ...) {
    mode_t mode = 0;
    if (flags & NTAPI_O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (faulted("NTapi_open")) return -1;
    const int f = native_flags(flags);
    if (f < 0) {
        errno = EINVAL;
        return -1;
    }
    char native[PATH_MAX];
    if (int e = port::native_path(path, native, sizeof native)) {
        errno = e;
        return -1;
    }
    struct stat st;
    int fd = port::open_nonblocking(native, f, mode & 07777, &st);
    if (fd < 0) return -1;
    // NTAPI_O_NOFOLLOW: only a regular file, checked on the descriptor opened, so nothing can be
    // swapped in between, and only one that a trusted user owns (another user who could plant it
    // in a shared folder could also read, truncate or forge what is written to it).
    if ((flags & NTAPI_O_NOFOLLOW) != 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    if ((flags & NTAPI_O_NOFOLLOW) != 0 && !port::trusted_owner(st.st_uid)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    int err = (flags & 3) == NTAPI_O_RDONLY ? port::not_regular_error(st) : 0;
    if (err != 0 && fd >= kMarkedFds) {
        close(fd);
        errno = err;
        return -1;
    }
    mark(fd, err != 0);
    return fd;
}

NTAPI_API int32_t NTapi_read(int32_t fd, void* buf, uint32_t n) {
    if (faulted("NTapi_read") || refused(fd)) return -1;
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(port::retry_eintr([&] { return read(fd, buf, n); }));
}

NTAPI_API int32_t NTapi_write(int32_t fd, const void* buf, uint32_t n) {
    if (faulted("NTapi_write")) return -1;
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(port::retry_eintr([&] { return write(fd, buf, n); }));
}

NTAPI_API int32_t NTapi_lseek(int32_t fd, int32_t off, int32_t whence) {
    if (faulted("NTapi_lseek") || refused(fd)) return -1;
    int w = native_whence(whence);
    if (w < 0) {
        errno = EINVAL;
        return -1;
    }
    // A result beyond 32 bits is refused, and the position is put back where it was.
    off_t before = 0;
    if (w == SEEK_END) {
        before = lseek(fd, 0, SEEK_CUR);
        if (before < 0) return -1;
    }
    off_t r = lseek(fd, off, w);
    if (r > INT32_MAX) {
        if (w == SEEK_CUR) before = r - off;
        if (w != SEEK_SET) lseek(fd, before, SEEK_SET);
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(r);
}

NTAPI_API int64_t NTapi_lseek64(int32_t fd, int64_t off, int32_t whence) {
    if (faulted("NTapi_lseek64") || refused(fd)) return -1;
    int w = native_whence(whence);
    if (w < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(off), w));
}

NTAPI_API int32_t NTapi_ftruncate(int32_t fd, int64_t length) {
    if (faulted("NTapi_ftruncate")) return -1;
    return port::retry_eintr([&] { return ftruncate(fd, static_cast<off_t>(length)); });
}

NTAPI_API int32_t NTapi_close(int32_t fd) {
    // A close interrupted by a signal has still released the descriptor: never retry it.
    mark(fd, false);
    return close(fd);
}

NTAPI_API char* NTapi_getenv(const char* name) { return getenv(name); }

NTAPI_API NTapi_DIR* NTapi_opendir(const char* path) {
    if (faulted("NTapi_opendir")) return nullptr;
    char native[PATH_MAX];
    if (int e = port::native_path(path, native, sizeof native)) {
        errno = e;
        return nullptr;
    }
    DIR* d = opendir(native);
    if (d == nullptr) return nullptr;
    auto* h = static_cast<NTapi_DIR*>(calloc(1, sizeof(NTapi_DIR)));
    if (h == nullptr) {
        closedir(d);
        errno = ENOMEM;
        return nullptr;
    }
    h->dir = d;
    return h;
}

NTAPI_API NTapi_dirent* NTapi_readdir(NTapi_DIR* h) {
    if (h == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    struct dirent* e = readdir(h->dir);
    if (e == nullptr) return nullptr;
    h->entry.d_ino = static_cast<uint32_t>(e->d_ino);
    h->entry.d_off = static_cast<uint32_t>(e->d_off);
    size_t len = strnlen(e->d_name, sizeof h->entry.d_name - 1);
    memcpy(h->entry.d_name, e->d_name, len);
    h->entry.d_name[len] = '\0';
    h->entry.d_reclen = static_cast<uint16_t>(offsetof(NTapi_dirent, d_name) + len + 1);
    return &h->entry;
}

NTAPI_API int32_t NTapi_closedir(NTapi_DIR* h) {
    if (h == nullptr) {
        errno = EBADF;
        return -1;
    }
    int r = closedir(h->dir);
    free(h);
    return r;
}

}  // extern "C"
