// The kernel's list of this process's mappings (/proc/self/maps), read line by line through a
// stack buffer: no allocation and no lock, so a crash handler may use it.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "port/port.h"

namespace port {

struct MapLine {
    uintptr_t lo, hi;
    char perms[5];
    bool file;         // backed by a file (a path that is not a [pseudo] name)
    const char* path;  // the rest of the line after the inode; valid only during the call
};

inline uintptr_t maps_hex(const char*& p) {
    uintptr_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else
            return v;
    }
}

// Parses "lo-hi perms offset dev inode   path".
inline bool maps_parse_line(const char* p, MapLine* out) {
    out->lo = maps_hex(p);
    if (*p++ != '-') return false;
    out->hi = maps_hex(p);
    if (*p++ != ' ') return false;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == '\0') return false;
        out->perms[i] = p[i];
    }
    out->perms[4] = '\0';
    p += 4;
    for (int field = 0; field < 3; ++field) {  // offset, device, inode
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    out->file = *p != '\0' && *p != '[';
    out->path = p;
    return true;
}

// Calls fn(line) for each mapping in address order until it returns true. Reads in chunks into
// a stack buffer. Returns false when the list cannot be read.
template <typename F>
bool each_mapping(F&& fn) {
    int fd = retry_eintr([] { return open("/proc/self/maps", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    char buf[8192];
    size_t have = 0;
    bool stop = false;
    while (!stop) {
        ssize_t n = retry_eintr([&] { return read(fd, buf + have, sizeof buf - 1 - have); });
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        buf[have] = '\0';
        char* start = buf;
        char* nl;
        while (!stop && (nl = strchr(start, '\n')) != nullptr) {
            *nl = '\0';
            MapLine line;
            if (maps_parse_line(start, &line)) stop = fn(line);
            start = nl + 1;
        }
        size_t rest = have - static_cast<size_t>(start - buf);
        if (rest == sizeof buf - 1) rest = 0;  // a line longer than the buffer: drop it
        memmove(buf, start, rest);
        have = rest;
    }
    close(fd);
    return true;
}

}  // namespace port
