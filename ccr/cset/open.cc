// Setting up the process's conversion: the attribute block, CcrCsetOpen (from the attributes or
// from the environment), CcrCsetClose and the status and message text.
//
// Only the first open decides; later opens count. A failed first open releases everything it
// took and leaves the state closed with the failure's text.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cset/cset.h"
#include "cset/decide.h"
#include "teskcli.h"

namespace ccr::cset {

State& state() {
    static State s = [] {
        State z{};
        z.to_database = kNoConverter;
        z.from_database = kNoConverter;
        return z;
    }();
    return s;
}

void set_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(state().message, kMessageSize, format, ap);
    va_end(ap);
}

namespace {

constexpr size_t kNameMax = 15;

int32_t set_name(char* field, const char* name) {
    if (name == nullptr || strnlen(name, kNameMax + 1) > kNameMax) return -701;
    memset(field, 0, kNameMax + 1);
    memcpy(field, name, strlen(name));
    return 0;
}

// Appends the converter's error number and the C library's text for it to the message text.
void append_errno_text(int err) {
    char* msg = state().message;
    size_t used = strnlen(msg, kMessageSize - 1);
    size_t room = kMessageSize - used;
    if (room > 17) {
        int n = snprintf(msg + used, room, "errno=%d ", err);
        if (n > 0) {
            used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
            room = kMessageSize - used;
        }
    }
    const char* text = strerror(err);
    if (text == nullptr || room < 1) return;
    copy_cut(msg + used, text, room - 1);
}

void release_work_buffer() {
    State& s = state();
    if (s.work != nullptr) VirtualFree(s.work, 0, MEM_RELEASE);
    s.work = nullptr;
    s.work_size = 0;
}

// Opens both converters between the client and database names of the state; on failure the
// message says which, and the converter library is released.
bool open_converters() {
    State& s = state();
    const ConverterLibrary& lib = s.library;
    s.to_database = lib.open(s.database_name, s.client_name);
    if (s.to_database == kNoConverter) {
        set_message("iconv_open(%s,%s) error ", s.database_name, s.client_name);
        append_errno_text(lib.error(kNoConverter));
        unload_converter();
        return false;
    }
    s.from_database = lib.open(s.client_name, s.database_name);
    if (s.from_database == kNoConverter) {
        set_message("iconv_open(%s,%s) error ", s.client_name, s.database_name);
        append_errno_text(lib.error(kNoConverter));
        lib.close(s.to_database);
        s.to_database = kNoConverter;
        unload_converter();
        return false;
    }
    return true;
}

int32_t open_from_attributes(const CcrCsetAttr* attr) {
    State& s = state();
    if (attr == nullptr) {
        set_message("no opt argument for CcrCsetOpen.");
        return -707;
    }
    // The block's names may lack their terminator: at most 15 characters of each count.
    char from[kNameMax + 1];
    char to[kNameMax + 1];
    copy_cut(from, attr->fromcode, kNameMax);
    copy_cut(to, attr->tocode, kNameMax);
    if (from[0] == '\0' || to[0] == '\0') {
        set_message("no fromcode or tocode attributes");
        return -707;
    }
    if (!load_converter()) return -707;
    memcpy(s.client_name, from, sizeof from);
    memcpy(s.database_name, to, sizeof to);
    if (!open_converters()) return -707;
    s.status = 1;
    return 0;
}

int32_t open_from_environment() {
    State& s = state();
    Decision d{};
    EnvFailure fail{};
    if (decide(&d, &fail) != 0) {
        set_message("failed to read %s. %d-%d", fail.key, fail.code, fail.detail);
        return -706;
    }
    memcpy(s.exec_locale, d.env.exec_locale, sizeof s.exec_locale);
    memcpy(s.default_codeset, d.env.default_codeset, sizeof s.default_codeset);
    memcpy(s.internal_codeset, d.env.internal_codeset, sizeof s.internal_codeset);
    memcpy(s.client_locale, d.client_locale, sizeof s.client_locale);
    if (!d.convert) {
        s.status = 2;
        return 0;
    }
    if (!load_converter()) return -707;
    s.work = VirtualAlloc(nullptr, kWorkBufferSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (s.work == nullptr) {
        set_message("no memory");
        unload_converter();
        return -703;
    }
    s.work_size = kWorkBufferSize;
    copy_cut(s.client_name, d.client_name, kNameMax);
    copy_cut(s.database_name, d.database_name, kNameMax);
    if (!open_converters()) {
        release_work_buffer();
        return -707;
    }
    s.status = 1;
    return 0;
}

}  // namespace
}  // namespace ccr::cset

using ccr::cset::state;

extern "C" {

CCR_API void CcrCsetAttrInit(CcrCsetAttr* attr) {
    if (attr != nullptr) memset(attr, 0, sizeof *attr);
}

CCR_API int32_t CcrCsetAttrSetFromCode(CcrCsetAttr* attr, const char* name) {
    if (attr == nullptr) return -701;
    return ccr::cset::set_name(attr->fromcode, name);
}

CCR_API int32_t CcrCsetAttrSetToCode(CcrCsetAttr* attr, const char* name) {
    if (attr == nullptr) return -701;
    return ccr::cset::set_name(attr->tocode, name);
}

CCR_API int32_t CcrCsetOpen(int32_t /*unused*/, uint32_t flags, const CcrCsetAttr* attr) {
    ccr::cset::State& s = state();
    if (s.open_count > 0) {
        ++s.open_count;
        s.message[0] = '\0';
        return 0;
    }
    memcpy(s.tag, "FCST", sizeof s.tag);
    memset(s.client_name, 0, sizeof s.client_name);
    memset(s.database_name, 0, sizeof s.database_name);
    int32_t r = (flags & CCR_CSET_USE_ATTR) != 0 ? ccr::cset::open_from_attributes(attr)
                                                 : ccr::cset::open_from_environment();
    if (r != 0) {
        s.status = 0;
        return r;
    }
    s.open_count = 1;
    s.message[0] = '\0';
    return 0;
}

CCR_API void CcrCsetClose(void) {
    ccr::cset::State& s = state();
    if (s.open_count == 0) return;
    if (--s.open_count > 0) return;
    if (s.status == 1) {
        s.library.close(s.to_database);
        s.library.close(s.from_database);
        s.to_database = ccr::cset::kNoConverter;
        s.from_database = ccr::cset::kNoConverter;
        ccr::cset::unload_converter();
        ccr::cset::release_work_buffer();
    }
    s.status = 0;
}

CCR_API int32_t CcrCsetGetStatus(int32_t /*unused*/) {
    int32_t status = state().status;
    return status != 0 ? status : -708;
}

CCR_API const char* CcrCsetGetErrorMessage(void) { return state().message; }

}  // extern "C"
