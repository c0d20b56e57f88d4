#include "support/install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace testing_support {

const char* const kQalKey = "SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion";
const char* const kZeptKey = "SOFTWARE\\Norvane\\Quillmora\\ZEPT\\CurrentVersion";
const char* const kYrnKey = "SOFTWARE\\Norvane\\Quillmora\\TROV\\CurrentVersion";
const char* const kDorqKey = "SOFTWARE\\Norvane\\Quillmora\\DORQ\\CurrentVersion";

namespace {

// A .reg string value: backslashes and quotes are escaped.
std::string reg_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

TempInstall::TempInstall() {
    char tmpl[] = "/tmp/teskcli-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        abort();
    }
    root_ = made;
    for (const char* d : {"qal/BIN",   "qal/SBIN",  "qal/TMP",  "qal/MSG",  "qal/ETC",  "qal/CORE",
                          "zept/BIN",  "zept/SBIN", "zept/LIB", "zept/TMP", "zept/MSG", "yrn/BIN",
                          "yrn/SBIN",  "yrn/TMP",   "yrn/MSG",  "yrn/ETC",  "yrn/CORE", "dorq/BIN",
                          "dorq/SBIN", "dorq/TMP",  "dorq/MSG", "ipc"}) {
        fs::create_directories(native(d));
    }
    write_registry();
    setenv("QALPORT_REGISTRY", native("registry.reg").c_str(), 1);
    setenv("QALPORT_DRIVES", ("C=/,Q=" + root_).c_str(), 1);
    setenv("QALPORT_IPCDIR", native("ipc").c_str(), 1);
    setenv("QALPORT_EVENTLOG", native("events.log").c_str(), 1);
    for (const char* v : {"QALSYSTEMNAMECCR", "QALNAMEDUMMY", "QALMSGPRINT", "QALMSGNUMBERCCR",
                          "QALCMDMSGEVENTLOG", "QALCMDMSGEVENTLOG_SERVICE", "QALNAME",
                          "QALNOUSEKXICONV", "QALCOREPATH", "QALPORT_FAULTS"}) {
        unsetenv(v);
    }
}

TempInstall::~TempInstall() {
    std::error_code ec;
    // Files made unreadable by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
    }
    fs::remove_all(root_, ec);
}

std::string TempInstall::win(const std::string& rel) {
    std::string out = "Q:";
    for (char c : rel) out += c == '/' ? '\\' : c;
    if (!rel.empty()) out.insert(2, "\\");
    return out;
}

void TempInstall::write(const std::string& rel, const std::string& content) const {
    fs::path p(native(rel));
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempInstall::read(const std::string& rel) const {
    std::ifstream f(native(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempInstall::exists(const std::string& rel) const { return fs::exists(native(rel)); }

void TempInstall::write_registry(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& extra) const {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> all = {
        {kQalKey, {"InstallPath", win("qal")}},   {kQalKey, {"DataPath", win("qal")}},
        {kZeptKey, {"InstallPath", win("zept")}}, {kYrnKey, {"InstallPath", win("yrn")}},
        {kYrnKey, {"DataPath", win("yrn")}},      {kDorqKey, {"InstallPath", win("dorq")}},
    };
    all.insert(all.end(), extra.begin(), extra.end());
    std::string text = "Windows Registry Editor Version 5.00\r\n";
    std::string current;
    for (const auto& [key, nv] : all) {
        if (key != current) {
            text += "\r\n[HKEY_LOCAL_MACHINE\\" + key + "]\r\n";
            current = key;
        }
        text += "\"" + reg_escape(nv.first) + "\"=\"" + reg_escape(nv.second) + "\"\r\n";
    }
    write("registry.reg", text);
}

}  // namespace testing_support
