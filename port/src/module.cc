// Run-time loading over dlopen: "X.dll" is "libX.so" in the same folder (or on the loader's
// search path when no folder is given). A module handle is the dlopen handle itself.
#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <string>

#include "port/port.h"

namespace {

BOOL failed(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// The shared-object file name for a module name: "dir\X.dll" and "dir\X" become "dir/libX.so";
// a name that already names a shared object (".so" or ".so.N") and any other extension stay
// as they are. Returns ERROR_SUCCESS or the Windows error of the path translation.
DWORD library_file(const char* name, std::string* out) try {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || (*p == ':' && p == name + 1)) base = p + 1;
    std::string leaf(base);
    std::string lower;
    for (char c : leaf) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t dot = leaf.rfind('.');
    bool is_so = lower.size() >= 3 && (lower.compare(lower.size() - 3, 3, ".so") == 0 ||
                                       lower.find(".so.") != std::string::npos);
    if (!is_so) {
        if (dot != std::string::npos && lower.compare(dot, std::string::npos, ".dll") == 0)
            leaf = "lib" + leaf.substr(0, dot) + ".so";
        else if (dot == std::string::npos)
            leaf = "lib" + leaf + ".so";
    }
    if (base == name) {
        *out = leaf;  // plain name: the loader searches
        return ERROR_SUCCESS;
    }
    std::string dir(name, static_cast<size_t>(base - name));
    char native[4096];
    int err = port::native_path(dir.c_str(), native, sizeof native);
    if (err != 0) return port::win_error_from_errno(err);
    *out = native;
    if (!out->empty() && out->back() != '/') *out += '/';
    *out += leaf;
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
}

std::atomic<DWORD> g_error_mode{0};

}  // namespace

extern "C" HMODULE LoadLibraryA(const char* name) {
    if (uint32_t e = port::fault_check("LoadLibraryA")) {
        SetLastError(e);
        return nullptr;
    }
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file;
    if (DWORD e = library_file(name, &file)) {
        SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : e);
        return nullptr;
    }
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return h;
}

extern "C" HMODULE GetModuleHandleA(const char* name) {
    if (uint32_t e = port::fault_check("GetModuleHandleA")) {
        SetLastError(e);
        return nullptr;
    }
    if (name == nullptr) {
        // The program itself; the handle needs no release, as on Windows.
        void* self = dlopen(nullptr, RTLD_NOW);
        if (self != nullptr) dlclose(self);
        return self;
    }
    std::string file;
    if (DWORD e = library_file(name, &file)) {
        SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : e);
        return nullptr;
    }
    // Only a module already loaded; the reference dlopen adds is given back at once, so the
    // handle stays valid exactly as long as the module stays loaded.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(h);
    return h;
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (uint32_t e = port::fault_check("GetProcAddress")) {
        SetLastError(e);
        return nullptr;
    }
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Lookups by ordinal (a small number in place of the name) have no counterpart here.
    if (name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(module, name);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC f;
    static_assert(sizeof f == sizeof sym);
    memcpy(&f, &sym, sizeof f);
    return f;
}

extern "C" BOOL FreeLibrary(HMODULE module) {
    if (uint32_t e = port::fault_check("FreeLibrary")) return failed(e);
    if (module == nullptr) return failed(ERROR_INVALID_HANDLE);
    if (dlclose(module) != 0) return failed(ERROR_INVALID_HANDLE);
    return TRUE;
}

// There are no error dialog boxes to suppress; the mode is only kept for the next caller.
extern "C" DWORD SetErrorMode(DWORD mode) { return g_error_mode.exchange(mode); }
