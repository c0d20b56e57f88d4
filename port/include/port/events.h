// The event sink: where the message library's events go on this system (events.cc). Where the
// systemd journal runs, an event is one journal entry with structured fields (sd_journal_sendv);
// elsewhere (a container, a test) it goes to syslog(3). When $QALPORT_EVENTLOG names a
// file, the event is also appended to it as one line. Internal to the project.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct iovec;

namespace port {

// One structured field of an event: its journal name (upper-case letters, digits and '_', not
// beginning with '_') and its value. Syslog has no fields: there they are dropped.
struct EventField {
    const char* name;
    const char* value;
};

// Sends one event: the text, its event type (1 error, 2 warning, 4 information, any other value
// a notice), its 32-bit identifier and the caller's fields. The journal entry holds MESSAGE (the
// text without its final line feeds), PRIORITY (3, 4, 6, else 5), SYSLOG_FACILITY=1,
// SYSLOG_IDENTIFIER (the program's short name) and the fields; the syslog record is
// "0x%08x TEXT" at LOG_USER and that priority. Neither ever fails the call: a journal that
// refuses the entry hands it to syslog, and syslog reports nothing. The result is the event
// file's: 0, or -1 when $QALPORT_EVENTLOG names a file that cannot be opened or written whole
// (or memory is short for its line). text must not be NULL.
int report_event(const char* text, uint16_t type, uint32_t id, const EventField* fields,
                 size_t count);

// The event sink's seam, for tests: the socket whose presence means that the journal runs
// (default /run/systemd/journal/socket) and the two calls an event goes out by (defaults
// sd_journal_sendv, and syslog(3) with "0x%08x %s"). A null member keeps its default;
// event_seam_set(nullptr) restores all. The seam is the caller's and must outlive its use; it
// exists once in a process, in libteskport.so, like the fault plan.
struct EventSeam {
    const char* journal_socket;
    int (*journal_send)(const struct iovec* items, int count);
    void (*syslog_send)(int priority, uint32_t id, const char* text);
};
void event_seam_set(const EventSeam* seam);

}  // namespace port
