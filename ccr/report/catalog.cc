// The message catalogue: open and close with an open count, the locale from the registry, the
// message system name and its suffix. The catalogue's own failures go out as built-in messages
// of the message library: they cannot use the catalogue they are about.
#include "report/catalog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "port/port.h"
#include "port/win.h"
#include "report/ctlfile.h"
#include "report/evlogctl.h"
#include "report/format.h"
#include "report/sysname.h"
#include "teskcli.h"
#include "teskmsg.h"
#include "teskuapi.h"

namespace ccr::msg {

namespace {

CatalogState g_catalog;

constexpr int kPathSize = 260;  // paths of at most 259 characters

constexpr char kMsgNotFound[] = "jvt02880u:Message control file '%s' was not found.%s";
constexpr char kMsgSysCall[] =
    "jvt02881u:Error occurred in SYSTEM CALL '%s' for message control file. errno = %ld %s";
constexpr char kMsgNoMemory[] = "jvt02882u:Insufficient memory.%s";
constexpr char kMsgDamaged[] = "jvt02884u:Message control file '%s' is damaged.%s";

constexpr const char* kLocaleKeys[] = {
    "SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion",
    "SOFTWARE\\Norvane\\Quillmora\\ZEPT\\CurrentVersion",
};

intptr_t arg(const char* text) { return reinterpret_cast<intptr_t>(text); }

void report(const char* format, intptr_t a, intptr_t b = 0, intptr_t c = 0) {
    TeskmsgBuiltinMessage(format, a, b, c, 0, 0, 0, 0, 0, 0, tmp_directory());
}

int32_t mask_from(const char* value) {
    if (strcasecmp(value, "CONSOLE") == 0) return 6;
    if (strcasecmp(value, "ALL") == 0) return 15;
    if (strcasecmp(value, "REPORT") == 0) return 17;
    return -1;
}

// Undoes a first open that failed: the count goes back, the control file is closed.
void fail_open(CatalogState& c) {
    --c.open_count;
    if (c.control_fd >= 0) NTapi_close(c.control_fd);
    c.control_fd = -1;
}

// The control file's and the text file's paths in the locale directory: the MSG directory joined
// with the locale, or the locale alone (relative) when there is no MSG directory. False when a
// path does not fit.
bool locale_paths(const char* locale, const char* ctlname, char* ctlpath, char* textpath) {
    char dir[kPathSize];
    const char* msgdir = CcrGetHomePathCl(4);
    if (msgdir != nullptr) {
        if (CcrMakePath(dir, sizeof dir, msgdir, locale) != 0) return false;
    } else {
        snprintf(dir, sizeof dir, "%s", locale);
    }
    return CcrMakePath(ctlpath, kPathSize, dir, ctlname) == 0 &&
           CcrMakePath(textpath, kPathSize, dir, kTextFileName) == 0;
}

// The control file's name: $QALMSGNUMBERCCR, else "qalmsgctl".
const char* control_name() {
    const char* name = NTapi_getenv("QALMSGNUMBERCCR");
    return name != nullptr ? name : kControlFileName;
}

}  // namespace

CatalogState& catalog() { return g_catalog; }

const char* tmp_directory() {
    const char* tmp = CcrGetHomePathCl(3);
    return tmp != nullptr ? tmp : "";
}

void build_suffix() {
    const char* name = message_sysname();
    if (name[0] == '\0') {
        set_message_suffix("");
        return;
    }
    // The suffix format comes from the control file; it passed is_suffix_format at open, and
    // format_message refuses it again if it did not.
    char suffix[kSuffixLimit];
    intptr_t slot = arg(name);
    format_message(suffix, sizeof suffix, g_catalog.header.suffix_format, &slot, 1);
    set_message_suffix(suffix);
}

void free_reserve() {
    if (g_catalog.reserve == nullptr) return;
    VirtualFree(g_catalog.reserve, kReserveSize, MEM_DECOMMIT);
    VirtualFree(g_catalog.reserve, 0, MEM_RELEASE);
    g_catalog.reserve = nullptr;
}

}  // namespace ccr::msg

using namespace ccr::msg;

