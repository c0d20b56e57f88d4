// ccr env views of an instance as the library sees it: the client environment, the server
// environment loaded into memory, the product information, and the YRN side with its SQL
// servers. Each key of the server environment is shown as CcrExtGetQalEnv finds it.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

const char* name_or_default(const char* sysname) {
    return sysname != nullptr ? sysname : "the default system";
}

// Calls visit(key, cursor) for each entry of the configuration file at path, as the library's
// readers cut them (multi-line entries for YRN files); the cursor stands after the key. Reading
// stops at the first entry the readers would refuse. false when the file cannot be opened.
template <typename Visit>
bool for_each_entry(const char* path, bool multiline, Visit visit) {
    int32_t fd = NTapi_open(path, 0);
    if (fd < 0) return false;
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    std::vector<char> buf(1025);
    for (;;) {
        int32_t n;
        if (multiline) {
            int32_t size = CcrEnvScanMultiLine(&ctx);
            if (size < 0) break;
            buf.resize(static_cast<size_t>(size) + 2);
            int32_t lines = 0;
            n = CcrEnvReadMultiLine(&ctx, buf.data(), size + 1, &lines);
        } else {
            n = CcrEnvReadLine(&ctx, buf.data(), 1024);
            if (n >= 1024) break;
        }
        if (n < 0) break;
        buf[static_cast<size_t>(n)] = '\0';
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, buf.data());
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (key != nullptr && key[0] != '\0') visit(key, &cursor);
    }
    CcrEnvReadTerm(&ctx);
    NTapi_close(fd);
    return true;
}

// The keys of one configuration file in file order, each once, as the environment loader cuts
// them. Only what the loader has already read successfully is listed, so a file that fails here
// has failed the load already.
void file_keys(const char* path, bool multiline, std::vector<std::string>* keys) {
    for_each_entry(path, multiline, [&](const char* key, char**) {
        bool seen = false;
        for (const std::string& k : *keys) seen = seen || k == key;
        if (!seen) keys->emplace_back(key);
    });
}

int show_client(const char* sysname, int32_t flag) {
    int32_t project = 0;
    int32_t sysid = 0;
    char map[1024];
    int32_t r = CcrReadEnvFileForCl(sysname, &project, &sysid, map, flag, 0);
    printf("client environment of %s%s\n", name_or_default(sysname), flag ? " (YRN)" : "");
    if (r != 0) {
        printf("  cannot be read: CcrReadEnvFileForCl gives %d\n", r);
        return 1;
    }
    printf("  project code    %d (object-name prefix %02x%02d)\n", project, project, sysid);
    printf("  system id       %d\n", sysid);
    printf("  map file        %s\n", map);
    return 0;
}

int show_server(const char* sysname, uint32_t kind) {
    CcrSysEntry* entry = nullptr;
    int32_t r = CcrExtOpenEnvFileF(sysname, &entry, kind);
    printf("server environment of %s (kind %u)\n", name_or_default(sysname), kind);
    if (r != 0) {
        printf("  cannot be loaded: CcrExtOpenEnvFileF gives %d\n", r);
        return 1;
    }
    std::vector<std::string> keys;
    char path[260];
    if (kind == 0) {
        if (CcrGetSysConfigPath(sysname, path) == 0) file_keys(path, false, &keys);
        const CcrEnvKey* parm = CcrExtGetQalEnv("QALSYSPARM", entry);
        const char* dir =
            parm != nullptr && parm->count > 0 ? parm->values[0] : CcrGetHomePathCl(5);
        if (CcrMakePath(path, 256, dir, "qalsysparm") == 0) file_keys(path, false, &keys);
    } else if (CcrGetSysConfigPathYrn(sysname, path) == 0) {
        file_keys(path, true, &keys);
    }
    for (const std::string& k : keys) {
        const CcrEnvKey* e = CcrExtGetQalEnv(k.c_str(), entry);
        if (e == nullptr) continue;
        std::string line = "  " + k + " =";
        for (int32_t i = 0; i < e->count; ++i) line += std::string(i ? ", " : " ") + e->values[i];
        puts(line.c_str());
    }
    CcrExtCloseEnvFile(entry);
    return 0;
}

