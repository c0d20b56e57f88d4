// The registry file over arbitrary bytes: opening keys and reading values never crashes, never
// writes beyond the caller's size, and a value read back is a terminated text of the size given.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "port/port.h"
#include "port/win.h"

namespace {

const char* registry_file() {
    static char path[64] = "";
    if (path[0] == '\0') {
        strcpy(path, "/tmp/teskcli-registry-fuzz-XXXXXX");
        int fd = mkstemp(path);
        if (fd < 0) abort();
        close(fd);
        setenv("QALPORT_REGISTRY", path, 1);
        atexit([] { unlink(path); });
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The registry is read through the port, so from memory.
    if (port::memfile_set(registry_file(), data, size) != 0) abort();

    // Every open parses the whole file again: a run opens the root and one key, in turn by the
    // input's length the key with a parent, the same in other case with a trailing backslash,
    // and one without a parent.
    const char* const subkeys[] = {"SOFTWARE\\A", "software\\a\\", "A"};
    const char* const keys[] = {subkeys[size % 3], ""};
    const char* const names[] = {"P", "p", "", nullptr, "Q"};
    for (const char* key : keys) {
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) continue;
        for (const char* name : names) {
            unsigned char buf[160];
            memset(buf, 0xA5, sizeof buf);
            DWORD n = 128;
            LSTATUS r = RegQueryValueExA(h, name, nullptr, nullptr, buf, &n);
            if (r == ERROR_SUCCESS && (n == 0 || n > 128 || buf[n - 1] != 0)) abort();
            for (size_t i = r == ERROR_SUCCESS ? n : 0; i < sizeof buf; ++i)
                if (buf[i] != 0xA5) abort();
        }
        if (RegCloseKey(h) != ERROR_SUCCESS) abort();
    }
    return 0;
}
