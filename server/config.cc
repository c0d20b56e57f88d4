#include "config.h"

#include <errno.h>
#include <stdint.h>

#include <new>

#include "teskuapi.h"

namespace qalrefd {

int ConfigReader::open(const char* path, bool multiline) {
    close();
    const int32_t fd = NTapi_open(path, NTAPI_O_RDONLY);
    if (fd < 0) return errno != 0 ? errno : EIO;  // a failure is never taken for an open file
    fd_ = fd;
    multiline_ = multiline;
    failed_ = false;
    CcrEnvReadInit(&ctx_, fd_);
    return 0;
}

void ConfigReader::close() {
    if (fd_ < 0) return;
    CcrEnvReadTerm(&ctx_);
    NTapi_close(fd_);
    fd_ = -1;
}

char* ConfigReader::next() {
    if (fd_ < 0) return nullptr;
    if (!multiline_) {
        text_.resize(kLineSize);
        const int32_t n = CcrEnvReadLine(&ctx_, text_.data(), kLineSize);
        if (n == -2) return nullptr;
        if (n < 0 || n >= kLineSize) {
            failed_ = true;
            return nullptr;
        }
        text_[static_cast<size_t>(n)] = '\0';
        return text_.data();
    }
    const int32_t size = CcrEnvScanMultiLine(&ctx_);
    if (size == -2) return nullptr;
    // The reader stops before a character once max are stored, so max must exceed the entry's
    // size or a closing parenthesis would be left for the next entry; one more byte holds the
    // terminator.
    if (size < 0 || size > INT32_MAX - 2) {
        failed_ = true;
        return nullptr;
    }
    const int32_t max = size + 1;
    try {
        text_.resize(static_cast<size_t>(max) + 1);
    } catch (const std::bad_alloc&) {
        failed_ = true;
        return nullptr;
    }
    const int32_t n = CcrEnvReadMultiLine(&ctx_, text_.data(), max, nullptr);
    if (n == -2) return nullptr;
    if (n < 0) {
        failed_ = true;
        return nullptr;
    }
    text_[static_cast<size_t>(n)] = '\0';
    return text_.data();
}

}  // namespace qalrefd
