// Multibyte text under the process's multibyte code page: 932 against byte-wise, chosen by
// $QALPORT_CODEPAGE or by the locale's code set.
#include <locale.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"

namespace {

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Offset of a search result in text, -1 for NULL.
long offset(const unsigned char* found, const char* text) {
    return found == nullptr ? -1 : static_cast<long>(found - u(text));
}

TEST(Mbcs, SearchUnderBothCodePages) {
    struct Case {
        const char* name;
        const char* text;
        unsigned int c;
        long chr932, rchr932;  // under code page 932
        long chr_sb, rchr_sb;  // byte-wise
    };
    const Case cases[] = {
        // A Shift-JIS character whose trail byte is a backslash, then a real one.
        {"trail 0x5C", "\x83\x5C\x5C", '\\', 2, 2, 1, 2},
        {"trail 0x5C only", "C:\\\x95\x5C", '\\', 2, 2, 2, 4},
        {"ascii", "a\\b\\c", '\\', 1, 3, 1, 3},
        {"lead bytes of both ranges", "\x81\x40\xFC\x5C", '\\', -1, -1, 3, 3},
        {"0x80 and 0xFD lead nothing", "\x80\\\xFD\\", '\\', 1, 3, 1, 3},
        {"katakana is one byte", "\xB1\x5C", '\\', 1, 1, 1, 1},
        {"double-byte character as a whole",
         "a\x83\x5C"
         "b\x83\x5C",
         0x835C, 1, 4, -1, -1},
        {"a lead byte before the NUL ends the text", "\x83", '\\', -1, -1, -1, -1},
        {"terminator", "ab", 0, 2, 2, 2, 2},
        {"terminator after a lone lead byte", "a\x83", 0, 2, 2, 2, 2},
        {"empty text", "", 'a', -1, -1, -1, -1},
        {"value above a byte", "a\\", 0x15C, -1, -1, -1, -1},
    };
    testing_support::TempInstall inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("QALPORT_CODEPAGE", "932", 1);
        EXPECT_EQ(offset(_mbschr(u(c.text), c.c), c.text), c.chr932);
        EXPECT_EQ(offset(_mbsrchr(u(c.text), c.c), c.text), c.rchr932);
        for (const char* other : {"0", "1252", ""}) {
            SCOPED_TRACE(other);
            setenv("QALPORT_CODEPAGE", other, 1);
            EXPECT_EQ(offset(_mbschr(u(c.text), c.c), c.text), c.chr_sb);
            EXPECT_EQ(offset(_mbsrchr(u(c.text), c.c), c.text), c.rchr_sb);
        }
    }
    unsetenv("QALPORT_CODEPAGE");
}

TEST(Mbcs, Katakana) {
    testing_support::TempInstall inst;
    struct Case {
        unsigned int c;
        int under932;
    };
    const Case cases[] = {{0xA0, 0}, {0xA1, 1}, {0xB1, 1}, {0xDF, 1}, {0xE0, 0},
                          {0x81, 0}, {0x41, 0}, {0x00, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        setenv("QALPORT_CODEPAGE", "932", 1);
        EXPECT_EQ(_ismbbkana(c.c) != 0, c.under932 != 0);
        setenv("QALPORT_CODEPAGE", "0", 1);
        EXPECT_EQ(_ismbbkana(c.c), 0);
    }
}

TEST(Mbcs, CodeSetNames) {
    struct Case {
        const char* codeset;
        bool sjis;
    };
    const Case cases[] = {{"SHIFT_JIS", true}, {"Shift_JIS", true},       {"SJIS", true},
                          {"CP932", true},     {"WINDOWS-31J", true},     {"UTF-8", false},
                          {"EUC-JP", false},   {"ANSI_X3.4-1968", false}, {"", false},
                          {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeset != nullptr ? c.codeset : "(null)");
        EXPECT_EQ(port::sjis_codeset(c.codeset), c.sjis);
    }
}

// The locale decides when $QALPORT_CODEPAGE is unset: a Shift-JIS locale is built for the test
// with localedef (skipped where the machine has no locale sources).
TEST(Mbcs, LocaleCodeSet) {
    testing_support::TempInstall inst;
    unsetenv("QALPORT_CODEPAGE");
    const char* text = "\x83\x5C";
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(offset(_mbschr(u(text), '\\'), text), 1) << "C locale: byte-wise";

    std::string cmd =
        "localedef -i ja_JP -f SHIFT_JIS " + inst.native("ja_JP.SJIS") + " >/dev/null 2>&1";
    (void)system(cmd.c_str());  // warns about the yen sign and exits 1, yet makes the locale
    setenv("LOCPATH", inst.root().c_str(), 1);
    if (setlocale(LC_CTYPE, "ja_JP.SJIS") == nullptr) GTEST_SKIP() << "no Shift-JIS locale";
    EXPECT_EQ(_mbschr(u(text), '\\'), nullptr) << "Shift-JIS locale: the trail byte is no match";
    EXPECT_NE(_ismbbkana(0xB1), 0);
    setenv("QALPORT_CODEPAGE", "0", 1);
    EXPECT_EQ(offset(_mbschr(u(text), '\\'), text), 1) << "the variable wins over the locale";
    setlocale(LC_CTYPE, "C");
    unsetenv("QALPORT_CODEPAGE");
}

}  // namespace
