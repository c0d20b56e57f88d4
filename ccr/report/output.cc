// Message output: a control code and the caller's inserts become a finished message, which goes
// by the output mode to the message library as an event, to the standard error stream or into
// the caller's buffer, and into the report log when the destination mask asks for it.
//
// The text is a format read from the message text file: it is filled only through the checked
// formatter, and a text it refuses is reported like a code that is not in the catalogue.
#include <stdio.h>
#include <string.h>

#include "port/win.h"
#include "report/catalog.h"
#include "report/ctlfile.h"
#include "report/evlogctl.h"
#include "report/format.h"
#include "report/sysname.h"
#include "report/ulog.h"
#include "teskcli.h"
#include "teskmsg.h"

namespace ccr::msg {

namespace {

constexpr char kMsgSysCall[] =
    "jvt02885u:Error occurred in SYSTEM CALL '%s' for message control file. errno = %ld; "
    "Message control code = %s %s";
constexpr char kMsgNotFound[] =
    "jvt02883u:Message control code '%s' was not found in message control file.%s";

struct Event {
    uint16_t type;
    uint32_t id;
};

// The event of a text's severity letter; false for a letter that has none.
bool event_of(const char* text, Event* ev) {
    if (strnlen(text, 9) < 9) return false;
    switch (text[8]) {
        case 'e':
        case 'u':
            *ev = {TESKMSG_EVENT_ERROR, 0xC0000067u};
            return true;
        case 'w':
            *ev = {TESKMSG_EVENT_WARNING, 0x80000066u};
            return true;
        case 'i':
            *ev = {TESKMSG_EVENT_INFORMATION, 0x40000065u};
            return true;
        default:
            return false;
    }
}

intptr_t arg(const char* text) { return reinterpret_cast<intptr_t>(text); }

bool mask_has(int32_t bits) { return (catalog().destination_mask & bits) != 0; }

// Whether a message of this mode is copied into the report log.
bool to_report_log(int32_t mode) {
    switch (mode) {
        case 'c':
        case 'n':
            return mask_has(kMaskConsoleReport);
        case 'l':
        case 'p':
            return mask_has(kMaskPrintReport);
        default:
            return false;
    }
}

// A report of the output itself (its texts are built in): by mode, as a built-in message of the
// message library and into the report log, or into the caller's buffer.
void report(int32_t mode, char* buffer, const char* format, int nargs, const intptr_t* args) {
    intptr_t a[kInsertSlots] = {};
    for (int i = 0; i < nargs; ++i) a[i] = args[i];
    if (mode == 'b') {
        format_message(buffer, kTextSize, format, a, nargs);
        return;
    }
    if (mode != 'c' && mode != 'l' && mode != 'n' && mode != 'p') return;
    TeskmsgBuiltinMessage(format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                          tmp_directory());
    if (to_report_log(mode) && CcrUlogSetupEnv(message_sysname()) == 0)
        CcrUlogWriteRecord(format, a);
}

void report_syscall(int32_t mode, char* buffer, const char* call, int32_t err, const char* code) {
    const intptr_t args[] = {arg(call), err, arg(code), arg(message_suffix())};
    report(mode, buffer, kMsgSysCall, 4, args);
}

void report_not_found(int32_t mode, char* buffer, const char* code) {
    const intptr_t args[] = {arg(code), arg(message_suffix())};
    report(mode, buffer, kMsgNotFound, 2, args);
}

// The one routine behind every printing entry point.
int32_t print_message(const char* code, int32_t n, const intptr_t* inserts, char* buffer,
                      int32_t mode) {
    CatalogState& c = catalog();
    if (c.control_fd < 0) return 1;
    if (mode == 'b' && buffer == nullptr) return -1;
    if (code == nullptr || n < 0 || n > kMaxInserts || (n > 0 && inserts == nullptr)) {
        report_not_found(mode, buffer, code != nullptr ? code : "");
        return -1;
    }

    intptr_t slots[kInsertSlots] = {};
    char number[kNumberSize];
    char call[kCallNameSize] = "";
    int32_t err = 0;
    switch (
        CcrUmsgLookupCode(c.control_fd, c.header, code, n, inserts, number, slots, call, &err)) {
        case kLookupFound:
            break;
        case kLookupCallFailed:
            report_syscall(mode, buffer, call, err, code);
            return -1;
        default:  // not in the index, or an insert order that is refused
            report_not_found(mode, buffer, code);
            return -1;
    }
    slots[n] = arg(message_suffix());

    char text[kTextSize];
    char fetch_call[kCallNameSize] = "";
    int32_t fetch_err = 0;
    if (TeskmsgGetText(c.text, number, text, fetch_call, &fetch_err) != 0) {
        fetch_call[kCallNameSize - 1] = '\0';
        report_syscall(mode, buffer, fetch_call, fetch_err, code);
        return -1;
    }
    text[kTextSize - 1] = '\0';

    Event ev{};
    if (mode != 'b' && !event_of(text, &ev)) {
        report_not_found(mode, buffer, code);
        return -1;
    }
    if (mode == 'b') {
        if (format_message(buffer, kTextSize, text, slots, n + 1) < 0) {
            report_not_found(mode, buffer, code);
            return -1;
        }
        return 0;
    }
    if (mode != 'c' && mode != 'l' && mode != 'n' && mode != 'p') return 0;

    char message[kTextSize];
    if (format_message(message, sizeof message, text, slots, n + 1) < 0) {
        report_not_found(mode, buffer, code);
        return -1;
    }
    if (to_report_log(mode) && CcrUlogSetupEnv(message_sysname()) == 0) CcrUlogWriteText(message);
    const char* tmp = tmp_directory();
    if (mode == 'n') return TeskmsgReportEventConsole(message, ev.type, ev.id, tmp) != 0 ? -1 : 0;
    if (mode == 'p' && c.destination_mask == kDefaultDestinationMask && event_log_ctl() == 1) {
        fprintf(stderr, "%s\n", message);
        return 0;
    }
    return TeskmsgReportEvent(message, ev.type, ev.id, tmp) != 0 ? -1 : 0;
}

}  // namespace
}  // namespace ccr::msg

