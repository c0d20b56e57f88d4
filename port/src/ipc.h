// The IPC folder: where named objects and pipes live, how their names are checked, and the mode
// they are made with.
//
//   $QALPORT_IPCDIR (default /dev/shm/teskcli)
//     Global/NAME   "Global\NAME" objects (semaphores, events, mutexes, file mappings)
//     Local/NAME    objects named without the "Global\" prefix (or with "Local\")
//     pipe/NAME     "\\.\pipe\NAME" pipes (Unix-domain sockets)
//     pipeinfo/NAME the serving process's record of each pipe (see pipe.h)
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "port/win.h"

namespace port {

// Longest name accepted after its prefix; keeps every socket path within the Unix limit for a
// reasonable IPC folder.
constexpr size_t kMaxObjectName = 64;

// The IPC folder (no trailing slash).
const char* ipc_dir();

// The native path of a named object into out. The name after "Global\" or "Local\" must be 1 to
// kMaxObjectName bytes with no '/', '\\' or NUL and must not be "." or "..". A creator passes
// make_dirs so that the folder is made when missing; an opener does not, and then finds nothing.
// Returns ERROR_SUCCESS, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, or the Windows error of
// the failed mkdir.
DWORD object_path(const char* name, char* out, size_t size, bool make_dirs);

// The same for a pipe name, which must begin with "\\.\pipe\".
DWORD pipe_path(const char* name, char* out, size_t size, bool make_dirs);

// Mode of new objects and pipes: $QALPORT_IPCMODE (octal, as 0660), default 0660; the bits for
// others' write access are always cleared, so nothing is ever world-writable.
mode_t object_mode();

}  // namespace port
