// The control-file reader over arbitrary files: the header check at open and lookups of a few
// codes must neither read outside their buffers nor place an insert outside the nine slots.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "report/ctlfile.h"
#include "report/format.h"

namespace {

// The input as a file for the reader: a memory file, so that no run leaves anything behind.
int scratch_fd() {
    static int fd = [] {
        int f = memfd_create("msgctl-fuzz", MFD_CLOEXEC);
        if (f < 0) abort();
        return f;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t fd = scratch_fd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        lseek(fd, 0, SEEK_SET) != 0)
        return 0;
    ccr::msg::MsgCtlHeader h;
    char call[ccr::msg::kCallNameSize];
    int32_t err = 0;
    if (ccr::msg::read_control_header(fd, &h, call, &err) == ccr::msg::kHeaderSound) {
        const intptr_t inserts[ccr::msg::kMaxInserts] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The codes a small input can hold: its first bytes as a code, and two fixed ones.
        std::string own(reinterpret_cast<const char*>(data), size < 7 ? size : 7);
        own = own.c_str();
        for (const char* code : {own.c_str(), "02250", "1"}) {
            for (int32_t n = 0; n <= ccr::msg::kMaxInserts; ++n) {
                intptr_t slots[ccr::msg::kInsertSlots];
                for (intptr_t& s : slots) s = -1;
                char number[ccr::msg::kNumberSize];
                if (ccr::msg::CcrUmsgLookupCode(fd, h, code, n, inserts, number, slots, call,
                                                &err) == ccr::msg::kLookupFound) {
                    // Each insert lands in exactly one of the first n slots.
                    intptr_t sum = 0;
                    for (int32_t k = 0; k < n; ++k) sum += slots[k];
                    if (sum != n * (n + 1) / 2 || slots[n] != -1 || strlen(number) > 10)
                        __builtin_trap();
                }
            }
        }
    }
    return 0;
}
