// Reading an instance's configuration files: one open file with its reader context, the entry
// reader that the client environment, the server environment and the YRN lookup share (physical
// lines or parenthesised multi-line entries, with a page-allocated buffer for long entries), and
// the mapping of the error numbers of a failing open or read to the library's codes.
#pragma once

#include <stdint.h>

#include "teskcli.h"

namespace ccr::env {

// An open configuration file and its reader context. Closes the file (CcrEnvReadTerm,
// NTapi_close) when it goes out of scope, on every path.
class ConfigFile {
  public:
    ConfigFile() = default;
    ~ConfigFile() { close(); }
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Opens path read-only; 0, or the errno of the failed open.
    int open(const char* path);
    void close();
    bool is_open() const { return fd_ >= 0; }
    CcrEnvReadCtx* ctx() { return &ctx_; }

  private:
    int32_t fd_ = -1;
    CcrEnvReadCtx ctx_{};
};

// What EntryReader::next found.
enum class EntryStatus {
    kEntry,      // an entry, terminated, in text()
    kEnd,        // end of file
    kReadError,  // the read failed; error() holds its errno
    kTooLong,    // a physical line of 1024 characters or more (line mode)
    kMalformed,  // malformed parentheses (multi-line mode)
    kNoMemory,   // no buffer for a long entry (multi-line mode)
};

// Delivers the entries of a ConfigFile one by one: physical lines of at most 1023 characters, or
// logical multi-line entries of any length. A long entry (from 1023 characters, as the scan
// measures it) is read into a buffer of its size from the page allocator, released at the next
// entry or at the end.
class EntryReader {
  public:
    static constexpr int32_t kLineSize = 1024;

    EntryReader(ConfigFile& file, bool multiline) : file_(file), multiline_(multiline) {}
    ~EntryReader() { release(); }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    EntryStatus next();
    // The current entry's text (valid until the next call; the word functions may cut it).
    char* text() { return text_; }
    int32_t error() const { return error_; }

  private:
    void release();

    ConfigFile& file_;
    bool multiline_;
    char line_[kLineSize];
    char* text_ = line_;
    char* big_ = nullptr;
    size_t big_size_ = 0;
    int32_t error_ = 0;
};

// The two tables that map the errno of a failing open or read of a configuration file to a code.
// The client environment uses the shorter lists; the server environment and the YRN lookup the
// longer ones. Every error number outside a table is unexpected: kUnexpected.
enum class CodeTable { kClient, kServer };
constexpr int32_t kUnexpected = -9999;

int32_t open_failure_code(int err, CodeTable table);
int32_t read_failure_code(int err, CodeTable table);

// The keys of an instance's identity in one kind of configuration file, and its default project
// code.
struct IdentityKeys {
    const char* project;
    const char* system;
    int32_t default_project;
};
extern const IdentityKeys kQalIdentityKeys;  // "QALPRJCODE", "QALSYSTEMID", 219
extern const IdentityKeys kYrnIdentityKeys;  // "YRNPRJCODE", "YRNSYSTEMID", 172

// The value of a numeric key, the rest of the entry after "=": true with *value (dflt when the key
// has no value), false when the value is not one number within lo to hi.
bool numeric_value(char** cursor, int32_t lo, int32_t hi, int32_t dflt, int32_t* value);

}  // namespace ccr::env
