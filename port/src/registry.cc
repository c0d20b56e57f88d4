// HKEY_LOCAL_MACHINE over a .reg text file ($QALPORT_REGISTRY, default /etc/teskcli/registry.reg).
//
// The file is read afresh by every RegOpenKeyExA: registry files are a few hundred bytes, the
// library caches what it derives from them, and a fresh read never serves a stale value after
// the file is rewritten within one second at the same size. The opened key holds a copy of its
// values, so RegQueryValueExA reads no file.
//
// Accepted text (docs/port.md, "Registry"):
//   Windows Registry Editor Version 5.00        optional first line (or REGEDIT4)
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\X]             a key; the root may also be left out
//   "Name"="text with \\ and \" escapes"
//   @="the key's default value"
//   "Gone"=-                                    removes a value set earlier
// Lines end in LF or CRLF. Keys and value names compare case-insensitively (ASCII); a key that
// appears in several sections gets all their values, a later one replacing an earlier one.
// A value line whose data is not a well-formed string (another type, a missing quote, an unknown
// escape, a NUL byte) makes that value unreadable (ERROR_INVALID_DATA) rather than wrong; a line
// that cannot even be read as a value is ignored.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "handle.h"
#include "port/port.h"

namespace {

constexpr const char* kDefaultRegistry = "/etc/teskcli/registry.reg";
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
// Registry files are small; anything larger is refused rather than read into memory.
constexpr size_t kMaxFileSize = 1 << 20;

struct Value {
    std::string name;
    std::string data;  // the text, without its terminator
    bool valid;        // false: the file holds this value, but not as a readable string
};

struct RegKey : port::Handle {
    RegKey() : port::Handle(port::HandleKind::kRegKey) {}
    std::string path;  // key path below HKEY_LOCAL_MACHINE, without a trailing backslash
    std::vector<Value> values;
};

// The predefined roots (0x80000000 and up) other than HKEY_LOCAL_MACHINE: not served here, and
// never to be taken for a port handle.
bool other_root(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return h != HKEY_LOCAL_MACHINE && v >= 0x80000000u && v <= 0x800000FFu;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && same_name(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A key path as compared: no surrounding blanks, no trailing backslashes.
std::string_view normal_key(std::string_view k) {
    k = trim(k);
    while (!k.empty() && k.back() == '\\') k.remove_suffix(1);
    return k;
}

// Reads a quoted .reg string at the start of s into out. On success s is left after the closing
// quote. False for a missing quote, an escape other than \\ and \", or a NUL byte.
bool read_quoted(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return false;
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\0') return false;
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            c = s[++i];
        }
        out += c;
    }
    return false;
}

// Which section the parser is in.
enum class Section { kNone, kWanted, kOther };

// Collects the values of key path `want` from the registry text. Returns whether the key appears.
bool parse(std::string_view text, std::string_view want, std::vector<Value>& values) {
    bool found = false;
    Section section = Section::kNone;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool first = true;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        bool was_first = first;
        first = false;
        if (line.empty() || line.front() == ';') continue;
        if (was_first && (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4"))
            continue;
        if (line.front() == '[') {
            section = Section::kOther;
            if (line.back() != ']') continue;  // a broken header: its values belong to no key
            std::string_view key = line.substr(1, line.size() - 2);
            if (key.find('\0') != std::string_view::npos || (!key.empty() && key.front() == '-'))
                continue;  // deletions and broken names select nothing
            key = trim(key);
            if (starts_with_nocase(key, kRootName) &&
                (key.size() == strlen(kRootName) || key[strlen(kRootName)] == '\\')) {
                key.remove_prefix(strlen(kRootName));
                if (!key.empty()) key.remove_prefix(1);
            } else if (starts_with_nocase(key, "HKEY_")) {
                continue;  // another root: not served here
            }
            if (same_name(normal_key(key), want)) {
                section = Section::kWanted;
                found = true;
            }
            continue;
        }
        if (section != Section::kWanted) continue;
        std::string name;
        std::string_view rest = line;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else if (!read_quoted(rest, name)) {
            continue;  // no readable name: the line says nothing
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') continue;
        rest = trim(rest.substr(1));
        Value v{name, {}, false};
        if (rest == "-") {
            std::erase_if(values, [&](const Value& x) { return same_name(x.name, name); });
            continue;
        }
        v.valid = read_quoted(rest, v.data) && trim(rest).empty();
        if (!v.valid) v.data.clear();
        std::erase_if(values, [&](const Value& x) { return same_name(x.name, name); });
        values.push_back(std::move(v));
    }
    return found;
}

// Reads the whole registry file into text; a Windows error on failure.
DWORD read_file(std::string& text) {
    const char* path = getenv("QALPORT_REGISTRY");
    if (path == nullptr || path[0] == '\0') path = kDefaultRegistry;
    int fd = port::retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        int e = errno;
        return e == ENOTDIR ? ERROR_FILE_NOT_FOUND : port::win_error_from_errno(e);
    }
    DWORD err = ERROR_SUCCESS;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = port::win_error_from_errno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA;
    } else if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
        err = ERROR_INVALID_DATA;
    } else {
        char buf[4096];
        for (;;) {
            ssize_t n = port::retry_eintr([&] { return read(fd, buf, sizeof buf); });
            if (n < 0) {
                err = port::win_error_from_errno(errno);
                break;
            }
            if (n == 0) break;
            if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
                err = ERROR_INVALID_DATA;  // grew while being read
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return err;
}

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExA(HKEY root, const char* subkey, DWORD, REGSAM, HKEY* out) try {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (other_root(root)) return ERROR_INVALID_HANDLE;
    if (root != HKEY_LOCAL_MACHINE) {
        auto* parent = port::handle_as<RegKey>(root, port::HandleKind::kRegKey);
        if (parent == nullptr) return ERROR_INVALID_HANDLE;
        path = parent->path;
    }
    if (subkey != nullptr && subkey[0] != '\0') {
        if (subkey[0] == '\\') return ERROR_BAD_PATHNAME;
        if (!path.empty()) path += '\\';
        path += normal_key(subkey);
    }
    if (uint32_t e = port::fault_check("RegOpenKeyExA")) return static_cast<LSTATUS>(e);
    std::string text;
    if (DWORD e = read_file(text)) return static_cast<LSTATUS>(e);
    std::unique_ptr<RegKey> key(port::alloc<RegKey>());
    if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!parse(text, path, key->values) && !path.empty()) return ERROR_FILE_NOT_FOUND;
    key->path = std::move(path);
    *out = key.release();
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) {  // the key path, the file's text or its values
    return ERROR_NOT_ENOUGH_MEMORY;
}

LSTATUS RegQueryValueExA(HKEY hkey, const char* name, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
    const RegKey* key = nullptr;
    if (other_root(hkey)) return ERROR_INVALID_HANDLE;
    if (hkey != HKEY_LOCAL_MACHINE) {
        key = port::handle_as<RegKey>(hkey, port::HandleKind::kRegKey);
        if (key == nullptr) return ERROR_INVALID_HANDLE;
    }
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    if (uint32_t e = port::fault_check("RegQueryValueExA")) return static_cast<LSTATUS>(e);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;  // the root itself holds no values
    std::string_view want = name != nullptr ? name : "";
    for (const Value& v : key->values) {
        if (!same_name(v.name, want)) continue;
        if (!v.valid) return ERROR_INVALID_DATA;
        // Strings come back with their terminator counted, as REG_SZ values do.
        size_t need = v.data.size() + 1;
        if (need > UINT32_MAX) return ERROR_INVALID_DATA;
        if (type != nullptr) *type = REG_SZ;
        if (data != nullptr && *size < need) {
            *size = static_cast<DWORD>(need);
            return ERROR_MORE_DATA;  // nothing written
        }
        if (data != nullptr) memcpy(data, v.data.c_str(), need);
        if (size != nullptr) *size = static_cast<DWORD>(need);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegCloseKey(HKEY hkey) {
    if (hkey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;  // the root is never really opened
    if (other_root(hkey)) return ERROR_INVALID_HANDLE;
    auto* key = port::handle_as<RegKey>(hkey, port::HandleKind::kRegKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

}  // extern "C"
