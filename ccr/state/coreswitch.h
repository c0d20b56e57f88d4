// The core-dump switch: one process-wide value, 0 off, anything else on. The library's load
// handler clears it; the exception filter reads it.
#pragma once

#include <stdint.h>

namespace ccr::crash {

int32_t core_switch();
void set_core_switch(int32_t value);

}  // namespace ccr::crash
