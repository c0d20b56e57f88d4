// A writer of performance-monitor report and SQL-list files, for a server that records its own
// performance data: one file per local hour, entries appended in time order, each written as
// data block, then index entry, then management record, so that a writer that dies at any point
// leaves a head that readers accept (the entries before the one being written).
//
// The management records are written in turn, always the one that is not in force, so that even
// a torn record leaves the previous one whole. Not thread-safe: one writer per thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "formats/pmrecords.h"

namespace qalrefd::pm {

// One record to write: its kind (one of the file type's kinds) and its contents, which follow
// the 8-byte record head in the file.
struct WriterRecord {
    char kind[4];
    const void* data;
    uint32_t size;
};

enum WriterResult : int32_t {
    kWriteOk = 0,
    kWriteOpenFailed = 1,   // the hour's file cannot be opened or created (error())
    kWriteIoFailed = 2,     // a read, seek or write failed (error())
    kWriteFull = 3,         // the hour's file holds its maximum entries
    kWriteBadRecord = 4,    // a record of another file type's kind, or too large
    kWriteNameTooLong = 5,  // directory and file name do not fit a path
};

class Writer {
  public:
    // type 0 report files, other SQL-list files; dir a directory (Windows or native path); name
    // the system name in file names (NULL or empty: the default prefix); mode the permission
    // bits of a new file.
    Writer(int32_t type, const char* dir, const char* name, int32_t mode = 0640);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends an entry at time (seconds since 1970) to the file of time's local hour: tag is
    // the 12 bytes behind "PMIX" (NULL: zeros); the records are stored grouped by kind, in the
    // order of the file type's kinds, each group one segment. An existing file of that hour is
    // continued when its head is usable, else written anew.
    int32_t append(int64_t time, const uint8_t* tag, const WriterRecord* records, size_t count);
    // Closes the current file; the next append opens its hour's file again.
    void close();

    // The error number of the last failure of kWriteOpenFailed or kWriteIoFailed.
    int32_t error() const { return err_; }
    // The file key (YYYYMMDDHH) of the open file, 0 when none.
    int64_t key() const { return key_; }

  private:
    int32_t open_hour(int64_t key);
    int32_t write_at(int64_t offset, const void* buf, size_t n);

    int32_t type_;
    std::string dir_;
    std::string name_;
    int32_t mode_;
    int32_t fd_ = -1;
    int64_t key_ = 0;
    int32_t count_ = 0;        // valid entries of the open file
    int32_t next_manage_ = 0;  // the management record to write next (the one not in force)
    int64_t end_ = 0;          // where the next data block goes
    int32_t err_ = 0;
};

}  // namespace qalrefd::pm
