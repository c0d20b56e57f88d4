// ccr conv: streaming conversion of files larger than its blocks, the byte offset of bad input,
// and the environment's decision.
#include <string>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/tool.h"

using testing_support::ccr;
using testing_support::TempInstall;

namespace {

// Japanese text of about `bytes` bytes of UTF-8: three-byte characters, half-width katakana and
// ASCII, so that characters straddle every block boundary.
std::string japanese(size_t bytes) {
    const std::string line = "東京の天気は晴れ、ﾃﾝｷ ﾊ ﾊﾚ; C:\\dir~1 漢字かなカナ\n";
    std::string s;
    while (s.size() < bytes) s += line;
    return s;
}

TEST(CsetTool, ConvertsLargeFilesBothWays) {
    TempInstall inst;
    std::string text = japanese(300 * 1024);
    inst.write("in.txt", text);
    std::string a = inst.native("in.txt"), b = inst.native("euc.txt"), c = inst.native("sjis.txt");
    ASSERT_EQ(ccr("conv --from UTF8 --to U90 " + a + " >" + b).status, 0);
    ASSERT_EQ(ccr("conv --from U90 --to SJIS <" + b + " >" + c).status, 0);
    testing_support::ToolResult back = ccr("conv --from SJIS --to UTF8 " + c);
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(back.out == text) << "the text changed on its way";
    EXPECT_LT(inst.read("sjis.txt").size(), text.size());
}

TEST(CsetTool, NamesTheByteOfBadInput) {
    TempInstall inst;
    std::string text = japanese(100 * 1024);
    size_t at = 70000;
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;  // a character's start
    std::string bad = text.substr(0, at) + "\xff" + text.substr(at);
    inst.write("bad.txt", bad);
    testing_support::ToolResult r = ccr("conv --from UTF8 --to SJIS " + inst.native("bad.txt"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("byte " + std::to_string(at) +
                         ": Illegal byte sequence (does not belong to the input codeset)."),
              std::string::npos)
        << r.err;

    inst.write("cut.txt", text + "\xe6\x9d");  // the first two bytes of a character
    r = ccr("conv --from UTF8 --to U90 " + inst.native("cut.txt"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("byte " + std::to_string(text.size()) + ": incomplete characters."),
              std::string::npos)
        << r.err;

    r = ccr("conv --from UTF8 --to NOSUCH </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("iconv_open(NOSUCH,UTF8) error errno=22"), std::string::npos) << r.err;
    EXPECT_EQ(ccr("conv --from UTF8 --to 1234567890123456 </dev/null").status, 2);
    EXPECT_EQ(ccr("conv --from UTF8").status, 2);
    EXPECT_EQ(ccr("conv --from UTF8 --to SJIS /nonexistent/file").status, 1);
}

TEST(CsetTool, ShowsTheEnvironmentsDecision) {
    TempInstall inst;
    inst.write_registry(
        {{"SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server", {"DesPath", TempInstall::win("setup")}}});
    inst.write("setup/env.inf", "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\nINTERNAL_CODESET=UTF8\n");
    testing_support::ToolResult r = ccr("conv --env");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("convert between \"SJIS\" and \"UTF8\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CcrCsetOpen            0, status 1"), std::string::npos) << r.out;

    r = ccr("conv --env LANG");
    EXPECT_EQ(r.status, 2);
    inst.write("setup/env.inf", "DEFAULT_CODESET=SJIS\n");
    r = ccr("conv --env");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("-706: failed to read EXEC_LOCALE. -95-0"), std::string::npos) << r.out;
}

}  // namespace
