// The server's reader of its instance's configuration file, over the public reading calls
// (CcrEnvRead*): the entries one by one, as physical lines of the server's file or as the
// parenthesised multi-line entries of a YRN file. The server reads its file itself so that it
// shares no code with the library beyond the calls every program may make.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "teskcli.h"

namespace qalrefd {

class ConfigReader {
  public:
    static constexpr int32_t kLineSize = 1024;  // a physical line holds at most 1023 characters

    ConfigReader() = default;
    ~ConfigReader() { close(); }
    ConfigReader(const ConfigReader&) = delete;
    ConfigReader& operator=(const ConfigReader&) = delete;

    // Opens path read-only; 0, or the errno of the failed open. multiline: entries may run over
    // lines inside parentheses.
    int open(const char* path, bool multiline);
    void close();

    // The next entry, terminated, in place (valid until the next call; the word calls cut it).
    // nullptr at the end of the file; then failed() tells a read error, a line too long or
    // malformed parentheses from the end.
    char* next();
    bool failed() const { return failed_; }

  private:
    int32_t fd_ = -1;
    bool multiline_ = false;
    bool failed_ = false;
    CcrEnvReadCtx ctx_{};
    std::vector<char> text_;
};

}  // namespace qalrefd
