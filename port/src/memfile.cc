// In-memory files: a test hook of the port for the fuzz targets, which give a reader new file
// contents on every run. A path set here is opened for reading from a memfd holding the bytes
// instead of from the file system; creating, truncating and writing on disk for each input
// costs more than the parsing it feeds. Nothing in the library or the tools sets one.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "port/port.h"

namespace {

struct MemFile {
    std::string native;
    int fd;
};

struct Table {
    std::mutex mu;
    std::vector<MemFile> files;
};

Table& table() {
    static port::Forever<Table> t;
    return t.get();
}

}  // namespace

namespace port {

std::atomic<bool> g_memfiles{false};

int memfile_set(const char* native, const void* data, size_t size) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    int fd = -1;
    for (const MemFile& f : t.files)
        if (f.native == native) fd = f.fd;
    if (fd < 0) {
        fd = memfd_create("teskcli-memfile", MFD_CLOEXEC);
        if (fd < 0) return errno;
        t.files.push_back(MemFile{native, fd});
        g_memfiles.store(true, std::memory_order_release);
    }
    if (ftruncate(fd, 0) != 0) return errno;
    const char* p = static_cast<const char*>(data);
    for (off_t at = 0; size > 0;) {
        ssize_t n = retry_eintr([&] { return pwrite(fd, p, size, at); });
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int memfile_open_slow(const char* native, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return -2;
    int fd = -1;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        for (const MemFile& f : t.files)
            if (f.native == native) fd = f.fd;
    }
    if (fd < 0) return -2;
    // A descriptor of its own (its own offset) on the same memory.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return retry_eintr([&] { return open(self, O_RDONLY | O_CLOEXEC); });
}

}  // namespace port
