// The portable system-call layer: flag and whence numbers, errno, the directory entry's layout,
// Windows paths, and planned faults.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "teskuapi.h"

namespace {

using testing_support::TempInstall;

// What each flag value the library passes means for an existing and a missing file.
TEST(NTapiOpen, FlagMeanings) {
    struct Case {
        const char* name;
        int32_t flags;
        bool creates;  // a missing file is made
        bool reads;
        bool writes;
    };
    const Case cases[] = {
        {"read only", 0x0, false, true, false},
        {"write only", 0x1, false, false, true},
        {"read-write", 0x2, false, true, true},
        {"write only, create", 0x101, true, false, true},
        {"read-write, create", 0x102, true, true, true},
        {"read only, create", 0x100, true, true, false},
    };
    TempInstall inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write("f", "abc");
        int32_t fd = NTapi_open(TempInstall::win("f").c_str(), c.flags, 0666);
        ASSERT_GE(fd, 0) << strerror(errno);
        char b[4];
        EXPECT_EQ(NTapi_read(fd, b, 3) == 3, c.reads);
        EXPECT_EQ(NTapi_write(fd, "x", 1) == 1, c.writes);
        EXPECT_EQ(NTapi_close(fd), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";

        unlink(inst.native("missing").c_str());
        errno = 0;
        fd = NTapi_open(TempInstall::win("missing").c_str(), c.flags, 0666);
        EXPECT_EQ(fd >= 0, c.creates);
        if (fd >= 0) {
            NTapi_close(fd);
        } else {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST(NTapiOpen, CreateModeAndBadFlags) {
    TempInstall inst;
    mode_t old = umask(0);
    int32_t fd = NTapi_open(TempInstall::win("log").c_str(), 0x101, 0x1B6);
    umask(old);
    ASSERT_GE(fd, 0);
    NTapi_close(fd);
    struct stat st;
    ASSERT_EQ(stat(inst.native("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // Without the create flag no mode is taken and none is needed.
    fd = NTapi_open(TempInstall::win("log").c_str(), 0);
    EXPECT_GE(fd, 0);
    NTapi_close(fd);

    for (int32_t flags : {0x3, 0x10, 0x1000, 0x10000, -1}) {
        SCOPED_TRACE(flags);
        errno = 0;
        EXPECT_EQ(NTapi_open(TempInstall::win("log").c_str(), flags, 0666), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// NTAPI_O_NOFOLLOW takes only a regular file reached without a link at its name, and never
// waits on a FIFO; nothing is created through a dangling link.
TEST(NTapiOpen, NoFollowTakesOnlyRegularFiles) {
    TempInstall inst;
    inst.write("plain", "x");
    ASSERT_EQ(symlink(inst.native("plain").c_str(), inst.native("link").c_str()), 0);
    ASSERT_EQ(symlink(inst.native("nowhere").c_str(), inst.native("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(inst.native("fifo").c_str(), 0666), 0);
    struct Case {
        const char* rel;
        int32_t flags;
        int err;  // 0: opens
    } const cases[] = {
        {"plain", NTAPI_O_WRONLY | NTAPI_O_APPEND, 0},
        {"plain", NTAPI_O_RDWR, 0},
        {"link", NTAPI_O_WRONLY | NTAPI_O_APPEND, ELOOP},
        {"link", NTAPI_O_RDONLY, ELOOP},
        {"dangling", NTAPI_O_WRONLY | NTAPI_O_CREAT, ELOOP},
        {"fifo", NTAPI_O_WRONLY, ENXIO},  // no reader: would block without the flag
        {"fifo", NTAPI_O_RDWR, ENXIO},
        {"qal", NTAPI_O_RDONLY, ENXIO},  // a folder
        {"new", NTAPI_O_WRONLY | NTAPI_O_CREAT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rel) + " " + std::to_string(c.flags));
        errno = 0;
        int32_t fd = NTapi_open(inst.native(c.rel).c_str(), c.flags | NTAPI_O_NOFOLLOW, 0600);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << errno;
            NTapi_close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_FALSE(inst.exists("nowhere"));
    EXPECT_EQ(inst.read("plain"), "x");
}

TEST(NTapiOpen, WindowsAndNativePaths) {
    TempInstall inst;
    inst.write("qal/ETC/DB01.cfg", "KEY=1\n");
    struct Case {
        std::string path;
        int err;  // 0: opens
    };
    const Case cases[] = {
        {"Q:\\qal\\ETC\\DB01.cfg", 0},
        {"q:\\qal\\ETC\\DB01.cfg", 0},
        {inst.native("qal/ETC/DB01.cfg"), 0},
        {"Q:\\qal\\ETC\\none.cfg", ENOENT},
        {"Z:\\qal\\ETC\\DB01.cfg", ENOENT},
        {"Q:\\qal\\ETC\\DB01.cfg\\x", ENOTDIR},
        {"Q:\\" + std::string(5000, 'a'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        errno = 0;
        int32_t fd = NTapi_open(c.path.c_str(), 0);
        if (c.err == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            char buf[16] = {};
            EXPECT_EQ(NTapi_read(fd, buf, sizeof buf), 6);
            EXPECT_STREQ(buf, "KEY=1\n");
            EXPECT_EQ(NTapi_read(fd, buf, sizeof buf), 0) << "end of file";
            NTapi_close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
        }
    }
    errno = 0;
    EXPECT_EQ(NTapi_open(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(NTapiIo, ErrorsSetErrno) {
    TempInstall inst;
    char buf[8];
    struct Case {
        const char* name;
        int32_t result;
        int err;
    };
    errno = 0;
    const int32_t r = NTapi_read(-1, buf, sizeof buf);
    const int e1 = errno;
    errno = 0;
    const int32_t w = NTapi_write(12345, buf, 1);
    const int e2 = errno;
    errno = 0;
    const int32_t s = NTapi_lseek(-1, 0, 1);
    const int e3 = errno;
    const Case cases[] = {{"read", r, e1}, {"write", w, e2}, {"lseek", s, e3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, EBADF);
    }
    errno = 0;
    EXPECT_EQ(NTapi_lseek64(-1, 0, 0), -1) << "all bits set";
    EXPECT_EQ(errno, EBADF);
}

TEST(NTapiLseek, WhenceAndPositions) {
    TempInstall inst;
    inst.write("f", "0123456789");
    int32_t fd = NTapi_open(TempInstall::win("f").c_str(), 2);
    ASSERT_GE(fd, 0);
    struct Case {
        int32_t off, whence, result;
        char next;  // the byte read at the new position; 0: not read
    };
    const Case cases[] = {
        {0, 1, 0, 0},  {4, 0, 4, '4'},  {0, 1, 5, 0},   {-2, 1, 3, '3'},
        {0, 2, 10, 0}, {-1, 2, 9, '9'}, {2, 0, 2, '2'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + "," + std::to_string(c.whence));
        EXPECT_EQ(NTapi_lseek(fd, c.off, c.whence), c.result);
        if (c.next != 0) {
            char b = 0;
            EXPECT_EQ(NTapi_read(fd, &b, 1), 1);
            EXPECT_EQ(b, c.next);
        }
    }
    for (int32_t whence : {3, -1, 100}) {
        errno = 0;
        EXPECT_EQ(NTapi_lseek(fd, 0, whence), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(NTapi_lseek64(fd, 0, whence), -1);
    }
    errno = 0;
    EXPECT_EQ(NTapi_lseek(fd, -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    NTapi_close(fd);
}

// A sparse file of 5 GiB: 64-bit offsets reach beyond 32 bits; the 32-bit call refuses a result
// it cannot represent and leaves the position where it was.
TEST(NTapiLseek, BeyondThirtyTwoBits) {
    TempInstall inst;
    const int64_t big = (int64_t{5} << 30) + 7;
    inst.write("big", "");
    ASSERT_EQ(truncate(inst.native("big").c_str(), big + 1), 0);
    int32_t fd = NTapi_open(TempInstall::win("big").c_str(), 2);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(NTapi_write(fd, "a", 1), 1);
    EXPECT_EQ(NTapi_lseek64(fd, big, 0), big);
    ASSERT_EQ(NTapi_write(fd, "z", 1), 1);
    EXPECT_EQ(NTapi_lseek64(fd, 100, 0), 100);

    errno = 0;
    EXPECT_EQ(NTapi_lseek(fd, 0, 2), -1) << "the end lies beyond 32 bits";
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(NTapi_lseek(fd, 0, 1), 100) << "position unchanged";
    EXPECT_EQ(NTapi_lseek64(fd, INT32_MAX, 0), INT32_MAX);
    errno = 0;
    EXPECT_EQ(NTapi_lseek(fd, 1, 1), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(NTapi_lseek(fd, 0, 1), INT32_MAX) << "position unchanged";

    char b = 0;
    EXPECT_EQ(NTapi_lseek64(fd, big, 0), big);
    EXPECT_EQ(NTapi_read(fd, &b, 1), 1);
    EXPECT_EQ(b, 'z');
    NTapi_close(fd);
}

// The entry is read as the library reads it: the name at byte offset 10 of the raw entry.
TEST(NTapiDir, EntryNameAtByteTen) {
    static_assert(offsetof(NTapi_dirent, d_name) == 10);
    TempInstall inst;
    const std::string long_name(255, 'n');
    for (const std::string& f : {std::string("a.pm"), std::string("b.pm"), long_name})
        inst.write("qal/TMP/pm/" + f, "");
    NTapi_DIR* d = NTapi_opendir(TempInstall::win("qal/TMP/pm").c_str());
    ASSERT_NE(d, nullptr) << strerror(errno);
    std::set<std::string> names;
    while (NTapi_dirent* e = NTapi_readdir(d)) {
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(e);
        const char* name = reinterpret_cast<const char*>(raw + 10);
        ASSERT_LE(strlen(name), 255u);
        uint16_t reclen;
        memcpy(&reclen, raw + 8, sizeof reclen);
        EXPECT_EQ(reclen, 10 + strlen(name) + 1);
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.pm", "b.pm", long_name}));
    EXPECT_EQ(NTapi_closedir(d), 0);

    errno = 0;
    EXPECT_EQ(NTapi_opendir(TempInstall::win("qal/TMP/none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(NTapi_opendir("Y:\\x"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(NTapi_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(NTapi_closedir(nullptr), -1);
}

TEST(NTapiGetenv, ValuesStayValid) {
    setenv("QALSYSTEMNAMECCR", "DB01", 1);
    setenv("QALNAMEDUMMY", "DB02", 1);
    unsetenv("QALMSGPRINT");
    const char* a = NTapi_getenv("QALSYSTEMNAMECCR");
    const char* b = NTapi_getenv("QALNAMEDUMMY");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "DB01");
    EXPECT_STREQ(b, "DB02");
    EXPECT_EQ(NTapi_getenv("QALMSGPRINT"), nullptr);
}

// A plan set in the test program reaches the calls of the shared teskuapi library.
TEST(NTapiFaults, PlannedErrno) {
    TempInstall inst;
    inst.write("f", "abc");
    const std::string f = TempInstall::win("f");
    port::fault_set("NTapi_open@1=13,NTapi_read@2=5,NTapi_lseek@1+=22");
    errno = 0;
    EXPECT_EQ(NTapi_open(f.c_str(), 0), -1);
    EXPECT_EQ(errno, 13);
    int32_t fd = NTapi_open(f.c_str(), 0);
    ASSERT_GE(fd, 0);
    char b[4];
    EXPECT_EQ(NTapi_read(fd, b, 1), 1);
    errno = 0;
    EXPECT_EQ(NTapi_read(fd, b, 1), -1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(NTapi_read(fd, b, 1), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NTapi_lseek(fd, 0, 1), -1) << "persistent";
    port::fault_set(nullptr);
    EXPECT_EQ(NTapi_lseek(fd, 0, 1), 2);
    NTapi_close(fd);
}

}  // namespace
