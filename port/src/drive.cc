// Drives and volumes over the native file systems: a drive letter is the folder that
// $QALPORT_DRIVES maps it to, its free space comes from statvfs, its kind and file-system name
// from the mount table. GetFullPathNameA makes Windows paths absolute against the current
// directory, expressed on the drive that holds it.
//
// Divisions: file-system types; free space; drives; volumes; full path names.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "port/port.h"

namespace {

constexpr size_t kPath = PATH_MAX;

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool in_list(const char* name, const char* const* list) {
    for (; *list != nullptr; ++list)
        if (strcmp(name, *list) == 0) return true;
    return false;
}

// Undoes the octal escapes of a mount-table field ("\040" for a blank) in place.
void unescape(char* s) {
    char* out = s;
    for (const char* p = s; *p != '\0';) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            *out++ = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
}

// Whether mount point mp holds path (both absolute and without "." or ".." parts).
size_t holds(const char* mp, const char* path) {
    size_t len = strlen(mp);
    while (len > 0 && mp[len - 1] == '/') --len;
    if (strncmp(path, mp, len) != 0) return 0;
    if (path[len] != '\0' && path[len] != '/') return 0;
    return len + 1;  // 1 for "/" itself, so that every match is above 0
}

// The type of the innermost mount that holds the real path, from /proc/self/mountinfo: field 5
// is the mount point, the type follows the " - " separator. Later lines stack on earlier ones.
bool mount_type(const char* real, char* out, size_t size) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return false;
    char* line = nullptr;
    size_t cap = 0;
    size_t best = 0;
    bool found = false;
    while (getline(&line, &cap, f) > 0) {
        char* save = nullptr;
        char* field = strtok_r(line, " \n", &save);
        char* mp = nullptr;
        for (int i = 1; field != nullptr; ++i) {
            if (i == 5) mp = field;
            if (strcmp(field, "-") == 0) break;
            field = strtok_r(nullptr, " \n", &save);
        }
        char* type = field != nullptr ? strtok_r(nullptr, " \n", &save) : nullptr;
        if (mp == nullptr || type == nullptr) continue;
        unescape(mp);
        size_t n = holds(mp, real);
        if (n == 0 || n < best) continue;
        unescape(type);
        if (strlen(type) + 1 > size) continue;
        best = n;
        memcpy(out, type, strlen(type) + 1);
        found = true;
    }
    free(line);
    fclose(f);
    return found;
}

