// ccr conv: converts text between code sets through the library's converter set-up, or shows
// what the set-up decides from the environment.
//
// The text streams through in blocks: the output is written whenever the buffer fills, and a
// character cut by a block's end waits for the next block, so files of any size convert and an
// illegal sequence is named by its byte offset in the input.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "commands.h"
#include "teskcli.h"

using ccr_tool::fail;
using ccr_tool::printable;

namespace {

const char kConvUsage[] =
    "usage: ccr conv --from CODE --to CODE [FILE]\n"
    "       ccr conv --env\n"
    "Converts FILE, or the standard input, from code set CODE to code set CODE through the\n"
    "converter library and writes the text to the standard output. CODE is the converter's name:\n"
    "U90 or S90 (EUC), SJIS, UTF8, or a name of the C library's iconv (EUC-JP, UTF-16LE, ...).\n"
    "  --env  what CcrCsetOpen decides from the environment (QALNAME, QALNOUSEKXICONV, LC_ALL,\n"
    "         LC_MESSAGES, LANG and the setup directory's env.inf), and its result\n"
    "Exit status 1 when the file cannot be read or the conversion cannot be set up; 2 for bad\n"
    "arguments or text that is not in the code set (the message gives the byte offset; what came\n"
    "before it is written).\n";

constexpr size_t kInSize = 64 * 1024;
constexpr size_t kOutSize = 256 * 1024;

bool flush(const char* buf, size_t n) { return n == 0 || fwrite(buf, 1, n, stdout) == n; }

int convert(FILE* in, const char* name) {
    std::vector<char> ibuf(kInSize);
    std::vector<char> obuf(kOutSize);
    size_t carried = 0;    // bytes of a cut character kept from the previous block
    long long offset = 0;  // input offset of ibuf[0]
    for (;;) {
        size_t got = fread(ibuf.data() + carried, 1, kInSize - carried, in);
        if (got == 0 && ferror(in)) {
            fail("conv", "%s: read failed: %s", printable(name).c_str(), strerror(errno));
            return 1;
        }
        bool end = got == 0 || feof(in);
        char* ip = ibuf.data();
        uint32_t il = static_cast<uint32_t>(carried + got);
        while (il > 0) {
            char* op = obuf.data();
            uint32_t ol = kOutSize;
            int32_t r = CcrCsetConvToQAL(0, &ip, &il, &op, &ol);
            if (!flush(obuf.data(), kOutSize - ol)) return 1;  // main reports the failed output
            if (r == 0 || r == -701) continue;
            bool cut = strcmp(CcrCsetGetErrorMessage(), "incomplete characters.") == 0;
            if (cut && !end) break;  // the rest of the character comes with the next block
            fail("conv", "%s: byte %lld: %s", printable(name).c_str(), offset + (ip - ibuf.data()),
                 CcrCsetGetErrorMessage());
            return 2;
        }
        carried = il;
        memmove(ibuf.data(), ip, carried);
        offset += ip - ibuf.data();
        if (end && carried == 0) break;
        if (end) {
            // Only a cut character is left, and no more input comes.
            fail("conv", "%s: byte %lld: incomplete characters.", printable(name).c_str(), offset);
            return 2;
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

int show_env() {
    CcrCsetDecision d;
    int32_t decided = CcrCsetGetEnvDecision(&d);
    printf("system name (QALNAME)  %s\n", d.sysname[0] != '\0' ? d.sysname : "(none)");
    if (decided != 0) {
        printf("env.inf                %s cannot be read: %d-%d\n", d.failed_key, d.failed_code,
               d.failed_detail);
    } else {
        printf("env.inf                EXEC_LOCALE=%s DEFAULT_CODESET=%s INTERNAL_CODESET=%s\n",
               d.exec_locale, d.default_codeset,
               d.internal_codeset[0] != '\0' ? d.internal_codeset : "(none)");
        printf("client locale          %s\n", d.client_locale);
        printf("client code set        %s\n", d.client_kind);
        printf("database code set      %s\n", d.database_kind);
        if (d.convert)
            printf("decision               convert between \"%s\" and \"%s\" (%s names)\n",
                   d.client_name, d.database_name,
                   d.standard_names ? "standard" : "the converter's");
        else
            printf("decision               pass text unchanged\n");
    }
    int32_t r = CcrCsetOpen(0, 0, nullptr);
    if (r != 0) {
        printf("CcrCsetOpen            %d: %s\n", r, CcrCsetGetErrorMessage());
        return 1;
    }
    printf("CcrCsetOpen            0, status %d\n", CcrCsetGetStatus(0));
    CcrCsetClose();
    return 0;
}

}  // namespace

int ccr_tool::cmd_conv(int argc, char** argv) {
    const char* from = nullptr;
    const char* to = nullptr;
    const char* file = nullptr;
    bool env = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kConvUsage, stdout);
            return 0;
        }
        if (strcmp(a, "--env") == 0) {
            env = true;
        } else if (strcmp(a, "--from") == 0 || strcmp(a, "--to") == 0) {
            if (i + 1 >= argc) return usage_error("conv", "a code set is missing");
            (a[2] == 'f' ? from : to) = argv[++i];
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error("conv", "unknown option " + quoted(argv[i]));
        } else if (file == nullptr) {
            file = a;
        } else {
            return usage_error("conv", "more than one file");
        }
    }
    if (env)
        return from == nullptr && to == nullptr && file == nullptr
                   ? show_env()
                   : usage_error("conv", "--env takes no other argument");
    if (from == nullptr || to == nullptr) return usage_error("conv", "--from and --to are needed");

    CcrCsetAttr attr;
    CcrCsetAttrInit(&attr);
    if (CcrCsetAttrSetFromCode(&attr, from) != 0 || CcrCsetAttrSetToCode(&attr, to) != 0)
        return usage_error("conv", "a code-set name has at most 15 characters");
    FILE* in = stdin;
    if (file != nullptr && strcmp(file, "-") != 0) {
        in = fopen(file, "rb");
        if (in == nullptr) {
            fail("conv", "cannot open %s: %s", printable(file).c_str(), strerror(errno));
            return 1;
        }
    }
    int32_t r = CcrCsetOpen(0, CCR_CSET_USE_ATTR, &attr);
    int status;
    if (r != 0) {
        const char* msg = CcrCsetGetErrorMessage();
        fail("conv", "cannot convert from %s to %s (%d)%s%s", from, to, r,
             msg[0] != '\0' ? ": " : "", msg[0] != '\0' ? msg : ": no converter library");
        status = 1;
    } else {
        status = convert(in, file != nullptr ? file : "(standard input)");
        CcrCsetClose();
    }
    if (in != stdin) fclose(in);
    return status;
}
