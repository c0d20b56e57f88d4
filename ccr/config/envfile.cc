// Configuration files of an instance: the open file, the entry reader and the error-number tables.
#include "config/envfile.h"

#include <errno.h>
#include <stdint.h>

#include "port/win.h"
#include "teskuapi.h"

namespace ccr::env {

int ConfigFile::open(const char* path) {
    close();
    int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) return errno != 0 ? errno : EIO;  // a failure is never taken for an open file
    fd_ = fd;
    CcrEnvReadInit(&ctx_, fd_);
    return 0;
}

void ConfigFile::close() {
    if (fd_ < 0) return;
    CcrEnvReadTerm(&ctx_);
    NTapi_close(fd_);
    fd_ = -1;
}

void EntryReader::release() {
    if (big_ != nullptr) VirtualFree(big_, 0, MEM_RELEASE);
    big_ = nullptr;
    big_size_ = 0;
    text_ = line_;
}

EntryStatus EntryReader::next() {
    release();
    CcrEnvReadCtx* ctx = file_.ctx();
    if (!multiline_) {
        int32_t n = CcrEnvReadLine(ctx, line_, kLineSize);
        if (n == -2) return EntryStatus::kEnd;
        if (n < 0) {
            error_ = ctx->err;
            return EntryStatus::kReadError;
        }
        if (n >= kLineSize) return EntryStatus::kTooLong;
        return EntryStatus::kEntry;
    }

    int32_t size = CcrEnvScanMultiLine(ctx);
    if (size == -2) return EntryStatus::kEnd;
    if (size < 0) {
        error_ = ctx->err;
        return EntryStatus::kReadError;
    }
    // The reader stops before a character once max are stored, so max must exceed the entry's
    // size or a closing parenthesis would be left for the next entry. One more byte holds the
    // terminator.
    if (size > INT32_MAX - 2) return EntryStatus::kNoMemory;
    int32_t max = size + 1;
    char* buf = line_;
    if (max + 1 > kLineSize) {
        big_size_ = static_cast<size_t>(max) + 1;
        big_ = static_cast<char*>(
            VirtualAlloc(nullptr, big_size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (big_ == nullptr) return EntryStatus::kNoMemory;
        buf = big_;
    }
    int32_t lines = 0;
    int32_t n = CcrEnvReadMultiLine(ctx, buf, max, &lines);
    if (n == -2) return EntryStatus::kEnd;
    if (n == -3) return EntryStatus::kMalformed;
    if (n < 0) {
        error_ = ctx->err;
        return EntryStatus::kReadError;
    }
    buf[n] = '\0';  // n <= max: the buffer has room
    text_ = buf;
    return EntryStatus::kEntry;
}

int32_t open_failure_code(int err, CodeTable table) {
    switch (err) {
        case 2:
            return -1;
        case 13:
            return -2;
        case 23:
        case 24:
            return -3;
        case 4:
            return -999;
        case 1:
        case 5:
        case 6:
        case 11:
        case 12:
        case 16:
        case 19:
            return -99;
        case 63:
        case 67:
        case 74:
        case 90:
            return table == CodeTable::kServer ? -99 : kUnexpected;
        default:
            return kUnexpected;
    }
}

int32_t read_failure_code(int err, CodeTable table) {
    switch (err) {
        case 5:
            return -4;
        case 4:
            return -999;
        case 11:
        case 13:
        case 22:
        case 39:
            return -98;
        case 36:
        case 67:
            return table == CodeTable::kServer ? -98 : kUnexpected;
        default:
            return kUnexpected;
    }
}

const IdentityKeys kQalIdentityKeys = {"QALPRJCODE", "QALSYSTEMID", 219};
const IdentityKeys kYrnIdentityKeys = {"YRNPRJCODE", "YRNSYSTEMID", 172};

bool numeric_value(char** cursor, int32_t lo, int32_t hi, int32_t dflt, int32_t* value) {
    char delimiter = 0;
    const char* v = CcrEnvLineGetWord(cursor, ",", &delimiter);
    if (v == nullptr) {
        *value = dflt;
        return true;
    }
    int32_t n = 0;
    if (delimiter == ',' || CcrNtol2(v, &n) != 0 || n < lo || n > hi) return false;
    if (CcrEnvLineGetWord(cursor, ",", &delimiter) != nullptr) return false;
    *value = n;
    return true;
}

}  // namespace ccr::env
