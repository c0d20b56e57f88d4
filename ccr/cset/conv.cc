// The conversion calls. With the set-up converting (status 1) text goes through the converter
// library's iconv; otherwise it is copied unchanged, all of it or nothing.
//
// CcrCsetConvToQAL converts through the to-database converter in status 1, with the same results
// as CcrCsetConvFromQAL: a client's text must reach the database in the database's code set.
//
// The converter's error numbers are this platform's (E2BIG, EINVAL, EILSEQ from <errno.h>), and
// a message names the platform's number.
#include <errno.h>
#include <string.h>

#include "cset/cset.h"
#include "teskcli.h"

namespace ccr::cset {
namespace {

// The counts and the output pointer must be given, and an output buffer when it has room; no
// input (in or *in NULL) is iconv's reset call.
bool valid(uint32_t* inleft, char** out, uint32_t* outleft) {
    if (inleft == nullptr || out == nullptr || outleft == nullptr) return false;
    return *out != nullptr || *outleft == 0;
}

int32_t invalid_argument() {
    set_message("conversion stopped due to errno %d", EINVAL);
    return -702;
}

// The copy rule: all of the input, or nothing when it does not fit.
int32_t copy(char** in, uint32_t* inleft, char** out, uint32_t* outleft) {
    if (in == nullptr || *in == nullptr) return 0;  // nothing to copy, as iconv's reset call
    if (*inleft > *outleft) {
        set_message("Output buffer is too short. input=%u output=%u", *inleft, *outleft);
        return -701;
    }
    uint32_t n = *inleft;
    if (n == 0) return 0;
    memmove(*out, *in, n);
    *in += n;
    *out += n;
    *outleft -= n;
    *inleft = 0;
    return 0;
}

int32_t convert(Converter cd, char** in, uint32_t* inleft, char** out, uint32_t* outleft) {
    const ConverterLibrary& lib = state().library;
    size_t il = *inleft;
    size_t ol = *outleft;
    size_t r = lib.conv(cd, in, &il, out, &ol);
    *inleft = static_cast<uint32_t>(il);
    *outleft = static_cast<uint32_t>(ol);
    if (r != static_cast<size_t>(-1)) return 0;
    int err = lib.error(cd);
    if (err == E2BIG) {
        set_message("Output buffer is too short.");
        return -701;
    }
    if (err == EILSEQ)
        set_message("Illegal byte sequence (does not belong to the input codeset).");
    else if (err == EINVAL)
        set_message("incomplete characters.");
    else
        set_message("conversion stopped due to errno %d", err);
    return -702;
}

int32_t pass(bool from_database, char** in, uint32_t* inleft, char** out, uint32_t* outleft) {
    if (!valid(inleft, out, outleft)) return invalid_argument();
    const State& s = state();
    if (s.status != 1) return copy(in, inleft, out, outleft);
    return convert(from_database ? s.from_database : s.to_database, in, inleft, out, outleft);
}

}  // namespace
}  // namespace ccr::cset

extern "C" {

CCR_API int32_t CcrCsetConvFromQAL(int32_t /*unused*/, char** in, uint32_t* inleft, char** out,
                                   uint32_t* outleft) {
    return ccr::cset::pass(true, in, inleft, out, outleft);
}

CCR_API int32_t CcrCsetConvToQAL(int32_t /*unused*/, char** in, uint32_t* inleft, char** out,
                                 uint32_t* outleft) {
    return ccr::cset::pass(false, in, inleft, out, outleft);
}

}  // extern "C"
