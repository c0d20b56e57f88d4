// Named pipes: messages kept whole and apart, the server's view of its client, servers that go
// away, busy pipes and time-outs, names that try to leave the pipe folder, modes, faults.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempInstall;

constexpr DWORD kOpen = PIPE_ACCESS_DUPLEX;
constexpr DWORD kMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

HANDLE make_server(const char* name, DWORD instances = PIPE_UNLIMITED_INSTANCES, DWORD timeout = 0,
                   SECURITY_ATTRIBUTES* sa = nullptr) {
    return CreateNamedPipeA(name, kOpen, kMode, instances, 4096, 4096, timeout, sa);
}

HANDLE open_client(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// A forked child that runs fn and ends with its result: through exit(3) (exit handlers run, as
// at a clean end) or _exit(2) (nothing runs, as when a process dies).
class Child {
  public:
    Child(std::function<int(Child&)> fn, bool clean_exit = false) {
        int p[2], g[2];
        if (pipe(p) != 0 || pipe(g) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            close(g[1]);
            ready_fd_ = p[1];
            go_fd_ = g[0];
            int rc = fn(*this);
            if (clean_exit) exit(rc);
            _exit(rc);
        }
        close(p[1]);
        close(g[0]);
        ready_fd_ = p[0];
        go_fd_ = g[1];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(ready_fd_);
        close(go_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // In the child: tells the parent it may go on.
    void ready() {
        if (write(ready_fd_, "r", 1) != 1) _exit(90);
    }
    // In the child: waits for go() (or the parent's end).
    void wait_go() {
        char c;
        if (read(go_fd_, &c, 1) < 0) _exit(91);
    }
    // In the parent: lets the child go on from wait_go().
    void go() {
        if (write(go_fd_, "g", 1) != 1) ADD_FAILURE() << "child gone";
    }
    // In the parent: waits for ready(); false when the child ended first.
    bool wait_ready() {
        char c;
        return read(ready_fd_, &c, 1) == 1;
    }
    // The exit code, or 128 + the signal that ended the child.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill9() { kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int ready_fd_ = -1;
    int go_fd_ = -1;
    bool reaped_ = false;
};

std::string pipe_file(const TempInstall& inst, const char* leaf) {
    return inst.native(std::string("ipc/pipe/") + leaf);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The 40-byte registration message as a client builds it.
std::vector<char> registration(uint32_t pid) {
    std::vector<char> m(40, 0);
    uint32_t one = 1, hundred = 100;
    memcpy(&m[0], &one, 4);
    memcpy(&m[4], "QAL2", 4);
    memcpy(&m[8], "REGP", 4);
    memcpy(&m[24], &hundred, 4);
    memcpy(&m[28], &one, 4);
    memcpy(&m[32], &pid, 4);
    memcpy(&m[36], "2LAQ", 4);
    return m;
}

TEST(PortPipe, RegistrationExchangeAcrossProcesses) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\db0qal2pipe_s";
    // The server answers each message with a 56-byte reply: the client's pid as the socket
    // reports it at 28, the length of what it got at 32, the message's first bytes from 0.
    Child server([&](Child& self) {
        HANDLE h = make_server(name);
        if (h == INVALID_HANDLE_VALUE) return 1;
        self.ready();
        if (!ConnectNamedPipe(h, nullptr)) return 2;
        for (int i = 0; i < 3; ++i) {
            char in[128];
            DWORD got = 0;
            if (!ReadFile(h, in, sizeof in, &got, nullptr)) return 3;
            DWORD pid = 0;
            if (!GetNamedPipeClientProcessId(h, &pid)) return 4;
            char reply[56] = {};
            memcpy(reply, in, got < 28 ? got : 28);
            memcpy(reply + 28, &pid, 4);
            memcpy(reply + 32, &got, 4);
            DWORD put = 0;
            if (!WriteFile(h, reply, sizeof reply, &put, nullptr) || put != 56) return 5;
        }
        CloseHandle(h);
        return 0;
    });
    ASSERT_TRUE(server.wait_ready());

    ASSERT_TRUE(WaitNamedPipeA(name, NMPWAIT_USE_DEFAULT_WAIT)) << GetLastError();
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<char> msg = registration(GetCurrentProcessId());
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(c, msg.data(), 40, &put, nullptr));
    EXPECT_EQ(put, 40u);
    EXPECT_TRUE(FlushFileBuffers(c));
    char reply[56];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(c, reply, sizeof reply, &got, nullptr)) << GetLastError();
    EXPECT_EQ(got, 56u);
    uint32_t pid, len;
    memcpy(&pid, reply + 28, 4);
    memcpy(&len, reply + 32, 4);
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(memcmp(reply, msg.data(), 28), 0);

    // Two messages written back to back arrive as two messages.
    ASSERT_TRUE(WriteFile(c, "abc", 3, &put, nullptr));
    ASSERT_TRUE(WriteFile(c, "defghij", 7, &put, nullptr));
    for (uint32_t want : {3u, 7u}) {
        ASSERT_TRUE(ReadFile(c, reply, sizeof reply, &got, nullptr));
        memcpy(&len, reply + 32, 4);
        EXPECT_EQ(len, want);
    }
    CloseHandle(c);
    EXPECT_EQ(server.wait(), 0);
}

TEST(PortPipe, ServerSeesTheClientsPid) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\peer";
    HANDLE s = make_server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    Child client([&](Child&) {
        HANDLE c = open_client(name);
        if (c == INVALID_HANDLE_VALUE) return 1;
        std::vector<char> m = registration(GetCurrentProcessId());
        DWORD put;
        if (!WriteFile(c, m.data(), 40, &put, nullptr)) return 2;
        char r[56];
        DWORD got;
        ReadFile(c, r, sizeof r, &got, nullptr);  // wait until the server is done
        CloseHandle(c);
        return 0;
    });
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr)) << GetLastError();
    char m[40];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(s, m, sizeof m, &got, nullptr));
    ASSERT_EQ(got, 40u);
    uint32_t claimed;
    memcpy(&claimed, m + 32, 4);
    DWORD seen = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(s, &seen));
    EXPECT_EQ(seen, static_cast<DWORD>(client.pid()));
    EXPECT_EQ(claimed, seen);
    char r[56] = {};
    DWORD put;
    EXPECT_TRUE(WriteFile(s, r, sizeof r, &put, nullptr));
    EXPECT_EQ(client.wait(), 0);
    CloseHandle(s);
}

