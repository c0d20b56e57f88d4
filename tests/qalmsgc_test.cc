// The catalogue compiler: the bytes it writes, and the sources it refuses.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/install.h"

namespace {

using testing_support::TempInstall;

struct Outcome {
    int status;
    std::string err;
};

// Runs qalmsgc on source (written to src.txt) with output into out/.
Outcome compile(const TempInstall& inst, const std::string& source) {
    inst.write("src.txt", source);
    inst.write("out/.keep", "");
    std::string cmd = std::string(TESKCLI_BINARY_DIR) + "/tools/qalmsgc " + inst.native("src.txt") +
                      " " + inst.native("out") + " 2>" + inst.native("err.txt");
    int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, inst.read("err.txt")};
}

uint32_t le32(const std::string& b, size_t off) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + off;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(Qalmsgc, WritesControlAndTextFiles) {
    TempInstall inst;
    Outcome r = compile(inst,
                        "# a comment\r\n"
                        "suffix [sys=%s]\n"
                        "\n"
                        "02250 2250 1 jvt02250e:%s is not running.%s\n"
                        "77 12 2 order=2,1 jvt00012w:%d of %s\\n\\\\done%s\r\n"
                        "1234567 4294967295 0 jvt99999i:100%% ready%s\n"
                        "02251 2250 1 jvt02250e:%s is not running.%s\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ctl = inst.read("out/qalmsgctl");

    ASSERT_EQ(ctl.size(), 64u + 4 * 16 + 40);
    EXPECT_EQ(ctl.substr(0, 16), std::string("QALMSGCTL 01\0\0\0\0", 16));
    EXPECT_EQ(le32(ctl, 16), 64u);  // index offset
    EXPECT_EQ(le32(ctl, 20), 64u);  // index length: four entries
    EXPECT_EQ(le32(ctl, 24), 4u);
    EXPECT_EQ(le32(ctl, 28), 0u);
    EXPECT_EQ(ctl.substr(32, 32), std::string("[sys=%s]") + std::string(24, '\0'));
    struct Entry {
        const char* code8;  // 8 bytes, NUL padded
        uint32_t number;
        uint32_t order;
    };
    const Entry entries[] = {
        {"02250\0\0\0", 2250, 0},
        {"77\0\0\0\0\0\0", 12, 128},
        {"1234567\0", 4294967295u, 0},
        {"02251\0\0\0", 2250, 0},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        size_t at = 64 + 16 * i;
        EXPECT_EQ(ctl.substr(at, 8), std::string(entries[i].code8, 8));
        EXPECT_EQ(le32(ctl, at + 8), entries[i].number);
        EXPECT_EQ(le32(ctl, at + 12), entries[i].order);
    }
    EXPECT_EQ(le32(ctl, 128), 2u);
    EXPECT_EQ(le32(ctl, 132), 1u);
    for (size_t off = 136; off < 168; off += 4) EXPECT_EQ(le32(ctl, off), 0u);

    // Texts in order of number, each once; the index gives each line's offset.
    const std::string lines[] = {
        "12:jvt00012w:%d of %s\\n\\\\done%s\n",
        "2250:jvt02250e:%s is not running.%s\n",
        "4294967295:jvt99999i:100%% ready%s\n",
    };
    const char* numbers[] = {"0000000012", "0000002250", "4294967295"};
    std::string body, index;
    char rec[32];
    for (int i = 0; i < 3; ++i) {
        snprintf(rec, sizeof rec, "%s %010zu\n", numbers[i], 31 + body.size());
        index += rec;
        body += lines[i];
    }
    snprintf(rec, sizeof rec, "QALTXT01 0000000003 %010zu\n", 31 + body.size());
    std::string expected = rec + body + index;
    EXPECT_EQ(inst.read("out/ostrabase"), expected);
}

TEST(Qalmsgc, TellsItsVersion) {
    FILE* p = popen(TESKCLI_BINARY_DIR "/tools/qalmsgc --version", "r");
    ASSERT_NE(p, nullptr);
    char line[128] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(line).rfind("qalmsgc (teskcli) ", 0), 0u) << line;
}

