// What a failed call must not leave behind in this process: open descriptors, mappings of the
// IPC folder's files, and objects in the IPC folder.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

#include "support/install.h"

namespace testing_support {

// Entries of a folder, "." and ".." included; -1 when it cannot be read.
inline int folder_entries(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Open descriptors of this process (the one reading the folder included).
inline int open_fds() { return folder_entries("/proc/self/fd"); }

// Mappings of files in the IPC folder: object headers and views.
inline int ipc_mappings(const TempInstall& install) {
    std::ifstream maps("/proc/self/maps");
    const std::string ipc = install.native("ipc");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(ipc) != std::string::npos;
    return n;
}

// Objects in the IPC folder.
inline int ipc_objects(const TempInstall& install) { return folder_entries(install.native("ipc")); }

}  // namespace testing_support
