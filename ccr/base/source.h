// How the library's own code names its source file in reports and in the error record: the
// file's base name, never the build directory the compiler was given.
#pragma once

namespace ccr::msg {

// The part of path after its last '/' or '\'.
constexpr const char* source_base(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

}  // namespace ccr::msg

#if defined(__FILE_NAME__)
#define CCR_SRC __FILE_NAME__
#else
#define CCR_SRC (::ccr::msg::source_base(__FILE__))
#endif
