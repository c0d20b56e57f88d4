// The client environment of an instance: its project code, system id and map-file path from its
// system configuration file (or YRN configuration file), with every failing open or read told
// apart by its error number.
#include <stdint.h>
#include <string.h>

#include "config/envfile.h"
#include "config/path.h"
#include "env/filereport.h"
#include "report/syserr.h"
#include "teskcli.h"

namespace ccr::env {
namespace {

constexpr CodeTable kTable = CodeTable::kClient;
constexpr int32_t kContent = -5;
constexpr int32_t kMapDirSize = 1024;
// The map path is built in 1020 characters so that ".map" and the terminator fit 1024 bytes.
constexpr int32_t kMapJoinSize = 1020;

class ClientEnvReader {
  public:
    ClientEnvReader(int32_t flag, bool quiet)
        : keys_(flag == 0 ? kQalIdentityKeys : kYrnIdentityKeys),
          multiline_(flag != 0),
          quiet_(quiet) {}

    int32_t read(const char* sysname) {
        char path[260];
        int32_t r =
            multiline_ ? CcrGetSysConfigPathYrn(sysname, path) : CcrGetSysConfigPath(sysname, path);
        if (r != 0) return -1;

        ConfigFile file;
        if (int e = file.open(path)) {
            int32_t code = open_failure_code(e, kTable);
            if (code == kUnexpected && !quiet_) report_file_failure("open", e, CCR_SRC, __LINE__);
            return code;
        }
        EntryReader reader(file, multiline_);
        for (;;) {
            switch (reader.next()) {
                case EntryStatus::kEntry:
                    break;
                case EntryStatus::kEnd:
                    return finish();
                case EntryStatus::kTooLong:
                case EntryStatus::kMalformed:
                    return kContent;
                case EntryStatus::kNoMemory:
                    return -351;
                case EntryStatus::kReadError: {
                    int32_t code = read_failure_code(reader.error(), kTable);
                    if (code == kUnexpected && !quiet_)
                        report_file_failure("read", reader.error(), CCR_SRC, __LINE__);
                    return code;
                }
            }
            if (!entry(reader.text())) return kContent;
        }
    }

    int32_t project() const { return project_; }
    int32_t system() const { return system_; }
    const char* map_dir() const { return map_set_ ? map_dir_ : nullptr; }

  private:
    // One entry; false for a content error.
    bool entry(char* text) {
        char* cursor = nullptr;
        char delimiter = 0;
        CcrEnvLineInit(&cursor, text);
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delimiter);
        if (key == nullptr || key[0] == '\0') return true;
        if (strcmp(key, keys_.project) == 0) {
            if (project_set_) return false;
            project_set_ = true;
            return numeric_value(&cursor, 0, 255, keys_.default_project, &project_);
        }
        if (strcmp(key, keys_.system) == 0) {
            if (system_set_) return false;
            system_set_ = true;
            return numeric_value(&cursor, 0, 31, 0, &system_);
        }
        if (strcmp(key, "QALMMAPFILE") == 0) {
            if (map_set_) return false;
            const char* v = CcrEnvLineGetWord(&cursor, ",", &delimiter);
            if (v == nullptr || delimiter == ',') return false;
            size_t len = strlen(v);
            if (len >= static_cast<size_t>(kMapDirSize)) return false;
            if (CcrEnvLineGetWord(&cursor, ",", &delimiter) != nullptr) return false;
            memcpy(map_dir_, v, len + 1);
            map_set_ = true;
        }
        return true;
    }

    int32_t finish() {
        if (!project_set_) project_ = keys_.default_project;
        if (!system_set_) system_ = 0;
        return 0;
    }

    IdentityKeys keys_;
    bool multiline_;
    bool quiet_;
    bool project_set_ = false;
    bool system_set_ = false;
    bool map_set_ = false;
    int32_t project_ = 0;
    int32_t system_ = 0;
    char map_dir_[kMapDirSize];
};

int32_t read_env_for_client(const char* sysname, int32_t* project, int32_t* system, char* mappath,
                            int32_t flag, int32_t quiet) {
    // The map file is named after the caller's system name, which must then be a real one even
    // when "QALNAMEDUMMY" chooses the configuration file.
    if (mappath != nullptr && sysname != nullptr && !valid_system_name(sysname)) return -1;

    ClientEnvReader reader(flag, quiet != 0);
    if (int32_t r = reader.read(sysname)) return r;

    char map[kMapDirSize];
    if (mappath != nullptr) {
        const char* dir = reader.map_dir() != nullptr ? reader.map_dir() : CcrGetHomePathCl(7);
        if (CcrMakePath(map, kMapJoinSize, dir, sysname != nullptr ? sysname : "QALII") != 0)
            return kContent;
        strcat(map, ".map");
    }
    *project = reader.project();
    *system = reader.system();
    if (mappath != nullptr) memcpy(mappath, map, strlen(map) + 1);
    return 0;
}

}  // namespace
}  // namespace ccr::env

extern "C" CCR_API int32_t CcrReadEnvFileForCl(const char* sysname, int32_t* project,
                                               int32_t* system, char* mappath, int32_t flag,
                                               int32_t quiet) {
    if (project == nullptr || system == nullptr) return -1;
    return ccr::env::read_env_for_client(sysname, project, system, mappath, flag, quiet);
}
