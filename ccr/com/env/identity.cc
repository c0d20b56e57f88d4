// The system identity of an instance: its project code and system id, read from the system
// configuration file (or the YRN configuration file) each time they are asked for.
#include <errno.h>
#include <string.h>

#include "com/env/envfile.h"
#include "teskcli.h"

namespace ccr::env {

namespace {

struct Keys {
    const char* prjcode;
    const char* sysid;
    int32_t default_prjcode;
};
constexpr Keys kQalKeys = {"QALPRJCODE", "QALSYSTEMID", 219};
constexpr Keys kYrnKeys = {"YRNPRJCODE", "YRNSYSTEMID", 172};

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
    ConfigFile file;
    if (int err = file.open(path)) return err == ENOENT ? 1 : 2;
    // A YRN entry may run over several lines; a long one gets a buffer of its own. A read error,
    // malformed parentheses or no buffer end the reading like the end of the file.
    EntryReader reader(file, flag == 1);

    bool have_prj = false, have_sys = false;
    int32_t prj = keys.default_prjcode, sid = 0;
    for (;;) {
        EntryStatus st = reader.next();
        if (st == EntryStatus::kTooLong) return -1;
        if (st != EntryStatus::kEntry) break;
        char* text = reader.text();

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
