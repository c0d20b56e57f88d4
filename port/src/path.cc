// Translation of stored Windows paths into native paths, used at every system call that takes a
// path (teskuapi and port alike).
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "port/port.h"

namespace {

// Finds the native root of drive letter d in $QALPORT_DRIVES ("C=/,D=/srv/d"; unset: "C=/").
// Returns false when the drive is not mapped.
bool drive_root(char d, const char** root, size_t* len) {
    const char* map = getenv("QALPORT_DRIVES");
    if (map == nullptr) map = "C=/";
    d = static_cast<char>(toupper(static_cast<unsigned char>(d)));
    for (const char* p = map; *p != '\0';) {
        const char* end = strchr(p, ',');
        if (end == nullptr) end = p + strlen(p);
        if (end - p >= 2 && p[1] == '=' && toupper(static_cast<unsigned char>(p[0])) == d) {
            *root = p + 2;
            *len = static_cast<size_t>(end - (p + 2));
            return *len > 0;
        }
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}

// Calls f(letter, root, length) for every mapped drive of $QALPORT_DRIVES, in order.
template <typename F>
void for_each_drive(F&& f) {
    const char* map = getenv("QALPORT_DRIVES");
    if (map == nullptr) map = "C=/";
    for (const char* p = map; *p != '\0';) {
        const char* end = strchr(p, ',');
        if (end == nullptr) end = p + strlen(p);
        if (end - p >= 3 && p[1] == '=' && isalpha(static_cast<unsigned char>(p[0])))
            f(static_cast<char>(toupper(static_cast<unsigned char>(p[0]))), p + 2,
              static_cast<size_t>(end - (p + 2)));
        p = *end == ',' ? end + 1 : end;
    }
}

// Length of root (without trailing slashes) when it is native's prefix at a component boundary
// (a slash or, as native_path reads it, a backslash); -1 otherwise. The root "/" has length 0 and
// holds every absolute path.
long root_prefix(const char* native, const char* root, size_t len) {
    while (len > 0 && root[len - 1] == '/') --len;
    if (strncmp(native, root, len) != 0) return -1;
    if (native[len] != '\0' && native[len] != '/' && native[len] != '\\') return -1;
    return static_cast<long>(len);
}

}  // namespace

namespace port {

int native_path(const char* win, char* out, size_t size) {
    if (win == nullptr || out == nullptr || size == 0) return EINVAL;
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= size) return false;
        out[n++] = c;
        return true;
    };
    const char* rest = win;
    if (win[0] == '/') {
        // Already native, but users write native directories into configuration values and the
        // library joins them with a name by a backslash: every backslash is a separator here too
        // (a native file name that holds a backslash is therefore out of reach).
    } else if (isalpha(static_cast<unsigned char>(win[0])) && win[1] == ':') {
        const char* root;
        size_t len;
        if (!drive_root(win[0], &root, &len)) return ENOENT;
        for (size_t i = 0; i < len; ++i)
            if (!put(root[i])) return ENAMETOOLONG;
        rest = win + 2;
        // A drive-relative name ("C:x") is taken from the drive's root.
        if (*rest != '\\' && *rest != '/' && *rest != '\0' && out[n - 1] != '/' && !put('/'))
            return ENAMETOOLONG;
        // Avoid a doubled separator after a root that ends in one ("C=/" and "C:\x").
        if ((*rest == '\\' || *rest == '/') && out[n - 1] == '/') ++rest;
    } else if (win[0] == '\\' && (win[1] == '\\' || win[1] == '/')) {
        return ENOENT;  // network and device paths name nothing here
    } else if (win[0] == '\\') {
        // Rooted on the current drive, which is C.
        const char* root;
        size_t len;
        if (!drive_root('C', &root, &len)) return ENOENT;
        for (size_t i = 0; i < len; ++i)
            if (!put(root[i])) return ENAMETOOLONG;
        if (out[n - 1] == '/') ++rest;
    }
    for (; *rest != '\0'; ++rest)
        if (!put(*rest == '\\' ? '/' : *rest)) return ENAMETOOLONG;
    out[n] = '\0';
    return 0;
}

int windows_path(const char* native, char* out, size_t size) {
    if (native == nullptr || out == nullptr || size == 0) return EINVAL;
    if (native[0] != '/') return ENOENT;
    char letter = 0;
    long best = -1;
    for (int pass = 0; pass < 2 && letter == 0; ++pass) {
        for_each_drive([&](char d, const char* root, size_t len) {
            long n;
            if (pass == 0) {
                n = root_prefix(native, root, len);
            } else {
                // Second chance for roots given through a symbolic link.
                char given[PATH_MAX];
                char real[PATH_MAX];
                if (len >= sizeof given) return;
                memcpy(given, root, len);
                given[len] = '\0';
                if (realpath(given, real) == nullptr) return;
                n = root_prefix(native, real, strlen(real));
            }
            if (n > best) {
                best = n;
                letter = d;
            }
        });
    }
    if (letter == 0) return ENOENT;
    const char* rest = native + best;
    while (*rest == '/' || *rest == '\\') ++rest;
    if (size < 4) return ENAMETOOLONG;
    out[0] = letter;
    out[1] = ':';
    out[2] = '\\';
    size_t n = 3;
    for (; *rest != '\0'; ++rest) {
        if (n + 1 >= size) return ENAMETOOLONG;
        out[n++] = *rest == '/' ? '\\' : *rest;
    }
    out[n] = '\0';
    return 0;
}

}  // namespace port
