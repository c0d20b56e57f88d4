#include "support/refserver.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "formats/objname.h"
#include "support/install.h"
#include "support/process.h"

namespace testing_support {

namespace {

std::string name_of(ccr::env::ObjName which, int prjcode, int sysid) {
    char buf[ccr::env::kObjNameSize];
    ccr::env::object_name(buf, sizeof buf, which, prjcode, sysid);
    return buf;
}

std::string qalrefd_path() { return std::string(TESKCLI_BINARY_DIR) + "/server/qalrefd"; }

// Opens a semaphore named by a descriptor, as the client primitives do.
HANDLE open_sem(const char* name) {
    std::string full = std::string("Global\\") + name;
    return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, full.c_str());
}

// Sends sig to the server *pid, reaps it and forgets it: its exit status, 128 + the signal that
// ended it, or -1 when none runs.
int end_with(pid_t* pid, int sig) {
    if (*pid <= 0) return -1;
    ::kill(*pid, sig);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string area_name(int prjcode, int sysid, bool yrn) {
    return name_of(ccr::env::shared_area_of(yrn ? 1 : 0), prjcode, sysid);
}
std::string pipe_name(int prjcode, int sysid, bool yrn) {
    return name_of(ccr::env::registration_pipe_of(yrn ? 1 : 0), prjcode, sysid);
}
std::string stop_event_name(int prjcode, int sysid) {
    return name_of(ccr::env::ObjName::kStopEvent, prjcode, sysid);
}

RefServer::~RefServer() {
    if (pid_ > 0) stop();
}

bool RefServer::start(const std::vector<std::string>& args, const std::string& area, int wait_ms) {
    std::string path = qalrefd_path();
    std::string out = install_.native("qalrefd." + std::to_string(++serial_) + ".out");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        argv.push_back(const_cast<char*>("--foreground"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;
    for (uint64_t end = now_ms() + static_cast<uint64_t>(wait_ms); now_ms() < end;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        AreaView view;
        if (view.open(area) && view.header()->server_pid == static_cast<uint32_t>(pid_) &&
            __atomic_load_n(&view.header()->ready, __ATOMIC_ACQUIRE) != 0)
            return true;
        usleep(5000);
    }
    return false;
}

int RefServer::stop() { return end_with(&pid_, SIGTERM); }

int RefServer::kill() { return end_with(&pid_, SIGKILL); }

int RefServer::wait_exit(int ms) {
    if (pid_ <= 0) return -1;
    for (uint64_t end = now_ms() + static_cast<uint64_t>(ms);;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (now_ms() >= end) return -1;
        usleep(5000);
    }
}

std::string RefServer::output() const {
    return install_.read("qalrefd." + std::to_string(serial_) + ".out");
}

RunResult run_qalrefd(const std::string& args) {
    std::string cmd = qalrefd_path() + " " + args + " 2>&1";
    RunResult r{-1, {}};
    fflush(nullptr);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

PipeReply pipe_exchange(const std::string& pipe, const void* message, size_t length) {
    PipeReply r;
    if (!WaitNamedPipeA(pipe.c_str(), 5000)) {
        r.error = GetLastError();
        return r;
    }
    HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        r.error = GetLastError();
        return r;
    }
    DWORD put = 0;
    unsigned char buf[sizeof(QalRegReply) + 8] = {};
    if (WriteFile(h, message, static_cast<DWORD>(length), &put, nullptr) &&
        ReadFile(h, buf, sizeof buf, &r.got, nullptr)) {
        r.ok = true;
        memcpy(&r.reply, buf, sizeof r.reply);
    } else {
        r.error = GetLastError();
    }
    CloseHandle(h);
    return r;
}

QalRegMessage reg_message(const char* command, uint32_t pid) {
    QalRegMessage m = {};
    bool reg = strcmp(command, "REGP") == 0;
    m.version = 1;
    memcpy(m.product, "QAL2", 4);
    memcpy(m.command, command, 4);
    m.word24 = reg ? 100 : 0;
    m.word28 = reg ? 1 : 0;
    m.pid = pid;
    memcpy(m.trailer, "2LAQ", 4);
    return m;
}

AreaView::~AreaView() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
}

bool AreaView::open(const std::string& name) {
    mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping_ == nullptr) return false;
    base_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return base_ != nullptr;
}

QalShmConnBlock* AreaView::block() const {
    auto* dir = at<QalShmConnDir>(header()->conn_dir);
    return at<QalShmConnBlock>(dir->block);
}

Answer exchange(const AreaView& area, const Request& rq, int wait_ms) {
    Answer a;
    QalShmConnBlock* b = area.block();
    uint32_t pid = rq.pid != 0 ? rq.pid : static_cast<uint32_t>(getpid());
    HANDLE lock = open_sem(b->lock.name);
    if (lock == nullptr ||
        WaitForSingleObject(lock, static_cast<DWORD>(wait_ms)) != WAIT_OBJECT_0) {
        a.failure = "lock";
        if (lock != nullptr) CloseHandle(lock);
        return a;
    }
    b->lock.holder = static_cast<int32_t>(pid);
    b->client_word = QAL_SHM_LETTER_FILLING;
    if (rq.letter == 'R') {
        b->requester_pid = pid;
        b->word1 = rq.word1;
        memcpy(b->request, rq.data, sizeof rq.data);
        b->word2 = rq.word2;
        b->word3 = rq.word3;
        b->word4 = rq.word4;
    } else {
        for (size_t k = 0; k < rq.run_ids.size() && k < QAL_SHM_RUN_IDS; ++k) {
            b->run_ids[k] = rq.run_ids[k];
            if (k > 0) b->break_flags[k] = 1;
        }
    }
    HANDLE reply = open_sem(b->reply.name);
    if (reply != nullptr) WaitForSingleObject(reply, 0);  // drain a leftover count
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word), rq.letter);
    if (__atomic_load_n(&b->server_word, __ATOMIC_SEQ_CST) == QAL_SHM_SERVER_SLEEPS) {
        HANDLE wake = open_sem(b->wake.name);
        if (wake != nullptr) {
            ReleaseSemaphore(wake, 1, nullptr);
            CloseHandle(wake);
        }
    }
    if (reply == nullptr ||
        WaitForSingleObject(reply, static_cast<DWORD>(wait_ms)) != WAIT_OBJECT_0) {
        a.failure = "reply";
    } else {
        a.ok = true;
        a.result = b->result;
        a.client_word = __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE);
        if (a.result == 0 && rq.letter == 'R') {
            memcpy(a.reply, b->reply_data, sizeof a.reply);
            a.run_id = b->run_ids[0];
        }
    }
    if (reply != nullptr) CloseHandle(reply);
    b->lock.holder = -1;
    ReleaseSemaphore(lock, 1, nullptr);
    CloseHandle(lock);
    return a;
}