using namespace ccr::msg;

namespace {

int32_t print_if_event_log(const char* code, int32_t n, const intptr_t* inserts) {
    if (event_log_ctl() != 1) return 0;
    return print_message(code, n, inserts, nullptr, 'n');
}

// The inserts of a conversion record; n outside 0 to 8 is refused by print_message.
const intptr_t* values_of(const CcrUmsgConvRec* rec) {
    return rec != nullptr ? rec->value : nullptr;
}

}  // namespace

extern "C" {

CCR_API int32_t CcrUmsgPrinting(const char* code, int32_t n, const intptr_t* inserts, char* buffer,
                                int32_t mode) {
    return print_message(code, n, inserts, buffer, mode);
}

CCR_API int32_t CcrUmsgIntPrint(const char* code, int32_t n, const intptr_t* inserts) {
    return print_message(code, n, inserts, nullptr, 'p');
}

CCR_API int32_t CcrUmsgIntMake(const char* code, int32_t n, const intptr_t* inserts, char* buffer) {
    return print_message(code, n, inserts, buffer, 'b');
}

CCR_API int32_t CcrUmsgIntPrint4ConsoleC(const char* code, int32_t n, const intptr_t* inserts) {
    return print_message(code, n, inserts, nullptr, 'c');
}

CCR_API int32_t CcrUmsgIntPrint4ConsoleCEventLog(const char* code, int32_t n,
                                                 const intptr_t* inserts) {
    return print_if_event_log(code, n, inserts);
}

CCR_API int32_t CcrUmsgPrint4ConsoleCEventLog(const char* code, int32_t n,
                                              const intptr_t* inserts) {
    return print_if_event_log(code, n, inserts);
}

CCR_API int32_t CcrUmsgPrint4Nomem(const char* code, int32_t n, const intptr_t* inserts) {
    CatalogState& c = catalog();
    // A closed catalogue holds no reserve, and must not start holding one.
    if (c.control_fd < 0) return 1;
    free_reserve();
    int32_t r = print_message(code, n, inserts, nullptr, 'l');
    c.reserve = VirtualAlloc(nullptr, kReserveSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (c.reserve == nullptr) ExitProcess(1);
    return r;
}

CCR_API void CcrUmsgConvInit(CcrUmsgConvRec* rec) {
    if (rec != nullptr) memset(rec, 0, sizeof *rec);
}

CCR_API void CcrUmsgConvSet(CcrUmsgConvRec* rec, int32_t index, intptr_t value, uint8_t flag) {
    if (rec == nullptr || index < 0 || index >= 8) return;
    rec->value[index] = value;
    rec->flag[index] = flag;
}

CCR_API int32_t CcrUmsgConvPrint(int32_t, const char* code, int32_t n, const CcrUmsgConvRec* rec) {
    return print_message(code, n, values_of(rec), nullptr, 'p');
}

CCR_API int32_t CcrUmsgConvMake(int32_t, const char* code, int32_t n, const CcrUmsgConvRec* rec,
                                char* buffer) {
    return print_message(code, n, values_of(rec), buffer, 'b');
}

CCR_API int32_t CcrUmsgConvPrint4ConsoleC(int32_t, const char* code, int32_t n,
                                          const CcrUmsgConvRec* rec) {
    return print_message(code, n, values_of(rec), nullptr, 'c');
}

CCR_API int32_t CcrUmsgConvPrint4ConsoleCEventLog(int32_t, const char* code, int32_t n,
                                                  const CcrUmsgConvRec* rec) {
    return print_if_event_log(code, n, values_of(rec));
}

}  // extern "C"
