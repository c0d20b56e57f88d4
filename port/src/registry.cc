// HKEY_LOCAL_MACHINE over a .reg text file ($QALPORT_REGISTRY, default /etc/teskcli/registry.reg).
//
// The file is read afresh by every RegOpenKeyExA: registry files are small, the library caches
// what it derives from them, and a fresh read never serves a stale value after the file is
// rewritten within one second at the same size. The opened key holds a copy of its values, so
// RegQueryValueExA reads no file.
//
// Accepted text (docs/port.md, "Registry"):
//   Windows Registry Editor Version 5.00        optional first line (or REGEDIT4)
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\X]             a key; the root may also be left out
//   "Name"="text with \\ and \" escapes"
//   @="the key's default value"
//   "Gone"=-                                    removes a value set earlier
//   "Other"=hex(2):43,00,\                      a value of another type, over several lines
// The file is UTF-8 (a byte-order mark is skipped), or UTF-16 with a byte-order mark as the
// Windows registry editor writes it, converted to UTF-8 here. Lines end in LF or CRLF. Keys and
// value names compare case-insensitively (ASCII); a key that appears in several sections gets all
// their values, a later one replacing an earlier one.
// A value line whose data is not a well-formed string (another type, a missing quote, an unknown
// escape, a NUL byte) makes that value unreadable (ERROR_INVALID_DATA) rather than wrong; a line
// that cannot even be read as a value is ignored. The calls stay silent about such lines;
// port::registry_problem names the first of them for a tool's warning.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handle.h"
#include "port/port.h"

namespace {

constexpr const char* kDefaultRegistry = "/etc/teskcli/registry.reg";
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
// Registry files are small; a text larger than this is refused rather than read into memory.
// A UTF-16 file may take twice as many bytes for the same text.
constexpr size_t kMaxTextSize = 1 << 20;
constexpr size_t kMaxFileSize = 2 * kMaxTextSize;

struct Value {
    std::string name;
    std::string data;  // the text, without its terminator
    bool valid;        // false: the file holds this value, but not as a readable string
    bool live;         // false: set again or removed later in the file
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Hash and equality of value names without regard to ASCII case, for lookups by any text.
struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
        uint64_t h = 14695981039346656037u;  // FNV-1a
        for (char c : s) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211u;
        return static_cast<size_t>(h);
    }
};
struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return same_name(a, b); }
};

// A key's values in the order in which they were last set, with an index by name beside the
// list, so that setting, removing and finding a value take the same time for the
// ten-thousandth value of a key as for the first.
class Values {
  public:
    void set(Value v) {
        auto it = index_.find(std::string_view(v.name));
        if (it != index_.end()) list_[it->second].live = false;
        std::string key = v.name;
        list_.push_back(std::move(v));
        index_.insert_or_assign(std::move(key), list_.size() - 1);
    }
    void remove(std::string_view name) {
        auto it = index_.find(name);
        if (it == index_.end()) return;
        list_[it->second].live = false;
        index_.erase(it);
    }
    // Drops the values set again or removed; the index follows the values to their new places.
    void finish() {
        size_t n = 0;
        for (size_t i = 0; i < list_.size(); ++i) {
            if (!list_[i].live) continue;
            if (n != i) {
                list_[n] = std::move(list_[i]);
                index_.find(std::string_view(list_[n].name))->second = n;
            }
            ++n;
        }
        list_.resize(n);
    }
    // Never allocates.
    const Value* find(std::string_view name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &list_[it->second];
    }

  private:
    std::vector<Value> list_;
    std::unordered_map<std::string, size_t, FoldedHash, FoldedEqual> index_;
};

struct RegKey : port::Handle {
    RegKey() : port::Handle(port::HandleKind::kRegKey) {}
    std::string path;  // key path below HKEY_LOCAL_MACHINE, without a trailing backslash
    Values values;
};

// The predefined roots (0x80000000 and up) other than HKEY_LOCAL_MACHINE: not served here, and
// never to be taken for a port handle.
bool other_root(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return h != HKEY_LOCAL_MACHINE && v >= 0x80000000u && v <= 0x800000FFu;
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

// The first line of the file that is not in the format, for registry_problem.
struct Flaw {
    size_t line = 0;  // 0: none found
    std::string what;
};

void note(Flaw* flaw, size_t line, const char* what) {
    if (flaw == nullptr || flaw->line != 0) return;
    flaw->line = line;
    flaw->what = what;
}

// Reads a quoted .reg string at the start of s into out. On success s is left after the closing
// quote and the result is NULL; otherwise it says what is wrong (a missing quote, an escape other
// than \\ and \", a NUL byte).
const char* read_quoted(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return "no opening quote";
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\0') return "a NUL byte";
        if (c == '"') {
            s.remove_prefix(i + 1);
            return nullptr;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                return "a backslash that is neither \\\\ nor \\\"";
            c = s[++i];
        }
        out += c;
    }
    return "no closing quote";
}

