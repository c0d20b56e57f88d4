// Number conversion and time.
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "teskcli.h"

namespace {

TEST(CcrAtoi, Cases) {
    struct Case {
        const char* text;
        int32_t result;
        int32_t value;  // expected when result is 0, else the untouched sentinel
    };
    const Case cases[] = {
        {"2147483647", 0, 2147483647},
        {"2147483648", -2, 77},
        {"-2147483648", 0, INT32_MIN},
        {"-2147483649", -2, 77},
        {"", -1, 77},
        {"-", -1, 77},
        {"12a", -1, 77},
        {"+1", -1, 77},
        {" 1", -1, 77},
        {"9999999999x", -2, 77},
        {"007", 0, 7},
        {"-0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v = 77;
        EXPECT_EQ(CcrAtoi(c.text, &v), c.result);
        EXPECT_EQ(v, c.value);
    }
}

TEST(CcrInchr, Cases) {
    EXPECT_EQ(CcrInchr("abc", 'c'), 2);
    EXPECT_EQ(CcrInchr("abc", 0), -1);
    EXPECT_EQ(CcrInchr("", 'a'), -1);
    // High bytes match only their signed value.
    EXPECT_EQ(CcrInchr("a\xe9", -23), 1);
    EXPECT_EQ(CcrInchr("a\xe9", 0xe9), -1);
}

TEST(CcrItoa, DigitsAndCount) {
    struct Case {
        uint32_t value;
        const char* text;
    };
    const Case cases[] = {{0, "0"},
                          {7, "7"},
                          {10, "10"},
                          {4294967295u, "4294967295"},
                          {static_cast<uint32_t>(-1), "4294967295"},
                          {1000000, "1000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[11];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(CcrItoa(c.value, buf), static_cast<int32_t>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(CcrLtoa(c.value, buf), static_cast<int32_t>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(CcrItox, Widths) {
    struct Case {
        uint32_t value;
        int32_t width;
        const char* text;
    };
    const Case cases[] = {{0x1234abcd, 4, "abcd"},
                          {255, 10, "00000000ff"},
                          {0, 8, "00000000"},
                          {0xffffffff, 8, "ffffffff"},
                          {0x1234abcd, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[16];
        memset(buf, 'x', sizeof buf);
        CcrItox(c.value, buf, c.width);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.width + 1], 'x') << "wrote past width + 1";
    }
    char buf[10];
    memset(buf, 'x', sizeof buf);
    CcrLtox(0, buf);
    EXPECT_STREQ(buf, "00000000");
}

TEST(CcrCvtMicroSecToSecF, MatchesDivision) {
    struct Case {
        uint32_t high, low;
    };
    const Case cases[] = {{0, 0},
                          {0, 1000000},
                          {0, 1999999},
                          {1, 0},
                          {0xffffffff, 0xffffffff},
                          {0x12345, 0x6789abcd},
                          {0x3f, 0xffffffc0},
                          {0xfffffff, 0x1}};
    for (const Case& c : cases) {
        uint64_t x = (static_cast<uint64_t>(c.high) << 32) | c.low;
        SCOPED_TRACE(std::to_string(x));
        const uint32_t in[2] = {c.high, c.low};
        uint32_t out[2] = {1, 1};
        CcrCvtMicroSecToSecF(out, in);
        EXPECT_EQ(out[0], static_cast<uint32_t>(x / 1000000));
        EXPECT_EQ(out[1], static_cast<uint32_t>(x % 1000000));
    }
    const uint32_t all[2] = {0xffffffff, 0xffffffff};
    uint32_t out[2];
    CcrCvtMicroSecToSecF(out, all);
    EXPECT_EQ(out[0], 4154504685u);
    EXPECT_EQ(out[1], 551615u);
}

}  // namespace
