// Drives, terminal and platform: free space on a drive, the kind of drive and file system that
// hold a path, the terminal's name, the network-path test and the processor-affinity mode.
// Stateless; nothing is logged and no system error is kept.
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "base/drive.h"

#include "port/win.h"
#include "teskcli.h"

namespace ccr::util {

int32_t free_space_verdict(uint32_t bytes, uint32_t per_cluster, uint32_t per_sector,
                           uint32_t free_clusters) {
    uint64_t cluster = static_cast<uint64_t>(per_cluster) * per_sector;
    if (cluster == 0) return 2;
    uint64_t needed = (static_cast<uint64_t>(bytes) + cluster - 1) / cluster;
    return needed > free_clusters ? 20 : 0;
}

namespace {

constexpr DWORD kFullPath = 1024;

// File-system types of CcrGetDriveInf.
enum : int32_t {
    kFsOther = 0,
    kFsFat = 1,
    kFsVfat = 2,
    kFsNtfs = 3,
    kFsHpfs = 4,
    kFsDevice = 6,
};

// The root of the drive of the process's current directory ("Q:\"), from the full path of a
// relative name.
bool current_root(char root[4]) {
    char full[kFullPath];
    DWORD n = GetFullPathNameA(".", sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full || n < 3) return false;
    memcpy(root, full, 3);
    root[3] = '\0';
    return true;
}

// The root "X:\" of a path that starts with a drive letter and a colon.
bool drive_letter_root(const char* path, char root[4]) {
    if (path[0] == '\0' || path[1] != ':') return false;
    root[0] = path[0];
    root[1] = ':';
    root[2] = '\\';
    root[3] = '\0';
    return true;
}

int32_t free_space_check(const char* path, uint32_t bytes) {
    char root[4];
    if (!drive_letter_root(path, root) && !current_root(root)) return 2;
    DWORD per_cluster = 0, per_sector = 0, free_clusters = 0, total = 0;
    if (!GetDiskFreeSpaceA(root, &per_cluster, &per_sector, &free_clusters, &total)) return 2;
    return free_space_verdict(bytes, per_cluster, per_sector, free_clusters);
}

int32_t type_of_name(const char* name) {
    if (strcmp(name, "FAT") == 0) return kFsFat;
    if (strcmp(name, "VFAT") == 0) return kFsVfat;
    if (strcmp(name, "NTFS") == 0) return kFsNtfs;
    if (strcmp(name, "HPFS") == 0) return kFsHpfs;
    return kFsOther;
}

int32_t get_drive_inf(const char* path, int32_t* fstype) {
    char root[4];
    if (drive_letter_root(path, root)) {
        // "X:" names drive X whatever follows.
    } else if (strncasecmp(path, "\\\\.\\", 4) == 0) {
        HANDLE h =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) return 1;
        CloseHandle(h);
        *fstype = kFsDevice;
        return 0;
    } else {
        char full[kFullPath];
        DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
        if (n == 0 || n >= sizeof full || n < 3) return 1;
        memcpy(root, full, 3);
        root[3] = '\0';
    }
    // A network path ("\\server\share") has no drive letter.
    char letter = root[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || root[1] != ':') return 1;
    if ((GetLogicalDrives() & (1u << (letter - 'A'))) == 0) return 1;
    DWORD kind = GetDriveTypeA(root);
    if (kind == DRIVE_REMOTE) return 12;
    if (kind != DRIVE_FIXED) return 10;
    // Room for the longer type names of native file systems ("fuse.glusterfs").
    char name[64];
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name))
        return 1;
    *fstype = type_of_name(name);
    return 0;
}

// The name a process without a terminal gets; callers rely on a name.
constexpr char kNoTerminalName[] = "WINDOWS-TERMINAL";

int32_t get_tty_name(char* buf, int32_t size) {
    // The terminal of standard input, output or error, the first that is one.
    const char* found = kNoTerminalName;
    char name[256];
    for (int fd = 0; fd <= 2; ++fd) {
        if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0) {
            found = name;
            break;
        }
    }
    size_t len = strlen(found);
    if (len + 1 > static_cast<size_t>(size)) return -1;
    memcpy(buf, found, len + 1);
    return 0;
}

int32_t get_win_net_inf(const char* text) {
    if (text[0] != '\\' || text[1] != '\\') return -1;
    const char* server = text + 2;
    const char* p = server;
    while (*p != '\0' && *p != '\\') ++p;
    if (*p != '\\' || p - server < 2) return -1;
    const char* share = p + 1;
    p = share;
    while (*p != '\0' && *p != '\\') ++p;
    if (*p != '\\' || p == share) return -1;
    return 0;
}

}  // namespace
}  // namespace ccr::util

extern "C" {

CCR_API int32_t CcrFreeSpaceCheck(const char* path, uint32_t bytes) {
    if (path == nullptr) return 3;
    return ccr::util::free_space_check(path, bytes);
}

CCR_API int32_t CcrGetDriveInf(const char* path, int32_t* fstype) {
    if (fstype == nullptr) return 11;
    if (path == nullptr) return 1;
    return ccr::util::get_drive_inf(path, fstype);
}

CCR_API int32_t CcrGetTtyName(char* buf, int32_t size) {
    if (buf == nullptr || size <= 0) return -1;
    return ccr::util::get_tty_name(buf, size);
}

CCR_API int32_t CcrGetWinNetInf(const char* text) {
    if (text == nullptr) return -1;
    return ccr::util::get_win_net_inf(text);
}

CCR_API int32_t CcrSetProcessAffinityUpdateMode(uint32_t, uint32_t) {
    // Linux has no such setting: the answer of a system that does not offer it.
    return 0;
}

}  // extern "C"
