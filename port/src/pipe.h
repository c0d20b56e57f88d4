// Named pipes inside the port: what the file calls (CreateFileA, ReadFile, WriteFile) hand over
// when the name or the handle is a pipe's.
#pragma once

#include "handle.h"
#include "port/win.h"

namespace port {

// Longest message a pipe carries; a larger write fails whole, so no message is ever split.
constexpr DWORD kMaxPipeMessage = 65536;

// True when name is in the pipe namespace ("\\.\pipe\", any case).
bool is_pipe_name(const char* name);

// The client end of a pipe: connects to the server's socket. Returns the handle, or
// INVALID_HANDLE_VALUE with the Windows error set (2 no server, 231 all instances busy).
HANDLE pipe_open_client(const char* name);

// One message in each direction; h is a live pipe handle. Same results as ReadFile/WriteFile.
BOOL pipe_read(Handle* h, void* buffer, DWORD bytes, DWORD* done);
BOOL pipe_write(Handle* h, const void* buffer, DWORD bytes, DWORD* done);

}  // namespace port
