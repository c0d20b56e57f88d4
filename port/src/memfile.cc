// In-memory files: a test hook of the port for the fuzz targets, which give a reader new file
// contents on every run. A path set here is opened for reading from a memfd holding the bytes
// instead of from the file system; creating, truncating and writing on disk for each input
// costs more than the parsing it feeds. Nothing in the library or the tools sets one.
//
// A target sets new bytes and opens them again many thousand times a second, so both stay close
// to free: the bytes go in through a shared mapping of the memfd, only the pages that changed
// (most of a large head of zeros stays as it was), and the size is set only when it changes. An
// open hands out a duplicate of the memfd's descriptor, rewound, as long as no earlier duplicate
// is still open; a second reader at the same time gets a descriptor of its own through
// /proc/self/fd, so that no two open readers ever share an offset.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "port/port.h"

namespace {

constexpr size_t kChunk = 4096;

struct MemFile {
    std::string native;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t size = 0;
    char* map = nullptr;  // MAP_SHARED over the memfd, capacity bytes (at least size)
    size_t capacity = 0;
    std::vector<int> lent;  // duplicates handed out that may still be open
};

struct Table {
    std::mutex mu;
    std::vector<MemFile> files;
};

Table& table() {
    static port::Forever<Table> t;
    return t.get();
}

MemFile* find(Table& t, const char* native) {
    for (MemFile& f : t.files)
        if (f.native == native) return &f;
    return nullptr;
}

// Whether the descriptor may still be a duplicate of f's memfd. A number closed since, or open
// again on another file, is not; one open on the same memfd is taken to be (it may also be a
// later reader's own descriptor, which only costs that open the slower way).
bool may_be_lent(const MemFile& f, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return st.st_dev == f.dev && st.st_ino == f.ino;
}

}  // namespace

namespace port {

std::atomic<bool> g_memfiles{false};

int memfile_set(const char* native, const void* data, size_t size) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    MemFile* f = find(t, native);
    if (f == nullptr) {
        int fd = memfd_create("teskcli-memfile", MFD_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            return e;
        }
        t.files.emplace_back();
        f = &t.files.back();
        f->native = native;
        f->fd = fd;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        g_memfiles.store(true, std::memory_order_release);
    }
    if (size != f->size) {
        if (ftruncate(f->fd, static_cast<off_t>(size)) != 0) return errno;
        f->size = size;
    }
    if (size > f->capacity) {
        // A mapping may reach past the end of the file; only the bytes below size are touched.
        size_t capacity = f->capacity == 0 ? 16 * kChunk : f->capacity;
        while (capacity < size) capacity *= 2;
        void* m = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
        if (m == MAP_FAILED) return errno;
        if (f->map != nullptr) munmap(f->map, f->capacity);
        f->map = static_cast<char*>(m);
        f->capacity = capacity;
    }
    // The pages past an old, shorter end read as zeros; those that come out the same are not
    // written, so they stay shared with nothing to do.
    const char* p = static_cast<const char*>(data);
    for (size_t at = 0; at < size; at += kChunk) {
        const size_t n = size - at < kChunk ? size - at : kChunk;
        if (memcmp(f->map + at, p + at, n) != 0) memcpy(f->map + at, p + at, n);
    }
    return 0;
}

int memfile_open_slow(const char* native, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return -2;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    MemFile* f = find(t, native);
    if (f == nullptr) return -2;
    std::erase_if(f->lent, [&](int fd) { return !may_be_lent(*f, fd); });
    if (f->lent.empty()) {
        // No reader holds the shared offset: rewind it and lend it out.
        if (lseek(f->fd, 0, SEEK_SET) != 0) return -1;
        int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return -1;
        f->lent.push_back(fd);
        return fd;
    }
    // A descriptor of its own (its own offset) on the same memory.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", f->fd);
    return retry_eintr([&] { return open(self, O_RDONLY | O_CLOEXEC); });
}

}  // namespace port
