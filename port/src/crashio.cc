// The async-signal-safe calls of crashio.h: plain system calls on buffers the caller or this
// file owns (no allocation, no lock), and environment reads that walk environ directly.
#include "port/crashio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "maps.h"
#include "port/port.h"

extern char** environ;

namespace {

constexpr size_t kNativeMax = 4096;
constexpr uint32_t kErrorWriteProtect = 19;  // the medium is write-protected

// A seam failure in errno terms: the plan gives Windows errors for Windows calls.
int seam(const char* op) {
    uint32_t e = port::fault_check(op);
    if (e == 0) return 0;
    switch (e) {
        case ERROR_DISK_FULL:
            return ENOSPC;
        case kErrorWriteProtect:
            return EROFS;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        default:
            return EIO;
    }
}

void hex4(uint32_t v, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 3; i >= 0; --i) {
        out[i] = kHex[v & 0xF];
        v >>= 4;
    }
}

// The native path of a stored path (port::native_path allocates nothing).
int to_native(const char* path, char* out, size_t size) {
    return port::native_path(path, out, size);
}

}  // namespace

namespace port {

long crash_getenv(const char* name, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (seam("GetEnvironmentVariableA") != 0) return -1;
    size_t nlen = strlen(name);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, name, nlen) != 0 || (*e)[nlen] != '=') continue;
        const char* value = *e + nlen + 1;
        size_t vlen = strlen(value);
        if (vlen >= size) return -1;
        memcpy(out, value, vlen + 1);
        return static_cast<long>(vlen);
    }
    return -1;
}

DWORD crash_file_attributes(const char* path) {
    if (seam("GetFileAttributesA") != 0) return INVALID_FILE_ATTRIBUTES;
    char native[kNativeMax];
    if (path == nullptr || to_native(path, native, sizeof native) != 0)
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(native, &st) != 0) return INVALID_FILE_ATTRIBUTES;
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

int crash_probe_dir(const char* dir) {
    if (int e = seam("GetTempFileNameA")) return e;
    char native[kNativeMax];
    if (int e = to_native(dir, native, sizeof native)) return e;
    size_t len = strlen(native);
    // Room for "/qalXXXX.TMP".
    if (len + 13 >= sizeof native) return ENAMETOOLONG;
    if (len > 0 && native[len - 1] != '/') native[len++] = '/';
    memcpy(native + len, "qal", 3);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t start = static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 8);
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t n = (start + i * 0x9E37u) & 0xFFFFu;
        if (n == 0) n = 1;
        hex4(n, native + len + 3);
        memcpy(native + len + 7, ".TMP", 5);
        int fd = retry_eintr([&] {
            return open(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd >= 0) {
            close(fd);
            unlink(native);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int crash_create(const char* path) {
    if (int e = seam("CreateFileA")) return -e;
    char native[kNativeMax];
    if (path == nullptr || path[0] == '\0') return -ENOENT;
    if (int e = to_native(path, native, sizeof native)) return -e;
    // Non-blocking, so that a FIFO under the name cannot stall the open; it is refused below.
    int fd = retry_eintr(
        [&] { return open(native, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600); });
    if (fd < 0) return -errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        err = EACCES;  // the process's memory goes only into a plain file of its own user
    else if (retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        return -err;
    }
    return fd;
}

int crash_write(int fd, const void* data, size_t size, size_t* done) {
    *done = 0;
    if (int e = seam("WriteFile")) return e;
    const char* p = static_cast<const char*>(data);
    while (*done < size) {
        ssize_t n = write(fd, p + *done, size - *done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        *done += static_cast<size_t>(n);
    }
    return 0;
}

int crash_seek(int fd, uint64_t offset) {
    if (int e = seam("SetFilePointer")) return e;
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int crash_truncate(int fd, uint64_t size) {
    return retry_eintr([&] { return ftruncate(fd, static_cast<off_t>(size)); }) != 0 ? errno : 0;
}

void crash_close(int fd) { close(fd); }

void crash_mapping_name(const void* address, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    auto a = reinterpret_cast<uintptr_t>(address);
    each_mapping([&](const MapLine& l) {
        if (l.lo > a) return true;  // the list is in address order: nothing holds the address
        if (a >= l.hi) return false;
        size_t len = strlen(l.path);
        if (len >= size) len = size - 1;
        memcpy(out, l.path, len);
        out[len] = '\0';
        return true;
    });
}

void crash_prepare() { (void)fault_check(""); }

void crash_exit(int code) { _exit(code); }

}  // namespace port
