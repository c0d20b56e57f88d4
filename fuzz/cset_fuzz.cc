// The conversion calls over random code-set pairs, buffer sizes and bytes: no write past the
// output buffer, pointers and counts that agree, and a conversion that either finishes or stops
// with -701 or -702 where the converter says. The first bytes choose the pair, the direction and
// the output buffer's size; the rest is the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_install.h"
#include "port/win.h"
#include "teskcli.h"

namespace {

const char* const kNames[] = {"U90", "S90", "SJIS", "UTF8", "eucJP", "UTF-8", "UTF-16LE", "NOSUCH"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::install_root();
    // Keep the converter library loaded across inputs, so each set-up only takes a reference.
    static HMODULE keep = LoadLibraryA("teskicnv.dll");
    if (keep == nullptr) __builtin_trap();  // a run without the converter would test nothing
    if (size < 3) return 0;
    const char* from = kNames[data[0] % kNameCount];
    const char* to = kNames[(data[0] / kNameCount) % kNameCount];
    bool to_db = (data[1] & 1) != 0;
    bool passthrough = (data[1] & 2) != 0;  // no set-up: the copy rule
    uint32_t room = data[2] % 64;
    data += 3;
    size -= 3;

    CcrCsetAttr attr;
    CcrCsetAttrInit(&attr);
    CcrCsetAttrSetFromCode(&attr, from);
    CcrCsetAttrSetToCode(&attr, to);
    bool open = !passthrough && CcrCsetOpen(0, CCR_CSET_USE_ATTR, &attr) == 0;
    if (!passthrough && !open && strnlen(CcrCsetGetErrorMessage(), 256) >= 256) __builtin_trap();

    std::vector<char> in(data, data + size);
    char* ip = in.data();
    uint32_t il = static_cast<uint32_t>(in.size());
    for (int rounds = 0; rounds < 100000; ++rounds) {
        std::vector<char> out(room + 8, '\x5a');
        char* op = out.data();
        uint32_t ol = room;
        char* ip0 = ip;
        uint32_t il0 = il;
        int32_t r = to_db ? CcrCsetConvToQAL(0, &ip, &il, &op, &ol)
                          : CcrCsetConvFromQAL(0, &ip, &il, &op, &ol);
        for (size_t i = room; i < out.size(); ++i)
            if (out[i] != '\x5a') __builtin_trap();  // written past the buffer
        if (ip < ip0 || static_cast<uint32_t>(ip - ip0) + il != il0) __builtin_trap();
        if (op < out.data() || static_cast<uint32_t>(op - out.data()) + ol != room)
            __builtin_trap();
        if (r == 0) {
            if (il != 0) __builtin_trap();
            break;
        }
        if (r != -701 && r != -702) __builtin_trap();
        if (r == -702) break;
        // Output full: go on with a bigger buffer when nothing fitted.
        if (ip == ip0) {
            if (room >= 64) break;  // no character of these code sets needs more
            room = room * 2 + 1;
        }
    }
    if (open) CcrCsetClose();
    if (CcrCsetGetStatus(0) != -708) __builtin_trap();
    return 0;
}
