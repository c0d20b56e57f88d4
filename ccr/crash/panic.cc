// The panic: the end of a process that met a state that must not occur.
#include <string.h>
#include <unistd.h>

#include "crash/panic.h"
#include "port/win.h"
#include "state/coreswitch.h"
#include "state/procstate.h"
#include "teskcli.h"

namespace ccr::crash {

namespace {

// Appends text (at most max bytes of it) to out at *n, within size (one byte kept for the NUL).
void append(char* out, size_t size, size_t* n, const char* text, size_t max = ~size_t{0}) {
    if (text == nullptr) return;
    for (size_t i = 0; i < max && text[i] != '\0' && *n + 1 < size; ++i) out[(*n)++] = text[i];
    out[*n] = '\0';
}

}  // namespace

size_t panic_text(const char* file, int32_t line, const char* call, int32_t err, char* out,
                  size_t size) {
    if (size == 0) return 0;
    size_t n = 0;
    out[0] = '\0';
    append(out, size, &n, "CcrExtSysCrash: QAL2 CCR-EXT-PANIC\n    file=");
    // The base name: behind the last separator (a stored path's backslash, or a slash).
    const char* base = file;
    if (file != nullptr) {
        for (const char* p = file; *p != '\0'; ++p)
            if (*p == '\\' || *p == '/') base = p + 1;
    }
    append(out, size, &n, base, kPanicFileMax);
    char digits[12];
    append(out, size, &n, ", line=");
    CcrItoa(static_cast<uint32_t>(line), digits);
    append(out, size, &n, digits);
    append(out, size, &n, ", syscall=");
    append(out, size, &n, call, kPanicCallMax);
    append(out, size, &n, ", errno=");
    CcrItoa(static_cast<uint32_t>(err), digits);
    append(out, size, &n, digits);
    return n;
}

}  // namespace ccr::crash

extern "C" CCR_API void CcrExtSysCrashF(void) {
    const ccr::ext::ErrorRecord& e = ccr::ext::g_state.error;
    char text[ccr::crash::kPanicTextSize + 1];
    size_t n = ccr::crash::panic_text(e.file, e.line, e.call, e.err, text, sizeof text - 1);
    text[n++] = '\n';
    // One write, so that the text is not interleaved with another process's output.
    (void)!write(STDERR_FILENO, text, n);
    ExitProcess(1);
}

extern "C" CCR_API void CcrSetSigFilter(int32_t value) { ccr::crash::set_core_switch(value); }
