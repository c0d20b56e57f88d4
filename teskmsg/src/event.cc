// Event output of the message library: every event goes to syslog(3) and, when $QALPORT_EVENTLOG
// names a file, is appended to that file as one line (format in docs/messages.md). The console
// family and the built-in messages also go to the standard error stream.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "msgfmt/format.h"
#include "port/port.h"
#include "teskmsg.h"

namespace {

constexpr uint32_t kIdError = 0xC0000067u;
constexpr uint32_t kIdWarning = 0x80000066u;
constexpr uint32_t kIdInformation = 0x40000065u;
constexpr size_t kTextSize = 1024;

int priority_of(uint16_t type) {
    switch (type) {
        case TESKMSG_EVENT_ERROR:
            return LOG_ERR;
        case TESKMSG_EVENT_WARNING:
            return LOG_WARNING;
        case TESKMSG_EVENT_INFORMATION:
            return LOG_INFO;
        default:
            return LOG_NOTICE;
    }
}

// The event-file line: type word, identifier, process id and the text with its line breaks,
// backslashes and other control bytes escaped, so that one event is always one line.
std::string event_line(const char* text, uint16_t type, uint32_t id) {
    char head[64];
    const char* word = type == TESKMSG_EVENT_ERROR         ? "error"
                       : type == TESKMSG_EVENT_WARNING     ? "warning"
                       : type == TESKMSG_EVENT_INFORMATION ? "information"
                                                           : nullptr;
    int n = word != nullptr
                ? snprintf(head, sizeof head, "%s 0x%08x %d ", word, id, static_cast<int>(getpid()))
                : snprintf(head, sizeof head, "type%u 0x%08x %d ", static_cast<unsigned>(type), id,
                           static_cast<int>(getpid()));
    std::string line(head, static_cast<size_t>(n));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        switch (*p) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            default:
                if (*p < 0x20 || *p == 0x7f) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\x%02x", *p);
                    line += esc;
                } else {
                    line += static_cast<char>(*p);
                }
        }
    }
    line += '\n';
    return line;
}

// Appends the line with one write(2) on an O_APPEND descriptor, so that lines of concurrent
// processes never mix. 0, or -1 when the file cannot be opened or written whole. The open never
// waits: a FIFO without a reader fails at once instead of stalling the caller.
int append_event_file(const char* path, const std::string& line) {
    struct stat st;
    int fd = port::open_nonblocking(path, O_WRONLY | O_APPEND | O_CREAT, 0666, &st);
    if (fd < 0) return -1;
    ssize_t w = port::retry_eintr([&] { return write(fd, line.data(), line.size()); });
    close(fd);
    return w == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

int report_event(const char* text, uint16_t type, uint32_t id, bool console) {
    if (text == nullptr) return -1;
    if (port::fault_check("TeskmsgReportEvent") != 0) return -1;
    try {
        syslog(LOG_USER | priority_of(type), "0x%08x %s", id, text);
        int rc = 0;
        const char* file = getenv("QALPORT_EVENTLOG");
        if (file != nullptr && file[0] != '\0')
            rc = append_event_file(file, event_line(text, type, id));
        if (console) {
            size_t n = strlen(text);
            fputs(text, stderr);
            if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
            fflush(stderr);
        }
        return rc;
    } catch (...) {
        return -1;  // no memory for the line
    }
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
