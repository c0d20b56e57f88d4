// Installation paths and system configuration file names.
//
//   registry lookup        CcrGetRegValue
//   home-path caches       CcrGetHomePathCl, CcrGetHomePathClYrn, CcrGetHomePathClYrnDb
//   configuration names    CcrGetSysConfigPath, CcrGetSysConfigPathYrn
//   joining and splitting  CcrMakePath, CcrSplitPath
//
// Paths are Windows paths: a backslash separates components and "X:" names a drive. The
// separator searches are multibyte-aware (_mbsrchr, _mbschr), so that the trail byte 0x5C of a
// Shift-JIS character is never taken for a backslash.
#include "config/path.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "port/port.h"
#include "port/win.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace ccr::env {

const char kRegKeyQal[] = "SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion";
const char kRegKeyZept[] = "SOFTWARE\\Norvane\\Quillmora\\ZEPT\\CurrentVersion";
const char kRegKeyYrn[] = "SOFTWARE\\Norvane\\Quillmora\\TROV\\CurrentVersion";
const char kRegKeyDorq[] = "SOFTWARE\\Norvane\\Quillmora\\DORQ\\CurrentVersion";

int32_t CcrGetRegValue(HKEY root, const char* key, const char* value, char* out) {
    HKEY h = nullptr;
    LSTATUS r = RegOpenKeyExA(root, key, 0, KEY_READ, &h);
    if (r != ERROR_SUCCESS) return r;
    DWORD size = kRegValueMax;
    r = RegQueryValueExA(h, value, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    LSTATUS c = RegCloseKey(h);
    return r != ERROR_SUCCESS ? r : c;
}

bool valid_system_name(const char* name) {
    if (name == nullptr) return false;
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum || n >= 8) return false;
    }
    return n >= 1;
}
}  // namespace ccr::env