TEST(Qalmsgc, EmptySourceGivesEmptyCatalogue) {
    TempInstall inst;
    ASSERT_EQ(compile(inst, "# nothing\n").status, 0);
    std::string ctl = inst.read("out/qalmsgctl");
    ASSERT_EQ(ctl.size(), 64u);
    EXPECT_EQ(le32(ctl, 20), 0u);
    EXPECT_EQ(ctl.substr(32, 17), std::string("(SYSTEMNAME=%s )\0", 17));
    EXPECT_EQ(inst.read("out/ostrabase"), "QALTXT01 0000000000 0000000031\n");
}

TEST(Qalmsgc, RefusesBadSourcesWithLineNumbers) {
    const char* good = "00001 1 0 jvt00001i:fine%s\n";
    struct Case {
        const char* name;
        std::string source;
        const char* error;  // expected in the error output, after "src.txt:"
    };
    const Case cases[] = {
        {"duplicate code", std::string(good) + "\n00001 2 0 jvt00002i:other%s\n",
         "3: control code '00001' already defined on line 1"},
        {"number with two texts", std::string(good) + "00002 1 0 jvt00001i:other%s\n",
         "2: text number 1 already has another text (line 1)"},
        {"no identifier", "00003 3 0 xvt00003i:bad%s\n", "1: text does not begin"},
        {"short identifier", "00003 3 0 jvt0003i:bad%s\n", "1: text does not begin"},
        {"no colon", "00003 3 0 jvt00003i bad%s\n", "1: text does not begin"},
        {"bad severity", "00003 3 0 jvt00003q:bad%s\n", "1: severity letter 'q'"},
        {"too few conversions", "00003 3 2 jvt00003e:%s%s\n",
         "1: text has 2 conversions; 2 inserts and the suffix need 3"},
        {"too many conversions", "00003 3 0 jvt00003e:%s%s%s\n", "1: text has 3 conversions"},
        {"percent n", "00003 3 1 jvt00003e:%n%s\n", "1: text holds a conversion"},
        {"star width", "00003 3 1 jvt00003e:%*d%s\n", "1: text holds a conversion"},
        {"suffix not last %s", "00003 3 1 jvt00003e:%s%d\n", "1: the last conversion"},
        {"order not a permutation", "00003 3 2 order=1,1 jvt00003e:%s%s%s\n",
         "1: insert order '1,1' is not a permutation of 1 to 2"},
        {"order out of range", "00003 3 2 order=1,3 jvt00003e:%s%s%s\n", "1: insert order '1,3'"},
        {"order too short", "00003 3 2 order=1 jvt00003e:%s%s%s\n", "1: insert order '1'"},
        {"order with zero", "00003 3 1 order=0 jvt00003e:%s%s\n", "1: insert order '0'"},
        {"code not digits", "0a003 3 0 jvt00003e:%s\n", "1: control code '0a003'"},
        {"code too long", "12345678 3 0 jvt00003e:%s\n", "1: control code '12345678'"},
        {"number too big", "00003 4294967296 0 jvt00003e:%s\n", "1: text number '4294967296'"},
        {"insert count", "00003 3 9 jvt00003e:%s\n", "1: insert count '9'"},
        {"bad escape", "00003 3 0 jvt00003e:a\\qb%s\n", "1: unknown escape"},
        {"control character", "00003 3 0 jvt00003e:a\x01%s\n", "1: control character"},
        {"long text", "00003 3 0 jvt00003e:" + std::string(1012, 'x') + "%s\n",
         "1: text is longer than 1023 characters"},
        {"bad suffix", "suffix (S=%d)\n", "1: suffix format"},
        {"two suffixes", "suffix a%s\nsuffix b%s\n", "2: second suffix line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Outcome r = compile(inst, c.source);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("src.txt:") + c.error), std::string::npos) << r.err;
        EXPECT_FALSE(inst.exists("out/qalmsgctl"));
        EXPECT_FALSE(inst.exists("out/ostrabase"));
    }
}

// A text of exactly 1023 characters is the longest a catalogue may hold.
TEST(Qalmsgc, AcceptsTextOf1023Characters) {
    TempInstall inst;
    std::string text = "jvt00003e:" + std::string(1011, 'x') + "%s";
    ASSERT_EQ(text.size(), 1023u);
    EXPECT_EQ(compile(inst, "3 3 0 " + text + "\n").status, 0);
    EXPECT_NE(inst.read("out/ostrabase").find("3:" + text + "\n"), std::string::npos);
}

}  // namespace
