#include "ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "port/port.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The user QALPORT_IPCOWNER names (a user name or a numeric id): false when unset or unknown.
// Looked up again only when the setting changes.
bool service_uid(uid_t* out) {
    const char* v = getenv("QALPORT_IPCOWNER");
    if (v == nullptr || v[0] == '\0') return false;
    static std::mutex mu;
    static char seen[256];
    static bool known = false;
    static uid_t uid = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (strcmp(seen, v) != 0) {
        known = false;
        size_t digits = strspn(v, "0123456789");
        if (v[digits] == '\0' && digits < 10) {
            uid = static_cast<uid_t>(strtoul(v, nullptr, 10));
            known = true;
        } else {
            struct passwd pw, *found = nullptr;
            char buf[4096];
            if (getpwnam_r(v, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
                uid = found->pw_uid;
                known = true;
            }
        }
        // A setting too long to remember is looked up on every call.
        if (strlen(v) < sizeof seen)
            memcpy(seen, v, strlen(v) + 1);
        else
            seen[0] = '\0';
    }
    *out = uid;
    return known;
}

// Maps the failure of an open that must not follow a link: a link or a non-folder in the way is
// refused, not reported as a missing file.
DWORD open_error(int err) {
    if (err == ELOOP || err == ENOTDIR) return ERROR_ACCESS_DENIED;
    return port::win_error_from_errno(err);
}

// Opens the folder `name` below `at` (AT_FDCWD: a path), making it when missing and `make` is
// set, and checks it. A folder this call made gets folder_mode() exactly.
DWORD open_folder(int at, const char* name, bool make, int* out) {
    *out = -1;
    bool made = false;
    int fd = port::retry_eintr([&] { return openat(at, name, kDirFlags); });
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(at, name, port::folder_mode()) == 0)
            made = true;
        else if (errno != EEXIST)
            return port::win_error_from_errno(errno);
        fd = port::retry_eintr([&] { return openat(at, name, kDirFlags); });
    }
    if (fd < 0) return open_error(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return port::win_error_from_errno(e);
    }
    // The umask narrowed the mode of what mkdir made: set it explicitly.
    if (made && st.st_uid == geteuid() && fchmod(fd, port::folder_mode()) == 0)
        st.st_mode = (st.st_mode & ~07777) | port::folder_mode();
    if (DWORD e = port::check_ipc_entry(st, true)) {
        close(fd);
        return e;
    }
    *out = fd;
    return ERROR_SUCCESS;
}

// Makes the missing folders above the IPC folder (with the folder mode; they are not checked:
// the path to the IPC folder is the installation's choice).
DWORD make_parents(const char* dir) {
    char buf[4096];
    size_t len = strlen(dir);
    if (len >= sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(buf, dir, len + 1);
    while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';
    for (size_t i = 1; i < len; ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        if (mkdir(buf, port::folder_mode()) == 0) {
            int fd = open(buf, kDirFlags);
            if (fd >= 0) {
                fchmod(fd, port::folder_mode());
                close(fd);
            }
        } else if (errno != EEXIST) {
            return port::win_error_from_errno(errno);
        }
        buf[i] = '/';
    }
    return ERROR_SUCCESS;
}

// The verdict of open_ipc_folder(sub, false) without its descriptors: the IPC folder and its
// subfolder looked at in place (no link followed at either), two system calls instead of six.
// The caller goes on by path in either case, so a descriptor held meanwhile would pin nothing.
DWORD check_folder(const char* sub) {
    char path[4096];
    size_t len = strlen(port::ipc_dir());
    if (len >= sizeof path) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(path, port::ipc_dir(), len + 1);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';  // a trailing slash follows links
    struct stat st;
    if (lstat(path, &st) != 0) return open_error(errno);
    if (DWORD e = port::check_ipc_entry(st, true)) return e;
    int w = snprintf(path + len, sizeof path - len, "/%s", sub);
    if (w < 0 || static_cast<size_t>(w) >= sizeof path - len) return ERROR_FILENAME_EXCED_RANGE;
    if (lstat(path, &st) != 0) return open_error(errno);
    return port::check_ipc_entry(st, true);
}

DWORD build(const char* sub, const char* leaf, char* out, size_t size, bool make) {
    size_t n = strnlen(leaf, port::kMaxObjectName + 1);
    if (n == 0 || strchr(leaf, '/') != nullptr || strchr(leaf, '\\') != nullptr ||
        strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0)
        return ERROR_INVALID_NAME;
    if (n > port::kMaxObjectName) return ERROR_FILENAME_EXCED_RANGE;
    int w = snprintf(out, size, "%s/%s/%s", port::ipc_dir(), sub, leaf);
    if (w < 0 || static_cast<size_t>(w) >= size) return ERROR_FILENAME_EXCED_RANGE;
    if (!make) return check_folder(sub);
    int fd = -1;
    if (DWORD e = port::open_ipc_folder(sub, make, &fd)) return e;
    close(fd);
    return ERROR_SUCCESS;
}

bool starts_with(const char* s, const char* prefix, bool nocase) {
    size_t n = strlen(prefix);
    return nocase ? strncasecmp(s, prefix, n) == 0 : strncmp(s, prefix, n) == 0;
}

}  // namespace

