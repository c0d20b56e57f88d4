// CcrCsetGetEnvDecision: the decision of an open from the environment, for a caller to show
// (ccr conv --env), made by the very rule the open follows (decide.h).
#include <string.h>

#include "cset/decide.h"
#include "teskcli.h"

namespace {

template <size_t N>
void put(char (&field)[N], const char* text) {
    ccr::cset::copy_cut(field, text, N - 1);
}

}  // namespace

extern "C" CCR_API int32_t CcrCsetGetEnvDecision(CcrCsetDecision* out) {
    using namespace ccr::cset;
    if (out == nullptr) return -701;
    memset(out, 0, sizeof *out);
    if (const char* sysname = qalname()) put(out->sysname, sysname);
    Decision d{};
    EnvFailure fail{};
    if (decide(&d, &fail) != 0) {
        put(out->failed_key, fail.key);
        out->failed_code = fail.code;
        out->failed_detail = fail.detail;
        return -706;
    }
    put(out->exec_locale, d.env.exec_locale);
    put(out->default_codeset, d.env.default_codeset);
    put(out->internal_codeset, d.env.internal_codeset);
    put(out->client_locale, d.client_locale);
    put(out->client_kind, kind_label(d.client));
    put(out->database_kind, kind_label(d.database));
    out->standard_names = d.standard_names ? 1 : 0;
    out->convert = d.convert ? 1 : 0;
    put(out->client_name, d.client_name);
    put(out->database_name, d.database_name);
    return 0;
}
