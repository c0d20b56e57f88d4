// Reading back the events that the message library appended to $QALPORT_EVENTLOG.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testing_support {

struct Event {
    std::string type;  // "error", "warning", "information" or "typeN"
    uint32_t id;
    int pid;
    std::string text;  // unescaped
};

// The events in the file (native path), in order; an empty list when it does not exist.
std::vector<Event> read_events(const std::string& path);

// The events whose text starts with the message identifier (such as "jvt12616w").
std::vector<Event> events_of(const std::vector<Event>& events, const std::string& msgid);

}  // namespace testing_support