extern "C" {

CCR_API void CcrUmsgSetLocale(void) {
    char lang[kLocaleSize];
    strcpy(lang, "C");
    HKEY key = nullptr;
    bool opened = false;
    for (const char* path : kLocaleKeys) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            opened = true;
            break;
        }
    }
    if (opened) {
        char value[kLocaleSize];
        DWORD type = 0;
        DWORD size = sizeof value;
        LSTATUS r =
            RegQueryValueExA(key, "Lang", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        // The value must fit with its NUL; an empty value is no locale either.
        if (r == ERROR_SUCCESS && size > 0 && size <= sizeof value &&
            memchr(value, '\0', size) != nullptr && value[0] != '\0') {
            strcpy(lang, value);
        }
        RegCloseKey(key);
    }
    strcpy(catalog().locale, lang);
}

CCR_API void CcrUmsgGetLocaleInf(char* out) {
    if (out == nullptr) return;
    strcpy(out, catalog().locale);
}

CCR_API int32_t CcrUmsgGetCatalogPaths(const char* locale, char* ctlpath, char* textpath) {
    if (locale == nullptr) locale = catalog().locale;
    if (locale[0] == '\0' || strnlen(locale, kLocaleSize) >= kLocaleSize) return -1;
    if (ctlpath == nullptr || textpath == nullptr) return -1;
    char ctl[kPathSize];
    char text[kPathSize];
    if (!locale_paths(locale, control_name(), ctl, text)) return -1;
    strcpy(ctlpath, ctl);
    strcpy(textpath, text);
    return 0;
}

CCR_API void CcrUmsgSetSysname(const char* name) {
    if (name == nullptr) name = NTapi_getenv("QALSYSTEMNAMECCR");
    set_message_sysname(name != nullptr ? name : "");  // cut to 15 characters
    if (catalog().open_count > 0) build_suffix();
}

CCR_API int32_t CcrUmsgOpen(void) {
    CatalogState& c = catalog();
    if (c.open_count++ != 0) return 0;

    if (const char* print = NTapi_getenv("QALMSGPRINT")) {
        int32_t mask = mask_from(print);
        if (mask >= 0) c.destination_mask = mask;
    }
    CcrUmsgSetLocale();

    const char* ctlname = control_name();
    char ctlpath[kPathSize];
    char textpath[kPathSize];
    if (!locale_paths(c.locale, ctlname, ctlpath, textpath)) {
        // A path that does not fit names nothing that can be opened.
        fail_open(c);
        report(kMsgNotFound, arg(ctlname), arg(message_suffix()));
        return -1;
    }

    c.control_fd = NTapi_open(ctlpath, NTAPI_O_RDONLY | NTAPI_O_BINARY);
    if (c.control_fd < 0) {
        int err = errno;
        fail_open(c);
        if (err == ENOENT || err == ENOTDIR)
            report(kMsgNotFound, arg(ctlpath), arg(message_suffix()));
        else
            report(kMsgSysCall, arg("open"), err, arg(message_suffix()));
        return -1;
    }

    char call[kCallNameSize] = "";
    int32_t err = 0;
    switch (read_control_header(c.control_fd, &c.header, call, &err)) {
        case kHeaderSound:
            break;
        case kHeaderCallFailed:
            fail_open(c);
            report(kMsgSysCall, arg(call), err, arg(message_suffix()));
            return -1;
        default:
            fail_open(c);
            report(kMsgDamaged, arg(ctlpath), arg(message_suffix()));
            return -1;
    }

    c.reserve = VirtualAlloc(nullptr, kReserveSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (c.reserve == nullptr) {
        fail_open(c);
        report(kMsgNoMemory, arg(message_suffix()));
        return -1;
    }

    build_suffix();

    // The text file is read only by the message library's text lookup, as a stream. It must be
    // a regular file: a FIFO would stall the open, /dev/zero every lookup.
    char native[4096];
    int text_fd = port::native_path(textpath, native, sizeof native) == 0
                      ? port::open_regular(native, O_RDONLY)
                      : -1;
    c.text = text_fd >= 0 ? fdopen(text_fd, "r") : nullptr;
    if (c.text == nullptr && text_fd >= 0) close(text_fd);
    if (c.text == nullptr) {
        fail_open(c);
        free_reserve();
        report(kMsgNotFound, arg(textpath), arg(message_suffix()));
        return -1;
    }

    set_event_log_ctl(CcrGetEventLogCtlNum());
    return 0;
}

CCR_API int32_t CcrUmsgClose(void) {
    CatalogState& c = catalog();
    if (--c.open_count != 0) return 0;
    if (c.text != nullptr) fclose(c.text);
    c.text = nullptr;
    if (c.control_fd >= 0) NTapi_close(c.control_fd);
    c.control_fd = -1;
    free_reserve();
    return 0;
}

}  // extern "C"
