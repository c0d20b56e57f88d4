// The core dump writer (format in formats/coreformat.h). Called only by the exception filter, on a
// process that is about to end, possibly inside a signal handler: it allocates nothing, takes
// no lock and uses only the async-signal-safe calls of port/crashio.h and VirtualQuery.
#pragma once

#include "teskcli.h"

namespace ccr::crash {

// Writes a core dump of this process into the file at path (replacing a file that is there):
// the header, the context of info (when it has one) and every committed, readable memory
// region. info may be NULL. The caller learns nothing of the outcome; a dump that stops early
// stays on disk marked incomplete. A region that turns out unreadable is left out; one that is
// readable only in part is recorded with the part that could be read.
void CcrExtWriteCoreFile(const char* path, const CcrExceptionPointers* info);

}  // namespace ccr::crash
