/* The checks of the message control file's records (formats/msgfile.h). */
#include "formats/msgfile.h"

#include <string.h>

int qal_msgctl_header_is_sound(const QalMsgCtlHeader* header, int64_t file_size) {
    if (header->index_offset < 0 || header->index_length < 0) return 0;
    if (header->index_length % (int32_t)sizeof(QalMsgCtlEntry) != 0) return 0;
    if ((int64_t)header->index_offset + header->index_length > file_size) return 0;
    if (memchr(header->suffix_format, '\0', sizeof header->suffix_format) == NULL) return 0;
    return qal_msgctl_is_suffix_format(header->suffix_format);
}

int qal_msgctl_order_is_permutation(const QalMsgCtlOrder* order, int n) {
    if (n < 0 || n > 10) return 0;
    int seen[11] = {0};
    for (int k = 0; k < n; ++k) {
        int32_t p = order->position[k];
        if (p < 1 || p > n || seen[p]) return 0;
        seen[p] = 1;
    }
    return 1;
}

int qal_msgctl_is_suffix_format(const char* fmt) {
    if (fmt == NULL) return 0;
    int strings = 0;
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's' || ++strings > 1) return 0;
    }
    return strings == 1;
}