// Without a mount table: the common file systems by their statfs magic.
bool magic_type(const char* native, char* out, size_t size) {
    struct statfs st;
    if (port::retry_eintr([&] { return statfs(native, &st); }) != 0) return false;
    struct Magic {
        unsigned long magic;
        const char* name;
    };
    static const Magic kMagic[] = {
        {0xEF53, "ext4"},        {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
        {0x794C7630, "overlay"}, {0x01021994, "tmpfs"}, {0x858458F6, "ramfs"},
        {0x6969, "nfs"},         {0x517B, "smbfs"},     {0xFF534D42, "cifs"},
        {0xFE534D42, "smb3"},    {0x01021997, "9p"},    {0x9660, "iso9660"},
        {0x15013346, "udf"},     {0x4D44, "vfat"},      {0x5346544E, "ntfs"},
        {0xF995E849, "hpfs"},    {0x2011BAB0, "exfat"}, {0x65735546, "fuse"},
    };
    const char* name = "unknown";
    for (const Magic& m : kMagic)
        if (static_cast<unsigned long>(st.f_type) == m.magic) name = m.name;
    if (strlen(name) + 1 > size) return false;
    memcpy(out, name, strlen(name) + 1);
    return true;
}

// The native folder that a drive root names (NULL: the current directory), which must exist.
// A drive that is not mapped, or whose folder is missing, is a path not found.
DWORD root_folder(const char* root, char* out, size_t size) {
    if (root == nullptr) root = ".";
    if (int e = port::native_path(root, out, size))
        return e == ENOENT ? ERROR_PATH_NOT_FOUND : port::win_error_from_errno(e);
    struct stat st;
    if (stat(out, &st) != 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : port::win_error_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    return ERROR_SUCCESS;
}

// Appends the components of rel (separated by backslashes or slashes) to the absolute Windows
// path in out, whose first keep characters are its root: "." is dropped, ".." removes the
// previous component but never the root. Returns false when out overflows.
bool append_components(char* out, size_t* len, size_t keep, const char* rel, size_t cap) {
    const char* p = rel;
    while (*p != '\0') {
        while (*p == '\\' || *p == '/') ++p;
        const char* end = p;
        while (*end != '\0' && *end != '\\' && *end != '/') ++end;
        size_t n = static_cast<size_t>(end - p);
        if (n == 0) break;
        if (n == 1 && p[0] == '.') {
            // stays
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (*len > keep && out[*len - 1] != '\\') --*len;
            if (*len > keep) --*len;  // the separator before the removed component
        } else {
            if (*len > 0 && out[*len - 1] != '\\') {
                if (*len + 1 >= cap) return false;
                out[(*len)++] = '\\';
            }
            if (*len + n >= cap) return false;
            memcpy(out + *len, p, n);
            *len += n;
        }
        p = end;
    }
    // A name that ends in a separator keeps it, as long as it is not the root's own.
    size_t rl = strlen(rel);
    if (rl > 0 && (rel[rl - 1] == '\\' || rel[rl - 1] == '/') && *len > keep &&
        out[*len - 1] != '\\') {
        if (*len + 1 >= cap) return false;
        out[(*len)++] = '\\';
    }
    out[*len] = '\0';
    return true;
}

// The full Windows path of name into out (cap bytes); an error number on failure.
DWORD full_path(const char* name, char* out, size_t cap) {
    size_t len = 0;
    size_t keep = 0;
    const char* rel = name;
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (is_sep(name[0]) && is_sep(name[1]) && name[0] == '\\') {
        if ((name[2] == '.' || name[2] == '?') && is_sep(name[3])) {
            // A device name is already absolute and is not normalised.
            size_t n = strlen(name);
            if (n + 1 > cap) return ERROR_FILENAME_EXCED_RANGE;
            memcpy(out, name, n + 1);
            return ERROR_SUCCESS;
        }
        // "\\server\share" is the root of a network path.
        const char* p = name + 2;
        for (int part = 0; part < 2 && *p != '\0'; ++part) {
            while (*p != '\0' && !is_sep(*p)) ++p;
            if (part == 0 && *p != '\0') ++p;
        }
        len = static_cast<size_t>(p - name);
        if (len + 1 > cap) return ERROR_FILENAME_EXCED_RANGE;
        memcpy(out, name, len);
        for (size_t i = 0; i < len; ++i)
            if (out[i] == '/') out[i] = '\\';
        keep = len;
        rel = p;
    } else if (name[0] == '/') {
        // A native path: expressed on the drive that holds it. Its backslashes separate parts,
        // as at every system call.
        char native[kPath];
        size_t n = 0;
        native[n++] = '/';
        for (const char* p = name; *p != '\0';) {
            while (*p == '/' || *p == '\\') ++p;
            const char* end = p;
            while (*end != '\0' && *end != '/' && *end != '\\') ++end;
            size_t c = static_cast<size_t>(end - p);
            if (c == 1 && p[0] == '.') {
            } else if (c == 2 && p[0] == '.' && p[1] == '.') {
                while (n > 1 && native[n - 1] != '/') --n;
                if (n > 1) --n;
            } else if (c > 0) {
                if (n + c + 2 >= sizeof native) return ERROR_FILENAME_EXCED_RANGE;
                if (n > 1) native[n++] = '/';
                memcpy(native + n, p, c);
                n += c;
            }
            p = end;
        }
        native[n] = '\0';
        if (int e = port::windows_path(native, out, cap))
            return e == ENOENT ? ERROR_PATH_NOT_FOUND : port::win_error_from_errno(e);
        return ERROR_SUCCESS;
    } else if (isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        // "X:\a" and "X:a" alike are taken from the drive's root.
        if (cap < 4) return ERROR_FILENAME_EXCED_RANGE;
        out[0] = name[0];
        out[1] = ':';
        out[2] = '\\';
        len = keep = 3;
        rel = name + 2;
    } else if (is_sep(name[0])) {
        // Rooted on the current drive, which is C, as at every system call.
        if (cap < 4) return ERROR_FILENAME_EXCED_RANGE;
        memcpy(out, "C:\\", 3);
        len = keep = 3;
        rel = name;
    } else {
        char cwd[kPath];
        if (getcwd(cwd, sizeof cwd) == nullptr) return port::win_error_from_errno(errno);
        if (int e = port::windows_path(cwd, out, cap))
            return e == ENOENT ? ERROR_PATH_NOT_FOUND : port::win_error_from_errno(e);
        len = strlen(out);
        keep = 3;
        rel = name;
    }
    out[len] = '\0';
    if (!append_components(out, &len, keep, rel, cap)) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

}  // namespace

namespace port {

int fs_type_of(const char* native, char* out, size_t size) {
    if (native == nullptr || out == nullptr || size == 0) return EINVAL;
    char real[kPath];
    if (realpath(native, real) == nullptr) return errno;
    errno = 0;
    if (mount_type(real, out, size) || magic_type(real, out, size)) return 0;
    return errno != 0 ? errno : ENOENT;
}

DWORD drive_type_of_fs(const char* type) {
    static const char* const kRemote[] = {"nfs",       "nfs4",           "cifs",
                                          "smb3",      "smbfs",          "ncpfs",
                                          "afs",       "coda",           "9p",
                                          "ceph",      "lustre",         "glusterfs",
                                          "davfs",     "fuse.sshfs",     "fuse.rclone",
                                          "fuse.s3fs", "fuse.glusterfs", "fuse.ceph-fuse",
                                          nullptr};
    static const char* const kCdrom[] = {"iso9660", "udf", nullptr};
    static const char* const kRam[] = {"tmpfs", "ramfs", nullptr};
    if (type == nullptr) return DRIVE_UNKNOWN;
    if (in_list(type, kRemote)) return DRIVE_REMOTE;
    if (in_list(type, kCdrom)) return DRIVE_CDROM;
    if (in_list(type, kRam)) return DRIVE_RAMDISK;
    return DRIVE_FIXED;
}

const char* volume_fs_name(const char* type) {
    struct Name {
        const char* type;
        const char* name;
    };
    // msdos is FAT with 8.3 names only; vfat is FAT with long names.
    static const Name kNames[] = {{"msdos", "FAT"},  {"vfat", "VFAT"}, {"ntfs", "NTFS"},
                                  {"ntfs3", "NTFS"}, {"hpfs", "HPFS"}, {"exfat", "exFAT"}};
    for (const Name& n : kNames)
        if (strcmp(type, n.type) == 0) return n.name;
    return type;
}

}  // namespace port

extern "C" {

BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* free_clusters, DWORD* total_clusters) {
    if (uint32_t e = port::fault_check("GetDiskFreeSpaceA")) return fail(e);
    char native[kPath];
    if (DWORD e = root_folder(root, native, sizeof native)) return fail(e);
    struct statvfs st;
    if (port::retry_eintr([&] { return statvfs(native, &st); }) != 0)
        return fail(port::win_error_from_errno(errno));
    // A sector is one fragment of the file system; a cluster is as many sectors as it takes
    // for the total count to fit 32 bits (one, below 16 TiB with 4 KiB fragments). Free counts
    // what an unprivileged process may use, rounded down to whole clusters.
    uint64_t sector = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (sector == 0 || sector > UINT32_MAX) return fail(ERROR_NOT_SUPPORTED);
    uint64_t per_cluster = 1;
    while (st.f_blocks / per_cluster > UINT32_MAX && per_cluster < (1u << 31)) per_cluster *= 2;
    if (sectors_per_cluster) *sectors_per_cluster = static_cast<DWORD>(per_cluster);
    if (bytes_per_sector) *bytes_per_sector = static_cast<DWORD>(sector);
    if (free_clusters) *free_clusters = static_cast<DWORD>(st.f_bavail / per_cluster);
    if (total_clusters) *total_clusters = static_cast<DWORD>(st.f_blocks / per_cluster);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetLogicalDrives(void) {
    if (uint32_t e = port::fault_check("GetLogicalDrives")) {
        SetLastError(e);
        return 0;
    }
    DWORD mask = 0;
    char root[4] = "A:\\";
    char native[kPath];
    for (int i = 0; i < 26; ++i) {
        root[0] = static_cast<char>('A' + i);
        if (port::native_path(root, native, sizeof native) == 0) mask |= 1u << i;
    }
    SetLastError(ERROR_SUCCESS);
    return mask;
}

DWORD GetDriveTypeA(const char* root) {
    if (uint32_t e = port::fault_check("GetDriveTypeA")) {
        SetLastError(e);
        return DRIVE_UNKNOWN;
    }
    char native[kPath];
    if (root_folder(root, native, sizeof native) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
    char type[64];
    if (port::fs_type_of(native, type, sizeof type) != 0) return DRIVE_UNKNOWN;
    return port::drive_type_of_fs(type);
}

BOOL GetVolumeInformationA(const char* root, char* volume_name, DWORD volume_name_size,
                           DWORD* serial, DWORD* max_component, DWORD* fs_flags, char* fs_name,
                           DWORD fs_name_size) {
    if (uint32_t e = port::fault_check("GetVolumeInformationA")) return fail(e);
    char native[kPath];
    if (DWORD e = root_folder(root, native, sizeof native)) return fail(e);
    struct statvfs st;
    if (port::retry_eintr([&] { return statvfs(native, &st); }) != 0)
        return fail(port::win_error_from_errno(errno));
    char type[64];
    if (int e = port::fs_type_of(native, type, sizeof type))
        return fail(port::win_error_from_errno(e));
    const char* name = port::volume_fs_name(type);
    size_t name_len = strlen(name);
    if (fs_name != nullptr && name_len + 1 > fs_name_size) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (volume_name != nullptr && volume_name_size == 0) return fail(ERROR_INSUFFICIENT_BUFFER);
    // Native volumes carry no label that every file system offers: the name is empty.
    if (volume_name != nullptr) volume_name[0] = '\0';
    if (serial) *serial = static_cast<DWORD>(st.f_fsid ^ (static_cast<uint64_t>(st.f_fsid) >> 32));
    if (max_component) *max_component = static_cast<DWORD>(st.f_namemax);
    if (fs_flags) {
        bool folds_case = strcmp(type, "vfat") == 0 || strcmp(type, "msdos") == 0 ||
                          strcmp(type, "exfat") == 0 || strcmp(type, "ntfs3") == 0 ||
                          strcmp(type, "ntfs") == 0;
        DWORD flags = FILE_CASE_PRESERVED_NAMES;
        if (!folds_case) flags |= FILE_CASE_SENSITIVE_SEARCH;
        if (st.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
        *fs_flags = flags;
    }
    if (fs_name != nullptr) memcpy(fs_name, name, name_len + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetFullPathNameA(const char* path, DWORD size, char* out, char** file_part) {
    if (uint32_t e = port::fault_check("GetFullPathNameA")) {
        SetLastError(e);
        return 0;
    }
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    char full[kPath];
    if (DWORD e = full_path(path, full, sizeof full)) {
        SetLastError(e);
        return 0;
    }
    size_t len = strlen(full);
    if (out == nullptr || len + 1 > size) {
        // Too small: the size that it takes, terminator included; nothing written.
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(len + 1);
    }
    memcpy(out, full, len + 1);
    if (file_part != nullptr) {
        char* last = strrchr(out, '\\');
        *file_part = last != nullptr && last[1] != '\0' ? last + 1 : nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(len);
}

}  // extern "C"
