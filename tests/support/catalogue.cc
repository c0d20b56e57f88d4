#include "support/catalogue.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

namespace testing_support {

void install_catalogue(const TempInstall& inst, const std::string& source,
                       const std::string& locale) {
    inst.write("catalogue.src", source);
    std::string dir = inst.native("qal/MSG/" + locale);
    std::string cmd = "mkdir -p " + dir + " && " + TESKCLI_BINARY_DIR "/tools/qalmsgc " +
                      inst.native("catalogue.src") + " " + dir;
    int rc = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "qalmsgc refused:\n" << source;
}

std::string text_file(const std::map<uint32_t, std::string>& texts) {
    std::string body, index;
    char rec[40];
    for (const auto& [number, text] : texts) {
        snprintf(rec, sizeof rec, "%010u %010zu\n", number, 31 + body.size());
        index += rec;
        body += std::to_string(number) + ":";
        for (char c : text) {
            if (c == '\\')
                body += "\\\\";
            else if (c == '\n')
                body += "\\n";
            else
                body += c;
        }
        body += "\n";
    }
    snprintf(rec, sizeof rec, "QALTXT01 %010zu %010zu\n", texts.size(), 31 + body.size());
    return rec + body + index;
}

std::vector<Event> read_events(const TempInstall& inst) {
    std::vector<Event> out;
    std::istringstream in(inst.read("events.log"));
    std::string line;
    while (std::getline(in, line)) {
        // TYPE 0xIDENTIFIER PID TEXT
        std::istringstream fields(line);
        Event e;
        std::string id, pid;
        fields >> e.type >> id >> pid;
        e.id = static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 16));
        size_t at = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
        std::string raw = at == std::string::npos ? "" : line.substr(at + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\' || i + 1 >= raw.size()) {
                e.text += raw[i];
                continue;
            }
            char c = raw[++i];
            if (c == 'n')
                e.text += '\n';
            else if (c == 'r')
                e.text += '\r';
            else if (c == 'x' && i + 2 < raw.size()) {
                e.text += static_cast<char>(strtoul(raw.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else
                e.text += c;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace testing_support
