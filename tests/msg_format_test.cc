// The message formatter: what a message text may hold, that output stays inside the buffer, and
// the library's own texts filled with the whole length reported.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/format.h"

namespace {

using ccr::msg::count_conversions;
using ccr::msg::fill_message;
using ccr::msg::format_message;

intptr_t text(const char* s) { return reinterpret_cast<intptr_t>(s); }

TEST(MsgFormat, FormatsAllowedConversions) {
    struct Case {
        const char* fmt;
        std::vector<intptr_t> slots;
        const char* expected;
    };
    const Case cases[] = {
        {"jvt02250u:plain%s", {text("(S=db1 )")}, "jvt02250u:plain(S=db1 )"},
        {"%d|%i|%u", {-5, 7, -1}, "-5|7|4294967295"},
        {"%x|%X|%#x|%08X", {255, 255, 255, 0xbeef}, "ff|FF|0xff|0000BEEF"},
        {"[%5d][%-5d][%+d][% d][%05d]", {42, 42, 42, 42, -42}, "[   42][42   ][+42][ 42][-0042]"},
        {"[%.3d][%8.3s][%-4s][%.0s]",
         {7, text("abcdef"), text("ab"), text("x")},
         "[007][     abc][ab  ][]"},
        {"%c%c%5c", {'o', 'k', '!'}, "ok    !"},
        {"100%% %s", {text("done")}, "100% done"},
        {"%hd %hhu %hx", {70000, 257, 0x12345}, "4464 1 2345"},
        // Neither a null pointer nor a small integer given to %s is read.
        {"%s|%s", {0, 2}, "(null)|(invalid)"},
        {"no conversions", {}, "no conversions"},
        {"%c", {0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        char out[ccr::msg::kTextSize];
        int n = format_message(out, sizeof out, c.fmt, c.slots.data(),
                               static_cast<int>(c.slots.size()));
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
    }
}

// A damaged or translated text may give %s an integer: whatever its size, it prints "(invalid)"
// instead of faulting, with the width and precision of the conversion.
TEST(MsgFormat, IntegerInsertsGivenToTextConversions) {
    const uintptr_t wide = sizeof(uintptr_t) >= 8 ? 1 : 0;  // the 64-bit values below
    struct Case {
        uintptr_t value;
        bool only64;
    };
    const Case cases[] = {
        {1, false},
        {0xff, false},
        {0xfff, false},
        {0x7fff, false},
        {0x41414141, false},
        {0xdeadbeef, false},
        {0xffffffff, false},
        {static_cast<uintptr_t>(UINT64_C(0x00007ffffffff000) * wide), true},  // top of user space
        {static_cast<uintptr_t>(UINT64_C(0x0000800000000000) * wide), true},  // non-canonical
        {static_cast<uintptr_t>(UINT64_C(0xffff800000000000) * wide), true},  // kernel
        {static_cast<uintptr_t>(-1), false},
        {static_cast<uintptr_t>(INTPTR_MIN), false},
    };
    for (const Case& c : cases) {
        if (c.only64 && !wide) continue;
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        const auto v = static_cast<intptr_t>(c.value);
        intptr_t slots[] = {v, v, v, 7};
        char out[ccr::msg::kTextSize];
        EXPECT_EQ(format_message(out, sizeof out, "jvt00001e:[%s][%12s][%.3s]%d", slots, 4), 41);
        EXPECT_STREQ(out, "jvt00001e:[(invalid)][   (invalid)][(in]7");
        EXPECT_EQ(fill_message(out, sizeof out, "%-11s|", slots, 1), 12);
        EXPECT_STREQ(out, "(invalid)  |");
    }
}

// A text is read up to its NUL in pieces that stop at page boundaries: one that ends right
// before an unreadable page, or runs across two readable ones, prints whole; one whose NUL lies
// beyond the readable memory prints "(invalid)".
TEST(MsgFormat, TextsAtPageBoundaries) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Pages 0 and 1 readable, 2 not, 3 readable, 4 not.
    char* map = static_cast<char*>(
        mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + 4 * page, page, PROT_NONE), 0);
    char* end = map + 2 * page;       // "abc" and its NUL fill the last readable bytes
    char* open_end = map + 4 * page;  // "bc" without a NUL before the unreadable page
    memcpy(end - 4, "abc", 4);
    memcpy(open_end - 2, "bc", 2);
    const std::string across = std::string(700, 'x') + "y";  // over the boundary of pages 0, 1
    memcpy(map + page - 350, across.c_str(), across.size() + 1);
    struct Case {
        const char* at;
        const char* fmt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {end - 4, "%s", "abc"},
        {end - 1, "%s", ""},
        {map + page - 350, "%s", across},
        {map + page - 350, "%.5s", "xxxxx"},
        {open_end - 2, "%s", "(invalid)"},
        {open_end - 2, "%.2s", "bc"},  // the precision stops before the unreadable byte
        {end, "%s", "(invalid)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt + std::string(" at page offset ") +
                     std::to_string(static_cast<size_t>(c.at - map) % page));
        intptr_t slots[] = {reinterpret_cast<intptr_t>(c.at)};
        char out[ccr::msg::kTextSize];
        format_message(out, sizeof out, c.fmt, slots, 1);
        EXPECT_EQ(std::string(out), c.expected);
    }
    munmap(map, 5 * page);
}

// Without a length modifier a value is its low 32 bits; l and ll take the whole value.
TEST(MsgFormat, LengthModifiersOnWideValues) {
    if (sizeof(intptr_t) < 8) GTEST_SKIP() << "inserts are 32-bit here";
    intptr_t slots[] = {static_cast<intptr_t>(INT64_C(0x100000005)),
                        static_cast<intptr_t>(INT64_C(-4294967296)),
                        static_cast<intptr_t>(INT64_C(1) << 40), static_cast<intptr_t>(-1)};
    char out[128];
    format_message(out, sizeof out, "%d %ld %lld %lx", slots, 4);
    EXPECT_STREQ(out, "5 -4294967296 1099511627776 ffffffffffffffff");
}

TEST(MsgFormat, RefusesUnsafeTexts) {
    struct Case {
        const char* fmt;
        int nslots;  // the values the caller gives
    };
    const Case cases[] = {
        {"%n", 1},       {"abc%nxyz%s", 2}, {"%*d%s", 2},      {"%.*s%s", 2}, {"%1$s", 1},
        {"%s%s%s", 2},   {"%s", 2},         {"%p", 1},         {"%f", 1},     {"%e", 1},
        {"%o", 1},       {"%ls", 1},        {"%lc", 1},        {"%zd", 1},    {"%jd", 1},
        {"%Lf", 1},      {"%lls", 1},       {"%#d", 1},        {"%#s", 1},    {"%05s", 1},
        {"%.2c", 1},     {"%#c", 1},        {"trailing %", 0}, {"%-", 1},     {"%10000d", 1},
        {"%.10000s", 1}, {"%1024d", 1},     {"%------d", 1},   {"%'d", 1},    {"%d", 0},
        {"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        intptr_t slots[ccr::msg::kInsertSlots] = {};
        char out[64];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(format_message(out, sizeof out, c.fmt, slots, c.nslots), -1);
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(MsgFormat, CountsConversions) {
    EXPECT_EQ(count_conversions("jvt00001i:%s"), 1);
    EXPECT_EQ(count_conversions("%%%%"), 0);
    EXPECT_EQ(count_conversions("%d%s%x%u%i%c%X%s%s"), 9);
    EXPECT_EQ(count_conversions("%d%s%x%u%i%c%X%s%s%s"), -1);  // more than the insert slots
    EXPECT_EQ(count_conversions("%n"), -1);
    EXPECT_EQ(count_conversions(nullptr), -1);
}

// A finished message has at most 1023 characters: a longer one is cut to the buffer, never
// written past it.
TEST(MsgFormat, CutsAtTheBuffer) {
    std::string big(2000, 'a');
    struct Case {
        size_t size;
        const char* fmt;
        int expected_len;
    };
    const Case cases[] = {
        {1024, "%s", 1023}, {1024, "%.1023s", 1023}, {1024, "%.1022s", 1022}, {1, "%s", 0},
        {8, "%1000d", 7},   {8, "xxxxxxxxxx%s", 7},  {5, "%%%%%%%%%s", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.fmt);
        std::string buf(c.size + 16, '#');
        intptr_t slot = text(big.c_str());
        int n = format_message(buf.data(), c.size, c.fmt, &slot, 1);
        EXPECT_EQ(n, c.expected_len);
        EXPECT_EQ(strlen(buf.c_str()), static_cast<size_t>(c.expected_len));
        EXPECT_EQ(buf.substr(c.size), std::string(16, '#'));  // nothing past the buffer
    }
}

// The library's own texts: the same conversions, but a text may use fewer values than given.
TEST(FillMessage, FillsOwnTextsThatUseSomeOfTheSlots) {
    struct Case {
        const char* fmt;
        std::vector<intptr_t> slots;
        const char* expected;
    };
    const Case cases[] = {
        {"jvt13806i:System function '%s (in %s:%d)' error occurred. Error code = %d %s",
         {text("OpenSemaphore"), text("sem"), 120, 2, text(""), 0, 0, 0, 0},
         "jvt13806i:System function 'OpenSemaphore (in sem:120)' error occurred. Error code = 2 "},
        {"jvt02881u:call '%s' errno = %ld %s",
         {text("open"), 13, 0, 0, 0, 0, 0, 0, 0},
         "jvt02881u:call 'open' errno = 13 (null)"},
        {"short", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "short"},
        {"%s and %s", {0, 0, 0}, "(null) and (null)"},
        {"100%% of %d", {7, 8}, "100% of 7"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        char out[ccr::msg::kTextSize];
        int n =
            fill_message(out, sizeof out, c.fmt, c.slots.data(), static_cast<int>(c.slots.size()));
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
    }
}

TEST(FillMessage, RefusesWhatAMessageTextMayNotHold) {
    struct Case {
        const char* fmt;
        int nslots;
    };
    const Case cases[] = {
        {"%n%s", 9},     {"%1$s", 9}, {"%*d", 9}, {"%.*s", 9},   {"%p", 9},
        {"%d %d %d", 1}, {"%s", 0},   {"%o", 9},  {"odd %q", 9}, {"trailing %", 9},
        {nullptr, 9},    {"%s", 10},  {"%s", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt != nullptr ? c.fmt : "(null)");
        intptr_t slots[ccr::msg::kInsertSlots + 1] = {};
        char out[64];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(fill_message(out, sizeof out, c.fmt, slots, c.nslots), -1);
        EXPECT_EQ(out[0], '\0');
    }
    char out[8] = "Z";
    EXPECT_EQ(fill_message(out, sizeof out, "%s", nullptr, 1), -1);
    EXPECT_EQ(out[0], '\0');
}

// The result is the whole message's length at every buffer size, so a cut shows; out holds what
// fits and nothing lands past it.
TEST(FillMessage, ReportsTheWholeLengthAtEveryBufferSize) {
    const intptr_t slots[] = {text("0123456789"), 12345, text("xy")};
    const std::string whole = "[0123456789]-  12345-xy!";
    for (size_t size = 0; size <= whole.size() + 2; ++size) {
        SCOPED_TRACE(size);
        std::string buf(size + 8, '#');
        int n = fill_message(buf.data(), size, "[%s]-%7d-%.2s!", slots, 3);
        EXPECT_EQ(n, static_cast<int>(whole.size()));
        if (size > 0) {
            EXPECT_EQ(std::string(buf.c_str()), whole.substr(0, size - 1));
        }
        EXPECT_EQ(buf.substr(size), std::string(8, '#'));
    }
    EXPECT_EQ(fill_message(nullptr, 0, "abc%d", slots + 1, 1), 8);
}

TEST(FillMessage, LongTextInsert) {
    std::string big(10000, 'z');
    const intptr_t slots[] = {text(big.c_str())};
    std::string out(20000, '#');
    EXPECT_EQ(fill_message(out.data(), out.size(), "<%s>", slots, 1), 10002);
    EXPECT_EQ(std::string(out.c_str()), "<" + big + ">");

    char cut[ccr::msg::kTextSize + 4];
    memset(cut, '#', sizeof cut);
    EXPECT_EQ(fill_message(cut, ccr::msg::kTextSize, "<%s>", slots, 1), 10002);
    EXPECT_EQ(std::string(cut), "<" + big.substr(0, ccr::msg::kTextSize - 2));
    EXPECT_EQ(std::string(cut + ccr::msg::kTextSize, 4), "####");
}

}  // namespace