namespace port {

const char* ipc_dir() {
    const char* d = getenv("QALPORT_IPCDIR");
    return d != nullptr && d[0] != '\0' ? d : "/dev/shm/teskcli";
}

DWORD object_path(const char* name, char* out, size_t size, bool make_dirs) {
    if (name == nullptr) return ERROR_INVALID_NAME;
    if (starts_with(name, "Global\\", true)) return build("Global", name + 7, out, size, make_dirs);
    if (starts_with(name, "Local\\", true)) return build("Local", name + 6, out, size, make_dirs);
    return build("Local", name, out, size, make_dirs);
}

DWORD pipe_path(const char* name, char* out, size_t size, bool make_dirs) {
    if (name == nullptr || !starts_with(name, "\\\\.\\pipe\\", true)) return ERROR_INVALID_NAME;
    return build("pipe", name + 9, out, size, make_dirs);
}

mode_t object_mode() {
    mode_t m = 0660;
    if (const char* s = getenv("QALPORT_IPCMODE")) {
        char* end = nullptr;
        unsigned long v = strtoul(s, &end, 8);
        if (end != s && *end == '\0' && v <= 0777) m = static_cast<mode_t>(v);
    }
    return m & ~static_cast<mode_t>(0002);
}

mode_t folder_mode() {
    mode_t m = object_mode();
    return m | ((m & 0444) >> 2) | 0700;  // each class that may read may also search
}

bool trusted_owner(uid_t uid) {
    if (uid == 0 || uid == geteuid()) return true;
    uid_t service = 0;
    return service_uid(&service) && uid == service;
}

DWORD check_ipc_entry(const struct stat& st, bool folder) {
    if (folder && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if ((st.st_mode & S_IWOTH) != 0 || !trusted_owner(st.st_uid)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool ipc_folder_problem(char* out, size_t size) {
    if (size == 0) return false;
    std::string dir = ipc_dir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto say = [&](const std::string& line) {
        snprintf(out, size, "%s", line.c_str());
        return true;
    };
    for (const char* sub : {"", "Global", "Local", "pipe", "pipeinfo", ".objtmp"}) {
        const std::string path = sub[0] == '\0' ? dir : dir + "/" + sub;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // nothing below a missing folder either
            return say(path + ": cannot be looked at: " + strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            char to[4096];
            ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
            return say(path + ": a symbolic link" +
                       (n > 0 ? " (to " + std::string(to, static_cast<size_t>(n)) + ")" : ""));
        }
        if (!S_ISDIR(st.st_mode)) return say(path + ": not a folder");
        if ((st.st_mode & S_IWOTH) != 0) {
            char mode[16];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return say(path + ": others may write it (mode " + mode + ")");
        }
        if (!trusted_owner(st.st_uid)) {
            struct passwd pw, *found = nullptr;
            char buf[4096];
            std::string who = "uid " + std::to_string(st.st_uid);
            if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
                who = "user " + std::string(found->pw_name) + " (" + who + ")";
            const char* service = getenv("QALPORT_IPCOWNER");
            return say(path + ": owned by " + who + ", not root, this process's user or " +
                       (service != nullptr && service[0] != '\0'
                            ? "QALPORT_IPCOWNER's (" + std::string(service) + ")"
                            : std::string("a service user (QALPORT_IPCOWNER is not set)")));
        }
    }
    snprintf(out, size, "%s", dir.c_str());
    return false;
}

DWORD open_ipc_folder(const char* sub, bool make, int* fd) {
    *fd = -1;
    char dir[4096];
    size_t len = strlen(ipc_dir());
    if (len >= sizeof dir) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(dir, ipc_dir(), len + 1);
    while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';  // a trailing slash follows links
    int root = -1;
    DWORD err = open_folder(AT_FDCWD, dir, make, &root);
    if (err == ERROR_FILE_NOT_FOUND && make) {  // a folder above it is missing too
        if (DWORD e = make_parents(dir)) return e;
        err = open_folder(AT_FDCWD, dir, make, &root);
    }
    if (err != ERROR_SUCCESS) return err;
    if (sub == nullptr) {
        *fd = root;
        return ERROR_SUCCESS;
    }
    DWORD e = open_folder(root, sub, make, fd);
    close(root);
    return e;
}

}  // namespace port