int show_product() {
    char dir[260];
    CcrGetEditionInfPath(dir);
    printf("product information (setup directory %s)\n", dir[0] ? dir : "none");
    int status = 0;
    CcrEditionInf info;
    int32_t err = 0;
    int32_t r = CcrExtGetEditionInf(nullptr, &info, &err);
    if (r == 0) {
        printf("  version         %d.%d.%d\n", info.major, info.minor, info.micro);
        printf("  edition         %s\n", info.edition);
    } else {
        printf("  product.inf     cannot be read: CcrExtGetEditionInf gives %d (errno %d)\n", r,
               err);
        status = 1;
    }
    for (const char* key : {"EXEC_LOCALE", "DEFAULT_CODESET"}) {
        char value[256];
        err = 0;
        r = CcrExtGetEnvinfF(nullptr, key, value, sizeof value, &err, 0);
        if (r == 0) {
            printf("  %-15s %s\n", key, value);
        } else {
            printf("  %-15s not available: CcrExtGetEnvinfF gives %d\n", key, r);
            status = 1;
        }
    }
    static const char* const kCodesets[] = {"EUC_U90", "SJIS", "UTF8", "EUC_S90", "other"};
    r = CcrExtGetExecCodeset(nullptr);
    if (r >= 0 && r <= 4) {
        printf("  code set        %d (%s)\n", r, kCodesets[r]);
    } else {
        printf("  code set        not available: CcrExtGetExecCodeset gives %d\n", r);
        status = 1;
    }
    return status;
}

// The SQL servers that a YRN configuration lists, each as the lookup finds it.
int show_sqlservers(const char* sysname) {
    char path[260];
    if (CcrGetSysConfigPathYrn(sysname, path) != 0) return 1;
    printf("SQL servers of %s\n", name_or_default(sysname));
    std::vector<std::string> names;
    bool opened = for_each_entry(path, true, [&](const char* key, char** cursor) {
        if (strcmp(key, "SQLSERVER") != 0) return;
        char delimiter = 0;
        const char* name = CcrEnvLineGetWord(cursor, ",", &delimiter);
        if (name != nullptr && name[0] != '\0') names.emplace_back(name);
    });
    if (!opened) {
        printf("  none: %s cannot be opened\n", path);
        return 1;
    }
    int status = 0;
    for (const std::string& name : names) {
        char second[256];
        int32_t r = CcrExtFindSQLSERVERfromYRN(sysname, name.c_str(), second, sizeof second);
        if (r == 1) {
            printf("  %-15s %s\n", name.c_str(), second);
        } else {
            printf("  %-15s lookup gives %d\n", name.c_str(), r);
            status = 1;
        }
    }
    if (names.empty()) printf("  none listed\n");
    return status;
}

// A system name that names no configuration file is a bad argument (exit status 2).
bool valid_name(const char* sysname, bool yrn) {
    char path[260];
    if ((yrn ? CcrGetSysConfigPathYrn(sysname, path) : CcrGetSysConfigPath(sysname, path)) == 0)
        return true;
    fprintf(stderr, "ccr env: invalid system name '%s'\n", sysname != nullptr ? sysname : "");
    fprintf(stderr, "a system name has 1 to 8 letters or digits\n");
    return false;
}

}  // namespace

int ccr_tool::show_instance_env(const char* sysname) {
    if (!valid_name(sysname, false)) return 2;
    int status = show_client(sysname, 0);
    status |= show_server(sysname, 0);
    status |= show_product();
    return status;
}

int ccr_tool::show_yrn_env(const char* sysname) {
    if (!valid_name(sysname, true)) return 2;
    int status = show_client(sysname, 1);
    status |= show_server(sysname, 1);
    status |= show_sqlservers(sysname);
    return status;
}
