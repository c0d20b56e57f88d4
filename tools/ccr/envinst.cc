// ccr env views of an instance as the library sees it: the client environment, the server
// environment loaded into memory, the product information, and the YRN side with its SQL
// servers. Every value shown comes from the library's functions; a failure is reported on
// standard error in the user's terms and makes the exit status 1.
//
// No function lists the keys of a loaded server environment, but each key entry links the one
// stored before it. So the tool reads the configuration file (with the library's readers) only
// to learn the name of the key stored last, looks that key up once and follows the links: one
// pass over the file and one over the keys, whatever their number.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "formats/objname.h"
#include "teskcli.h"
#include "teskuapi.h"

using namespace ccr_tool;

namespace {

constexpr int32_t kLineMax = 1024;

// Outcome of reading a configuration file for its last key.
enum class Scan { kRead, kMissing, kFailed };

// The key of the last entry of the configuration file at path that has one, cut as the
// environment loader cuts them (multi-line entries for YRN files), into *key (empty when there
// is none). kMissing when the file does not exist; kFailed when it cannot be read (reported).
Scan last_key(const char* path, bool multiline, std::string* key) {
    key->clear();
    const std::string shown = printable(path);
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return Scan::kMissing;
        fail("env", "cannot read %s: %s", shown.c_str(), strerror(errno));
        return Scan::kFailed;
    }
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    std::vector<char> buf(kLineMax + 1);
    Scan result = Scan::kRead;
    for (long entry = 1;; ++entry) {
        int32_t n;
        if (multiline) {
            int32_t size = CcrEnvScanMultiLine(&ctx);
            if (size == -2) break;
            n = size;
            if (size >= 0) {
                buf.resize(static_cast<size_t>(size) + 2);
                n = CcrEnvReadMultiLine(&ctx, buf.data(), size + 1, nullptr);
            }
        } else {
            n = CcrEnvReadLine(&ctx, buf.data(), kLineMax);
        }
        if (n == -2) break;
        if (n == -1) {
            fail("env", "a read of %s failed: %s", shown.c_str(), strerror(ctx.err));
            result = Scan::kFailed;
            break;
        }
        if (n < 0 || (!multiline && n >= kLineMax)) {
            fail("env", "%s: entry %ld: %s", shown.c_str(), entry,
                 n < 0 ? "unbalanced parentheses" : "a line of 1024 characters or more");
            result = Scan::kFailed;
            break;
        }
        buf[static_cast<size_t>(n)] = '\0';
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, buf.data());
        const char* k = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (k != nullptr && k[0] != '\0') *key = k;
    }
    CcrEnvReadTerm(&ctx);
    if (NTapi_close(fd) != 0 && result == Scan::kRead) {
        fail("env", "cannot close %s: %s", shown.c_str(), strerror(errno));
        result = Scan::kFailed;
    }
    return result;
}

// A loaded server environment with its key entries in the order they were stored (oldest
// first); unloaded again at the end of the view.
struct ServerEnv {
    CcrSysEntry* entry = nullptr;
    std::vector<const CcrEnvKey*> stored;

    ServerEnv() = default;
    ServerEnv(const ServerEnv&) = delete;
    ServerEnv& operator=(const ServerEnv&) = delete;
    ~ServerEnv() {
        if (entry != nullptr) CcrExtCloseEnvFile(entry);
    }
};

int show_client(const char* sysname, int32_t flag) {
    int32_t project = 0;
    int32_t sysid = 0;
    char map[1024];
    printf("client environment of %s%s\n", system_label(sysname).c_str(), flag ? " (YRN)" : "");
    int32_t r = CcrReadEnvFileForCl(sysname, &project, &sysid, map, flag, 0);
    if (r != 0) {
        char path[260] = "";
        (flag ? CcrGetSysConfigPathYrn : CcrGetSysConfigPath)(sysname, path);
        fail("env", "cannot read the %sclient environment of %s: %s (code %d)", flag ? "YRN " : "",
             system_label(sysname).c_str(), config_reason(r, printable(path)).c_str(), r);
        return kFailed;
    }
    char prefix[QAL_OBJ_NAME_SIZE];
    qal_object_prefix(prefix, sizeof prefix, project, sysid);
    printf("  project code    %d (object-name prefix %s)\n", project, prefix);
    printf("  system id       %d\n", sysid);
    printf("  map file        %s\n", printable(map).c_str());
    return kOk;
}