TEST(PortPipe, LongMessageIntoShortBufferGivesMoreData) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\short";
    HANDLE s = make_server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = open_client(name);  // waits in the backlog until the server takes it
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    char msg[56];
    for (int i = 0; i < 56; ++i) msg[i] = static_cast<char>(i);
    DWORD put, got = 99;
    ASSERT_TRUE(WriteFile(c, msg, sizeof msg, &put, nullptr));
    ASSERT_TRUE(WriteFile(c, "next", 4, &put, nullptr));

    // The first 16 bytes, ERROR_MORE_DATA, then the rest of the same message, then the next.
    char buf[64] = {};
    EXPECT_FALSE(ReadFile(s, buf, 16, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(memcmp(buf, msg, 16), 0);
    EXPECT_FALSE(ReadFile(s, buf, 30, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(got, 30u);
    EXPECT_EQ(memcmp(buf, msg + 16, 30), 0);
    EXPECT_TRUE(ReadFile(s, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(memcmp(buf, msg + 46, 10), 0);
    EXPECT_TRUE(ReadFile(s, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(memcmp(buf, "next", 4), 0);
    CloseHandle(c);
    CloseHandle(s);
}

TEST(PortPipe, MessagesAreNeverSplit) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\big";
    HANDLE s = make_server(name);
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    std::vector<char> big(65536 + 1);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    DWORD put = 5, got = 0;
    // One byte over the largest message fails whole and sends nothing.
    EXPECT_FALSE(WriteFile(c, big.data(), static_cast<DWORD>(big.size()), &put, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(put, 0u);
    // The largest message arrives in one read.
    ASSERT_TRUE(WriteFile(c, big.data(), 65536, &put, nullptr)) << GetLastError();
    EXPECT_EQ(put, 65536u);
    std::vector<char> in(70000);
    ASSERT_TRUE(ReadFile(s, in.data(), static_cast<DWORD>(in.size()), &got, nullptr));
    EXPECT_EQ(got, 65536u);
    EXPECT_EQ(memcmp(in.data(), big.data(), 65536), 0);
    CloseHandle(c);
    CloseHandle(s);
}

// How the server goes: at a clean exit its pipe is removed; killed, it leaves a socket file that
// nobody listens on. Either way the pipe is missing to clients, and a new server takes the name.
TEST(PortPipe, GoneServerLeavesAMissingPipe) {
    struct Case {
        const char* how;
        bool clean;
        bool file_left;
    };
    for (const Case& k : {Case{"clean exit", true, false}, Case{"killed", false, true}}) {
        SCOPED_TRACE(k.how);
        TempInstall inst;
        const char* name = "\\\\.\\pipe\\gone";
        Child server(
            [&](Child& self) {
                HANDLE h = make_server(name);
                if (h == INVALID_HANDLE_VALUE) return 1;
                self.ready();
                self.wait_go();
                return 0;  // the handle stays open, as in a server that just ends
            },
            k.clean);
        ASSERT_TRUE(server.wait_ready());
        ASSERT_TRUE(exists(pipe_file(inst, "gone")));
        if (k.clean)
            server.go();
        else
            server.kill9();
        server.wait();
        EXPECT_EQ(exists(pipe_file(inst, "gone")), k.file_left);

        EXPECT_FALSE(WaitNamedPipeA(name, 1000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(open_client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

        HANDLE s = make_server(name);
        ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(WaitNamedPipeA(name, 1000));
        HANDLE c = open_client(name);
        EXPECT_NE(c, INVALID_HANDLE_VALUE);
        CloseHandle(c);
        CloseHandle(s);
        EXPECT_FALSE(exists(pipe_file(inst, "gone")));
    }
}

TEST(PortPipe, OpenPipeWhoseServerEnds) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\ends";
    Child server([&](Child& self) {
        HANDLE h = make_server(name);
        if (h == INVALID_HANDLE_VALUE) return 1;
        self.ready();
        if (!ConnectNamedPipe(h, nullptr)) return 2;
        char b[8];
        DWORD got;
        ReadFile(h, b, sizeof b, &got, nullptr);
        return 0;  // ends without a reply
    });
    ASSERT_TRUE(server.wait_ready());
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    DWORD put, got;
    ASSERT_TRUE(WriteFile(c, "x", 1, &put, nullptr));
    EXPECT_EQ(server.wait(), 0);
    char b[56];
    EXPECT_FALSE(ReadFile(c, b, sizeof b, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(WriteFile(c, "x", 1, &put, nullptr));  // and no SIGPIPE
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(c);
}

TEST(PortPipe, ServerInstanceStates) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\states";
    HANDLE s = make_server(name, 2);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    char b[8];
    DWORD n;
    EXPECT_FALSE(ReadFile(s, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(WriteFile(s, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));

    HANDLE c = open_client(name);
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    // After a disconnect the client finds its pipe ended, and the instance serves anew.
    EXPECT_TRUE(DisconnectNamedPipe(s));
    EXPECT_FALSE(ReadFile(c, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(c);
    c = open_client(name);
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    EXPECT_TRUE(WriteFile(c, "hi", 2, &n, nullptr));
    EXPECT_TRUE(ReadFile(s, b, sizeof b, &n, nullptr));
    EXPECT_EQ(n, 2u);
    CloseHandle(c);

    // A second instance shares the socket; a third exceeds the maximum of two.
    HANDLE s2 = make_server(name, 2);
    EXPECT_NE(s2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(make_server(name, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // The socket goes with the last instance, not before.
    CloseHandle(s);
    EXPECT_TRUE(exists(pipe_file(inst, "states")));
    CloseHandle(s2);
    EXPECT_FALSE(exists(pipe_file(inst, "states")));
    EXPECT_FALSE(exists(inst.native("ipc/pipeinfo/states")));
}

TEST(PortPipe, ThreadsServeInstancesOfOneName) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\threads";
    constexpr int kThreads = 3;
    std::vector<HANDLE> servers;
    for (int i = 0; i < kThreads; ++i) servers.push_back(make_server(name));
    std::vector<std::thread> threads;
    std::vector<int> served(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (!ConnectNamedPipe(servers[i], nullptr)) return;
            char b[8];
            DWORD n;
            if (ReadFile(servers[i], b, sizeof b, &n, nullptr) && n == 1) {
                char r = static_cast<char>('A' + i);
                served[i] = WriteFile(servers[i], &r, 1, &n, nullptr) ? 1 : 0;
            }
        });
    }
    std::vector<HANDLE> clients;
    for (int i = 0; i < kThreads; ++i) {
        HANDLE c = open_client(name);
        ASSERT_NE(c, INVALID_HANDLE_VALUE);
        DWORD n;
        ASSERT_TRUE(WriteFile(c, "q", 1, &n, nullptr));
        clients.push_back(c);
    }
    std::string answers;
    for (HANDLE c : clients) {
        char r;
        DWORD n;
        ASSERT_TRUE(ReadFile(c, &r, 1, &n, nullptr));
        answers += r;
        CloseHandle(c);
    }
    for (auto& t : threads) t.join();
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, "ABC");
    for (HANDLE s : servers) CloseHandle(s);
}

// A forked child that closes the handles it inherited leaves its parent's pipe alone.
TEST(PortPipe, ChildClosingInheritedHandleKeepsParentsPipe) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\inherited";
    HANDLE s = make_server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    Child child([&](Child&) { return CloseHandle(s) ? 0 : 1; }, true);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(exists(pipe_file(inst, "inherited")));
    EXPECT_TRUE(WaitNamedPipeA(name, 100)) << GetLastError();
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(ConnectNamedPipe(s, nullptr)) << GetLastError();
    DWORD n;
    EXPECT_TRUE(WriteFile(c, "ok", 2, &n, nullptr));
    char b[4];
    EXPECT_TRUE(ReadFile(s, b, sizeof b, &n, nullptr));
    CloseHandle(c);
    CloseHandle(s);
}

// A child forked by a server does not keep the server's pipe alive once the server is gone.
TEST(PortPipe, ForkedChildDoesNotOutliveItsServersPipe) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\outlived";
    Child server([&](Child& self) {
        HANDLE h = make_server(name);
        if (h == INVALID_HANDLE_VALUE) return 1;
        pid_t worker = fork();
        if (worker == 0) {
            // Written by the worker itself, so that its fork handlers have run when the
            // server reports ready.
            inst.write("worker.tmp", std::to_string(getpid()));
            rename(inst.native("worker.tmp").c_str(), inst.native("worker.pid").c_str());
            pause();
            _exit(0);
        }
        while (!inst.exists("worker.pid")) usleep(1000);
        self.ready();
        pause();
        return 0;
    });
    ASSERT_TRUE(server.wait_ready());
    server.kill9();
    server.wait();
    pid_t worker = std::stoi(inst.read("worker.pid"));
    EXPECT_FALSE(WaitNamedPipeA(name, 100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(open_client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    kill(worker, SIGKILL);
}

TEST(PortPipe, SecondProcessCannotServeALiveName) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\owned";
    HANDLE s = make_server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    Child other([&](Child&) {
        HANDLE h = make_server(name);
        return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(other.wait(), 0);
    // The owner's pipe still works.
    HANDLE c = open_client(name);
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(c);
    CloseHandle(s);
}

// With every connection slot taken, clients are told the pipe is busy and waits time out.
TEST(PortPipe, BusyPipeAndWaitTimeouts) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\busy";
    HANDLE s = make_server(name, 1, 200);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::vector<HANDLE> queued;
    for (int i = 0; i < 16; ++i) {
        HANDLE c = open_client(name);
        if (c == INVALID_HANDLE_VALUE) break;
        queued.push_back(c);
    }
    ASSERT_LT(queued.size(), 16u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    struct Case {
        DWORD timeout;
        int at_least_ms;
    };
    for (const Case& k : {Case{60, 60}, Case{NMPWAIT_USE_DEFAULT_WAIT, 200}}) {
        SCOPED_TRACE(k.timeout);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WaitNamedPipeA(name, k.timeout));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), k.at_least_ms);
    }

    // Once the server takes a client, a waiting client gets through.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ConnectNamedPipe(s, nullptr);
    });
    EXPECT_TRUE(WaitNamedPipeA(name, NMPWAIT_WAIT_FOREVER)) << GetLastError();
    taker.join();
    HANDLE c = open_client(name);
    EXPECT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(c);
    for (HANDLE q : queued) CloseHandle(q);
    CloseHandle(s);
}

TEST(PortPipe, NamesThatTryToEscape) {
    TempInstall inst;
    struct Case {
        std::string name;
        DWORD error;
    };
    const Case cases[] = {
        {"\\\\.\\pipe\\..\\x", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a/b", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\..", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\.", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\/etc/x", ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\" + std::string(65, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"\\\\.\\pipes\\x", ERROR_FILE_NOT_FOUND},  // not the pipe namespace: a device name
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.error != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(make_server(k.name.c_str()), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), k.error);
            EXPECT_FALSE(WaitNamedPipeA(k.name.c_str(), 10));
            EXPECT_EQ(GetLastError(), k.error);
        }
        EXPECT_EQ(open_client(k.name.c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.error);
    }
    // Nothing was made anywhere but in the pipe folders.
    for (const auto& e : fs::directory_iterator(inst.native("ipc"))) {
        std::string leaf = e.path().filename();
        EXPECT_TRUE(leaf == "pipe" || leaf == "pipeinfo") << leaf;
    }
    EXPECT_FALSE(exists(inst.native("x")));
    // 64 characters is the longest name.
    std::string longest = "\\\\.\\pipe\\" + std::string(64, 'n');
    HANDLE s = make_server(longest.c_str());
    EXPECT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(s);
}

// Access comes from the port's mode, whatever the descriptor says: a NULL DACL (everyone on
// Windows) widens nothing, and others never get write access.
TEST(PortPipe, ModeIgnoresDescriptors) {
    struct Case {
        const char* ipcmode;
        mode_t want;
    };
    for (const Case& k : {Case{nullptr, 0660}, Case{"0666", 0664}, Case{"0600", 0600}}) {
        SCOPED_TRACE(k.ipcmode != nullptr ? k.ipcmode : "default");
        TempInstall inst;
        if (k.ipcmode != nullptr)
            setenv("QALPORT_IPCMODE", k.ipcmode, 1);
        else
            unsetenv("QALPORT_IPCMODE");
        SECURITY_DESCRIPTOR sd;
        ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
        SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, TRUE};
        HANDLE s = make_server("\\\\.\\pipe\\mode", 1, 0, &sa);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        struct stat st;
        ASSERT_EQ(lstat(pipe_file(inst, "mode").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, k.want);
        ASSERT_EQ(stat(inst.native("ipc/pipeinfo/mode").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, k.want);
        ASSERT_EQ(stat(inst.native("ipc/pipe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0002, 0u);
        CloseHandle(s);
        unsetenv("QALPORT_IPCMODE");
    }
}

TEST(PortPipe, SecurityDescriptorCalls) {
    SECURITY_DESCRIPTOR sd;
    memset(&sd, 0x5A, sizeof sd);
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
    EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(sd.dacl_present, 0);
    int acl = 0;
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, TRUE));
    EXPECT_EQ(sd.dacl_present, 1);
    EXPECT_EQ(sd.dacl, &acl);
    EXPECT_EQ(sd.dacl_defaulted, 1);
}

// A link planted where the server keeps its record is removed, never written through.
TEST(PortPipe, PlantedRecordLinkIsNotFollowed) {
    TempInstall inst;
    inst.write("victim", "precious");
    fs::create_directories(inst.native("ipc/pipeinfo"));
    fs::create_symlink(inst.native("victim"), inst.native("ipc/pipeinfo/planted"));
    HANDLE s = make_server("\\\\.\\pipe\\planted");
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(inst.read("victim"), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inst.native("ipc/pipeinfo/planted"))));
    CloseHandle(s);
}

// The server's record beside its socket, read byte by byte.
TEST(PortPipe, InfoRecordLayout) {
    TempInstall inst;
    HANDLE s = make_server("\\\\.\\pipe\\rec", 7, 1234);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::string raw = inst.read("ipc/pipeinfo/rec");
    ASSERT_EQ(raw.size(), 32u);
    auto word = [&](size_t at) {
        uint32_t v;
        memcpy(&v, raw.data() + at, 4);
        return v;
    };
    EXPECT_EQ(raw.substr(0, 4), "QPIP");
    EXPECT_EQ(word(4), 1u);
    EXPECT_EQ(word(8), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(word(12), 1234u);
    EXPECT_EQ(word(16), 7u);
    EXPECT_EQ(word(20) | word(24) | word(28), 0u);
    CloseHandle(s);
}

// A wait limit bounds the connect and the read of a server end; the handle may wait again.
TEST(PortPipe, WaitLimitBoundsConnectAndRead) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\bounded";
    HANDLE a = make_server(name, 2), b = make_server(name, 2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(port::pipe_wait_limit(nullptr, 10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(port::pipe_wait_limit(a, 50));
    ASSERT_TRUE(port::pipe_wait_limit(b, 50));
    EXPECT_FALSE(ConnectNamedPipe(a, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // Two instances wait on one listening socket: one takes the client, the other's wait ends
    // at its limit instead of hanging in accept.
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    BOOL took_b = FALSE;
    DWORD err_b = 0;
    std::thread other([&] {
        took_b = ConnectNamedPipe(b, nullptr);
        err_b = GetLastError();
    });
    BOOL took_a = ConnectNamedPipe(a, nullptr);
    DWORD err_a = GetLastError();
    other.join();
    EXPECT_NE(took_a, took_b);
    HANDLE served = took_a ? a : b;
    EXPECT_EQ(took_a ? err_b : err_a, static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // A client that sends nothing: the read times out, then a late message is read whole.
    char buf[16];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(served, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    ASSERT_TRUE(WriteFile(c, "late", 4, &n, nullptr));
    ASSERT_TRUE(ReadFile(served, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "late");
    // No limit again: the read waits for the client (here: until it goes).
    ASSERT_TRUE(port::pipe_wait_limit(served, 0));
    std::thread closer([&] {
        usleep(100000);
        CloseHandle(c);
    });
    EXPECT_FALSE(ReadFile(served, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    closer.join();
    CloseHandle(a);
    CloseHandle(b);
}

TEST(PortPipe, FaultsFailTheNamedCall) {
    TempInstall inst;
    const char* name = "\\\\.\\pipe\\faults";
    port::fault_set(
        "CreateNamedPipeA@1=5,WaitNamedPipeA@1=121,CreateFileA@1=231,ConnectNamedPipe@1=6,"
        "WriteFile@1=232,ReadFile@1=109,GetNamedPipeClientProcessId@1=5,DisconnectNamedPipe@1=6");
    EXPECT_EQ(make_server(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 5u);
    HANDLE s = make_server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WaitNamedPipeA(name, 100));
    EXPECT_EQ(GetLastError(), 121u);
    EXPECT_TRUE(WaitNamedPipeA(name, 100));
    EXPECT_EQ(open_client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 231u);
    HANDLE c = open_client(name);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    DWORD n;
    EXPECT_FALSE(WriteFile(c, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), 232u);
    EXPECT_TRUE(WriteFile(c, "y", 1, &n, nullptr));
    char b[4];
    EXPECT_FALSE(ReadFile(s, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), 109u);
    // The injected failure took nothing off the pipe.
    EXPECT_TRUE(ReadFile(s, b, sizeof b, &n, nullptr));
    EXPECT_EQ(b[0], 'y');
    DWORD pid;
    EXPECT_FALSE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_FALSE(DisconnectNamedPipe(s));
    EXPECT_EQ(GetLastError(), 6u);
    port::fault_set(nullptr);
    CloseHandle(c);
    CloseHandle(s);
}

}  // namespace
