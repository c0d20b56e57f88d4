// The process's code-set conversion state, shared by the set-up (open.cc), the converter loader
// (loader.cc) and the conversion calls (conv.cc). One instance, zero at load, no lock: opens and
// closes come from one thread at a time and conversions never overlap a first open or last close.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "port/win.h"

namespace ccr::cset {

// A converter descriptor of the converter library; kNoConverter when none.
using Converter = void*;
inline Converter const kNoConverter = reinterpret_cast<Converter>(-1);

// The converter library's four entry points.
using IconvOpenFn = Converter (*)(const char* to, const char* from);
using IconvFn = size_t (*)(Converter cd, char** in, size_t* inleft, char** out, size_t* outleft);
using IconvCloseFn = int (*)(Converter cd);
using IconvErrorFn = int (*)(Converter cd);

struct ConverterLibrary {
    HMODULE module;  // NULL when no library is loaded
    IconvOpenFn open;
    IconvCloseFn close;
    IconvFn conv;
    IconvErrorFn error;
};

constexpr size_t kMessageSize = 256;
constexpr uint32_t kWorkBufferSize = 4096;

struct State {
    char tag[4];                // "FCST", written at every first open
    int32_t status;             // 0 closed, 1 converting, 2 passing text unchanged
    uint32_t open_count;        // opens not yet closed
    char exec_locale[32];       // "EXEC_LOCALE" of "env.inf"
    char default_codeset[16];   // "DEFAULT_CODESET"
    char internal_codeset[16];  // "INTERNAL_CODESET", empty when absent
    char client_locale[32];
    char client_name[16];     // the converter's name of the client's code set
    char database_name[16];   // ... and of the database's
    Converter to_database;    // client to database; kNoConverter when none
    Converter from_database;  // database to client; kNoConverter when none
    uint32_t work_size;       // kWorkBufferSize once the work buffer exists
    void* work;               // page memory, only after an open from the environment
    ConverterLibrary library;
    char message[kMessageSize];  // the last failure's text
};

State& state();

// Loads the converter library and finds its entry points into state().library; false when no
// library can be loaded or one lacks an entry point (nothing stays loaded then).
bool load_converter();
// Frees the converter library, if one is loaded, and forgets its entry points.
void unload_converter();

// Sets the message text (printf-style, cut to the text's size).
void set_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ccr::cset
