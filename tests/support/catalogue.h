// Message catalogues for tests: compiled by qalmsgc into a temporary installation's MSG
// directory, or written by hand where a test needs a file the compiler would refuse; and the
// events of the message library read back from the event file.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/install.h"

namespace testing_support {

// Compiles source into qal/MSG/<locale>; fails the test when qalmsgc refuses it.
void install_catalogue(const TempInstall& inst, const std::string& source,
                       const std::string& locale = "C");

// A message text file with the given texts (no checks on the texts).
std::string text_file(const std::map<uint32_t, std::string>& texts);

struct Event {
    std::string type;  // "error", "warning", "information"
    uint32_t id;
    std::string text;  // unescaped
};

// The events written to the installation's event file so far.
std::vector<Event> read_events(const TempInstall& inst);

}  // namespace testing_support
