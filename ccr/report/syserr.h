// The system-error report of the calling line. CCR_SRC, the source file name it gives, comes
// from base/source.h.
#pragma once

#include "base/source.h"

// Reports a failed system function of the calling line: CCR_SYSERR("OpenSemaphore", err).
#define CCR_SYSERR(function, error) CcrUmsgOutputSysErrorF((function), (error), CCR_SRC, __LINE__)