pid_t spawn_lock_holder(const std::string& pipe, AreaView& view, bool registered, bool record,
                        uint32_t client_word) {
    Gate locked;
    pid_t child = spawn([&] {
        if (registered && !raw_register(pipe).ok) return 1;
        QalShmConnBlock* b = view.block();
        const std::string name =
            "Global\\" + std::string(b->lock.name, strnlen(b->lock.name, sizeof b->lock.name));
        HANDLE lock = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
        if (lock == nullptr || WaitForSingleObject(lock, 5000) != WAIT_OBJECT_0) return 3;
        if (record) b->lock.holder = static_cast<int32_t>(getpid());
        if (client_word != 0) b->client_word = client_word;
        locked.post();
        pause();
        return 0;
    });
    if (locked.wait()) return child;
    kill_child(child);
    return -1;
}

RawClient raw_register(const std::string& pipe, uint32_t pid) {
    RawClient c;
    QalRegMessage m = reg_message("REGP", pid != 0 ? pid : static_cast<uint32_t>(getpid()));
    c.reg = pipe_exchange(pipe, &m, sizeof m);
    c.ok = c.reg.ok && c.reg.got == sizeof(QalRegReply) && c.reg.reply.slot != QAL_REG_REFUSED;
    c.slot = c.reg.reply.slot;
    return c;
}

std::vector<uint32_t> server_counters(const AreaView& area) {
    Request rq;
    rq.word1 = 4;  // counters
    Answer a = exchange(area, rq);
    std::vector<uint32_t> out(32, 0xFFFFFFFFu);
    if (a.ok && a.result == 0) memcpy(out.data(), a.reply, 32 * 4);
    return out;
}

}  // namespace testing_support
