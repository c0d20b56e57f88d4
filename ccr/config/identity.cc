// The system identity of an instance: its project code and system id, read from the system
// configuration file (or the YRN configuration file) each time they are asked for.
#include <errno.h>
#include <string.h>

#include "config/envfile.h"
#include "teskcli.h"

namespace ccr::env {

int32_t read_identity(const char* sysname, int32_t* prjcode, int32_t* sysid, char* key,
                      int32_t flag) {
    if (flag != 0 && flag != 1) return -1;
    const IdentityKeys& keys = flag == 1 ? kYrnIdentityKeys : kQalIdentityKeys;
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
    int32_t prj = keys.default_project, sid = 0;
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
        bool is_prj = strcmp(word, keys.project) == 0;
        bool is_sys = !is_prj && strcmp(word, keys.system) == 0;
        if (!is_prj && !is_sys) continue;
        bool& seen = is_prj ? have_prj : have_sys;
        const char* name = is_prj ? keys.project : keys.system;
        if (seen) {
            if (key != nullptr) strcpy(key, name);
            return 3;
        }
        seen = true;
        bool ok = is_prj ? numeric_value(&cursor, 0, 255, keys.default_project, &prj)
                         : numeric_value(&cursor, 0, 31, 0, &sid);
        if (!ok) {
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
