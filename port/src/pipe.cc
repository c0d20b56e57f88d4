// Named pipes over Unix-domain SOCK_SEQPACKET sockets, so that one write is one message.
//
//   $QALPORT_IPCDIR/pipe/NAME       the socket; the server binds and listens on it
//   $QALPORT_IPCDIR/pipeinfo/NAME   the server's record (PipeInfo); while the server lives it
//                                   holds a write lock on it, which is how others tell a live
//                                   pipe from a stale socket left by a killed server
//
// Divisions: the info record; the process-wide table of listening sockets (all server instances
// of one name in this process share one); the availability probe over sock_diag; the server
// calls; the client calls; reading and writing messages.
#include "pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc.h"
#include "port/port.h"

namespace port {

// The record a server keeps beside its socket. Fixed layout: clients of other builds read it.
struct PipeInfo {
    char magic[4];             // "QPIP"
    uint32_t version;          // 1
    uint32_t pid;              // the serving process
    uint32_t default_timeout;  // milliseconds, for NMPWAIT_USE_DEFAULT_WAIT
    uint32_t max_instances;    // as given to CreateNamedPipeA
    uint32_t reserved[3];      // zero
};
static_assert(sizeof(PipeInfo) == 32);
static_assert(offsetof(PipeInfo, magic) == 0);
static_assert(offsetof(PipeInfo, version) == 4);
static_assert(offsetof(PipeInfo, pid) == 8);
static_assert(offsetof(PipeInfo, default_timeout) == 12);
static_assert(offsetof(PipeInfo, max_instances) == 16);

}  // namespace port

namespace {

using port::PipeInfo;

constexpr char kInfoMagic[4] = {'Q', 'P', 'I', 'P'};
constexpr DWORD kFallbackTimeout = 50;  // ms: a server that gives 0 as its default time-out

// One listening socket and its record; shared by every server instance of the name in this
// process. instances is guarded by table_mu(); the rest is fixed once the listener is made.
struct Listener {
    std::string sock_path;
    std::string info_path;
    int listen_fd = -1;
    int info_fd = -1;  // holds the lock that marks the name as served
    dev_t dev = 0;     // the socket file we bound: only that one is ever removed
    ino_t ino = 0;
    pid_t owner = 0;  // a forked child that inherits the table removes nothing
    DWORD default_timeout = kFallbackTimeout;
    DWORD max_instances = 1;
    DWORD instances = 0;
};

// Never destroyed: the exit handler and late CloseHandle calls still use it.
std::mutex& table_mu() {
    static port::Forever<std::mutex> mu;
    return mu.get();
}
std::map<std::string, Listener*>& table() {
    static port::Forever<std::map<std::string, Listener*>> t;
    return t.get();
}

struct PipeHandle : port::Handle {
    PipeHandle() : Handle(port::HandleKind::kPipe) {}
    ~PipeHandle() override;

