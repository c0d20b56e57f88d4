// Installed product information: the setup directory from the registry, "product.inf" (version
// and edition) and "env.inf" (execution environment settings), and the execution code set.
//
// Both files are read in pieces of at most 511 characters. Only a piece that begins a physical
// line is matched against the keys: the tail of an over-long line is never taken for a line of
// its own. A matching "env.inf" line is delivered whole, over as many pieces as it takes.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "config/envfile.h"
#include "port/win.h"
#include "teskcli.h"

namespace ccr::env {
namespace {

constexpr const char* kSetupKey = "SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server";
constexpr const char* kSetupValue = "DesPath";
constexpr const char* kZeptKey = "SOFTWARE\\NORVANE\\QUILLMORA\\ZEPT\\CurrentVersion";
constexpr const char* kZeptValue = "InstallPath";
constexpr int32_t kPathSize = 260;

// One registry text of at most 259 characters into out (260 bytes); false when the key or value
// cannot be read or the value has no room for its terminator.
bool registry_text(const char* key, const char* value, char* out) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    char buf[kPathSize + 1] = {};
    DWORD type = 0;
    DWORD size = kPathSize;
    LSTATUS r = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS) return false;
    size_t len = strnlen(buf, kPathSize);
    if (len >= static_cast<size_t>(kPathSize)) return false;
    memcpy(out, buf, len + 1);
    return true;
}

void setup_directory(char* out) {
    if (out == nullptr) return;
    if (registry_text(kSetupKey, kSetupValue, out)) return;
    if (registry_text(kZeptKey, kZeptValue, out)) return;
    out[0] = '\0';
}

// Pieces of physical lines, as CcrEnvReadLine delivers them with a maximum of 511 characters.
class PieceReader {
  public:
    static constexpr int32_t kMax = 511;
    enum Status { kPiece, kEnd, kError };

    explicit PieceReader(ConfigFile& f) : file_(f) {}

    // The next piece, terminated, in text(); line_start() tells whether it begins a line and
    // continues() whether the line goes on in the next piece.
    Status next() {
        line_start_ = !continues_;
        int32_t n = CcrEnvReadLine(file_.ctx(), buf_, kMax);
        if (n == -2) return kEnd;
        if (n < 0) return kError;
        continues_ = n >= kMax;
        buf_[n < kMax ? n : kMax] = '\0';
        length_ = n < kMax ? n : kMax;
        return kPiece;
    }
    char* text() { return buf_; }
    int32_t length() const { return length_; }
    bool line_start() const { return line_start_; }
    bool continues() const { return continues_; }
    int32_t error() { return file_.ctx()->err; }

  private:
    ConfigFile& file_;
    char buf_[kMax + 1];
    int32_t length_ = 0;
    bool line_start_ = true;
    bool continues_ = false;
};

// The value after prefix when line begins with it, else nullptr.
const char* after_prefix(const char* line, const char* prefix) {
    size_t n = strlen(prefix);
    return strncmp(line, prefix, n) == 0 ? line + n : nullptr;
}

int32_t edition_inf(CcrEditionInf* info, int32_t* err) {
    info->major = -1;
    info->minor = -1;
    info->micro = -1;
    info->edition[0] = '\0';

    char dir[kPathSize];
    setup_directory(dir);
    if (dir[0] == '\0') return -85;
    char path[kPathSize];
    if (CcrMakePath(path, kPathSize, dir, "product.inf") != 0) return -5;

    ConfigFile file;
    if (int e = file.open(path)) {
        *err = e;
        return e == ENOENT ? -85 : -86;
    }
    PieceReader reader(file);
    for (;;) {
        PieceReader::Status st = reader.next();
        if (st == PieceReader::kEnd) break;
        if (st == PieceReader::kError) {
            *err = reader.error();
            return -87;
        }
        if (!reader.line_start()) continue;
        const char* line = reader.text();
        struct NumberLine {
            const char* prefix;
            int32_t* field;
        };
        const NumberLine numbers[] = {{"MAJOR:", &info->major},
                                      {"MINOR:", &info->minor},
                                      {"MICRO:", &info->micro}};
        bool matched = false;
        for (const NumberLine& n : numbers) {
            const char* v = after_prefix(line, n.prefix);
            if (v == nullptr) continue;
            matched = true;
            int32_t value = 0;
            // A number that runs past one piece is no version number.
            if (reader.continues() || CcrAtoi(v, &value) != 0) return -88;
            *n.field = value;
        }
        if (matched) continue;
        if (const char* v = after_prefix(line, "EDITION:")) {
            size_t len = strlen(v);
            if (reader.continues() || len >= sizeof info->edition) return -88;
            memcpy(info->edition, v, len + 1);
        }
    }
    if (info->major == -1 || info->minor == -1 || info->micro == -1 || info->edition[0] == '\0')
        return -88;
    return 0;
}

