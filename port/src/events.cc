// The event sink (port/events.h): an event goes to the systemd journal when its socket is there,
// otherwise to syslog(3), and is appended to $QALPORT_EVENTLOG when that names a file.
//   choice      journal_runs: the journal's socket exists and is a socket
//   journal     send_journal: one entry of MESSAGE, PRIORITY, SYSLOG_* and the caller's fields
//   syslog      the record "0x%08x TEXT", as the only output where no journal runs
//   event file  event_line and append_event_file: one line per event, one write(2)
// libsystemd keeps one datagram socket per process for the journal; this object is the one copy
// of the sink in a process, whichever library sends.
#include "port/events.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#ifdef TESKCLI_HAVE_JOURNAL
#define SD_JOURNAL_SUPPRESS_LOCATION  // the port's own source lines mean nothing in an entry
#include <systemd/sd-journal.h>
#endif

#include "port/port.h"

namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr uint16_t kTypeError = 1;
constexpr uint16_t kTypeWarning = 2;
constexpr uint16_t kTypeInformation = 4;

std::atomic<const port::EventSeam*> g_seam{nullptr};

void syslog_record(int priority, uint32_t id, const char* text) {
    syslog(priority, "0x%08x %s", id, text);
}

int priority_of(uint16_t type) {
    switch (type) {
        case kTypeError:
            return LOG_ERR;
        case kTypeWarning:
            return LOG_WARNING;
        case kTypeInformation:
            return LOG_INFO;
        default:
            return LOG_NOTICE;
    }
}

// The journal runs where its socket is: a container or a test without journald has none, and
// libsystemd would then drop the entry without a word.
bool journal_runs(const port::EventSeam* seam) {
    const char* path =
        seam != nullptr && seam->journal_socket != nullptr ? seam->journal_socket : kJournalSocket;
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One journal entry. Each item is "NAME=value" in one piece, as sd_journal_sendv takes it; it
// writes a value with a line feed in the protocol's length form itself. False when the entry
// could not be made or sent, so that the event goes to syslog instead.
bool send_journal(const port::EventSeam* seam, const char* text, uint16_t type,
                  const port::EventField* fields, size_t count) {
    try {
        size_t len = strlen(text);
        while (len > 0 && text[len - 1] == '\n') --len;
        std::vector<std::string> items;
        items.reserve(count + 4);
        items.push_back("MESSAGE=" + std::string(text, len));
        items.push_back("PRIORITY=" + std::to_string(priority_of(type)));
        items.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_USER >> 3));
        if (program_invocation_short_name[0] != '\0')
            items.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
        for (size_t i = 0; i < count; ++i)
            items.push_back(std::string(fields[i].name) + "=" + fields[i].value);
        std::vector<struct iovec> iov(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            iov[i] = {const_cast<char*>(items[i].data()), items[i].size()};
#ifdef TESKCLI_HAVE_JOURNAL
        auto send = seam != nullptr && seam->journal_send != nullptr ? seam->journal_send
                                                                     : sd_journal_sendv;
#else
        // Built without the journal: the event goes to syslog.
        auto send = seam != nullptr && seam->journal_send != nullptr
                        ? seam->journal_send
                        : +[](const struct iovec*, int) { return -1; };
#endif
        return send(iov.data(), static_cast<int>(iov.size())) >= 0;
    } catch (...) {
        return false;  // no memory for the entry
    }
}

// The event-file line: type word, identifier, process id and the text with its line breaks,
// backslashes and other control bytes escaped, so that one event is always one line.
std::string event_line(const char* text, uint16_t type, uint32_t id) {
    char head[64];
    const char* word = type == kTypeError         ? "error"
                       : type == kTypeWarning     ? "warning"
                       : type == kTypeInformation ? "information"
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

}  // namespace

int port::report_event(const char* text, uint16_t type, uint32_t id, const EventField* fields,
                       size_t count) {
    const EventSeam* seam = g_seam.load(std::memory_order_acquire);
    int saved = errno;  // the system log's trouble is not the caller's
    if (!journal_runs(seam) || !send_journal(seam, text, type, fields, count)) {
        auto send =
            seam != nullptr && seam->syslog_send != nullptr ? seam->syslog_send : syslog_record;
        send(LOG_USER | priority_of(type), id, text);
    }
    errno = saved;
    const char* file = getenv("QALPORT_EVENTLOG");
    if (file == nullptr || file[0] == '\0') return 0;
    try {
        return append_event_file(file, event_line(text, type, id));
    } catch (...) {
        return -1;  // no memory for the line
    }
}

void port::event_seam_set(const EventSeam* seam) { g_seam.store(seam, std::memory_order_release); }
