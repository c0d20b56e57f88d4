// port's own interfaces beside the Windows calls: path translation, the errno mapping, the
// fault-injection seam, the EINTR wrapper, opens that never stall on a FIFO and the registry's
// diagnosis. Internal to the project; nothing here is exported.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <new>
#include <utility>

#include "port/win.h"

namespace port {

// Translates a stored Windows path into the native path it names: a drive letter through
// $QALPORT_DRIVES ("C=/,D=/srv/d"; default "C=/"), backslashes into slashes, also in a native
// path (one that starts with '/'); a relative path stays relative. Returns 0, or an errno value:
// ENOENT for a drive that is not mapped or a network path, ENAMETOOLONG when out is too small.
int native_path(const char* win, char* out, size_t size);
// The reverse: the Windows path of an absolute native path, on the drive of $QALPORT_DRIVES whose
// root is its longest prefix ("/srv/d/x" -> "D:\x", a drive root itself -> "D:\"). Returns 0,
// or an errno value: ENOENT when no drive holds the path, ENAMETOOLONG when out is too small.
int windows_path(const char* native, char* out, size_t size);

// The drive calls' view of file systems. fs_type_of gives the type name of the file system that
// holds a native path ("ext4", "nfs4", "vfat"), from the mount table or else from statfs; 0 or an
// errno value. drive_type_of_fs gives the drive kind of a type (DRIVE_REMOTE for network file
// systems, DRIVE_CDROM, DRIVE_RAMDISK, else DRIVE_FIXED) and volume_fs_name the name that
// GetVolumeInformationA reports for it ("FAT", "VFAT", "NTFS", "HPFS", else the type itself).
int fs_type_of(const char* native, char* out, size_t size);
DWORD drive_type_of_fs(const char* type);
const char* volume_fs_name(const char* type);

// The one place where errno becomes a Windows error number.
DWORD win_error_from_errno(int err);
// Sets GetLastError from errno (the usual last step of a failing call).
void set_last_error_from_errno(int err);

// Fault injection. Each call of a named operation that can fail asks fault_check first; when the
// plan says so it returns the error to fail with (a Windows error, or an errno value for the NTapi_
// operations) and the caller fails exactly as if the system had refused. The plan comes from
// $QALPORT_FAULTS ("OpenSemaphoreA@3=2,ReadFile@1=109"; "Op@N+=E" fails the Nth and every later
// call) on first use, or from fault_set. Returns 0 when the call goes ahead. Inline: with no plan
// armed the check is one relaxed load and a compare, on every call of the port. The plan exists
// once in a process (in libteskport.so), so it acts in every library that calls the port.
enum class FaultMode : uint8_t { kUnread, kOff, kArmed };
extern std::atomic<FaultMode> g_fault_mode;
uint32_t fault_check_slow(const char* op);
inline uint32_t fault_check(const char* op) {
    if (__builtin_expect(g_fault_mode.load(std::memory_order_relaxed) == FaultMode::kOff, 1))
        return 0;
    return fault_check_slow(op);
}
// Replaces the plan (NULL or "" clears it) and restarts every call count: the one internal hook of
// the seam, for tests. $QALPORT_FAULTS is not read once a plan was set this way.
void fault_set(const char* plan);
// The calls of a planned operation counted since the plan was set (0 for one the plan does not
// name). A sweep plans "Alloc@N=8" for N = 1, 2, ... until a run makes fewer than N allocations.
uint64_t fault_calls(const char* op);

// In-memory files, a test hook for the fuzz targets (memfile.cc): after memfile_set, opening the
// native path for reading through open_nonblocking (NTapi_open, the registry) reads these bytes
// from a memfd; a later memfile_set replaces them. 0 or an errno value. memfile_open gives -2 when
// the path is not one of them, else a descriptor or -1 with errno; unused, it is one relaxed load.
int memfile_set(const char* native, const void* data, size_t size);
extern std::atomic<bool> g_memfiles;
int memfile_open_slow(const char* native, int flags);
inline int memfile_open(const char* native, int flags) {
    if (__builtin_expect(!g_memfiles.load(std::memory_order_relaxed), 1)) return -2;
    return memfile_open_slow(native, flags);
}

// Allocation inside the port's calls, which are entered from C: it never throws. nullptr when
// memory is short or the fault plan fails this allocation (operation "Alloc", one count for every
// allocation of the port); the caller then fails with ERROR_NOT_ENOUGH_MEMORY and its own
// out-of-memory result.
template <typename T, typename... A>
T* alloc(A&&... args) {
    if (fault_check("Alloc") != 0) return nullptr;
    return new (std::nothrow) T(std::forward<A>(args)...);
}
template <typename T>
T* alloc_array(size_t n) {
    if (fault_check("Alloc") != 0) return nullptr;
    return new (std::nothrow) T[n];
}
// A process-wide object of the port, held in static storage (so making it never allocates) and
// never destroyed: exit handlers and late calls still use it. Used as a function-local static,
// one per place: "static port::Forever<std::mutex> mu; return mu.get();".
template <typename T>
class Forever {
  public:
    Forever() { ::new (storage_) T; }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// The length of the file-mapping view that MapViewOfFile or MapViewOfFileEx mapped at base, or 0
// when no view starts there. A lookup in the process's view table: no system call.
size_t view_length(const void* base);

// A wait guard for the calling thread. While one is set, a wait of the port that has to sleep
// also fails (WAIT_FAILED, ERROR_INVALID_HANDLE, as for a dead object) once the named file
// mapping whose view holds guard is gone: removed, or its creator dead. A client waiting on a
// server's semaphores sets it to that server's shared area, so that its wait ends with the
// server even when a successor has made the semaphores anew under the same names. Looked at only
// where a wait sleeps, at most every 100 ms; setting it is a thread-local store. nullptr clears.
void set_wait_guard(const void* guard);
// Whether the current thread's guard names a view whose mapping is gone (false without one).
bool wait_guard_gone();

// OpenSemaphoreA(access, FALSE, "Global\\NAME") for NAME the 16-byte field at name16 (up to its
// first NUL, all 16 bytes when it has none), read once: the same results and fault point, but
// the caller makes no name and the handle kept from the thread's last close of it is found by
// comparing two words. For the client's primitives, which open a semaphore named in shared
// memory on every call.
HANDLE open_semaphore_global(const void* name16);
class WaitGuard {
  public:
    explicit WaitGuard(const void* guard) { set_wait_guard(guard); }
    ~WaitGuard() { set_wait_guard(nullptr); }
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
};

// Whether uid may own the files the library shares with others: root, this process's effective
// user, or the service user $QALPORT_IPCOWNER names. The IPC folder and its objects, and the
// files written in shared directories (NTAPI_O_NOFOLLOW), are refused from anyone else.
bool trusted_owner(uid_t uid);

// A bound on the waits of one pipe handle, the port's stand-in for the overlapped calls with
// which a Windows server keeps its waits short: once set, ConnectNamedPipe and ReadFile on it
// fail with ERROR_SEM_TIMEOUT (121) when no client connects, or no message comes, within ms
// milliseconds; the handle stays as it was (connected or listening) and may wait again. 0, the
// default, waits without a bound. FALSE with ERROR_INVALID_HANDLE for a handle that is no pipe.
BOOL pipe_wait_limit(HANDLE pipe, DWORD ms);

// Whether a locale's code-set name (as nl_langinfo(CODESET) gives it) is a Shift-JIS one, which
// makes the process's multibyte code page 932 unless $QALPORT_CODEPAGE says otherwise.
bool sjis_codeset(const char* codeset);

// Runs a system call again while it fails with EINTR.
template <typename F>
auto retry_eintr(F&& call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// Opening files for reading without stalling (file.cc). open_nonblocking opens a native path with
// open(2) flags plus O_NONBLOCK | O_CLOEXEC, so that a FIFO under the name cannot stall the
// caller in open, and then clears O_NONBLOCK again, so that reads and writes block as usual;
// *st receives the file's status. open_regular does the same for a file that must be a regular
// file (flags O_RDONLY for reading): anything else is closed again and refused with the errno of
// not_regular_error. Both give a descriptor, or -1 with errno.
int open_nonblocking(const char* native, int flags, unsigned mode, struct stat* st);
int open_regular(const char* native, int flags);
// The errno with which a read of something that is not a regular file is refused: EISDIR for a
// directory, EOPNOTSUPP for a FIFO, a socket or a device (a stream that may never end, such as
// /dev/zero); 0 for a regular file.
int not_regular_error(const struct stat& st);

// Why HKEY_LOCAL_MACHINE gives nothing, for a tool's warning: the library itself stays silent
// and goes on without the registry's paths (registry.cc). True when the registry file is missing,
// cannot be read, holds no key, or has a line that is not in the file's format; out then holds
// one line (without a line feed) naming the file and the reason, such as
// "/etc/teskcli/registry.reg: line 7 malformed: the text has no closing quote". False (out holding
// the file's path) when the file reads well.
bool registry_problem(char* out, size_t size);

// Why the IPC folder or one of its subfolders is refused (docs/port.md, "The IPC folder"), for a
// tool's message: the port's calls only say ERROR_ACCESS_DENIED. True when one is refused; out
// then holds one line naming the folder and the reason, such as "/tmp/ipc: others may write it
// (mode 0777)", "/tmp/ipc: a symbolic link (to /x)" or "/tmp/ipc/Global: owned by user bob
// (uid 1001), not root, this process's user or QALPORT_IPCOWNER's". False (out holding the IPC
// folder's path) when every folder there is sound; a missing folder is not refused (a creator
// makes it).
bool ipc_folder_problem(char* out, size_t size);

}  // namespace port
