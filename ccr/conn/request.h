// Run, stop and free on an attached process slot, as the exported CcrExtRunIdt, CcrExtStopIdt and
// CcrExtFreeIdt do them without their trace line (the benchmark sets the two side by side).
#pragma once

#include <stdint.h>

#include "state/sysentry.h"

namespace ccr::ext {

int32_t run_idt(CcrSysEntry* entry, int32_t word1, const void* data, int32_t word2, int32_t word3,
                void* reply, int32_t* runid, int32_t word4);
int32_t stop_idt(CcrSysEntry* entry, int32_t runid);
int32_t free_idt(CcrSysEntry* entry, int32_t runid);

}  // namespace ccr::ext
