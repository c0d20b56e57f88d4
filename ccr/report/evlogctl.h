// The event-log control number: whether command messages go out as events or to the standard
// error stream. Process-wide, initially 0; the message catalogue stores the environment's number
// (CcrGetEventLogCtlNum) at each first open, CcrSetEventLogCtlNum moves it between 1 and 2.
#pragma once

#include <stdint.h>

namespace ccr::msg {

int32_t event_log_ctl();
void set_event_log_ctl(int32_t value);

}  // namespace ccr::msg
