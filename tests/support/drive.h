// Helpers of the drive and path tests: the current directory, the drive map, the file system.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// Changes the current directory for one test and back.
class Cwd {
  public:
    explicit Cwd(const std::string& dir) {
        EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~Cwd() { EXPECT_EQ(chdir(saved_), 0); }
    Cwd(const Cwd&) = delete;
    Cwd& operator=(const Cwd&) = delete;

  private:
    char saved_[PATH_MAX];
};

inline void map_drives(const std::string& map) { setenv("QALPORT_DRIVES", map.c_str(), 1); }

inline bool is_tmpfs(const char* path) {
    struct statfs st;
    return statfs(path, &st) == 0 && st.f_type == 0x01021994;
}

}  // namespace testing_support
