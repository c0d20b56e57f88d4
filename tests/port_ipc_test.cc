// The IPC folder as several users share it: folders and object files that are links, belong to
// an untrusted user or may be written by anyone are refused; a group member and the service user
// named by QALPORT_IPCOWNER share objects under the configured mode, whatever the umask; a
// create never goes on without the creators' lock; a process reopens its own objects cheaply.
//
// The tests that need a second user id run as root and switch a forked child to scratch ids
// (setresuid/setresgid); without root they are skipped and say so.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Gate;
using testing_support::kill_child;
using testing_support::reap;
using testing_support::spawn;
using testing_support::TempInstall;

// Scratch ids: the service user and the instance's group, and a second member of the group.
constexpr uid_t kService = 65534;
constexpr uid_t kMember = 65533;
constexpr gid_t kGroup = 65534;

// In a child: a failed check prints what failed and ends the child with 1.
#define CHILD_CHECK(cond)                                                                \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: %s failed (error %lu)\n", __FILE__, __LINE__, #cond, \
                    static_cast<unsigned long>(GetLastError()));                         \
            return 1;                                                                    \
        }                                                                                \
    } while (0)

// Becomes uid with gid as its only group; false when the ids cannot be switched.
bool become(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// Runs fn in a child under uid and gid (uid 0: root in the group gid). 77 when the switch failed.
pid_t spawn_as(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    return spawn([=] {
        if (!become(uid, gid)) return 77;
        umask(077);  // the port must not depend on it
        return fn();
    });
}

// Whether a forked child can take the scratch ids.
bool can_switch_users() {
    if (geteuid() != 0) return false;
    return reap(spawn([] { return become(kMember, kGroup) ? 0 : 1; })) == 0;
}

#define NEED_SECOND_USER()                                                                  \
    do {                                                                                    \
        if (!can_switch_users())                                                            \
            GTEST_SKIP() << "needs root to run a child under a second user id (setresuid)"; \
    } while (0)

// Every kind of named thing in the folder, by one call that creates and one that opens it.
// Each returns true on success; on failure GetLastError tells why.
struct Kind {
    const char* what;
    const char* sub;  // its subfolder
    std::function<bool(const char*)> create;
    std::function<bool(const char*)> open;
};

HANDLE g_keep[32];  // what the calls below made stays open for the life of the process
int g_kept = 0;
bool keep(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    g_keep[g_kept++ % 32] = h;
    return true;
}

std::string global(const char* leaf) { return std::string("Global\\") + leaf; }
std::string pipe_name(const char* leaf) { return std::string("\\\\.\\pipe\\") + leaf; }

const Kind kKinds[] = {
    {"semaphore", "Global",
     [](const char* n) { return keep(CreateSemaphoreA(nullptr, 1, 5, global(n).c_str())); },
     [](const char* n) {
         return keep(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, global(n).c_str()));
     }},
    {"event", "Global",
     [](const char* n) { return keep(CreateEventA(nullptr, TRUE, FALSE, global(n).c_str())); },
     [](const char* n) { return keep(OpenEventA(EVENT_ALL_ACCESS, FALSE, global(n).c_str())); }},
    {"mutex", "Global",
     [](const char* n) { return keep(CreateMutexA(nullptr, FALSE, global(n).c_str())); },
     [](const char* n) { return keep(CreateMutexA(nullptr, FALSE, global(n).c_str())); }},
    {"mapping", "Global",
     [](const char* n) {
         return keep(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                        global(n).c_str()));
     },
     [](const char* n) {
         return keep(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, global(n).c_str()));
     }},
    {"pipe", "pipe",
     [](const char* n) {
         return keep(CreateNamedPipeA(pipe_name(n).c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
     },
     [](const char* n) {
         return keep(CreateFileA(pipe_name(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
     }},
};

// The name of one kind's object in a test: base-kind (objects of one folder share one namespace).
const char* named(const char* base, const Kind& k) {
    static thread_local char buf[64];
    snprintf(buf, sizeof buf, "%s-%s", base, k.what);
    return buf;
}

// A folder every scratch user can reach, holding the IPC folder "shared/ipc" (not yet made).
class PortIpc : public ::testing::Test {
  protected:
    PortIpc() {
        chmod(inst_.root().c_str(), 0755);
        fs::create_directories(inst_.native("shared"));
        chmod(inst_.native("shared").c_str(), 0755);
        setenv("QALPORT_IPCDIR", ipc().c_str(), 1);
        unsetenv("QALPORT_IPCOWNER");
        unsetenv("QALPORT_IPCMODE");
    }
    ~PortIpc() override {
        unsetenv("QALPORT_IPCOWNER");
        unsetenv("QALPORT_IPCMODE");
    }
    std::string ipc(const std::string& rel = "") const {
        return inst_.native("shared/ipc") + (rel.empty() ? "" : "/" + rel);
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
    static uid_t owner_of(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    TempInstall inst_;
};

// A folder that is a link, belongs to an untrusted user or may be written by others is refused
// at once, for every kind, in a fresh process (no cache): ERROR_ACCESS_DENIED.
TEST_F(PortIpc, UntrustedFoldersAreRefused) {
    NEED_SECOND_USER();
    struct Case {
        const char* name;
        const char* folder;  // "" the IPC folder itself, else its subfolder
        std::function<void(const std::string&)> spoil;  // given the folder's path
    } const cases[] = {
        {"the folder is a link to a trusted folder", "",
         [&](const std::string& p) {
             fs::create_directories(inst_.native("elsewhere"));
             ASSERT_EQ(symlink(inst_.native("elsewhere").c_str(), p.c_str()), 0);
         }},
        {"the folder is a link to another user's open folder", "",
         [&](const std::string& p) {
             fs::create_directories(inst_.native("theirs"));
             ASSERT_EQ(chown(inst_.native("theirs").c_str(), kMember, kGroup), 0);
             chmod(inst_.native("theirs").c_str(), 0777);
             ASSERT_EQ(symlink(inst_.native("theirs").c_str(), p.c_str()), 0);
         }},
        {"the folder belongs to another user", "",
         [&](const std::string& p) {
             fs::create_directories(p);
             ASSERT_EQ(chown(p.c_str(), kMember, kGroup), 0);
         }},
        {"the folder is world-writable", "",
         [&](const std::string& p) {
             fs::create_directories(p);
             chmod(p.c_str(), 01777);
         }},
        {"the folder is a file", "",
         [&](const std::string& p) {
             inst_.write("shared/ipc", "x");
             (void)p;
         }},
        {"a subfolder is a link", "sub",
         [&](const std::string& p) {
             fs::create_directories(inst_.native("elsewhere"));
             ASSERT_EQ(symlink(inst_.native("elsewhere").c_str(), p.c_str()), 0);
         }},
        {"a subfolder belongs to another user", "sub",
         [&](const std::string& p) {
             fs::create_directories(p);
             ASSERT_EQ(chown(p.c_str(), kMember, kGroup), 0);
         }},
        {"a subfolder is world-writable", "sub",
         [&](const std::string& p) {
             fs::create_directories(p);
             chmod(p.c_str(), 0777);
         }},
    };
    for (const Case& c : cases) {
        for (const Kind& k : kKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.what);
            std::error_code ec;
            fs::remove_all(ipc(), ec);
            fs::create_directories(ipc());
            if (c.folder[0] == '\0') fs::remove(ipc());
            std::string target = c.folder[0] == '\0' ? ipc() : ipc(k.sub);
            c.spoil(target);
            for (bool create : {true, false}) {
                pid_t p = spawn([&] {
                    bool ok = create ? k.create(named("spoilt", k)) : k.open(named("spoilt", k));
                    return ok ? 1 : static_cast<int>(GetLastError());
                });
                EXPECT_EQ(reap(p), static_cast<int>(ERROR_ACCESS_DENIED))
                    << (create ? "create" : "open");
            }
            // Nothing was made behind the link.
            EXPECT_TRUE(fs::is_empty(inst_.native("elsewhere"), ec) || ec);
            EXPECT_TRUE(fs::is_empty(inst_.native("theirs"), ec) || ec);
        }
    }
}

// Another user made the IPC name a link to its own folder and holds the report mutex there: a
// root writer is refused at once instead of waiting for that user.
TEST_F(PortIpc, ReportMutexBehindAnotherUsersLinkIsRefusedNotAwaited) {
    NEED_SECOND_USER();
    chmod(inst_.native("shared").c_str(), 01777);  // as /dev/shm: anyone may make names there
    const std::string theirs = inst_.native("theirs");
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), kMember, kGroup), 0);
    Gate holding;
    pid_t p = spawn_as(kMember, kGroup, [&] {
        setenv("QALPORT_IPCDIR", theirs.c_str(), 1);
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");
        CHILD_CHECK(m != nullptr);
        CHILD_CHECK(WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0);
        CHILD_CHECK(chmod(theirs.c_str(), 0777) == 0);
        CHILD_CHECK(symlink(theirs.c_str(), ipc().c_str()) == 0 || errno == EEXIST);
        holding.post();
        pause();
        return 0;
    });
    ASSERT_TRUE(holding.wait()) << "the other user's child did not get going";
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    kill_child(p);
}

// An object file that another user owns is refused in a trusted folder too, to creators and
// openers alike: its owner could rewrite it at will.
TEST_F(PortIpc, ObjectFileOfAnUntrustedUserIsRefused) {
    NEED_SECOND_USER();
    // Made in a child, so that no process below has it cached; a named mutex persists.
    ASSERT_EQ(reap(spawn([] { return CreateMutexA(nullptr, FALSE, "Global\\planted") ? 0 : 1; })),
              0);
    ASSERT_EQ(chown(ipc("Global/planted").c_str(), kMember, kGroup), 0);
    for (bool create : {true, false}) {
        pid_t p = spawn([&] {
            HANDLE h = create ? CreateMutexA(nullptr, FALSE, "Global\\planted")
                              : OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\planted");
            return h != nullptr ? 1 : static_cast<int>(GetLastError());
        });
        EXPECT_EQ(reap(p), static_cast<int>(ERROR_ACCESS_DENIED)) << (create ? "create" : "open");
    }
    // A link in an object's place is refused the same way.
    ASSERT_EQ(symlink(ipc("Global/planted").c_str(), ipc("Global/linked").c_str()), 0);
    EXPECT_EQ(reap(spawn([] {
                  return OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\linked") != nullptr
                             ? 1
                             : static_cast<int>(GetLastError());
              })),
              static_cast<int>(ERROR_ACCESS_DENIED));
}

// Under QALPORT_IPCMODE=0660 the folders get 0770 and the files 0660, whatever the umask, so a
// member of the group creates and opens every kind in the folders root made, and root's objects
// are usable by the member.
TEST_F(PortIpc, GroupMemberCreatesAndOpensEveryKind) {
    NEED_SECOND_USER();
    setenv("QALPORT_IPCMODE", "0660", 1);
    // Root, in the instance's group, makes the folders and the report mutex.
    ASSERT_EQ(reap(spawn_as(0, kGroup,
                            [] {
                                CHILD_CHECK(CreateMutexA(nullptr, FALSE,
                                                         "Global\\db00reportmutex") != nullptr);
                                return 0;
                            })),
              0);
    for (const char* f : {"", "Global", ".objtmp"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(mode_of(ipc(f)), 0770u);
    }
    EXPECT_EQ(mode_of(ipc(".objtmp/lock")), 0660u);
    EXPECT_EQ(mode_of(ipc("Global/db00reportmutex")), 0660u);

    Gate made, done;
    pid_t member = spawn_as(kMember, kGroup, [&] {
        for (const Kind& k : kKinds) CHILD_CHECK(k.create(named("member", k)));
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\db00reportmutex");  // root's
        CHILD_CHECK(m != nullptr);
        CHILD_CHECK(WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0);
        CHILD_CHECK(ReleaseMutex(m));
        made.post();
        done.wait();
        return 0;
    });
    ASSERT_TRUE(made.wait());
    // Another process of the same member opens every kind.
    EXPECT_EQ(reap(spawn_as(kMember, kGroup,
                            [] {
                                for (const Kind& k : kKinds)
                                    CHILD_CHECK(k.open(named("member", k)));
                                return 0;
                            })),
              0);
    for (const char* f : {"Global/member-semaphore", "Global/member-event", "Global/member-mutex",
                          "Global/member-mapping", "pipe/member-pipe", "pipeinfo/member-pipe"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(mode_of(ipc(f)), 0660u);
        EXPECT_EQ(owner_of(ipc(f)), kMember);
    }
    for (const char* f : {"pipe", "pipeinfo"}) EXPECT_EQ(mode_of(ipc(f)), 0770u) << f;
    done.post();
    EXPECT_EQ(reap(member), 0);
}

// The folders belong to the service user that QALPORT_IPCOWNER names (by name or by id); a
// client of the group uses the service's objects and makes its own there. Without the setting
// the same client refuses the folder.
TEST_F(PortIpc, ServiceUserFolderServesClientsOfTheGroup) {
    NEED_SECOND_USER();
    setenv("QALPORT_IPCMODE", "0660", 1);
    std::string settings[] = {std::to_string(kService), ""};
    if (struct passwd* pw = getpwuid(kService)) settings[1] = pw->pw_name;
    // The installation gives the IPC folder to the service user and the instance's group.
    fs::create_directories(ipc());
    ASSERT_EQ(chown(ipc().c_str(), kService, kGroup), 0);
    chmod(ipc().c_str(), 0770);
    Gate up, done;
    pid_t service = spawn_as(kService, kGroup, [&] {
        for (const Kind& k : kKinds) CHILD_CHECK(k.create(named("service", k)));
        HANDLE sem = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\service-semaphore");
        CHILD_CHECK(sem != nullptr);
        CHILD_CHECK(WaitForSingleObject(sem, 0) == WAIT_OBJECT_0);  // the client posts it again
        up.post();
        done.wait();
        return 0;
    });
    ASSERT_TRUE(up.wait());
    EXPECT_EQ(owner_of(ipc()), kService);
    for (const std::string& owner : settings) {
        if (owner.empty()) continue;
        SCOPED_TRACE(owner);
        setenv("QALPORT_IPCOWNER", owner.c_str(), 1);
        EXPECT_EQ(reap(spawn_as(kMember, kGroup,
                                [] {
                                    for (const Kind& k : kKinds)
                                        CHILD_CHECK(k.open(named("service", k)));
                                    HANDLE s = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE,
                                                              "Global\\service-semaphore");
                                    CHILD_CHECK(s != nullptr);
                                    CHILD_CHECK(ReleaseSemaphore(s, 1, nullptr));
                                    CHILD_CHECK(WaitForSingleObject(s, 0) == WAIT_OBJECT_0);
                                    CHILD_CHECK(ReleaseSemaphore(s, 1, nullptr));
                                    HANDLE c = CreateFileA("\\\\.\\pipe\\service-pipe",
                                                           GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                           OPEN_EXISTING, 0, nullptr);
                                    CHILD_CHECK(c != INVALID_HANDLE_VALUE);
                                    DWORD n = 0;
                                    CHILD_CHECK(WriteFile(c, "hello", 5, &n, nullptr) && n == 5);
                                    CHILD_CHECK(CreateEventA(nullptr, FALSE, FALSE,
                                                             "Global\\client") != nullptr);
                                    return 0;
                                })),
                  0);
    }
    unsetenv("QALPORT_IPCOWNER");
    EXPECT_EQ(reap(spawn_as(kMember, kGroup,
                            [] {
                                return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE,
                                                      "Global\\service-semaphore") != nullptr
                                           ? 1
                                           : static_cast<int>(GetLastError());
                            })),
              static_cast<int>(ERROR_ACCESS_DENIED));
    done.post();
    EXPECT_EQ(reap(service), 0);
}

// A creator that cannot open the creators' lock creates nothing.
TEST_F(PortIpc, CreateFailsWithoutTheCreatorsLock) {
    fs::create_directories(ipc(".objtmp/lock"));  // a folder where the lock file should be
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\unlocked"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(ipc("Global/unlocked"), ec));
    EXPECT_TRUE(fs::is_empty(ipc(".objtmp/lock"), ec));
    fs::remove(ipc(".objtmp/lock"));
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Global\\unlocked");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(mode_of(ipc(".objtmp/lock")), 0660u);
    CloseHandle(e);
}

// The folders and the creators' lock get the configured mode whatever the umask.
TEST_F(PortIpc, ModesIgnoreTheUmask) {
    struct Case {
        const char* setting;
        mode_t folder, file;
    } const cases[] = {{"0660", 0770, 0660}, {"0640", 0750, 0640}, {"0600", 0700, 0600}};
    mode_t old = umask(0277);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::error_code ec;
        fs::remove_all(ipc(), ec);
        setenv("QALPORT_IPCMODE", c.setting, 1);
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Global\\moded");
        ASSERT_NE(s, nullptr) << GetLastError();
        for (const char* f : {"", "Global", ".objtmp"}) EXPECT_EQ(mode_of(ipc(f)), c.folder) << f;
        EXPECT_EQ(mode_of(ipc(".objtmp/lock")), c.file);
        EXPECT_EQ(mode_of(ipc("Global/moded")), c.file);
        CloseHandle(s);
    }
    umask(old);
}

// A creator makes the folders above the IPC folder too; an opener makes nothing.
TEST_F(PortIpc, CreatorMakesMissingFoldersAbove) {
    setenv("QALPORT_IPCDIR", inst_.native("shared/a/b/ipc").c_str(), 1);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\deep"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fs::exists(inst_.native("shared/a")));
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Global\\deep");
    ASSERT_NE(e, nullptr) << GetLastError();
    for (const char* f : {"shared/a", "shared/a/b", "shared/a/b/ipc", "shared/a/b/ipc/Global"})
        EXPECT_EQ(mode_of(inst_.native(f)), 0770u) << f;
    CloseHandle(e);
}

// A process that opens and closes its own object by name again and again (each closed handle is
// parked for the next open) still removes the object with the creator's last handle.
TEST_F(PortIpc, OwnObjectsReopenedByNameGoWithTheCreatorsLastHandle) {
    HANDLE mine = CreateSemaphoreA(nullptr, 0, 10, "Global\\own");
    ASSERT_NE(mine, nullptr);
    for (int i = 0; i < 3; ++i) {
        HANDLE again = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\own");
        ASSERT_NE(again, nullptr) << "round " << i;
        EXPECT_TRUE(ReleaseSemaphore(again, 1, nullptr));
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(CloseHandle(again));
        EXPECT_FALSE(CloseHandle(again));  // a parked handle is dead all the same
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // The parked handle does not keep the object: the creator's last close removes it.
    ASSERT_TRUE(CloseHandle(mine));
    EXPECT_FALSE(fs::exists(ipc("Global/own")));
    EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\own"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A handle parked while another is open is no reason to keep the object either.
    mine = CreateEventA(nullptr, FALSE, FALSE, "Global\\own2");
    HANDLE other = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\own2");
    ASSERT_TRUE(CloseHandle(other));
    ASSERT_TRUE(CloseHandle(mine));
    EXPECT_FALSE(fs::exists(ipc("Global/own2")));
}

}  // namespace
