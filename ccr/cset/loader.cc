// Finding and loading the converter library. The maker's newer converter, recorded in the
// registry under its own key with a version of 2.1 level 51 or later, is loaded from the
// registry's directory; otherwise the older one, "teskicnv.dll", by plain name through the
// loader's search path (docs/cset.md gives the order).
#include <stdlib.h>
#include <string.h>

#include "cset/cset.h"

namespace ccr::cset {
namespace {

constexpr const char* kParvelKey = "SOFTWARE\\Norvane\\PARVEL\\Parvel";
constexpr DWORD kVersionSize = 10;
constexpr DWORD kDirSize = 2048;
constexpr const char kNewerConverter[] = "lumoicnv.dll";
constexpr const char kOlderConverter[] = "teskicnv.dll";

// A registry text into buf of size bytes; false when it is missing, not text, or does not fit
// with its terminator.
bool query_text(HKEY key, const char* name, char* buf, DWORD size) {
    DWORD type = 0;
    DWORD n = size;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &n) !=
        ERROR_SUCCESS)
        return false;
    if (type != REG_SZ || n == 0 || n > size || strnlen(buf, n) >= size) return false;
    buf[strnlen(buf, n)] = '\0';
    return true;
}

// A decimal number of up to three characters ("2.1", "21.", ".5") in hundredths, read as far as
// it goes, whatever the process's locale says of decimal points.
int hundredths(const char* text, size_t len) {
    int whole = 0;
    size_t i = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) whole = whole * 10 + (text[i] - '0');
    int frac = 0;
    int scale = 10;
    if (i < len && text[i] == '.') {
        for (++i; i < len && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, scale /= 10)
            frac += (text[i] - '0') * scale;
    }
    return whole * 100 + frac;
}

// Whether the version text names the newer converter: the 2nd to 4th characters as a decimal
// number (2.1, 2.2, ...), the 6th and 7th as the level.
bool newer_version(const char* ver) {
    size_t len = strlen(ver);
    int version = len > 1 ? hundredths(ver + 1, len >= 4 ? 3 : len - 1) : 0;
    char level[3] = {};
    if (len > 5) memcpy(level, ver + 5, len >= 7 ? 2 : len - 5);
    int l = atoi(level);
    return (version == 210 && l >= 51) || version >= 220;
}

// The library to load: the newer converter's file, or the older one by plain name. False when
// the newer converter is present but its directory cannot be read.
bool converter_file(char* file, size_t size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParvelKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char ver[kVersionSize] = {};
        bool newer = query_text(key, "ver", ver, kVersionSize) && newer_version(ver);
        if (newer) {
            // The directory ends with its own separator; the file name is appended directly.
            char dir[kDirSize] = {};
            bool ok = query_text(key, "insdir", dir, kDirSize);
            RegCloseKey(key);
            size_t n = ok ? strlen(dir) : 0;
            if (!ok || n + sizeof kNewerConverter > size) return false;
            memcpy(file, dir, n);
            memcpy(file + n, kNewerConverter, sizeof kNewerConverter);
            return true;
        }
        RegCloseKey(key);
    }
    memcpy(file, kOlderConverter, sizeof kOlderConverter);
    return true;
}

template <typename F>
F entry(HMODULE module, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    F f;
    static_assert(sizeof f == sizeof p);
    memcpy(&f, &p, sizeof f);
    return f;
}

}  // namespace

bool load_converter() {
    char file[kDirSize + sizeof kNewerConverter];
    if (!converter_file(file, sizeof file)) return false;
    HMODULE module = LoadLibraryA(file);
    if (module == nullptr) return false;
    ConverterLibrary lib{module, entry<IconvOpenFn>(module, "iconv_open"),
                         entry<IconvCloseFn>(module, "iconv_close"),
                         entry<IconvFn>(module, "iconv"),
                         entry<IconvErrorFn>(module, "iconv_error")};
    if (lib.open == nullptr || lib.close == nullptr || lib.conv == nullptr ||
        lib.error == nullptr) {
        FreeLibrary(module);
        return false;
    }
    state().library = lib;
    return true;
}

void unload_converter() {
    ConverterLibrary& lib = state().library;
    if (lib.module != nullptr) FreeLibrary(lib.module);
    lib = ConverterLibrary{};
}

}  // namespace ccr::cset
