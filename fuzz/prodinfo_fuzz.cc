// The product and environment information readers over arbitrary "product.inf" and "env.inf".
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_install.h"
#include "teskcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every call below reads the registry again for the setup directory: a registry of that key
    // and one other (a section passed over) keeps the part of a run that never changes small.
    // The registry reader has its own target.
    static const bool registry = [] {
        const std::string path = fuzz_support::install_root() + "/setup.reg";
        const char text[] =
            "Windows Registry Editor Version 5.00\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Quillmora\\QAL\\CurrentVersion]\r\n"
            "\"InstallPath\"=\"Q:\\\\qal\"\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server]\r\n"
            "\"DesPath\"=\"Q:\\\\setup\"\r\n";
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(text, 1, sizeof text - 1, f) != sizeof text - 1) abort();
        fclose(f);
        setenv("QALPORT_REGISTRY", path.c_str(), 1);
        return true;
    }();
    (void)registry;
    fuzz_support::write_file("setup/product.inf", data, size);
    fuzz_support::write_file("setup/env.inf", data, size);

    CcrEditionInf info;
    int32_t err = 0;
    int32_t r = CcrExtGetEditionInf(nullptr, &info, &err);
    if (strnlen(info.edition, sizeof info.edition) >= sizeof info.edition) __builtin_trap();
    if (r == 0 && (info.major == -1 || info.edition[0] == '\0')) __builtin_trap();

    // Each call reads the registry and the file again: one size per run, chosen by the input's
    // length, from the shortest to the full one.
    const int32_t sizes[] = {1, 8, 64, 600};
    const int32_t outsize = sizes[size % 4];
    char out[601];
    memset(out, 0x7F, sizeof out);
    r = CcrExtGetEnvinfF(nullptr, "K", out, outsize, &err, 0);
    if (r == 0 && strnlen(out, static_cast<size_t>(outsize)) >= static_cast<size_t>(outsize))
        __builtin_trap();
    if (out[outsize] != 0x7F) __builtin_trap();  // nothing beyond out size
    r = CcrExtGetExecCodeset(nullptr);
    if (r > 4) __builtin_trap();
    return 0;
}
