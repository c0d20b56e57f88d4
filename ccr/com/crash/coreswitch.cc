#include "com/crash/coreswitch.h"

namespace ccr::crash {

namespace {
int32_t g_core_switch = 0;
}

int32_t core_switch() { return g_core_switch; }
void set_core_switch(int32_t value) { g_core_switch = value; }

}  // namespace ccr::crash
