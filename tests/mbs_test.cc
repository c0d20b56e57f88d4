// Multibyte character search in EUC, Shift-JIS and UTF-8 text.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "teskcli.h"

namespace {

using Search = char* (*)(const char*, int32_t);

struct Set {
    const char* name;
    Search chr;
    Search rchr;
};
const Set kEuc{"EUC", CcrMbsChrEUC, CcrMbsRchrEUC};
const Set kSjis{"SJIS", CcrMbsChrSJIS, CcrMbsRchrSJIS};
const Set kUtf8{"UTF8", CcrMbsChrUTF8, CcrMbsRchrUTF8};

// Which code page the Shift-JIS cases run under.
enum Page { kAny, k932, kOther };

struct Case {
    const Set* set;
    Page page;
    std::string text;  // may hold NUL bytes; the functions see it up to the first
    int32_t ch;
    long chr;  // offset of the result, -1 for NULL
    long rchr;
};

long offset(const std::string& text, const char* p) { return p == nullptr ? -1 : p - text.data(); }

std::string bytes(const char* s, size_t n) { return std::string(s, n); }

TEST(CcrMbsChr, Cases) {
    const Case cases[] = {
        // Shift-JIS: the trail byte 0x5C of a two-byte character is never a backslash.
        {&kSjis, kAny, "\x83\x5C\x5C", 0x5C, 2, 2},
        {&kSjis, kAny, "\x83\x5C", 0x5C, -1, -1},
        {&kSjis, kAny, "a\\b\\", '\\', 1, 3},
        {&kSjis, kAny, "\x83\x83\x83\x83", 0x83, 0, 2},   // lead bytes match themselves
        {&kSjis, kAny, "\x83\x83\x83\x83", 0x183, 0, 2},  // only the low 8 bits count
        {&kSjis, kAny, "\x83", 0, 1, 1},                  // a lead byte at the end
        {&kSjis, kAny, "\x83", 'a', -1, -1},
        {&kSjis, kAny, bytes("\x83\0a", 3), 'a', -1, -1},  // a NUL inside a character ends it
        {&kSjis, kAny, bytes("\x83\0a", 3), 0, 1, 1},
        // Half-width katakana are single bytes only under code page 932.
        {&kSjis, k932, "\xB1\x61", 'a', 1, 1},
        {&kSjis, kOther, "\xB1\x61", 'a', -1, -1},
        {&kSjis, k932, "\xB1\x5C\\", '\\', 1, 2},
        {&kSjis, kOther, "\xB1\x5C\\", '\\', 2, 2},
        {&kSjis, k932, "\xDF\xA1\x83\x5C", 0xA1, 1, 1},
        {&kSjis, kOther, "\xDF\xA1\x83\x5C", 0xA1, -1, -1},
        {&kSjis, k932, "\xB1\xB1", 0, 2, 2},
        // EUC: 0x8F leads three bytes, every other high byte (0x8E too) two.
        {&kEuc, kAny, "\x8F\xA1\xA1\x41", 'A', 3, 3},
        {&kEuc, kAny, "\x8E\x41\x41", 'A', 2, 2},
        {&kEuc, kAny, "\xA4\x41\x41\xA4\x41", 'A', 2, 2},
        {&kEuc, kAny, "\xA4\xA4\x8F\xA4\xA4\xA4", 0xA4, 0, 5},
        {&kEuc, kAny, "\x8F\xA1", 0, 2, 2},
        {&kEuc, kAny, bytes("\x8F\0\x41", 3), 'A', -1, -1},
        {&kEuc, kAny, bytes("\x8F\0\x41", 3), 0, 1, 1},
        // UTF-8, with the lengths the first byte gives even for malformed sequences.
        {&kUtf8, kAny, "\xE3\x81\x82\x2F", '/', 3, 3},
        {&kUtf8, kAny, "a/b/c", '/', 1, 3},
        {&kUtf8, kAny, "\xE3", 0, 1, 1},  // text that ends after a lead byte
        {&kUtf8, kAny, "\xE3", '/', -1, -1},
        {&kUtf8, kAny, "\xE3\x2F", '/', -1, -1},
        {&kUtf8, kAny, "\xE3\x2F", 0, 2, 2},
        {&kUtf8, kAny, "\xC2\x2F/", '/', 2, 2},
        {&kUtf8, kAny, "\xF0////", '/', 4, 4},
        {&kUtf8, kAny, "\xF8/////", '/', 5, 5},
        {&kUtf8, kAny, "\xC1//////", '/', 6, 6},  // 0xC0 and 0xC1 take six bytes
        {&kUtf8, kAny, "\x80//////", '/', 6, 6},  // so does a stray trail byte
        {&kUtf8, kAny, "\xFF//////a/", '/', 6, 8},
        {&kUtf8, kAny, "\xE3\x81\x82", 0xE3, 0, 0},
    };
    for (const Case& c : cases) {
        for (Page page : {k932, kOther}) {
            if (c.page != kAny && c.page != page) continue;
            setenv("QALPORT_CODEPAGE", page == k932 ? "932" : "1252", 1);
            SCOPED_TRACE(std::string(c.set->name) + (page == k932 ? " 932 " : " other ") +
                         std::to_string(c.ch) + " in " + testing::PrintToString(c.text));
            EXPECT_EQ(offset(c.text, c.set->chr(c.text.c_str(), c.ch)), c.chr);
            EXPECT_EQ(offset(c.text, c.set->rchr(c.text.c_str(), c.ch)), c.rchr);
        }
    }
    unsetenv("QALPORT_CODEPAGE");
}

// What every code set does alike: the terminator for 0, nothing for a value whose low byte is 0,
// nothing in an empty or absent text.
TEST(CcrMbsChr, CommonToEveryCodeSet) {
    const std::string abc = "abca";
    const std::string empty;
    for (const Set* set : {&kEuc, &kSjis, &kUtf8}) {
        SCOPED_TRACE(set->name);
        EXPECT_EQ(offset(abc, set->chr(abc.c_str(), 0)), 4);
        EXPECT_EQ(offset(abc, set->rchr(abc.c_str(), 0)), 4);
        EXPECT_EQ(offset(abc, set->chr(abc.c_str(), 0x100)), -1);
        EXPECT_EQ(offset(abc, set->rchr(abc.c_str(), 0x100)), -1);
        EXPECT_EQ(offset(abc, set->chr(abc.c_str(), 'a')), 0);
        EXPECT_EQ(offset(abc, set->rchr(abc.c_str(), 'a')), 3);
        EXPECT_EQ(offset(abc, set->chr(abc.c_str(), static_cast<int32_t>(0xFFFFFF61u))), 0);
        EXPECT_EQ(offset(abc, set->chr(abc.c_str(), 'z')), -1);
        EXPECT_EQ(offset(empty, set->chr(empty.c_str(), 'a')), -1);
        EXPECT_EQ(offset(empty, set->rchr(empty.c_str(), 'a')), -1);
        EXPECT_EQ(offset(empty, set->chr(empty.c_str(), 0)), 0);
        EXPECT_EQ(set->chr(nullptr, 'a'), nullptr);
        EXPECT_EQ(set->rchr(nullptr, 0), nullptr);
    }
}

}  // namespace