int32_t envinf(const char* key, char* out, int32_t outsize, int32_t* err, int32_t mode) {
    if (outsize > 0) memset(out, 0, static_cast<size_t>(outsize));
    size_t klen = strnlen(key, 21);
    if (klen < 1 || klen > 20) return -94;

    char dir[kPathSize];
    setup_directory(dir);
    if (dir[0] == '\0') return -90;
    char path[kPathSize];
    if (CcrMakePath(path, kPathSize, dir, "env.inf") != 0) return -5;

    ConfigFile file;
    if (int e = file.open(path)) {
        *err = e;
        if (e == ENOENT) return mode == 1 ? -1 : -90;
        return -91;
    }
    PieceReader reader(file);
    for (;;) {
        PieceReader::Status st = reader.next();
        if (st == PieceReader::kEnd) return -95;
        if (st == PieceReader::kError) {
            *err = reader.error();
            return -92;
        }
        if (!reader.line_start()) continue;
        const char* line = reader.text();
        if (strncmp(line, key, klen) != 0 || line[klen] != '=') continue;

        // The match: the rest of the line, over every piece it takes, must leave room for the
        // terminator.
        int64_t total = 0;
        const char* part = line + klen + 1;
        int32_t len = reader.length() - static_cast<int32_t>(klen) - 1;
        for (;;) {
            if (total + len >= outsize) {
                if (outsize > 0) memset(out, 0, static_cast<size_t>(outsize));
                return -94;
            }
            memcpy(out + total, part, static_cast<size_t>(len));
            total += len;
            if (!reader.continues()) break;
            st = reader.next();
            if (st == PieceReader::kEnd) break;
            if (st == PieceReader::kError) {
                *err = reader.error();
                memset(out, 0, static_cast<size_t>(outsize));
                return -92;
            }
            part = reader.text();
            len = reader.length();
        }
        out[total] = '\0';
        return 0;
    }
}

// The errno that CcrExtGetExecCodeset leaves for a failure that carries no error number.
int errno_for_code(int32_t code) {
    switch (code) {
        case -5:
            return ENAMETOOLONG;
        case -94:
            return ERANGE;
        default:
            return ENOENT;  // -90 no setup directory, -95 no such key
    }
}

}  // namespace
}  // namespace ccr::env

extern "C" {

CCR_API void CcrGetEditionInfPath(char* out) { ccr::env::setup_directory(out); }

CCR_API void CcrGetEnvinfPath(char* out) { ccr::env::setup_directory(out); }

CCR_API int32_t CcrExtGetEditionInf(void* /*reserved*/, CcrEditionInf* info, int32_t* err) {
    if (info == nullptr || err == nullptr) return -94;
    return ccr::env::edition_inf(info, err);
}

CCR_API int32_t CcrExtGetEnvinfF(const char* /*sysname*/, const char* key, char* out,
                                 int32_t outsize, int32_t* err, int32_t mode) {
    if (key == nullptr || out == nullptr || err == nullptr) return -94;
    return ccr::env::envinf(key, out, outsize, err, mode);
}

CCR_API int32_t CcrExtGetExecCodeset(const char* sysname) {
    char value[64];
    int32_t err = 0;
    int32_t r = CcrExtGetEnvinfF(sysname, "EXEC_LOCALE", value, sizeof value, &err, 0);
    if (r == 0 && strcmp(value, "japanese") == 0) return 1;
    if (r == 0) r = CcrExtGetEnvinfF(sysname, "DEFAULT_CODESET", value, sizeof value, &err, 0);
    if (r != 0) {
        errno = err != 0 ? err : ccr::env::errno_for_code(r);
        return r;
    }
    if (strcmp(value, "EUC_U90") == 0) return 0;
    if (strcmp(value, "SJIS") == 0) return 1;
    if (strcmp(value, "UTF8") == 0) return 2;
    if (strcmp(value, "EUC_S90") == 0) return 3;
    return 4;
}

}  // extern "C"
