// File and process calls for code that runs while the process is ending, possibly inside a
// signal handler that interrupted anything (malloc, a lock holder, stdio): every call here is
// async-signal-safe. Nothing allocates, takes a lock or touches stdio; results are errno values
// (0 for success), not GetLastError. Paths are Windows paths, translated as everywhere else.
// Each call asks the fault seam under the name of the Windows call it stands in for, so tests
// can fail it; only a test arms a plan, and then the check takes the plan's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "port/win.h"

namespace port {

// The value of environment variable name copied into out (size bytes, NUL included): its length,
// or -1 when it is not set or does not fit (out then holds the empty text).
long crash_getenv(const char* name, char* out, size_t size);

// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_NORMAL for anything else that exists,
// INVALID_FILE_ATTRIBUTES when path names nothing reachable (as GetFileAttributesA).
DWORD crash_file_attributes(const char* path);

// Whether a new file can be made in folder dir: creates a file "qalXXXX.TMP" there (exclusively,
// mode 0600) and removes it again at once. 0 or the errno of the failed creation.
int crash_probe_dir(const char* dir);

// Creates the file at path, or empties the one that is there, for reading and writing: never
// through a symbolic link, only a regular file of this user, mode 0600, and excluding every
// other port handle of it (no sharing). Returns the descriptor or -errno.
int crash_create(const char* path);
// Writes size bytes from data at the file position; *done gets what was written. 0, or the
// errno that stopped it: EFAULT for memory that cannot be read, ENOSPC, EFBIG, EIO ...
int crash_write(int fd, const void* data, size_t size, size_t* done);
// Moves the file position to offset: 0 or errno.
int crash_seek(int fd, uint64_t offset);
// Cuts the file to size bytes (the position stays): 0 or errno.
int crash_truncate(int fd, uint64_t size);
void crash_close(int fd);

// The name of the mapping that holds address, as the kernel lists it (a file's path, "[stack]",
// "[heap]", ...) into out (size bytes); the empty text for an anonymous or unknown mapping.
void crash_mapping_name(const void* address, char* out, size_t size);

// Reads now what the calls above would otherwise read on first use (the fault plan), so that
// none of that happens inside a signal handler. Call it where a handler is installed.
void crash_prepare();

// Ends the process at once with code: no exit handlers, no stdio flush.
[[noreturn]] void crash_exit(int code);

}  // namespace port
