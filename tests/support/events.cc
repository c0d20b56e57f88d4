#include "support/events.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace testing_support {

std::vector<Event> read_events(const std::string& path) {
    std::vector<Event> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Event e;
        std::string id;
        fields >> e.type >> id >> e.pid;
        e.id = static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 16));
        std::string rest;
        if (fields.get() == ' ') std::getline(fields, rest);
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\\' || i + 1 == rest.size()) {
                e.text += rest[i];
                continue;
            }
            char c = rest[++i];
            if (c == 'n') {
                e.text += '\n';
            } else if (c == 'r') {
                e.text += '\r';
            } else if (c == 'x' && i + 2 < rest.size()) {
                e.text += static_cast<char>(strtoul(rest.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                e.text += c;
            }
        }
        out.push_back(e);
    }
    return out;
}

std::vector<Event> events_of(const std::vector<Event>& events, const std::string& msgid) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.text.compare(0, msgid.size(), msgid) == 0) out.push_back(e);
    }
    return out;
}

}  // namespace testing_support
