// Fuzzes the configuration line reader over arbitrary file contents: physical lines into a
// tight buffer, and scanned multi-line entries into buffers of exactly the scanned size plus
// one (a heap block, so that any overrun is caught), with the words and numbers of each text.
// The first input byte chooses the line maximum; the rest is the file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "teskcli.h"
#include "teskuapi.h"

namespace {

int file_of(const uint8_t* data, size_t size) {
    static int fd = memfd_create("envread_fuzz", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0) abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    return fd;
}

// Cuts a delivered text into key and values and converts each value.
void words(char* text) {
    char* cursor;
    char d;
    CcrEnvLineInit(&cursor, text);
    if (CcrEnvLineGetWord(&cursor, "=", &d) == nullptr) return;
    for (char* w; (w = CcrEnvLineGetWord(&cursor, ",", &d)) != nullptr;) {
        int32_t v;
        CcrNtol2(w, &v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t max = 1 + data[0] % 64;
    int fd = file_of(data + 1, size - 1);

    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    char* line = static_cast<char*>(malloc(static_cast<size_t>(max) + 1));
    for (int32_t r; (r = CcrEnvReadLine(&ctx, line, max)) != -2;) {
        if (r < 0 || r > max) abort();
        if (r < max) {
            if (strlen(line) != static_cast<size_t>(r)) abort();
            words(line);
        }
    }
    free(line);
    CcrEnvReadTerm(&ctx);

    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    CcrEnvReadInit(&ctx, fd);
    for (;;) {
        int32_t want = CcrEnvScanMultiLine(&ctx);
        if (want == -2) break;
        if (want < 0) abort();
        char* entry = static_cast<char*>(malloc(static_cast<size_t>(want) + 1));
        int32_t lines = -1;
        int32_t r = CcrEnvReadMultiLine(&ctx, entry, want + 1, &lines);
        if (r >= 0) {
            // The scan is an upper bound: the entry always fits with its terminator.
            if (r > want || strlen(entry) != static_cast<size_t>(r) || lines < 0) abort();
            words(entry);
        }
        free(entry);
        if (r == -1) abort();
        if (r < 0) break;  // -2 or -3 ends the file for every caller
    }
    CcrEnvReadTerm(&ctx);
    return 0;
}
