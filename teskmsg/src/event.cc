// Event output of the message library: every event goes to the port's event sink (the journal
// with the message's fields where it runs, else syslog(3), and the $QALPORT_EVENTLOG file; see
// docs/messages.md). The console family and the built-in messages also go to the standard error
// stream.
#include <stdio.h>
#include <string.h>

#include "msgfmt/format.h"
#include "port/events.h"
#include "port/port.h"
#include "teskmsg.h"

namespace {

constexpr uint32_t kIdError = 0xC0000067u;
constexpr uint32_t kIdWarning = 0x80000066u;
constexpr uint32_t kIdInformation = 0x40000065u;
constexpr size_t kTextSize = 1024;

// The journal fields of a message (docs/messages.md, "Events of the message library").
// QAL_MSGNO is the five digits of the message identifier "jvtNNNNN"; MESSAGE_ID is the same
// for every event of that number: the fixed 24 hexadecimal digits below and the number as
// eight decimal digits, so that a journal catalogue or a search can name the message.
// QAL_SYSTEM is the system name of the text's suffix "(SYSTEMNAME=NAME )".
constexpr char kMessageIdPrefix[] = "a2c7a4b3d8e5837a90c47fe1";
constexpr char kSuffixHead[] = "(SYSTEMNAME=";
constexpr size_t kSystemNameMax = 15;

struct Fields {
    char event_id[16];
    char msgno[8];
    char message_id[40];
    char system[kSystemNameMax + 1];
    port::EventField list[4];
    size_t count = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The message number of a text that begins with a message identifier, or false.
bool message_number(const char* text, char* out) {
    if (strncmp(text, "jvt", 3) != 0) return false;
    for (int i = 3; i < 8; ++i)
        if (!is_digit(text[i])) return false;
    if (is_digit(text[8])) return false;
    memcpy(out, text + 3, 5);
    out[5] = '\0';
    return true;
}

// The name of a suffix "(SYSTEMNAME=NAME )" that ends the text (line feeds aside), or false.
bool suffix_system(const char* text, char* out) {
    const char* end = text + strlen(text);
    while (end > text && (end[-1] == '\n' || end[-1] == '\r')) --end;
    if (end - text < 2 || memcmp(end - 2, " )", 2) != 0) return false;
    end -= 2;  // the name ends here
    const char* head = nullptr;
    for (const char* p = strstr(text, kSuffixHead); p != nullptr && p < end;
         p = strstr(p + 1, kSuffixHead))
        head = p;
    if (head == nullptr) return false;
    const char* name = head + strlen(kSuffixHead);
    if (name >= end) return false;
    size_t n = static_cast<size_t>(end - name);
    if (n > kSystemNameMax || memchr(name, ' ', n) != nullptr || memchr(name, ')', n) != nullptr)
        return false;
    memcpy(out, name, n);
    out[n] = '\0';
    return true;
}

void fill_fields(const char* text, uint32_t id, Fields* f) {
    snprintf(f->event_id, sizeof f->event_id, "0x%08x", id);
    f->list[f->count++] = {"QAL_EVENT_ID", f->event_id};
    if (message_number(text, f->msgno)) {
        snprintf(f->message_id, sizeof f->message_id, "%s000%s", kMessageIdPrefix, f->msgno);
        f->list[f->count++] = {"QAL_MSGNO", f->msgno};
        f->list[f->count++] = {"MESSAGE_ID", f->message_id};
    }
    if (suffix_system(text, f->system)) f->list[f->count++] = {"QAL_SYSTEM", f->system};
}

int report_event(const char* text, uint16_t type, uint32_t id, bool console) {
    if (text == nullptr) return -1;
    if (port::fault_check("TeskmsgReportEvent") != 0) return -1;
    Fields fields;
    fill_fields(text, id, &fields);
    int rc = port::report_event(text, type, id, fields.list, fields.count);
    if (console) {
        size_t n = strlen(text);
        fputs(text, stderr);
        if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
        fflush(stderr);
    }
    return rc;
}

}  // namespace

extern "C" {

TESKMSG_API int32_t TeskmsgBuiltinMessage(const char* format, intptr_t i1, intptr_t i2, intptr_t i3,
                                          intptr_t i4, intptr_t i5, intptr_t i6, intptr_t i7,
                                          intptr_t i8, intptr_t i9, const char* tmpdir) {
    (void)tmpdir;
    if (format == nullptr) return -1;
    const intptr_t inserts[msgfmt::kInsertSlots] = {i1, i2, i3, i4, i5, i6, i7, i8, i9};
    char text[kTextSize];
    // A format that is refused outputs nothing; a message too long for the text goes out cut.
    if (msgfmt::fill_message(text, sizeof text, format, inserts, msgfmt::kInsertSlots) < 0)
        return -1;
    // The severity letter after "jvtNNNNN" gives the event; a text without one is an error.
    uint16_t type = TESKMSG_EVENT_ERROR;
    uint32_t id = kIdError;
    if (strlen(text) > 8) {
        if (text[8] == 'w') {
            type = TESKMSG_EVENT_WARNING;
            id = kIdWarning;
        } else if (text[8] == 'i') {
            type = TESKMSG_EVENT_INFORMATION;
            id = kIdInformation;
        }
    }
    return report_event(text, type, id, true);
}

TESKMSG_API int32_t TeskmsgReportEvent(const char* text, uint16_t type, uint32_t id,
                                       const char* tmpdir) {
    (void)tmpdir;
    return report_event(text, type, id, false);
}

TESKMSG_API int32_t TeskmsgReportEventConsole(const char* text, uint16_t type, uint32_t id,
                                              const char* tmpdir) {
    (void)tmpdir;
    return report_event(text, type, id, true);
}

}  // extern "C"
