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
#include <sys/stat.h>
#include <sys/types.h>

#include "port/win.h"

namespace port {

// Longest name accepted after its prefix; keeps every socket path within the Unix limit for a
// reasonable IPC folder.
constexpr size_t kMaxObjectName = 64;

// The IPC folder (no trailing slash).
const char* ipc_dir();

// The native path of a named object into out, once its folder has been found trustworthy
// (open_ipc_folder). The name after "Global\" or "Local\" must be 1 to kMaxObjectName bytes with
// no '/', '\\' or NUL and must not be "." or "..". A creator passes make_dirs so that the folder
// is made when missing; an opener does not, and then finds nothing (ERROR_FILE_NOT_FOUND).
// Returns ERROR_SUCCESS, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, or an error of
// open_ipc_folder.
DWORD object_path(const char* name, char* out, size_t size, bool make_dirs);

// The same for a pipe name, which must begin with "\\.\pipe\".
DWORD pipe_path(const char* name, char* out, size_t size, bool make_dirs);

// Mode of new objects and pipes: $QALPORT_IPCMODE (octal, as 0660), default 0660; the bits for
// others' write access are always cleared, so nothing is ever world-writable.
mode_t object_mode();

// Mode of the folders the port makes: object_mode() plus the search bit of each class that may
// read, and always the owner's full access.
mode_t folder_mode();

// trusted_owner (port/port.h) says whether uid may own the IPC folders and the files in them.

// Checks an opened folder (folder) or object file: ERROR_ACCESS_DENIED when a folder is no
// directory, when others may write it, or when its owner is not trusted.
DWORD check_ipc_entry(const struct stat& st, bool folder);

// Opens the IPC folder (sub NULL) or its subfolder sub as a checked directory descriptor
// (O_DIRECTORY, close-on-exec) without following a link at either. With make, missing folders
// are made with folder_mode(), set explicitly whatever the umask. ERROR_FILE_NOT_FOUND when a
// folder is missing and not made; ERROR_ACCESS_DENIED for a link, a non-folder or a folder that
// check_ipc_entry refuses; other errors from errno.
DWORD open_ipc_folder(const char* sub, bool make, int* fd);

}  // namespace port
