// The event-log control number and the service variable.
#include "report/evlogctl.h"

#include <strings.h>

#include "port/win.h"
#include "teskcli.h"

namespace ccr::msg {

namespace {

int32_t g_event_log_ctl = 0;

constexpr char kEventLog[] = "QALCMDMSGEVENTLOG";
constexpr char kService[] = "QALCMDMSGEVENTLOG_SERVICE";

// The variable's value when it is set and shorter than 8 characters.
bool short_value(const char* name, char (&buf)[8]) {
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n != 0 && n < sizeof buf;
}

}  // namespace

int32_t event_log_ctl() { return g_event_log_ctl; }
void set_event_log_ctl(int32_t value) { g_event_log_ctl = value; }

}  // namespace ccr::msg

extern "C" {

CCR_API int32_t CcrGetEventLogCtlNum(void) {
    char value[8];
    if (!ccr::msg::short_value(ccr::msg::kEventLog, value)) return 0;
    if (strcasecmp(value, "NO") != 0) return 0;
    if (!ccr::msg::short_value(ccr::msg::kService, value)) return 1;
    return strcasecmp(value, "YES") == 0 ? 2 : 1;
}

CCR_API int32_t CcrSetEventLogCtlNum(int32_t letter) {
    // Only a process whose environment turned the event output off may switch.
    if (ccr::msg::event_log_ctl() == 0) return 0;
    if (letter != 'n' && letter != 'p') return -1;
    ccr::msg::set_event_log_ctl(letter == 'n' ? 1 : 2);
    return 0;
}

CCR_API int32_t CcrSetEnvEventLogService(int32_t kind) {
    // Fixed texts of static lifetime, whether or not the environment keeps the caller's text.
    const char* assignment = kind == 1   ? "QALCMDMSGEVENTLOG_SERVICE=YES"
                             : kind == 3 ? "QALCMDMSGEVENTLOG_SERVICE="
                                         : nullptr;
    if (assignment == nullptr) return -1;
    return _putenv(assignment) == 0 ? 0 : -1;
}

}  // extern "C"
