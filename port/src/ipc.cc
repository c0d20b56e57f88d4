#include "ipc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "port/port.h"

namespace {

// Makes dir and its missing parents with the objects' mode (search bits added for directories).
DWORD make_dirs(const char* dir) {
    char buf[4096];
    size_t len = strlen(dir);
    if (len >= sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(buf, dir, len + 1);
    mode_t m = port::object_mode();
    m |= (m & 0444) >> 2;  // each class that may read may also search
    for (size_t i = 1; i <= len; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, m | 0700) != 0 && errno != EEXIST) return port::win_error_from_errno(errno);
        buf[i] = saved;
    }
    return ERROR_SUCCESS;
}

DWORD build(const char* sub, const char* leaf, char* out, size_t size, bool make) {
    size_t n = strnlen(leaf, port::kMaxObjectName + 1);
    if (n == 0 || strchr(leaf, '/') != nullptr || strchr(leaf, '\\') != nullptr ||
        strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0)
        return ERROR_INVALID_NAME;
    if (n > port::kMaxObjectName) return ERROR_FILENAME_EXCED_RANGE;
    char dir[4096];
    int w = snprintf(dir, sizeof dir, "%s/%s", port::ipc_dir(), sub);
    if (w < 0 || static_cast<size_t>(w) >= sizeof dir) return ERROR_FILENAME_EXCED_RANGE;
    w = snprintf(out, size, "%s/%s", dir, leaf);
    if (w < 0 || static_cast<size_t>(w) >= size) return ERROR_FILENAME_EXCED_RANGE;
    if (!make) return ERROR_SUCCESS;
    struct stat st;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
    return make_dirs(dir);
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

}  // namespace port
