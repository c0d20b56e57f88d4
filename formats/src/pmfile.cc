// The file keys and names of performance-monitor files, which the reader and the server's
// writer must form alike.
#include "formats/pmfile.h"

#include <time.h>

namespace ccr::pm {

int64_t key_of_time(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return (static_cast<int64_t>(tm.tm_year) + 1900) * 1000000 + (tm.tm_mon + 1) * 10000 +
           tm.tm_mday * 100 + tm.tm_hour;
}

std::string make_prefix(const char* name, int32_t type) {
    std::string prefix = (name == nullptr || name[0] == '\0') ? kDefaultName : name;
    prefix += shape_of(type).prefix;
    return prefix;
}

}  // namespace ccr::pm
