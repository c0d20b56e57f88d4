// The message system name and the system-name suffix: two process-wide texts that the message
// catalogue sets and that every catalogue message and the system-error report read. Both are
// empty until the catalogue sets them.
#pragma once

namespace ccr::msg {

constexpr int kSysnameSize = 16;  // at most 15 characters
constexpr int kSuffixSize = 128;

// The current texts (never NULL).
const char* message_sysname();
const char* message_suffix();

// Replace the texts; a text that does not fit is cut at the buffer's size.
void set_message_sysname(const char* name);
void set_message_suffix(const char* suffix);

}  // namespace ccr::msg