// Loads the server environment of a system and collects its keys into *env.
int load_server(const char* sysname, uint32_t kind, ServerEnv* env) {
    char cfg[260] = "";
    (kind == 0 ? CcrGetSysConfigPath : CcrGetSysConfigPathYrn)(sysname, cfg);
    int32_t r = CcrExtOpenEnvFileF(sysname, &env->entry, kind);
    if (r != 0) {
        env->entry = nullptr;
        std::string files = printable(cfg);
        if (kind == 0 && r != -1) files += " or its qalsysparm";
        fail("env", "cannot load the %sserver environment of %s: %s (code %d)",
             kind != 0 ? "YRN " : "", system_label(sysname).c_str(),
             config_reason(r, files).c_str(), r);
        return kFailed;
    }
    // The key stored last: that of the last entry of the last file read.
    std::string last;
    Scan scan = Scan::kRead;
    if (kind == 0) {
        const CcrEnvKey* parm = CcrExtGetQalEnv("QALSYSPARM", env->entry);
        const char* dir =
            parm != nullptr && parm->count > 0 ? parm->values[0] : CcrGetHomePathCl(5);
        char path[260];
        if (CcrMakePath(path, 256, dir, "qalsysparm") == 0) scan = last_key(path, false, &last);
        if (scan == Scan::kFailed) return kFailed;
        if (last.empty()) scan = last_key(cfg, false, &last);
    } else {
        scan = last_key(cfg, true, &last);
    }
    if (scan == Scan::kFailed) return kFailed;
    if (scan == Scan::kMissing) {
        fail("env", "%s was removed while it was read", printable(cfg).c_str());
        return kFailed;
    }
    if (last.empty()) return kOk;  // a file without keys
    const CcrEnvKey* key = CcrExtGetQalEnv(last.c_str(), env->entry);
    if (key == nullptr) {
        fail("env", "the configuration of %s changed while it was read (key %s is not loaded)",
             system_label(sysname).c_str(), printable(last).c_str());
        return kFailed;
    }
    for (; key != nullptr; key = key->next) env->stored.push_back(key);
    std::reverse(env->stored.begin(), env->stored.end());
    return kOk;
}

// Prints each key once, in the order of its first entry, with the values that CcrExtGetQalEnv
// finds for it (a YRN key given again: the later entry's).
void print_keys(const ServerEnv& env) {
    std::unordered_map<std::string_view, const CcrEnvKey*> latest;
    for (const CcrEnvKey* k : env.stored) latest[k->name] = k;
    std::unordered_set<std::string_view> shown;
    for (const CcrEnvKey* k : env.stored) {
        if (!shown.insert(k->name).second) continue;
        const CcrEnvKey* e = latest[k->name];
        std::string line = "  " + printable(e->name) + " =";
        for (int32_t i = 0; i < e->count; ++i) line += (i ? ", " : " ") + printable(e->values[i]);
        puts(line.c_str());
    }
}

int show_server(const char* sysname, uint32_t kind, ServerEnv* env) {
    printf("server environment of %s (kind %u)\n", system_label(sysname).c_str(), kind);
    int status = load_server(sysname, kind, env);
    print_keys(*env);
    return status;
}

std::string join(const char* dir, const char* name) {
    char path[260];
    if (CcrMakePath(path, sizeof path, dir, name) != 0) return std::string(dir) + "\\" + name;
    return path;
}

// Why product.inf could not be read, for a result of CcrExtGetEditionInf.
std::string product_reason(int32_t r, const char* dir, int32_t err) {
    const std::string path = printable(join(dir, "product.inf"));
    switch (r) {
        case -5:
            return "the path of product.inf in " + printable(dir) + " is too long";
        case -85:
            return dir[0] == '\0' ? "the registry records no setup directory"
                                  : path + " does not exist";
        case -86:
            return path + " cannot be opened: " + strerror(err);
        case -87:
            return "a read of " + path + " failed: " + strerror(err);
        case -88:
            return path +
                   " is malformed or incomplete (it needs MAJOR:, MINOR:, MICRO: and "
                   "EDITION: lines)";
        default:
            return "unexpected result";
    }
}

