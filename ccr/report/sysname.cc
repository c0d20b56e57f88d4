#include "report/sysname.h"

#include <string.h>

namespace ccr::msg {

namespace {
char g_sysname[kSysnameSize];
char g_suffix[kSuffixSize];

void copy_cut(char* dst, int size, const char* src) {
    if (src == nullptr) src = "";
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}
}  // namespace

const char* message_sysname() { return g_sysname; }
const char* message_suffix() { return g_suffix; }
void set_message_sysname(const char* name) { copy_cut(g_sysname, kSysnameSize, name); }
void set_message_suffix(const char* suffix) { copy_cut(g_suffix, kSuffixSize, suffix); }

}  // namespace ccr::msg
