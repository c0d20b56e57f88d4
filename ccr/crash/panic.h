// The panic text: the error record rendered in one line pair for the standard error stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ccr::crash {

constexpr size_t kPanicTextSize = 148;  // the text and its NUL
constexpr size_t kPanicFileMax = 11;    // characters of the source file's base name
constexpr size_t kPanicCallMax = 47;    // characters of the system-call name

// "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=F, line=L, syscall=C, errno=E" into out
// (size bytes, at most kPanicTextSize used): F at most 11 characters of the file's base name,
// C at most 47 characters, L and E unsigned decimal. Returns its length.
size_t panic_text(const char* file, int32_t line, const char* call, int32_t err, char* out,
                  size_t size);

}  // namespace ccr::crash
