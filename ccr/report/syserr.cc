// The system-error report: message jvt13806i as an information event and a report-log record.
#include "report/syserr.h"

#include <string.h>

#include "report/format.h"
#include "report/sysname.h"
#include "report/ulog.h"
#include "teskcli.h"
#include "teskmsg.h"

namespace {

constexpr char kFormat[] =
    "jvt13806i:System function '%s (in %s:%d)' error occurred. Error code = %d %s";
constexpr size_t kTextSize = 260;
constexpr size_t kBaseMax = 35;

intptr_t text(const char* s) { return reinterpret_cast<intptr_t>(s); }

}  // namespace

extern "C" CCR_API void CcrUmsgOutputSysErrorF(const char* function, int32_t error,
                                               const char* file, int32_t line) {
    if (function == nullptr) function = "";
    if (file == nullptr) file = "";
    // The base: after the last backslash, up to the first '.', at most 35 characters.
    const char* start = strrchr(file, '\\');
    start = start != nullptr ? start + 1 : file;
    char base[kBaseMax + 1];
    size_t n = strcspn(start, ".");
    if (n > kBaseMax) n = kBaseMax;
    memcpy(base, start, n);
    base[n] = '\0';

    // A text that would not fit loses the end of the function name first.
    const char* suffix = ccr::msg::message_suffix();
    char fn[kTextSize];
    size_t fnlen = strnlen(function, sizeof fn - 1);
    memcpy(fn, function, fnlen);
    fn[fnlen] = '\0';
    const intptr_t ins[] = {text(fn), text(base), line, error, text(suffix)};
    char msg[kTextSize];
    int len = ccr::msg::fill_message(msg, sizeof msg, kFormat, ins, 5);
    if (len < 0) return;  // the built-in text is always accepted
    if (static_cast<size_t>(len) >= sizeof msg) {
        size_t over = static_cast<size_t>(len) - (sizeof msg - 1);
        fn[over < fnlen ? fnlen - over : 0] = '\0';
        ccr::msg::fill_message(msg, sizeof msg, kFormat, ins, 5);
    }

    TeskmsgReportEvent(msg, TESKMSG_EVENT_INFORMATION, 0x40000065u, CcrGetHomePathCl(3));
    if (ccr::msg::CcrUlogSetupEnv(ccr::msg::message_sysname()) == 0)
        ccr::msg::CcrUlogWriteText(msg);
}
