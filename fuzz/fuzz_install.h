// A small installation for the fuzz targets: a temporary folder with the QAL, YRN and setup
// directories and a registry file naming them under drive Q, set in the environment once per
// process. Fuzz input is written into its files with write_file.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "port/port.h"

namespace fuzz_support {

inline const std::string& install_root() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string& root = *new std::string([] {
        char tmpl[] = "/tmp/teskcli-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        std::string r = tmpl;
        for (const char* d : {"/qal", "/qal/ETC", "/qal/TMP", "/yrn", "/yrn/ETC", "/setup"}) {
            if (mkdir((r + d).c_str(), 0755) != 0) abort();
        }
        const std::string reg =
            "Windows Registry Editor Version 5.00\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\r\n"
            "\"InstallPath\"=\"Q:\\\\qal\"\r\n\"DataPath\"=\"Q:\\\\qal\"\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\TROV\\CurrentVersion]\r\n"
            "\"InstallPath\"=\"Q:\\\\yrn\"\r\n\"DataPath\"=\"Q:\\\\yrn\"\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server]\r\n"
            "\"DesPath\"=\"Q:\\\\setup\"\r\n";
        FILE* f = fopen((r + "/registry.reg").c_str(), "wb");
        if (f == nullptr) abort();
        fwrite(reg.data(), 1, reg.size(), f);
        fclose(f);
        setenv("QALPORT_REGISTRY", (r + "/registry.reg").c_str(), 1);
        setenv("QALPORT_DRIVES", ("C=/,Q=" + r).c_str(), 1);
        setenv("QALPORT_IPCDIR", (r + "/ipc").c_str(), 1);
        setenv("QALPORT_EVENTLOG", "/dev/null", 1);
        unsetenv("QALSYSTEMNAMECCR");
        unsetenv("QALNAMEDUMMY");
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(install_root(), ec);
        });
        return r;
    }());
    return root;
}

// Replaces the contents of the file rel (relative to the root) with size bytes of data. The file
// exists on disk (empty) for whatever looks for it by name; opening it for reading through the port
// gives the bytes from memory (the port's in-memory files), so a run writes no file.
// The paths are made once per process, not for every run.
inline void write_file(const char* rel, const uint8_t* data, size_t size) {
    static std::vector<std::pair<std::string, std::string>>& made =
        *new std::vector<std::pair<std::string, std::string>>;
    const std::string* path = nullptr;
    for (const auto& [r, p] : made)
        if (r == rel) path = &p;
    if (path == nullptr) {
        std::string p = install_root() + "/" + rel;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) abort();
        close(fd);
        made.emplace_back(rel, std::move(p));
        path = &made.back().second;
    }
    if (port::memfile_set(path->c_str(), data, size) != 0) abort();
}

}  // namespace fuzz_support
