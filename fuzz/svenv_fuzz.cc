// The server-environment loader and the client environment over arbitrary configuration files.
// The first byte chooses the kind; for kind 0 the input is split at its first 0xFF byte into the
// system configuration file and "qalsysparm".
#include <stdint.h>
#include <string.h>

#include "env/svenv.h"
#include "fuzz_install.h"
#include "teskcli.h"

namespace {

void check_environment(CcrSysEntry* entry) {
    for (const CcrEnvKey* k = entry->env_keys; k != nullptr; k = k->next) {
        size_t n = strnlen(k->name, sizeof k->name);
        if (n == 0 || n >= sizeof k->name) __builtin_trap();
        if (k->count < 0 || k->count > 129) __builtin_trap();
        for (int32_t i = 0; i < k->count; ++i) {
            if (strlen(k->values[i]) > 4079) __builtin_trap();
        }
        if (CcrExtGetQalEnv(k->name, entry) == nullptr) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::install_root();
    if (size == 0) return 0;
    uint32_t kind = data[0] & 1;
    ++data;
    --size;
    if (kind == 0) {
        const void* split = memchr(data, 0xFF, size);
        size_t first =
            split ? static_cast<size_t>(static_cast<const uint8_t*>(split) - data) : size;
        fuzz_support::write_file("qal/ETC/DB01.cfg", data, first);
        size_t rest = split ? size - first - 1 : 0;
        fuzz_support::write_file("qal/ETC/qalsysparm", data + first + (split ? 1 : 0), rest);
    } else {
        fuzz_support::write_file("yrn/ETC/DB01.yrn", data, size);
    }

    CcrSysEntry* entry = nullptr;
    if (CcrExtOpenEnvFileF("DB01", &entry, kind) == 0) {
        if (entry == nullptr || entry->env_loaded != 1) __builtin_trap();
        check_environment(entry);
        CcrExtCloseEnvFile(entry);
        if (entry->env_keys != nullptr || entry->env_pool.first != nullptr) __builtin_trap();
    }

    int32_t project = -1;
    int32_t sysid = -1;
    char map[1024];
    if (CcrReadEnvFileForCl("DB01", &project, &sysid, map, kind, 1) == 0) {
        if (project < 0 || project > 255 || sysid < 0 || sysid > 31) __builtin_trap();
        if (strnlen(map, sizeof map) >= sizeof map) __builtin_trap();
    }
    char core[1024];
    CcrExtGetCorePath("DB01", core);
    if (strnlen(core, sizeof core) >= sizeof core) __builtin_trap();
    return 0;
}
