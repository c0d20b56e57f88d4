#include "formats/msgfile.h"

#include <string.h>

namespace ccr::msg {

bool header_is_sound(const MsgCtlHeader& header, int64_t file_size) {
    if (header.index_offset < 0 || header.index_length < 0) return false;
    if (header.index_length % static_cast<int32_t>(sizeof(MsgCtlEntry)) != 0) return false;
    if (static_cast<int64_t>(header.index_offset) + header.index_length > file_size) return false;
    if (memchr(header.suffix_format, '\0', sizeof header.suffix_format) == nullptr) return false;
    return is_suffix_format(header.suffix_format);
}

bool order_is_permutation(const MsgCtlOrder& order, int n) {
    if (n < 0 || n > 10) return false;
    bool seen[11] = {};
    for (int k = 0; k < n; ++k) {
        int32_t p = order.position[k];
        if (p < 1 || p > n || seen[p]) return false;
        seen[p] = true;
    }
    return true;
}

bool is_suffix_format(const char* fmt) {
    if (fmt == nullptr) return false;
    int strings = 0;
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's' || ++strings > 1) return false;
    }
    return strings == 1;
}

}  // namespace ccr::msg