    Listener* listener = nullptr;   // server ends only
    int fd = -1;                    // the connection; -1 while a server end waits for a client
    DWORD wait_limit = 0;           // ms a connect or read may wait (port::pipe_wait_limit); 0: any
    bool sized = false;             // the send buffer was made room for the largest message
    std::vector<char> pending;      // rest of a message that did not fit the last read
    std::unique_ptr<char[]> spill;  // receives what does not fit the caller's buffer
};

BOOL failed(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// The record's path: the "pipeinfo" folder beside "pipe" with the same leaf name.
bool info_path_of(const std::string& sock_path, std::string* out) {
    size_t slash = sock_path.rfind('/');
    if (slash == std::string::npos) return false;
    *out = std::string(port::ipc_dir()) + "/pipeinfo" + sock_path.substr(slash);
    return true;
}

// Makes (or checks) the records' folder.
DWORD make_info_dir() {
    int fd = -1;
    if (DWORD e = port::open_ipc_folder("pipeinfo", true, &fd)) return e;
    close(fd);
    return ERROR_SUCCESS;
}

// A socket file may be connected to when it is a socket of a trusted user.
DWORD check_socket(const struct stat& st) {
    if (!S_ISSOCK(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return port::check_ipc_entry(st, false);
}

bool same_file(int fd, const char* path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// True when some open file other than fd's holds the server lock on the record.
bool info_locked(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Removes the files of a listener that this process bound, leaving anything a newer server
// put in their place.
void remove_files(Listener* l) {
    if (l->owner != getpid()) return;
    struct stat st;
    if (lstat(l->sock_path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
        unlink(l->sock_path.c_str());
    if (l->info_fd >= 0 && same_file(l->info_fd, l->info_path.c_str()))
        unlink(l->info_path.c_str());
}

void close_listener(Listener* l) {
    remove_files(l);
    // Only closed, never shut down: a forked child shares the socket with its parent, and a
    // shutdown would end the parent's pipe too.
    if (l->listen_fd >= 0) close(l->listen_fd);
    if (l->info_fd >= 0) close(l->info_fd);  // releases the lock last
    delete l;
}

// At exit a server's pipes disappear as they would on Windows.
void remove_all_at_exit() {
    std::unique_lock<std::mutex> lock(table_mu(), std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is in the middle of a pipe call
    for (auto& [path, l] : table()) remove_files(l);
}

// Around fork the table is held, so the child gets it whole. The child lets go of its copies
// of the parent's listening sockets and records: a child that outlives its parent must not keep
// the parent's pipes looking alive, nor take the parent's clients.
void before_fork() { table_mu().lock(); }
void after_fork_in_parent() { table_mu().unlock(); }
void after_fork_in_child() {
    for (auto& [path, l] : table()) {
        if (l->listen_fd >= 0) close(l->listen_fd);
        if (l->info_fd >= 0) close(l->info_fd);  // the parent's descriptor keeps the lock
        l->listen_fd = l->info_fd = -1;
    }
    table_mu().unlock();
}

PipeHandle::~PipeHandle() {
    if (fd >= 0) close(fd);
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(table_mu());
    if (--listener->instances == 0) {
        auto it = table().find(listener->sock_path);
        if (it != table().end() && it->second == listener) table().erase(it);
        close_listener(listener);
    }
}

// Creates the listening socket of a name no live process serves. Called with g_table_mu held.
DWORD create_listener(const std::string& sock_path, DWORD max_instances, DWORD timeout,
                      Listener** out) {
    std::unique_ptr<Listener> l(port::alloc<Listener>());
    if (l == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    l->sock_path = sock_path;
    if (!info_path_of(sock_path, &l->info_path)) return ERROR_INVALID_NAME;
    if (DWORD e = make_info_dir()) return e;
    l->owner = getpid();
    l->default_timeout = timeout;
    l->max_instances = max_instances;
    auto closer = [&] {
        if (l->listen_fd >= 0) close(l->listen_fd);
        if (l->info_fd >= 0) close(l->info_fd);
        l->listen_fd = l->info_fd = -1;
    };

    // Take the name: lock the record, making sure the lock is on the file the path names
    // (a closing server unlinks its record before it lets go of the lock).
    for (int attempt = 0;; ++attempt) {
        // A record is always a plain file; anything else under its name (a planted link, say)
        // is never followed or written through, only removed.
        int fd = open(l->info_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                      port::object_mode());
        if (fd < 0) {
            if (errno == ELOOP && attempt < 8 && unlink(l->info_path.c_str()) == 0) continue;
            return port::win_error_from_errno(errno);
        }
        struct stat fst;
        if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            close(fd);
            return ERROR_ACCESS_DENIED;
        }
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            int err = errno;
            bool same = same_file(fd, l->info_path.c_str());
            close(fd);
            if ((err == EAGAIN || err == EACCES) && same) return ERROR_ACCESS_DENIED;
            if (attempt < 8 && (err == EAGAIN || err == EACCES)) continue;
            return port::win_error_from_errno(err);
        }
        if (same_file(fd, l->info_path.c_str())) {
            l->info_fd = fd;
            break;
        }
        close(fd);
        if (attempt >= 8) return ERROR_ACCESS_DENIED;
    }
    fchmod(l->info_fd, port::object_mode());

    // The name is ours: whatever socket file is left there is a dead server's.
    if (unlink(sock_path.c_str()) != 0 && errno != ENOENT) {
        DWORD e = port::win_error_from_errno(errno);
        closer();
        return e;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (sock_path.size() >= sizeof addr.sun_path) {
        closer();
        return ERROR_FILENAME_EXCED_RANGE;
    }
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // Non-blocking, so that a connection another instance took first never leaves a thread
    // blocked in accept: ConnectNamedPipe waits in poll, bounded or not.
    l->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct stat st;
    // The folder admits only owner and group, so the socket's mode before chmod exposes nothing.
    // The mode goes on the socket just bound, never through a link put in its place.
    int bad = 0;
    if (l->listen_fd < 0 ||
        bind(l->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        lstat(sock_path.c_str(), &st) != 0)
        bad = errno;
    else if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        bad = EACCES;
    else if (chmod(sock_path.c_str(), port::object_mode()) != 0)
        bad = errno;
    if (bad != 0) {
        DWORD e = port::win_error_from_errno(bad);
        if (l->listen_fd >= 0) unlink(sock_path.c_str());
        closer();
        return e;
    }
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    int backlog = static_cast<int>(max_instances < SOMAXCONN ? max_instances : SOMAXCONN);
    PipeInfo info = {};
    memcpy(info.magic, kInfoMagic, 4);
    info.version = 1;
    info.pid = static_cast<uint32_t>(getpid());
    info.default_timeout = timeout;
    info.max_instances = max_instances;
    if (listen(l->listen_fd, backlog) != 0 || ftruncate(l->info_fd, 0) != 0 ||
        pwrite(l->info_fd, &info, sizeof info, 0) != static_cast<ssize_t>(sizeof info)) {
        DWORD e = port::win_error_from_errno(errno);
        remove_files(l.get());
        closer();
        return e;
    }
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] {
        atexit(remove_all_at_exit);
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    *out = l.release();
    return ERROR_SUCCESS;
}

// What the kernel says of the listening socket behind a socket file.
enum class Availability { kFree, kFull, kUnknown };

// Looks the listening socket up by its file (sock_diag): full when its backlog of connections
// not yet accepted is full. Anything that cannot be learnt (no sock_diag, socket not seen)
// counts as unknown, and the caller then just tries to connect.
Availability probe(const struct stat& st) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return Availability::kUnknown;
    struct {
        nlmsghdr nlh;
        unix_diag_req req;
    } msg = {};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = AF_UNIX;
    msg.req.udiag_states = 1u << TCP_LISTEN;
    msg.req.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    Availability result = Availability::kUnknown;
    if (port::retry_eintr([&] { return send(nl, &msg, sizeof msg, 0); }) < 0) {
        close(nl);
        return result;
    }
    alignas(nlmsghdr) char buf[16384];
    bool done = false;
    while (!done) {
        ssize_t n = port::retry_eintr([&] { return recv(nl, buf, sizeof buf, 0); });
        if (n <= 0) break;
        const size_t len = static_cast<size_t>(n);
        for (size_t off = 0; !done && off + sizeof(nlmsghdr) <= len;) {
            nlmsghdr h;
            memcpy(&h, buf + off, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
            const size_t next = off + NLMSG_ALIGN(h.nlmsg_len);
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const size_t body = off + NLMSG_HDRLEN;
            const size_t end = off + h.nlmsg_len;
            off = next;
            if (body + sizeof(unix_diag_msg) > end) continue;
            bool match = false;
            bool have_rq = false;
            unix_diag_rqlen rq = {};
            // The attributes after the message: the socket's file and its queue lengths.
            for (size_t at = body + NLMSG_ALIGN(sizeof(unix_diag_msg));
                 at + sizeof(rtattr) <= end;) {
                rtattr a;
                memcpy(&a, buf + at, sizeof a);
                if (a.rta_len < sizeof a || a.rta_len > end - at) break;
                const char* data = buf + at + RTA_LENGTH(0);
                const size_t size = a.rta_len - RTA_LENGTH(0);
                if (a.rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs v;
                    memcpy(&v, data, sizeof v);
                    // The kernel gives the device as major << 20 | minor.
                    match = v.udiag_vfs_ino == st.st_ino &&
                            (v.udiag_vfs_dev >> 20) == major(st.st_dev) &&
                            (v.udiag_vfs_dev & 0xFFFFF) == minor(st.st_dev);
                } else if (a.rta_type == UNIX_DIAG_RQLEN && size >= sizeof(unix_diag_rqlen)) {
                    memcpy(&rq, data, sizeof rq);
                    have_rq = true;
                }
                at += RTA_ALIGN(a.rta_len);
            }
            if (match && have_rq) {
                // A listener takes one connection more than its backlog before it refuses.
                result =
                    rq.udiag_rqueue > rq.udiag_wqueue ? Availability::kFull : Availability::kFree;
            }
        }
    }
    close(nl);
    return result;
}

uint64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void sleep_us(uint64_t us) {
    struct timespec ts = {static_cast<time_t>(us / 1000000),
                          static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Waits until fd is readable (a message, a connection, or the peer gone): true, or false once
// limit_ms have passed (limit_ms 0 waits as long as it takes).
bool wait_readable(int fd, DWORD limit_ms) {
    const uint64_t end = now_us() + static_cast<uint64_t>(limit_ms) * 1000;
    for (;;) {
        int ms = -1;
        if (limit_ms != 0) {
            const uint64_t now = now_us();
            if (now >= end) return false;
            ms = static_cast<int>((end - now + 999) / 1000);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the call that follows gives the error
    }
}

// A message no longer than this fits the smallest send buffer the system allows.
constexpr DWORD kAnyBufferHolds = 2048;

// Gives a connection room for the largest message whatever the system's default buffer size.
void size_for_messages(int fd) {
    int size = static_cast<int>(2 * port::kMaxPipeMessage);
    int now = 0;
    socklen_t len = sizeof now;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &len) == 0 && now >= size) return;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

PipeHandle* pipe_of(HANDLE h) { return port::handle_as<PipeHandle>(h, port::HandleKind::kPipe); }

}  // namespace

namespace port {

bool is_pipe_name(const char* name) {
    return name != nullptr && strncasecmp(name, "\\\\.\\pipe\\", 9) == 0;
}

HANDLE pipe_open_client(const char* name) {
    char path[4096];
    if (DWORD e = pipe_path(name, path, sizeof path, false)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    memcpy(addr.sun_path, path, len + 1);
    struct stat st;
    if (lstat(path, &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = check_socket(st)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking only for the connect: a full backlog is "all instances busy", not a wait.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (retry_eintr([&] { return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) !=
        0) {
        int err = errno;
        close(fd);
        switch (err) {
            case EAGAIN:
                SetLastError(ERROR_PIPE_BUSY);
                break;
            // No socket, a stale one nobody listens on, or a file that is no pipe.
            case ENOENT:
            case ECONNREFUSED:
            case EPROTOTYPE:
            case ENOTSOCK:
                SetLastError(ERROR_FILE_NOT_FOUND);
                break;
            default:
                set_last_error_from_errno(err);
        }
        return INVALID_HANDLE_VALUE;
    }
    if (fcntl(fd, F_SETFL, 0) != 0) {
        set_last_error_from_errno(errno);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // The listener, whatever file led to it, must be a trusted user's.
    struct ucred cred = {};
    socklen_t cred_len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        !trusted_owner(cred.uid)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The send buffer is sized by the first write too long for any buffer (pipe_write): the
    // registration's short messages never need the two system calls.
    auto* p = alloc<PipeHandle>();
    if (p == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    p->fd = fd;
    SetLastError(ERROR_SUCCESS);
    return p;
}

BOOL pipe_read(Handle* h, void* buffer, DWORD bytes, DWORD* done) {
    auto* p = static_cast<PipeHandle*>(h);
    if (p->fd < 0) return failed(ERROR_PIPE_NOT_CONNECTED);
    char* out = static_cast<char*>(buffer);
    if (!p->pending.empty()) {
        DWORD n = static_cast<DWORD>(p->pending.size());
        if (n > bytes) {
            memcpy(out, p->pending.data(), bytes);
            p->pending.erase(p->pending.begin(), p->pending.begin() + bytes);
            *done = bytes;
            return failed(ERROR_MORE_DATA);
        }
        memcpy(out, p->pending.data(), n);
        p->pending.clear();
        *done = n;
        return TRUE;
    }
    if (p->wait_limit != 0 && !wait_readable(p->fd, p->wait_limit))
        return failed(ERROR_SEM_TIMEOUT);
    // The caller's buffer first, the spill area for the rest, so a long message is taken whole
    // in one call and its tail kept for the next read, as message mode requires.
    struct iovec iov[2] = {{out, bytes}, {nullptr, 0}};
    int iovcnt = 1;
    if (bytes < kMaxPipeMessage) {
        if (!p->spill) {
            // Room for a message's tail is made before anything is taken off the pipe.
            try {
                p->pending.reserve(kMaxPipeMessage);
            } catch (const std::bad_alloc&) {
                return failed(ERROR_NOT_ENOUGH_MEMORY);
            }
            p->spill.reset(alloc_array<char>(kMaxPipeMessage));
            if (!p->spill) return failed(ERROR_NOT_ENOUGH_MEMORY);
        }
        iov[1] = {p->spill.get(), kMaxPipeMessage - bytes};
        iovcnt = 2;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t n = retry_eintr([&] { return recvmsg(p->fd, &msg, 0); });
    if (n < 0) {
        int err = errno;
        return failed(err == ECONNRESET ? ERROR_BROKEN_PIPE
                      : err == ENOTCONN ? ERROR_PIPE_NOT_CONNECTED
                                        : win_error_from_errno(err));
    }
    // Writers never send an empty message, so 0 is the other end going away.
    if (n == 0) return failed(ERROR_BROKEN_PIPE);
    if (static_cast<size_t>(n) > bytes) {
        p->pending.assign(p->spill.get(), p->spill.get() + (static_cast<size_t>(n) - bytes));
        *done = bytes;
        return failed(ERROR_MORE_DATA);
    }
    *done = static_cast<DWORD>(n);
    return TRUE;
}

BOOL pipe_write(Handle* h, const void* buffer, DWORD bytes, DWORD* done) {
    auto* p = static_cast<PipeHandle*>(h);
    if (p->fd < 0) return failed(ERROR_PIPE_NOT_CONNECTED);
    if (bytes == 0) return TRUE;  // an empty message would read as the end of the pipe
    if (bytes > kMaxPipeMessage) return failed(ERROR_INVALID_PARAMETER);
    if (bytes > kAnyBufferHolds && !p->sized) {
        size_for_messages(p->fd);
        p->sized = true;
    }
    ssize_t n = retry_eintr([&] { return send(p->fd, buffer, bytes, MSG_NOSIGNAL); });
    if (n < 0) {
        int err = errno;
        return failed(err == EPIPE || err == ECONNRESET ? ERROR_NO_DATA
                      : err == ENOTCONN                 ? ERROR_PIPE_NOT_CONNECTED
                      : err == EMSGSIZE                 ? ERROR_INVALID_PARAMETER
                                                        : win_error_from_errno(err));
    }
    *done = static_cast<DWORD>(n);
    return TRUE;
}

}  // namespace port

extern "C" HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode,
                                   DWORD max_instances, DWORD out_size, DWORD in_size,
                                   DWORD default_timeout, SECURITY_ATTRIBUTES* sa) {
    (void)pipe_mode;  // always message mode and blocking
    (void)out_size;   // the socket's own buffers carry up to kMaxPipeMessage
    (void)in_size;
    (void)sa;  // access comes from port::object_mode(), never from a descriptor
    if (uint32_t e = port::fault_check("CreateNamedPipeA")) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    if ((open_mode & PIPE_ACCESS_DUPLEX) == 0 || max_instances == 0 ||
        max_instances > PIPE_UNLIMITED_INSTANCES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char path[4096];
    if (DWORD e = port::pipe_path(name, path, sizeof path, true)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<PipeHandle> p(port::alloc<PipeHandle>());
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(table_mu());
    Listener* l = nullptr;
    try {
        auto it = table().find(path);
        if (it != table().end() && it->second->owner == getpid()) {
            l = it->second;
            if (l->instances >= l->max_instances) {
                SetLastError(ERROR_PIPE_BUSY);
                return INVALID_HANDLE_VALUE;
            }
        } else {
            if (it != table().end()) {  // inherited through fork: the parent's, not ours
                table().erase(it);
            }
            DWORD timeout = default_timeout != 0 ? default_timeout : kFallbackTimeout;
            if (DWORD e = create_listener(path, max_instances, timeout, &l)) {
                SetLastError(e);
                return INVALID_HANDLE_VALUE;
            }
            table()[path] = l;
        }
    } catch (const std::bad_alloc&) {
        // Nothing is served: a listener made for this call goes again.
        if (l != nullptr && l->instances == 0) close_listener(l);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    ++l->instances;
    p->listener = l;
    SetLastError(ERROR_SUCCESS);
    return p.release();
}

extern "C" BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped) {
    PipeHandle* p = pipe_of(pipe);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("ConnectNamedPipe")) return failed(e);
    if (p->listener == nullptr) return failed(ERROR_INVALID_FUNCTION);
    if (overlapped != nullptr) return failed(ERROR_INVALID_PARAMETER);
    if (p->fd >= 0) return failed(ERROR_PIPE_CONNECTED);
    const int listen_fd = p->listener->listen_fd;
    const uint64_t start = now_us();
    for (;;) {
        // The connection comes blocking: the non-blocking flag is not inherited by accept.
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            size_for_messages(c);
            p->fd = c;
            p->pending.clear();
            return TRUE;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return failed(port::win_error_from_errno(errno));
        DWORD left = 0;
        if (p->wait_limit != 0) {
            const uint64_t waited = (now_us() - start) / 1000;
            if (waited >= p->wait_limit) return failed(ERROR_SEM_TIMEOUT);
            left = p->wait_limit - static_cast<DWORD>(waited);
        }
        if (!wait_readable(listen_fd, left)) return failed(ERROR_SEM_TIMEOUT);
    }
}

namespace port {

BOOL pipe_wait_limit(HANDLE pipe, DWORD ms) {
    PipeHandle* p = pipe_of(pipe);
    if (p == nullptr) return FALSE;
    p->wait_limit = ms;
    return TRUE;
}

}  // namespace port

extern "C" BOOL DisconnectNamedPipe(HANDLE pipe) {
    PipeHandle* p = pipe_of(pipe);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("DisconnectNamedPipe")) return failed(e);
    if (p->listener == nullptr) return failed(ERROR_INVALID_FUNCTION);
    if (p->fd >= 0) {
        close(p->fd);
        p->fd = -1;
    }
    p->pending.clear();
    return TRUE;
}

extern "C" BOOL GetNamedPipeClientProcessId(HANDLE pipe, DWORD* pid) {
    PipeHandle* p = pipe_of(pipe);
    if (p == nullptr) return FALSE;
    if (uint32_t e = port::fault_check("GetNamedPipeClientProcessId")) return failed(e);
    if (pid == nullptr) return failed(ERROR_INVALID_PARAMETER);
    if (p->listener == nullptr) {  // the client end is the client
        *pid = static_cast<DWORD>(getpid());
        return TRUE;
    }
    if (p->fd < 0) return failed(ERROR_PIPE_NOT_CONNECTED);
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(p->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        port::set_last_error_from_errno(errno);
        return FALSE;
    }
    *pid = static_cast<DWORD>(cred.pid);
    return TRUE;
}

extern "C" BOOL WaitNamedPipeA(const char* name, DWORD timeout) {
    if (uint32_t e = port::fault_check("WaitNamedPipeA")) return failed(e);
    char path[4096];
    if (DWORD e = port::pipe_path(name, path, sizeof path, false)) return failed(e);
    std::string info_path;
    try {
        if (!info_path_of(path, &info_path)) return failed(ERROR_INVALID_NAME);
    } catch (const std::bad_alloc&) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    int info_fd =
        open(info_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (info_fd < 0) {
        return failed(errno == ENOENT  ? ERROR_FILE_NOT_FOUND
                      : errno == ELOOP ? ERROR_ACCESS_DENIED
                                       : port::win_error_from_errno(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{info_fd};
    struct stat ist;
    if (fstat(info_fd, &ist) != 0 || !S_ISREG(ist.st_mode) ||
        port::check_ipc_entry(ist, false) != ERROR_SUCCESS)
        return failed(ERROR_ACCESS_DENIED);
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) {
        PipeInfo info = {};
        bool ok = pread(info_fd, &info, sizeof info, 0) == static_cast<ssize_t>(sizeof info) &&
                  memcmp(info.magic, kInfoMagic, 4) == 0 && info.default_timeout != 0;
        timeout = ok ? info.default_timeout : kFallbackTimeout;
    }
    const uint64_t start = now_us();
    const uint64_t limit = static_cast<uint64_t>(timeout) * 1000;
    uint64_t pause = 1000;
    for (;;) {
        struct stat st;
        // No socket, or one that no live server holds: the pipe does not exist.
        if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || !info_locked(info_fd))
            return failed(ERROR_FILE_NOT_FOUND);
        if (DWORD e = check_socket(st)) return failed(e);
        if (probe(st) != Availability::kFull) return TRUE;
        uint64_t waited = now_us() - start;
        if (timeout != NMPWAIT_WAIT_FOREVER && waited >= limit) return failed(ERROR_SEM_TIMEOUT);
        uint64_t left = timeout == NMPWAIT_WAIT_FOREVER ? pause : limit - waited;
        sleep_us(pause < left ? pause : left);
        if (pause < 16000) pause *= 2;
    }
}