namespace {

using namespace ccr::env;

constexpr int kEntrySize = 261;  // a path of up to 260 characters

// Where a kind's path comes from: a registry value and the sub-directory appended to it (none:
// the directory itself), the empty text, or nothing (a kind the function refuses).
enum class Source { kRegistry, kEmpty, kRefused };

struct Kind {
    Source source;
    const char* key;
    const char* value;
    const char* sub;
};

constexpr const char* kInstall = "InstallPath";
constexpr const char* kData = "DataPath";

constexpr Kind reg(const char* key, const char* value, const char* sub) {
    return Kind{Source::kRegistry, key, value, sub};
}
constexpr Kind kEmptyKind{Source::kEmpty, nullptr, nullptr, nullptr};
constexpr Kind kRefusedKind{Source::kRefused, nullptr, nullptr, nullptr};

const Kind kClKinds[] = {
    reg(kRegKeyQal, kInstall, "BIN"),
    reg(kRegKeyQal, kInstall, "SBIN"),  // 0, 1
    reg(kRegKeyQal, kInstall, nullptr),
    reg(kRegKeyQal, kInstall, "TMP"),  // 2, 3
    reg(kRegKeyQal, kInstall, "MSG"),
    reg(kRegKeyQal, kData, "ETC"),  // 4, 5
    reg(kRegKeyQal, kInstall, "CORE"),
    reg(kRegKeyQal, kInstall, "TMP"),  // 6, 7
    kEmptyKind,                        // 8
    reg(kRegKeyZept, kInstall, "BIN"),
    reg(kRegKeyZept, kInstall, "SBIN"),  // 9, 10
    reg(kRegKeyZept, kInstall, "LIB"),
    reg(kRegKeyZept, kInstall, "TMP"),  // 11, 12
    reg(kRegKeyZept, kInstall, "BIN"),
    reg(kRegKeyZept, kInstall, "SBIN"),  // 13, 14
    reg(kRegKeyZept, kInstall, "LIB"),
    reg(kRegKeyZept, kInstall, "TMP"),  // 15, 16
    reg(kRegKeyZept, kInstall, nullptr),
    reg(kRegKeyZept, kInstall, nullptr),  // 17, 18
    reg(kRegKeyZept, kInstall, "BIN"),
    reg(kRegKeyZept, kInstall, "MSG"),  // 19, 20
};
// The message directory comes from the ZEPT installation when the QAL one cannot be read.
constexpr int kClMessageKind = 4;

const Kind kYrnKinds[] = {
    reg(kRegKeyYrn, kInstall, "BIN"),   reg(kRegKeyYrn, kInstall, "SBIN"),
    reg(kRegKeyYrn, kInstall, nullptr), reg(kRegKeyYrn, kInstall, "TMP"),
    reg(kRegKeyYrn, kInstall, "MSG"),   reg(kRegKeyYrn, kData, "ETC"),
    reg(kRegKeyYrn, kInstall, "CORE"),  reg(kRegKeyYrn, kInstall, "TMP"),
};

// The database-side package has no configuration or core directory (kinds 5 and 6).
const Kind kYrnDbKinds[] = {
    reg(kRegKeyDorq, kInstall, "BIN"),
    reg(kRegKeyDorq, kInstall, "SBIN"),
    reg(kRegKeyDorq, kInstall, nullptr),
    reg(kRegKeyDorq, kInstall, "TMP"),
    reg(kRegKeyDorq, kInstall, "MSG"),
    kRefusedKind,
    kRefusedKind,
    reg(kRegKeyDorq, kInstall, "TMP"),
};

// One cache entry. A first call builds the path aside and publishes it whole under the cache's
// mutex; `filled` (release/acquire) tells later callers that `path` is complete, so they read it
// without the lock. A filled entry never changes again. An empty path leaves the entry unfilled
// (the next call reads the registry again), and the caller gets kNoPath rather than the entry,
// which another thread may be filling.
struct Entry {
    std::atomic<bool> filled{false};
    char path[kEntrySize] = {};
};

template <int N>
struct Cache {
    std::mutex mu;
    Entry entries[N];
};

const char kNoPath[] = "";

// The process-wide home-path caches, one per function.
Cache<21> g_cl;
Cache<8> g_yrn;
Cache<8> g_yrndb;

template <int N>
const char* home_path(Cache<N>& cache, const Kind (&kinds)[N], int kind, bool zept_fallback) {
    if (kind < 0 || kind >= N) return nullptr;
    Entry& e = cache.entries[kind];
    if (e.filled.load(std::memory_order_acquire)) return e.path;
    const Kind& k = kinds[kind];
    if (k.source == Source::kRefused) return nullptr;
    char built[kEntrySize] = {};
    if (k.source == Source::kRegistry) {
        char value[kRegValueBuffer] = {};
        int32_t r = CcrGetRegValue(HKEY_LOCAL_MACHINE, k.key, k.value, value);
        if (r != 0 && zept_fallback) {
            memset(value, 0, sizeof value);
            r = CcrGetRegValue(HKEY_LOCAL_MACHINE, kRegKeyZept, kInstall, value);
        }
        if (r != 0) return nullptr;
        if (CcrMakePath(built, kEntrySize, value, k.sub) != 0) return nullptr;
    }
    // Kind 8, and an empty registry value for a kind without a sub-directory.
    if (built[0] == '\0') return kNoPath;
    std::lock_guard<std::mutex> lock(cache.mu);
    if (!e.filled.load(std::memory_order_relaxed)) {
        memcpy(e.path, built, sizeof e.path);
        e.filled.store(true, std::memory_order_release);
    }
    return e.path;
}

// The configuration file of a system in the directory home (NULL: none, the bare name results):
// the default file for no name, else the name followed by suffix.
int32_t config_path(const char* home, const char* name, const char* default_file,
                    const char* suffix, char* out) {
    char path[260];
    if (name == nullptr) {
        if (CcrMakePath(path, sizeof path, home, default_file) != 0) return -1;
    } else {
        if (!valid_system_name(name)) return -1;
        if (CcrMakePath(path, 256, home, name) != 0) return -1;
        strcat(path, suffix);  // at most 255 + 4 characters
    }
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

extern "C" {

CCR_API const char* CcrGetHomePathCl(int8_t kind) {
    return home_path(g_cl, kClKinds, kind, kind == kClMessageKind);
}

CCR_API const char* CcrGetHomePathClYrn(int32_t kind) {
    return home_path(g_yrn, kYrnKinds, kind, false);
}

CCR_API const char* CcrGetHomePathClYrnDb(int32_t kind) {
    return home_path(g_yrndb, kYrnDbKinds, kind, false);
}

CCR_API int32_t CcrGetSysConfigPath(const char* sysname, char* out) {
    if (out == nullptr) return -1;
    const char* name = sysname != nullptr ? sysname : NTapi_getenv("QALSYSTEMNAMECCR");
    if (const char* dummy = NTapi_getenv("QALNAMEDUMMY")) name = dummy;
    return config_path(CcrGetHomePathCl(5), name, "qalsysconfig", ".cfg", out);
}

CCR_API int32_t CcrGetSysConfigPathYrn(const char* sysname, char* out) {
    if (out == nullptr) return -1;
    return config_path(CcrGetHomePathClYrn(5), sysname, "yrnsysconfig", ".yrn", out);
}

CCR_API int32_t CcrMakePath(char* out, int32_t size, const char* dir, const char* name) {
    if (out == nullptr || size < 1) return -1;
    const size_t limit = static_cast<size_t>(size) - 1;
    size_t dlen = dir != nullptr ? strlen(dir) : 0;
    const size_t nlen = name != nullptr ? strlen(name) : 0;
    if (dlen > limit || nlen > limit) return -1;
    if (dir == nullptr || name == nullptr) {
        const char* only = dir != nullptr ? dir : name;
        if (only == nullptr) {
            out[0] = '\0';
        } else if (only != out) {
            memmove(out, only, (dir != nullptr ? dlen : nlen) + 1);
        }
        return 0;
    }
    bool separator = true;
    if (dlen > 0 && _mbsrchr(bytes(dir), '\\') == bytes(dir) + dlen - 1) {
        if (dlen > 1) {
            --dlen;  // "C:\Q\" and "x": the trailing backslash becomes the separator
        } else {
            separator = false;  // the root "\" stays the root: "\" and "x" give "\x"
        }
    } else if (dlen > 0 && _mbsrchr(bytes(dir), ':') == bytes(dir) + dlen - 1) {
        separator = false;  // "C:" and "x" give the drive-relative "C:x"
    } else if (nlen == 0) {
        separator = false;
    }
    if (dlen == 0) separator = false;  // nothing to separate from: the name alone
    // One place is kept for the separator even where none is written.
    if (dlen + nlen + 1 > limit) return -1;
    // The name first, behind the place of the directory part, so that out may be dir itself.
    memmove(out + dlen + (separator ? 1 : 0), name, nlen + 1);
    if (separator) out[dlen] = '\\';
    if (out != dir) memmove(out, dir, dlen);
    return 0;
}

CCR_API int32_t CcrSplitPath(char* dir, int32_t dirsize, char* name, int32_t namesize,
                             const char* path) {
    if (dir == nullptr && name == nullptr) return 0;
    if (path == nullptr) {
        if ((dir != nullptr && dirsize < 1) || (name != nullptr && namesize < 1)) return -1;
        if (dir != nullptr) dir[0] = '\0';
        if (name != nullptr) name[0] = '\0';
        return 0;
    }
    const char* dpart = path;
    size_t dlen;
    const char* npart;
    if (const unsigned char* bs = _mbsrchr(bytes(path), '\\')) {
        const char* at = reinterpret_cast<const char*>(bs);
        // A root keeps its backslash: "\b" gives "\", and "C:\b" gives "C:\" (not "C:", which
        // names the drive's current directory, another place). Only a leading backslash or a
        // leading drive is a root: "aD:\b" and "\C:\b" give "aD:" and "\C:". A colon is never
        // a trail byte, so the letter before it is a character of its own.
        const bool root = at == path || (at == path + 2 && path[1] == ':' && is_letter(path[0]));
        dlen = static_cast<size_t>(at - path) + (root ? 1 : 0);
        npart = at + 1;
    } else if (const unsigned char* colon = _mbschr(bytes(path), ':')) {
        const char* at = reinterpret_cast<const char*>(colon);
        dlen = static_cast<size_t>(at - path) + 1;  // the drive keeps its colon
        npart = at + 1;
    } else {
        dpart = ".";
        dlen = 1;
        npart = path;
    }
    const size_t nlen = strlen(npart);
    // Both parts are checked before either is written: outputs change only on success.
    if (dir != nullptr && (dirsize < 1 || dlen > static_cast<size_t>(dirsize) - 1)) return -1;
    if (name != nullptr && (namesize < 1 || nlen > static_cast<size_t>(namesize) - 1)) return -1;
    // The name first, so that dir may be the path's own buffer.
    if (name != nullptr) memmove(name, npart, nlen + 1);
    if (dir != nullptr) {
        memmove(dir, dpart, dlen);
        dir[dlen] = '\0';
    }
    return 0;
}

CCR_API int32_t CcrGetRegistryProblem(char* text, int32_t size) {
    if (text == nullptr || size < 1) return -1;
    return port::registry_problem(text, static_cast<size_t>(size)) ? 1 : 0;
}

CCR_API int32_t CcrGetIpcFolderProblem(char* text, int32_t size) {
    if (text == nullptr || size < 1) return -1;
    return port::ipc_folder_problem(text, static_cast<size_t>(size)) ? 1 : 0;
}

}  // extern "C"
