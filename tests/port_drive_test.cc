// The port's drive, volume and full-path calls over the native file systems.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/drive.h"
#include "support/install.h"

namespace {

using testing_support::TempInstall;

using testing_support::Cwd;
using testing_support::is_tmpfs;
using testing_support::map_drives;

// ------------------------------------------------------------------------------------------------
// Windows paths of native paths, and full path names

TEST(WindowsPath, LongestDriveRootWins) {
    map_drives("C=/,D=/srv/d,E=/srv/d/e/,f=/srv/f");
    struct Case {
        const char* native;
        int result;
        const char* win;
    };
    const Case cases[] = {
        {"/", 0, "C:\\"},
        {"/usr/lib", 0, "C:\\usr\\lib"},
        {"/srv/d", 0, "D:\\"},
        {"/srv/d/", 0, "D:\\"},
        {"/srv/d/x/y", 0, "D:\\x\\y"},
        {"/srv/dx", 0, "C:\\srv\\dx"},    // a prefix only at a component boundary
        {"/srv/d\\x\\y", 0, "D:\\x\\y"},  // backslashes separate native parts too
        {"/srv/d/e/x", 0, "E:\\x"},
        {"/srv/f/a", 0, "F:\\a"},  // letters come out in upper case
        {"rel/a", ENOENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.native);
        char out[64] = "untouched";
        EXPECT_EQ(port::windows_path(c.native, out, sizeof out), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(out, c.win);
        }
    }
    map_drives("D=/srv/d");
    char out[8];
    EXPECT_EQ(port::windows_path("/tmp", out, sizeof out), ENOENT);
    EXPECT_EQ(port::windows_path("/srv/d/abcdefgh", out, sizeof out), ENAMETOOLONG);
}

TEST(GetFullPathNameA, Cases) {
    TempInstall inst;
    Cwd cwd(inst.native("qal"));
    struct Case {
        const char* path;
        const char* full;
        const char* file_part;  // NULL: none
    };
    const Case cases[] = {
        {".", "Q:\\qal", "qal"},
        {"TMP\\x.log", "Q:\\qal\\TMP\\x.log", "x.log"},
        {"TMP/x.log", "Q:\\qal\\TMP\\x.log", "x.log"},
        {"..\\zept\\.\\LIB", "Q:\\zept\\LIB", "LIB"},
        {"..\\..\\..\\..", "Q:\\", nullptr},
        {"a\\b\\", "Q:\\qal\\a\\b\\", nullptr},
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c", "c"},
        {"C:a", "C:\\a", "a"},
        {"C:", "C:\\", nullptr},
        {"C:\\..\\..", "C:\\", nullptr},
        {"\\top\\x", "C:\\top\\x", "x"},
        {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b", "b"},
        {"\\\\.\\Q:", "\\\\.\\Q:", nullptr},
        {"/", "C:\\", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[1024];
        char* part = reinterpret_cast<char*>(1);
        DWORD n = GetFullPathNameA(c.path, sizeof out, out, &part);
        ASSERT_EQ(n, strlen(c.full));
        EXPECT_STREQ(out, c.full);
        if (c.file_part == nullptr) {
            // A device name has its own last part; only names that end in a separator have none.
            if (c.full[strlen(c.full) - 1] == '\\') {
                EXPECT_EQ(part, nullptr);
            }
        } else {
            ASSERT_NE(part, nullptr);
            EXPECT_STREQ(part, c.file_part);
            EXPECT_GE(part, out);
            EXPECT_LT(part, out + n);
        }
    }
    // A native path is expressed on the drive that holds it.
    char out[1024];
    std::string native = inst.native("qal/../yrn/ETC");
    ASSERT_GT(GetFullPathNameA(native.c_str(), sizeof out, out, nullptr), 0u);
    EXPECT_STREQ(out, "Q:\\yrn\\ETC");
    // A configured native directory joined with names by backslashes.
    native = inst.native("qal\\..\\yrn\\ETC\\x.cfg");
    char* part = nullptr;
    ASSERT_GT(GetFullPathNameA(native.c_str(), sizeof out, out, &part), 0u);
    EXPECT_STREQ(out, "Q:\\yrn\\ETC\\x.cfg");
    EXPECT_STREQ(part, "x.cfg");
}

TEST(GetFullPathNameA, SizesAndFailures) {
    TempInstall inst;
    Cwd cwd(inst.native("qal"));
    // Too small: the size it takes, terminator included, and nothing written.
    char out[8];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(GetFullPathNameA("TMP", sizeof out, out, nullptr), strlen("Q:\\qal\\TMP") + 1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(GetFullPathNameA("TMP", 0, nullptr, nullptr), strlen("Q:\\qal\\TMP") + 1);
    char exact[11];
    EXPECT_EQ(GetFullPathNameA("TMP", sizeof exact, exact, nullptr), 10u);
    EXPECT_STREQ(exact, "Q:\\qal\\TMP");

    SetLastError(0);
    EXPECT_EQ(GetFullPathNameA("", sizeof out, out, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // A current directory that no drive holds has no Windows name.
    map_drives("Q=" + inst.root());
    Cwd outside("/");
    EXPECT_EQ(GetFullPathNameA("x", sizeof out, out, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    port::fault_set("GetFullPathNameA@1=8");
    EXPECT_EQ(GetFullPathNameA("C:\\x", sizeof out, out, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 8u);
    port::fault_set(nullptr);
}

// ------------------------------------------------------------------------------------------------
// Drives and volumes

TEST(GetLogicalDrives, MappedLetters) {
    map_drives("C=/,q=/tmp,Z=,bad,M=/nonexistent");
    EXPECT_EQ(GetLogicalDrives(), (1u << ('C' - 'A')) | (1u << ('Q' - 'A')) | (1u << ('M' - 'A')));
    unsetenv("QALPORT_DRIVES");
    EXPECT_EQ(GetLogicalDrives(), 1u << ('C' - 'A'));  // the default mapping
    port::fault_set("GetLogicalDrives@1=21");
    EXPECT_EQ(GetLogicalDrives(), 0u);
    EXPECT_EQ(GetLastError(), 21u);
    port::fault_set(nullptr);
}

TEST(GetDiskFreeSpaceA, FiguresOfTheDrivesFileSystem) {
    TempInstall inst;
    DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("Q:\\", &spc, &bps, &free_clusters, &total));
    struct statvfs st;
    ASSERT_EQ(statvfs(inst.root().c_str(), &st), 0);
    EXPECT_EQ(bps, st.f_frsize);
    EXPECT_EQ(static_cast<uint64_t>(spc) * total, st.f_blocks - st.f_blocks % spc);
    EXPECT_LE(static_cast<uint64_t>(total), UINT32_MAX);
    // Free space moves with other writers on the machine: only its order of size is fixed.
    double want = static_cast<double>(st.f_bavail) / spc;
    EXPECT_NEAR(static_cast<double>(free_clusters), want, want * 0.01 + 256);
    // Every output is optional.
    EXPECT_TRUE(GetDiskFreeSpaceA("Q:\\qal", nullptr, nullptr, nullptr, nullptr));
}

TEST(GetDiskFreeSpaceA, Failures) {
    TempInstall inst;
    inst.write("file", "x");
    map_drives("C=/,Q=" + inst.root() + ",M=/nonexistent,F=" + inst.native("file"));
    struct Case {
        const char* root;
        DWORD error;
    };
    const Case cases[] = {
        {"Z:\\", ERROR_PATH_NOT_FOUND},  // not mapped
        {"M:\\", ERROR_PATH_NOT_FOUND},  // mapped to nothing
        {"F:\\", ERROR_PATH_NOT_FOUND},  // mapped to a file
        {"\\\\srv\\share\\", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        DWORD spc = 77, bps = 77, fc = 77, tc = 77;
        SetLastError(0);
        EXPECT_FALSE(GetDiskFreeSpaceA(c.root, &spc, &bps, &fc, &tc));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(spc + bps + fc + tc, 4u * 77);
    }
    port::fault_set("GetDiskFreeSpaceA@2=21");
    EXPECT_TRUE(GetDiskFreeSpaceA("Q:\\", nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 21u);
    port::fault_set(nullptr);
}

TEST(DriveKinds, FileSystemTypes) {
    struct Case {
        const char* type;
        DWORD kind;
        const char* volume;
    };
    const Case cases[] = {
        {"ext4", DRIVE_FIXED, "ext4"},       {"xfs", DRIVE_FIXED, "xfs"},
        {"proc", DRIVE_FIXED, "proc"},       {"msdos", DRIVE_FIXED, "FAT"},
        {"vfat", DRIVE_FIXED, "VFAT"},       {"ntfs", DRIVE_FIXED, "NTFS"},
        {"ntfs3", DRIVE_FIXED, "NTFS"},      {"hpfs", DRIVE_FIXED, "HPFS"},
        {"exfat", DRIVE_FIXED, "exFAT"},     {"nfs", DRIVE_REMOTE, "nfs"},
        {"nfs4", DRIVE_REMOTE, "nfs4"},      {"cifs", DRIVE_REMOTE, "cifs"},
        {"smb3", DRIVE_REMOTE, "smb3"},      {"smbfs", DRIVE_REMOTE, "smbfs"},
        {"9p", DRIVE_REMOTE, "9p"},          {"fuse.sshfs", DRIVE_REMOTE, "fuse.sshfs"},
        {"iso9660", DRIVE_CDROM, "iso9660"}, {"udf", DRIVE_CDROM, "udf"},
        {"tmpfs", DRIVE_RAMDISK, "tmpfs"},   {"ramfs", DRIVE_RAMDISK, "ramfs"},
        {"NFS", DRIVE_FIXED, "NFS"},  // type names are exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(port::drive_type_of_fs(c.type), c.kind);
        EXPECT_STREQ(port::volume_fs_name(c.type), c.volume);
    }
}

TEST(DriveKinds, MountTable) {
    char type[64];
    ASSERT_EQ(port::fs_type_of("/proc/self", type, sizeof type), 0);
    EXPECT_STREQ(type, "proc");
    EXPECT_EQ(port::fs_type_of("/nonexistent", type, sizeof type), ENOENT);
    if (is_tmpfs("/dev/shm")) {
        ASSERT_EQ(port::fs_type_of("/dev/shm", type, sizeof type), 0);
        EXPECT_STREQ(type, "tmpfs");
    }
}

TEST(GetDriveTypeA, Roots) {
    TempInstall inst;
    inst.write("file", "x");
    map_drives("C=/,Q=" + inst.root() +
               ",P=/proc,R=/dev/shm,M=/nonexistent,F=" + inst.native("file"));
    EXPECT_EQ(GetDriveTypeA("P:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("Z:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeA("M:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeA("F:\\"), DRIVE_NO_ROOT_DIR);
    if (is_tmpfs("/dev/shm")) {
        EXPECT_EQ(GetDriveTypeA("R:\\"), DRIVE_RAMDISK);
    }
    port::fault_set("GetDriveTypeA@1=21");
    EXPECT_EQ(GetDriveTypeA("P:\\"), DRIVE_UNKNOWN);
    EXPECT_EQ(GetLastError(), 21u);
    port::fault_set(nullptr);
}

TEST(GetVolumeInformationA, NameAndFigures) {
    map_drives("C=/,P=/proc,M=/nonexistent");
    char name[16];
    char label[8] = "label";
    DWORD serial = 0, maxc = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA("P:\\", label, sizeof label, &serial, &maxc, &flags, name,
                                      sizeof name));
    EXPECT_STREQ(name, "proc");
    EXPECT_STREQ(label, "");
    EXPECT_GT(maxc, 0u);
    EXPECT_TRUE(flags & FILE_CASE_SENSITIVE_SEARCH);
    EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);

    char small[4] = "abc";
    EXPECT_FALSE(
        GetVolumeInformationA("P:\\", nullptr, 0, nullptr, nullptr, nullptr, small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(small, "abc");
    char exact[5];
    EXPECT_TRUE(
        GetVolumeInformationA("P:\\", nullptr, 0, nullptr, nullptr, nullptr, exact, sizeof exact));
    EXPECT_FALSE(
        GetVolumeInformationA("M:\\", nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    port::fault_set("GetVolumeInformationA@1=21");
    EXPECT_FALSE(
        GetVolumeInformationA("P:\\", nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name));
    EXPECT_EQ(GetLastError(), 21u);
    port::fault_set(nullptr);
}

}  // namespace
