// The code sets a process converts between when they come from the environment: the code-set
// kinds of "env.inf" and the names each kind has for the converter, and the decision of
// CcrCsetOpen without attributes, made from QALNAME, QALNOUSEKXICONV, the locale variables and
// "env.inf". Inline, so that `ccr conv --env` shows the same decision the library makes.
#pragma once

#include <stdint.h>
#include <string.h>

#include "teskcli.h"
#include "teskuapi.h"

namespace ccr::cset {

enum class Kind : int32_t { kEucU90, kSjis, kUtf8, kEucS90, kUnknown };

struct KindName {
    const char* value;     // as "env.inf" writes it, compared exactly
    const char* maker;     // the converter library's own name
    const char* standard;  // the standard name (QALNOUSEKXICONV=YES)
};
inline constexpr KindName kKinds[] = {
    {"EUC_U90", "U90", "eucJP"},
    {"SJIS", "SJIS", "SJIS"},
    {"UTF8", "UTF8", "UTF-8"},
    {"EUC_S90", "S90", "eucJP"},
};

inline Kind kind_of(const char* value) {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (strcmp(value, kKinds[i].value) == 0) return static_cast<Kind>(i);
    return Kind::kUnknown;
}

// "EUC_U90", ... or "unknown".
inline const char* kind_label(Kind k) {
    return k == Kind::kUnknown ? "unknown" : kKinds[static_cast<int32_t>(k)].value;
}

// The converter's name of a known kind.
inline const char* converter_name(Kind k, bool standard) {
    const KindName& n = kKinds[static_cast<int32_t>(k)];
    return standard ? n.standard : n.maker;
}

// Copies at most max characters of src into dst (max + 1 bytes).
inline void copy_cut(char* dst, const char* src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The settings of "env.inf"; each cut to its field.
struct EnvSettings {
    char exec_locale[32];
    char default_codeset[16];
    char internal_codeset[16];  // empty when the key is absent
};

// A read of "env.inf" that failed: the key, the reader's result and its error number (0 when it
// gives none).
struct EnvFailure {
    const char* key;
    int32_t code;
    int32_t detail;
};

// Reads the three keys with the given system name; 0, or the reader's failing result.
inline int32_t read_settings_as(const char* sysname, EnvSettings* s, EnvFailure* fail) {
    struct Key {
        const char* name;
        char* field;
        size_t max;
        bool optional;
    };
    const Key keys[] = {
        {"EXEC_LOCALE", s->exec_locale, sizeof s->exec_locale - 1, false},
        {"DEFAULT_CODESET", s->default_codeset, sizeof s->default_codeset - 1, false},
        {"INTERNAL_CODESET", s->internal_codeset, sizeof s->internal_codeset - 1, true},
    };
    for (const Key& k : keys) {
        char value[64];
        int32_t detail = 0;
        int32_t r = CcrExtGetEnvinfF(sysname, k.name, value, sizeof value, &detail, 0);
        if (r == -95 && k.optional) {
            k.field[0] = '\0';
            continue;
        }
        if (r != 0) {
            *fail = {k.name, r, detail};
            return r;
        }
        copy_cut(k.field, value, k.max);
    }
    return 0;
}

// The system name of QALNAME when it has 1 to 8 characters, else NULL.
inline const char* qalname() {
    const char* v = NTapi_getenv("QALNAME");
    if (v == nullptr || v[0] == '\0' || strnlen(v, 9) > 8) return nullptr;
    return v;
}

// "env.inf"'s settings: read with the system name, and once more without one when that fails.
inline int32_t read_settings(EnvSettings* s, EnvFailure* fail) {
    if (const char* sysname = qalname()) {
        if (read_settings_as(sysname, s, fail) == 0) return 0;
    }
    return read_settings_as(nullptr, s, fail);
}

// The client's locale: the first of LC_ALL, LC_MESSAGES, LANG that has 1 to 30 characters.
inline void client_locale(char* out /* 32 bytes */) {
    static const char* const kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* var : kVars) {
        const char* v = NTapi_getenv(var);
        if (v == nullptr) continue;
        size_t n = strnlen(v, 31);
        if (n >= 1 && n <= 30) {
            memcpy(out, v, n + 1);
            return;
        }
    }
    memcpy(out, "C", 2);
}

// What CcrCsetOpen decides from the environment.
struct Decision {
    EnvSettings env;
    char client_locale[32];
    Kind client;
    Kind database;
    bool standard_names;      // QALNOUSEKXICONV is "YES"
    bool convert;             // both kinds known and different: status 1, else status 2
    const char* client_name;  // converter names, when convert
    const char* database_name;
};

// 0 and *d, or the reader's result with *fail.
inline int32_t decide(Decision* d, EnvFailure* fail) {
    if (int32_t r = read_settings(&d->env, fail)) return r;
    client_locale(d->client_locale);
    bool japanese = strcmp(d->env.exec_locale, "japanese") == 0;
    if (strcmp(d->client_locale, "japanese") == 0 || japanese)
        d->client = Kind::kSjis;
    else
        d->client = kind_of(d->env.default_codeset);
    if (d->env.internal_codeset[0] != '\0')
        d->database = kind_of(d->env.internal_codeset);
    else
        d->database = japanese ? Kind::kSjis : kind_of(d->env.default_codeset);
    const char* nouse = NTapi_getenv("QALNOUSEKXICONV");
    d->standard_names = nouse != nullptr && strcmp(nouse, "YES") == 0;
    d->convert =
        d->client != Kind::kUnknown && d->database != Kind::kUnknown && d->client != d->database;
    d->client_name = d->convert ? converter_name(d->client, d->standard_names) : "";
    d->database_name = d->convert ? converter_name(d->database, d->standard_names) : "";
    return 0;
}

}  // namespace ccr::cset