// Data of a registry type other than a string: "dword:...", "hex:...", "hex(N):...".
bool typed_data(std::string_view d) {
    return starts_with_nocase(d, "dword:") || starts_with_nocase(d, "hex:") ||
           starts_with_nocase(d, "hex(");
}

// Which section the parser is in.
enum class Section { kNone, kWanted, kOther };

// One pass over the registry text: collects the values of key path want into values (when
// given) and notes the first line out of format in flaw (when given).
struct Parse {
    std::string_view want;
    Values* values = nullptr;
    Flaw* flaw = nullptr;
    bool found = false;    // the wanted key appears
    bool any_key = false;  // some key of HKEY_LOCAL_MACHINE appears

    void run(std::string_view text) {
        Section section = Section::kNone;
        bool continued = false;  // the last line of typed data ended in a backslash
        size_t line_no = 0;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++line_no;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = trim(line);
            if (continued) {
                continued = !line.empty() && line.back() == '\\';
                continue;
            }
            if (line.empty() || line.front() == ';') continue;
            if (line_no == 1 &&
                (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4"))
                continue;
            if (line.front() == '[') {
                section = header(line, line_no);
                continue;
            }
            if (line.front() != '"' && line.front() != '@') {
                note(flaw, line_no, "neither a [key], a value nor a comment");
                continue;
            }
            if (section == Section::kNone) note(flaw, line_no, "a value before the first [key]");
            continued = value(line, line_no, section == Section::kWanted);
        }
    }

  private:
    Section header(std::string_view line, size_t line_no) {
        if (line.back() != ']') {
            note(flaw, line_no, "the key has no closing ']'");
            return Section::kOther;  // its values belong to no key
        }
        std::string_view key = line.substr(1, line.size() - 2);
        if (key.find('\0') != std::string_view::npos) {
            note(flaw, line_no, "a NUL byte in the key");
            return Section::kOther;
        }
        if (!key.empty() && key.front() == '-') return Section::kOther;  // a deletion
        key = trim(key);
        if (starts_with_nocase(key, kRootName) &&
            (key.size() == strlen(kRootName) || key[strlen(kRootName)] == '\\')) {
            key.remove_prefix(strlen(kRootName));
            if (!key.empty()) key.remove_prefix(1);
        } else if (starts_with_nocase(key, "HKEY_")) {
            return Section::kOther;  // another root: not served here
        }
        any_key = true;
        if (values == nullptr || !same_name(normal_key(key), want)) return Section::kOther;
        found = true;
        return Section::kWanted;
    }

    // One value line; true when its typed data goes on in the next line.
    bool value(std::string_view line, size_t line_no, bool wanted) {
        std::string name;
        std::string_view rest = line;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else if (const char* why = read_quoted(rest, name)) {
            note(flaw, line_no, (std::string("the value's name has ") + why).c_str());
            return false;  // no readable name: the line says nothing
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') {
            note(flaw, line_no, "no '=' after the value's name");
            return false;
        }
        rest = trim(rest.substr(1));
        if (rest == "-") {
            if (wanted) values->remove(name);
            return false;
        }
        Value v{std::move(name), {}, false, true};
        bool more = false;
        if (!rest.empty() && rest.front() == '"') {
            const char* why = read_quoted(rest, v.data);
            if (why != nullptr) {
                note(flaw, line_no, (std::string("the text has ") + why).c_str());
            } else if (!trim(rest).empty()) {
                note(flaw, line_no, "text after the closing quote");
            } else {
                v.valid = true;
            }
        } else if (typed_data(rest)) {
            more = rest.back() == '\\';  // a value of another type: unreadable as a string
        } else {
            note(flaw, line_no, "the data is neither a quoted text nor dword: or hex: data");
        }
        if (!v.valid) v.data.clear();
        if (wanted) values->set(std::move(v));
        return more;
    }
};

void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 text (after its byte-order mark) as UTF-8. A code unit that is no character (a
// surrogate without its partner, an odd last byte) becomes a NUL byte: the line it is on is then
// unreadable rather than wrong.
std::string from_utf16(std::string_view raw, bool big_endian, Flaw* flaw) {
    std::string out;
    out.reserve(raw.size() / 2);
    size_t line_no = 1;
    auto unit = [&](size_t i) -> uint32_t {
        auto a = static_cast<unsigned char>(raw[i]);
        auto b = static_cast<unsigned char>(raw[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    size_t i = 0;
    for (; i + 1 < raw.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            note(flaw, line_no, "a UTF-16 surrogate without its partner");
            c = 0;
        }
        if (c == '\n') ++line_no;
        put_utf8(out, c);
    }
    if (i < raw.size()) {
        note(flaw, line_no, "an odd number of bytes in UTF-16 text");
        out += '\0';
    }
    return out;
}

const char* registry_path() {
    const char* path = getenv("QALPORT_REGISTRY");
    return path == nullptr || path[0] == '\0' ? kDefaultRegistry : path;
}

// Reads the whole registry file into text, as UTF-8; a Windows error on failure, and then in why
// (when given) what is wrong with the file. flaw (when given) notes a code unit of UTF-16 text
// that is no character.
DWORD read_file(std::string& text, std::string* why, Flaw* flaw) {
    auto fail = [&](DWORD err, const std::string& reason) {
        if (why != nullptr) *why = reason;
        return err;
    };
    struct stat st;
    // Non-blocking: a FIFO under the name must not stall the caller in open.
    int fd = port::open_nonblocking(registry_path(), O_RDONLY, 0, &st);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return fail(ERROR_FILE_NOT_FOUND, "missing");
        return fail(port::win_error_from_errno(e),
                    std::string("not readable (") + strerror(e) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED, "a directory, not a file");
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return fail(ERROR_INVALID_DATA, std::string("not a regular file (") + kind + ")");
    }
    if (static_cast<size_t>(st.st_size) > kMaxFileSize)
        return fail(ERROR_INVALID_DATA, "larger than 1 MiB");
    std::string raw;
    char buf[4096];
    for (;;) {
        ssize_t n = port::retry_eintr([&] { return read(fd, buf, sizeof buf); });
        if (n < 0) {
            int e = errno;
            return fail(port::win_error_from_errno(e),
                        std::string("not readable (") + strerror(e) + ")");
        }
        if (n == 0) break;
        if (raw.size() + static_cast<size_t>(n) > kMaxFileSize)
            return fail(ERROR_INVALID_DATA, "larger than 1 MiB");  // grew while being read
        raw.append(buf, static_cast<size_t>(n));
    }
    std::string_view r = raw;
    if (r.size() >= 2 && (r.substr(0, 2) == "\xFF\xFE" || r.substr(0, 2) == "\xFE\xFF")) {
        text = from_utf16(r.substr(2), r[0] == '\xFE', flaw);
    } else {
        if (r.size() >= 3 && r.substr(0, 3) == "\xEF\xBB\xBF") r.remove_prefix(3);
        // The registry editor's UTF-16 with its byte-order mark lost: readable as nothing.
        if (r.size() >= 2 && r[0] != '\0' && r[1] == '\0')
            note(flaw, 1, "UTF-16 text without its byte-order mark");
        text.assign(r);
    }
    if (text.size() > kMaxTextSize) return fail(ERROR_INVALID_DATA, "larger than 1 MiB");
    return ERROR_SUCCESS;
}

}  // namespace

bool port::registry_problem(char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    const char* path = registry_path();
    std::string why;
    try {
        std::string text;
        Flaw flaw;
        if (read_file(text, &why, &flaw) == ERROR_SUCCESS) {
            Parse parse;
            parse.flaw = &flaw;
            parse.run(text);
            if (flaw.line != 0)
                why = "line " + std::to_string(flaw.line) + " malformed: " + flaw.what;
            else if (!parse.any_key)
                why = "holds no key of HKEY_LOCAL_MACHINE";
        }
    } catch (const std::bad_alloc&) {
        why = "not readable (no memory)";
    }
    snprintf(out, size, why.empty() ? "%s" : "%s: %s", path, why.c_str());
    return !why.empty();
}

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
    if (DWORD e = read_file(text, nullptr, nullptr)) return static_cast<LSTATUS>(e);
    std::unique_ptr<RegKey> key(port::alloc<RegKey>());
    if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    Parse parse;
    parse.want = path;
    parse.values = &key->values;
    parse.run(text);
    if (!parse.found && !path.empty()) return ERROR_FILE_NOT_FOUND;
    key->values.finish();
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
    if (const Value* v = key->values.find(name != nullptr ? name : "")) {
        if (!v->valid) return ERROR_INVALID_DATA;
        // Strings come back with their terminator counted, as REG_SZ values do.
        size_t need = v->data.size() + 1;
        if (need > UINT32_MAX) return ERROR_INVALID_DATA;
        if (type != nullptr) *type = REG_SZ;
        if (data != nullptr && *size < need) {
            *size = static_cast<DWORD>(need);
            return ERROR_MORE_DATA;  // nothing written
        }
        if (data != nullptr) memcpy(data, v->data.c_str(), need);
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
