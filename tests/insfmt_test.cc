// Filling message texts with their inserts (the formatter of the report log and the message library).
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "com/msg/insfmt.h"

namespace {

using ccr::msg::format_inserts;

intptr_t txt(const char* s) { return reinterpret_cast<intptr_t>(s); }

TEST(FormatInserts, Conversions) {
    struct Case {
        const char* format;
        std::vector<intptr_t> inserts;
        const char* want;
    };
    const Case cases[] = {
        {"jvt13806i:System function '%s (in %s:%d)' error occurred. Error code = %d %s",
         {txt("OpenSemaphore"), txt("sem"), 120, 2, txt("")},
         "jvt13806i:System function 'OpenSemaphore (in sem:120)' error occurred. Error code = 2 "},
        {"%d|%i|%u|%x|%X|%o", {-1, -2, -1, 255, 255, 8}, "-1|-2|4294967295|ff|FF|10"},
        {"%ld|%lx|%lld", {-1, -1, INT64_MIN}, "-1|ffffffffffffffff|-9223372036854775808"},
        {"%d", {intptr_t{0x100000005}}, "5"},  // an integer insert is 32 bits
        {"%05d|%-4d|%+d|% d", {42, 7, 3, 3}, "00042|7   |+3| 3"},
        {"%*d|%.*s", {6, 12, 2, txt("abcdef")}, "    12|ab"},
        {"%.3s|%6s|%-6s|", {txt("abcdef"), txt("ab"), txt("ab")}, "abc|    ab|ab    |"},
        {"%c%c", {'o', 'k'}, "ok"},
        {"%hd|%hhu|%zu", {65537, 257, 9}, "1|1|9"},
        {"100%% sure", {}, "100% sure"},
        {"%s and %s", {0}, "(null) and (null)"},  // missing and null text inserts
        {"%d %d %d", {1}, "1 0 0"},
        {"odd %q and %y end", {1, 2}, "odd %q and %y end"},
        {"trailing %", {}, "trailing %"},
        {"trailing %5", {}, "trailing %5"},
        {"%n%s", {txt("x"), txt("y")}, "%nx"},  // never a store through an insert
        {"%1$s", {txt("x")}, "%1$s"},
        {nullptr, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(null)");
        char out[256];
        size_t n = format_inserts(out, sizeof out, c.format, c.inserts.data(),
                                  static_cast<int>(c.inserts.size()));
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
}

TEST(FormatInserts, CutsAtTheBufferAndReportsTheWholeLength) {
    const intptr_t ins[] = {txt("0123456789"), 12345};
    for (size_t size : {1u, 2u, 5u, 11u, 12u, 17u, 18u}) {
        SCOPED_TRACE(size);
        char out[32];
        memset(out, '#', sizeof out);
        size_t n = format_inserts(out, size, "%s-%d!", ins, 2);
        EXPECT_EQ(n, 17u);
        std::string want = std::string("0123456789-12345!").substr(0, size - 1);
        EXPECT_EQ(std::string(out), want);
        EXPECT_EQ(out[size], '#');  // nothing written past the buffer
    }
    char none = '#';
    EXPECT_EQ(format_inserts(&none, 0, "abc", nullptr, 0), 3u);
    EXPECT_EQ(none, '#');
}

TEST(FormatInserts, LongTextInsertIsNotCutByThePieceBuffer) {
    std::string big(10000, 'z');
    std::string out(20000, '\0');
    const intptr_t ins[] = {txt(big.c_str())};
    size_t n = format_inserts(out.data(), out.size(), "<%s>", ins, 1);
    EXPECT_EQ(n, big.size() + 2);
    EXPECT_EQ(std::string(out.c_str()), "<" + big + ">");
}

}  // namespace