// Why a value of env.inf could not be read, for a result of CcrExtGetEnvinfF.
std::string envinf_reason(int32_t r, const char* key, int32_t err) {
    char dir[260];
    CcrGetEnvinfPath(dir);
    const std::string path = printable(join(dir, "env.inf"));
    switch (r) {
        case -1:
        case -90:
            return dir[0] == '\0' ? "the registry records no setup directory"
                                  : path + " does not exist";
        case -5:
            return "the path of env.inf in " + printable(dir) + " is too long";
        case -91:
            return path + " cannot be opened: " + strerror(err);
        case -92:
            return "a read of " + path + " failed: " + strerror(err);
        case -94:
            return std::string("the value of ") + key + " in " + path + " is too long";
        case -95:
            return path + " has no " + key + "= line";
        default:
            return "unexpected result";
    }
}

int show_product() {
    char dir[260];
    CcrGetEditionInfPath(dir);
    printf("product information (setup directory %s)\n", dir[0] ? printable(dir).c_str() : "none");
    int status = kOk;
    CcrEditionInf info;
    int32_t err = 0;
    int32_t r = CcrExtGetEditionInf(nullptr, &info, &err);
    if (r == 0) {
        printf("  version         %d.%d.%d\n", info.major, info.minor, info.micro);
        printf("  edition         %s\n", printable(info.edition).c_str());
    } else {
        fail("env", "cannot read the product's version: %s (code %d)",
             product_reason(r, dir, err).c_str(), r);
        status = kFailed;
    }
    bool envinf = true;
    for (const char* key : {"EXEC_LOCALE", "DEFAULT_CODESET"}) {
        char value[256];
        err = 0;
        r = CcrExtGetEnvinfF(nullptr, key, value, sizeof value, &err, 0);
        if (r == 0) {
            printf("  %-15s %s\n", key, printable(value).c_str());
        } else {
            fail("env", "cannot read %s of the execution environment: %s (code %d)", key,
                 envinf_reason(r, key, err).c_str(), r);
            status = kFailed;
            envinf = false;
        }
    }
    static const char* const kCodesets[] = {"EUC_U90", "SJIS", "UTF8", "EUC_S90", "other"};
    r = CcrExtGetExecCodeset(nullptr);
    if (r >= 0 && r <= 4) {
        printf("  code set        %d (%s)\n", r, kCodesets[r]);
    } else if (envinf) {
        fail("env", "cannot tell the execution code set (code %d)", r);
        status = kFailed;
    }
    return status;
}

// The SQL servers that the YRN configuration lists, from its loaded environment: for each
// server name its first entry decides, as in the library's lookup.
void show_sqlservers(const char* sysname, const ServerEnv& env) {
    printf("SQL servers of %s\n", system_label(sysname).c_str());
    std::unordered_set<std::string_view> seen;
    bool any = false;
    for (const CcrEnvKey* k : env.stored) {
        if (strcmp(k->name, "SQLSERVER") != 0 || k->count < 1 || k->values[0][0] == '\0') continue;
        if (!seen.insert(k->values[0]).second) continue;
        any = true;
        printf("  %-15s %s\n", printable(k->values[0]).c_str(),
               k->count > 1 ? printable(k->values[1]).c_str() : "(no second value)");
    }
    if (!any) printf("  none listed\n");
}

}  // namespace

int ccr_tool::show_instance_env(const char* sysname) {
    if (!check_system("env", sysname, NameUse::kSystem)) return kUsage;
    int status = show_client(sysname, 0);
    {
        ServerEnv env;
        status |= show_server(sysname, 0, &env);
    }
    status |= show_product();
    return status;
}

int ccr_tool::show_yrn_env(const char* sysname) {
    if (!check_system("env", sysname, NameUse::kYrn)) return kUsage;
    int status = show_client(sysname, 1);
    ServerEnv env;
    int loaded = show_server(sysname, 1, &env);
    if (loaded == kOk) show_sqlservers(sysname, env);
    return status | loaded;
}
