// The system identity of an instance: its project code and system id, read from the system
// configuration file (or the YRN configuration file) each time they are asked for.
#include <errno.h>
#include <string.h>

#include <memory>
#include <new>

#include "port/win.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace ccr::env {

namespace {

constexpr int32_t kLineSize = 1024;

struct Keys {
    const char* prjcode;
    const char* sysid;
    int32_t default_prjcode;
};
constexpr Keys kQalKeys = {"QALPRJCODE", "QALSYSTEMID", 219};
constexpr Keys kYrnKeys = {"YRNPRJCODE", "YRNSYSTEMID", 172};

// The open configuration file and its reader; closed on every way out.
class ConfigFile {
  public:
    explicit ConfigFile(int32_t fd) : fd_(fd) { CcrEnvReadInit(&ctx_, fd); }
    ~ConfigFile() {
        CcrEnvReadTerm(&ctx_);
        NTapi_close(fd_);
    }
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;
    CcrEnvReadCtx* ctx() { return &ctx_; }

  private:
    int32_t fd_;
    CcrEnvReadCtx ctx_;
};

// A buffer from the page allocator for one over-long entry, given back when it goes.
class PageBuffer {
  public:
    explicit PageBuffer(size_t size)
        : p_(static_cast<char*>(
              VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
    ~PageBuffer() {
        if (p_ != nullptr) VirtualFree(p_, 0, MEM_RELEASE);
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    char* get() const { return p_; }

  private:
    char* p_;
};

enum class Value { kDefault, kNumber, kInvalid };

// The value of a number key: the rest of the entry after "=" must be one number in [0, max], or
// nothing at all.
Value read_value(char** cursor, int32_t max, int32_t* out) {
    char delim = 0;
    char* word = CcrEnvLineGetWord(cursor, ",", &delim);
    if (delim == ',') return Value::kInvalid;  // a second value follows
    if (word == nullptr || word[0] == '\0') return Value::kDefault;
    int32_t v = 0;
    if (CcrNtol2(word, &v) != 0 || v < 0 || v > max) return Value::kInvalid;
    if (CcrEnvLineGetWord(cursor, ",", &delim) != nullptr) return Value::kInvalid;
    *out = v;
    return Value::kNumber;
}

}  // namespace

int32_t read_identity(const char* sysname, int32_t* prjcode, int32_t* sysid, char* key,
                      int32_t flag) {
    if (flag != 0 && flag != 1) return -1;
    const Keys& keys = flag == 1 ? kYrnKeys : kQalKeys;
    char path[260];
    int32_t rc =
        flag == 1 ? CcrGetSysConfigPathYrn(sysname, path) : CcrGetSysConfigPath(sysname, path);
    if (rc != 0) return -1;
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) return errno == ENOENT ? 1 : 2;
    ConfigFile file(fd);

    bool have_prj = false, have_sys = false;
    int32_t prj = keys.default_prjcode, sid = 0;
    char line[kLineSize + 1];
    for (;;) {
        char* text = line;
        std::unique_ptr<PageBuffer> big;  // for this entry only
        if (flag == 1) {
            int32_t size = CcrEnvScanMultiLine(file.ctx());
            if (size < 0) break;
            int32_t lines = 0;
            if (size < kLineSize) {
                int32_t n = CcrEnvReadMultiLine(file.ctx(), line, kLineSize, &lines);
                if (n < 0) break;
                line[n < kLineSize ? n : kLineSize] = '\0';
            } else {
                // An entry of 1024 characters or more gets a buffer of its own; one that cannot
                // be had ends the reading like the end of the file.
                big.reset(new (std::nothrow) PageBuffer(static_cast<size_t>(size) + 2));
                if (big == nullptr || big->get() == nullptr) break;
                text = big->get();
                int32_t n = CcrEnvReadMultiLine(file.ctx(), text, size + 1, &lines);
                if (n < 0) break;
                text[n <= size + 1 ? n : size + 1] = '\0';
            }
        } else {
            int32_t n = CcrEnvReadLine(file.ctx(), line, kLineSize);
            if (n < 0) break;
            if (n >= kLineSize) return -1;
        }

        char* cursor = nullptr;
        CcrEnvLineInit(&cursor, text);
        char delim = 0;
        const char* word = CcrEnvLineGetWord(&cursor, "=", &delim);
        if (word == nullptr) continue;
        bool is_prj = strcmp(word, keys.prjcode) == 0;
        bool is_sys = !is_prj && strcmp(word, keys.sysid) == 0;
        if (!is_prj && !is_sys) continue;
        bool& seen = is_prj ? have_prj : have_sys;
        const char* name = is_prj ? keys.prjcode : keys.sysid;
        if (seen) {
            if (key != nullptr) strcpy(key, name);
            return 3;
        }
        seen = true;
        int32_t& target = is_prj ? prj : sid;
        int32_t v = 0;
        switch (read_value(&cursor, is_prj ? 255 : 31, &v)) {
            case Value::kDefault:
                target = is_prj ? keys.default_prjcode : 0;
                break;
            case Value::kNumber:
                target = v;
                break;
            case Value::kInvalid:
                if (key != nullptr) strcpy(key, name);
                return 4;
        }
    }
    *prjcode = prj;
    *sysid = sid;
    return 0;
}

}  // namespace ccr::env

extern "C" CCR_API int32_t CcrGetPidSidNTSys(const char* sysname, int32_t* prjcode, int32_t* sysid,
                                             char* key, int32_t flag) {
    if (prjcode == nullptr || sysid == nullptr) return -1;
    return ccr::env::read_identity(sysname, prjcode, sysid, key, flag);
}
