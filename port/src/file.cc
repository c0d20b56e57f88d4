// Files on Windows paths: CreateFileA (regular files, "\\.\X:" drive devices, and the pipe
// namespace handed to pipe.cc), ReadFile, WriteFile, FlushFileBuffers and SetFilePointer on the
// handles it gives, and the path calls MoveFileExA, DeleteFileA, GetTempFileNameA and
// GetFileAttributesA. Every path goes through port::native_path.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "handle.h"
#include "pipe.h"
#include "port/port.h"

namespace {

constexpr size_t kMaxPath = 260;  // Windows paths the callers hand in fit this

struct FileHandle : port::Handle {
    explicit FileHandle(int f) : Handle(port::HandleKind::kFile), fd(f) {}
    ~FileHandle() override { close(fd); }
    int fd;
};

BOOL failed(DWORD err) {
    SetLastError(err);
    return FALSE;
}

HANDLE failed_handle(DWORD err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
}

// The native path of a Windows path, or the Windows error that stops it.
DWORD to_native(const char* win, char* out, size_t size) {
    if (win == nullptr || win[0] == '\0') return ERROR_PATH_NOT_FOUND;
    int err = port::native_path(win, out, size);
    return err == 0 ? ERROR_SUCCESS : port::win_error_from_errno(err);
}

// Windows tells a missing file (2) from a missing folder on the way to it (3).
DWORD missing_error(const char* native) {
    const char* slash = strrchr(native, '/');
    if (slash == nullptr) return ERROR_FILE_NOT_FOUND;  // relative: the current folder
    char dir[4096];
    size_t n = slash == native ? 1 : static_cast<size_t>(slash - native);
    if (n >= sizeof dir) return ERROR_PATH_NOT_FOUND;
    memcpy(dir, native, n);
    dir[n] = '\0';
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD error_for(int err, const char* native) {
    if (err == ENOENT) return missing_error(native);
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return port::win_error_from_errno(err);
}

// "\\.\X:" (optionally followed by a path) is drive X; other device names name nothing here.
bool device_path(const char* name, char* out, size_t size, DWORD* err) {
    const char* rest = name + 4;
    if (!isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' ||
        (rest[2] != '\0' && rest[2] != '\\' && rest[2] != '/')) {
        *err = ERROR_FILE_NOT_FOUND;
        return false;
    }
    char win[kMaxPath + 4];
    int w = snprintf(win, sizeof win, "%c:\\%s", rest[0], rest[2] == '\0' ? "" : rest + 3);
    if (w < 0 || static_cast<size_t>(w) >= sizeof win) {
        *err = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    *err = to_native(win, out, size);
    return *err == ERROR_SUCCESS;
}

// Share modes between port handles: a handle opened without sharing excludes every other
// handle of the file, as on Windows; handles that share coexist. (Readers and writers that do
// not go through CreateFileA are not affected.)
DWORD take_share_lock(int fd, DWORD share) {
    int op = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 ? LOCK_EX : LOCK_SH;
    if (port::retry_eintr([&] { return flock(fd, op | LOCK_NB); }) == 0) return ERROR_SUCCESS;
    return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : port::win_error_from_errno(errno);
}

HANDLE open_file(const char* name, DWORD access, DWORD share, DWORD disposition) {
    char path[4096];
    int acc;
    if ((access & GENERIC_READ) != 0 && (access & GENERIC_WRITE) != 0)
        acc = O_RDWR;
    else if ((access & GENERIC_WRITE) != 0)
        acc = O_WRONLY;
    else if ((access & GENERIC_READ) != 0)
        acc = O_RDONLY;
    else
        acc = O_PATH;  // no data access: the handle only names the file

    if (strncmp(name, "\\\\.\\", 4) == 0) {
        DWORD err;
        if (!device_path(name, path, sizeof path, &err)) return failed_handle(err);
        if (disposition != OPEN_EXISTING) return failed_handle(ERROR_ACCESS_DENIED);
        // A drive opened as a device: the handle names its root folder.
        int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) return failed_handle(error_for(errno, path));
        FileHandle* h = port::alloc<FileHandle>(fd);
        if (h == nullptr) {
            close(fd);
            return failed_handle(ERROR_NOT_ENOUGH_MEMORY);
        }
        SetLastError(ERROR_SUCCESS);
        return h;
    }

    if (DWORD e = to_native(name, path, sizeof path)) return failed_handle(e);
    bool truncate = false;
    bool create = false;
    switch (disposition) {
        case CREATE_NEW:
            create = true;
            break;
        case CREATE_ALWAYS:
            create = truncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            create = true;
            break;
        case TRUNCATE_EXISTING:
            if ((access & GENERIC_WRITE) == 0) return failed_handle(ERROR_INVALID_PARAMETER);
            truncate = true;
            break;
        default:
            return failed_handle(ERROR_INVALID_PARAMETER);
    }
    if (acc == O_PATH && (create || truncate)) acc = O_RDONLY;

    int fd = -1;
    bool existed = true;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (create) {
            // Exclusive first, so that "existed" is known without a race.
            fd = open(path, acc | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
            if (fd >= 0) {
                existed = false;
                break;
            }
            if (errno != EEXIST || disposition == CREATE_NEW) {
                int err = errno;
                return failed_handle(err == EEXIST ? ERROR_FILE_EXISTS : error_for(err, path));
            }
        }
        // A read-only handle cannot truncate afterwards; let open do it.
        int extra = truncate && acc == O_RDONLY ? O_TRUNC : 0;
        // Non-blocking, so that a FIFO under the name cannot stall the caller in open.
        fd = open(path, acc | extra | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && !(create && errno == ENOENT && attempt < 8))
            return failed_handle(error_for(errno, path));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return failed_handle(ERROR_ACCESS_DENIED);  // folders are no files to Windows callers
    }
    // Regular files ignore the flag; anything else gets blocking reads and writes back.
    if (!S_ISREG(st.st_mode) && acc != O_PATH && fcntl(fd, F_SETFL, 0) != 0) {
        int err = errno;
        close(fd);
        return failed_handle(port::win_error_from_errno(err));
    }
    if (acc != O_PATH) {
        if (DWORD e = take_share_lock(fd, share)) {
            close(fd);
            return failed_handle(e);
        }
    }
    if (truncate && existed && acc != O_RDONLY && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        return failed_handle(port::win_error_from_errno(err));
    }
    // CREATE_ALWAYS and OPEN_ALWAYS tell the caller that the file was already there.
    bool tell = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    FileHandle* h = port::alloc<FileHandle>(fd);
    if (h == nullptr) {
        close(fd);
        if (!existed) unlink(path);  // leave no file behind that the failed call made
        return failed_handle(ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(tell ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

FileHandle* file_of(port::Handle* h) {
    if (h->kind != port::HandleKind::kFile) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<FileHandle*>(h);
}

std::atomic<uint32_t> g_temp_seq{0};

}  // namespace

int port::not_regular_error(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
}

int port::open_nonblocking(const char* native, int flags, unsigned mode, struct stat* st) {
    int fd = memfile_open(native, flags);
    if (fd == -2)
        fd = retry_eintr([&] { return open(native, flags | O_NONBLOCK | O_CLOEXEC, mode); });
    if (fd < 0) return -1;
    // F_SETFL sets only the status flags: of those the caller may have asked for O_APPEND.
    if (fstat(fd, st) != 0 || fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int port::open_regular(const char* native, int flags) {
    struct stat st;
    int fd = open_nonblocking(native, flags, 0, &st);
    if (fd < 0) return -1;
    if (int err = not_regular_error(st)) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

extern "C" HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                              DWORD disposition, DWORD flags, HANDLE template_file) {
    (void)sa;             // descriptors are recorded only; inheritance has no meaning here
    (void)flags;          // attributes and FILE_FLAG_NO_BUFFERING change nothing here
    (void)template_file;  // not supported, as on most Windows file systems
    if (uint32_t e = port::fault_check("CreateFileA")) return failed_handle(e);
    if (name == nullptr) return failed_handle(ERROR_INVALID_PARAMETER);
    if (port::is_pipe_name(name)) return port::pipe_open_client(name);
    return open_file(name, access, share, disposition);
}

extern "C" BOOL ReadFile(HANDLE h, void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
    if (done != nullptr) *done = 0;
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("ReadFile")) return failed(e);
    if (overlapped != nullptr || (buffer == nullptr && bytes != 0))
        return failed(ERROR_INVALID_PARAMETER);
    DWORD dummy = 0;
    DWORD* out = done != nullptr ? done : &dummy;
    if (p->kind == port::HandleKind::kPipe) return port::pipe_read(p, buffer, bytes, out);
    FileHandle* f = file_of(p);
    if (f == nullptr) return FALSE;
    // A file read stops only at the end of the file or on an error.
    char* b = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < bytes) {
        ssize_t n = port::retry_eintr([&] { return read(f->fd, b + total, bytes - total); });
        if (n < 0) {
            *out = total;
            port::set_last_error_from_errno(errno);
            return FALSE;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    *out = total;
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE h, const void* buffer, DWORD bytes, DWORD* done,
                          void* overlapped) {
    if (done != nullptr) *done = 0;
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("WriteFile")) return failed(e);
    if (overlapped != nullptr || (buffer == nullptr && bytes != 0))
        return failed(ERROR_INVALID_PARAMETER);
    DWORD dummy = 0;
    DWORD* out = done != nullptr ? done : &dummy;
    if (p->kind == port::HandleKind::kPipe) return port::pipe_write(p, buffer, bytes, out);
    FileHandle* f = file_of(p);
    if (f == nullptr) return FALSE;
    const char* b = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < bytes) {
        ssize_t n = port::retry_eintr([&] { return write(f->fd, b + total, bytes - total); });
        if (n < 0) {
            *out = total;
            port::set_last_error_from_errno(errno);
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    *out = total;
    return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE h) {
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("FlushFileBuffers")) return failed(e);
    if (p->kind == port::HandleKind::kPipe) return TRUE;  // every write is already delivered
    FileHandle* f = file_of(p);
    if (f == nullptr) return FALSE;
    if (port::retry_eintr([&] { return fsync(f->fd); }) != 0) {
        port::set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distance_high, DWORD method) {
    port::Handle* p = port::handle_of(h);
    if (p == nullptr) return INVALID_SET_FILE_POINTER;
    if (uint32_t e = port::fault_check("SetFilePointer")) {
        SetLastError(e);
        return INVALID_SET_FILE_POINTER;
    }
    FileHandle* f = file_of(p);
    if (f == nullptr) return INVALID_SET_FILE_POINTER;
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Without the high word the distance is a signed 32-bit value; with it, the two words form
    // one signed 64-bit distance.
    int64_t d = distance_high == nullptr
                    ? distance
                    : static_cast<int64_t>(
                          (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                          static_cast<uint32_t>(distance));
    off_t cur = lseek(f->fd, 0, SEEK_CUR);
    if (cur < 0) {
        port::set_last_error_from_errno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    off_t base = whence == SEEK_SET ? 0 : cur;
    if (whence == SEEK_END) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) {
            port::set_last_error_from_errno(errno);
            return INVALID_SET_FILE_POINTER;
        }
        base = st.st_size;
    }
    if (base + d < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    off_t pos = lseek(f->fd, base + d, SEEK_SET);
    if (pos < 0) {
        port::set_last_error_from_errno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high != nullptr)
        *distance_high = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    // The low word may itself be 0xFFFFFFFF; GetLastError then tells success from failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos);
}

extern "C" BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
    if (uint32_t e = port::fault_check("MoveFileExA")) return failed(e);
    if (from == nullptr || to == nullptr ||
        (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) !=
            0)
        return failed(ERROR_INVALID_PARAMETER);
    char src[4096], dst[4096];
    if (DWORD e = to_native(from, src, sizeof src)) return failed(e);
    if (DWORD e = to_native(to, dst, sizeof dst)) return failed(e);
    int r;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        r = rename(src, dst);  // replaces the target in one step: readers see old or new
    } else {
        r = renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) {
            // A file system without the flag: a hard link fails on an existing target just the
            // same, and then the old name goes.
            r = link(src, dst);
            if (r == 0 && unlink(src) != 0) {
                int err = errno;
                unlink(dst);
                errno = err;
                r = -1;
            }
        }
    }
    if (r == 0) return TRUE;
    int err = errno;
    struct stat st;
    switch (err) {
        case EEXIST:
        case ENOTEMPTY:
        case EISDIR:
            // A folder is never replaced, as on Windows; without the flag nothing is.
            if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && lstat(dst, &st) == 0 &&
                S_ISDIR(st.st_mode))
                return failed(ERROR_ACCESS_DENIED);
            return failed(ERROR_ALREADY_EXISTS);
        case ENOENT:
            return failed(lstat(src, &st) != 0 ? missing_error(src) : ERROR_PATH_NOT_FOUND);
        default:
            return failed(error_for(err, dst));
    }
}

extern "C" BOOL DeleteFileA(const char* path) {
    if (uint32_t e = port::fault_check("DeleteFileA")) return failed(e);
    if (path == nullptr) return failed(ERROR_INVALID_PARAMETER);
    char native[4096];
    if (DWORD e = to_native(path, native, sizeof native)) return failed(e);
    if (unlink(native) != 0) return failed(error_for(errno, native));
    return TRUE;
}

extern "C" DWORD GetTempFileNameA(const char* dir, const char* prefix, DWORD unique, char* out) {
    if (uint32_t e = port::fault_check("GetTempFileNameA")) {
        SetLastError(e);
        return 0;
    }
    if (dir == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char pre[4] = {};
    if (prefix != nullptr) strncpy(pre, prefix, 3);
    size_t dlen = strlen(dir);
    // Room for the separator, three prefix characters, four hex digits and ".TMP".
    if (dlen + 13 >= kMaxPath) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    bool sep = dlen > 0 && dir[dlen - 1] != '\\' && dir[dlen - 1] != '/' && dir[dlen - 1] != ':';
    auto form = [&](uint32_t n, char* name) {
        snprintf(name, kMaxPath, "%s%s%s%X.TMP", dir, sep ? "\\" : "", pre, n & 0xFFFFu);
    };
    if (unique != 0) {
        form(unique, out);
        return unique;
    }
    char native_dir[4096];
    if (DWORD e = to_native(dir[0] != '\0' ? dir : ".", native_dir, sizeof native_dir)) {
        SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_DIRECTORY : e);
        return 0;
    }
    struct stat st;
    if (stat(native_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // Start somewhere different in every process and call, then step past names in use.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t start = static_cast<uint32_t>(ts.tv_nsec / 1000) ^
                     (static_cast<uint32_t>(getpid()) * 2654435761u) ^
                     g_temp_seq.fetch_add(0x9E37, std::memory_order_relaxed);
    for (uint32_t i = 0; i < 0xFFFFu; ++i) {
        uint32_t n = (start + i) & 0xFFFFu;
        if (n == 0) continue;
        char name[kMaxPath];
        form(n, name);
        char native[4096];
        if (DWORD e = to_native(name, native, sizeof native)) {
            SetLastError(e);
            return 0;
        }
        int fd = open(native, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            memcpy(out, name, strlen(name) + 1);
            return n;
        }
        if (errno != EEXIST) {
            port::set_last_error_from_errno(errno);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

extern "C" DWORD GetFileAttributesA(const char* path) {
    if (uint32_t e = port::fault_check("GetFileAttributesA")) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    char native[4096];
    if (DWORD e = to_native(path, native, sizeof native)) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(native, &st) != 0) {
        SetLastError(error_for(errno, native));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
