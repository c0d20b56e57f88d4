// Code-set conversion: the attribute block, the set-up from attributes and from the environment,
// the converter loader and its failures, and the conversion calls, over the real converter
// library (libteskicnv.so) and over stand-ins for the maker's newer one.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cset/cset.h"
#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

using testing_support::TempInstall;

namespace {

const char* const kSetupKey = "SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server";
const char* const kParvelKey = "SOFTWARE\\Norvane\\PARVEL\\Parvel";

// A fault plan for the test's lifetime.
struct Faults {
    explicit Faults(const char* plan) { port::fault_set(plan); }
    ~Faults() { port::fault_set(nullptr); }
};

// An installation with a setup directory, the locale variables cleared.
struct CsetInstall : TempInstall {
    CsetInstall() {
        registry();
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "CSET_TESTCONV"}) unsetenv(v);
    }
    ~CsetInstall() {
        while (ccr::cset::state().open_count > 0) CcrCsetClose();
    }
    // The registry with the setup directory and, when ver is given, the newer converter's key.
    void registry(const char* ver = nullptr, const std::string* insdir = nullptr) const {
        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> extra = {
            {kSetupKey, {"DesPath", win("setup")}}};
        if (ver != nullptr) extra.push_back({kParvelKey, {"ver", ver}});
        if (insdir != nullptr) extra.push_back({kParvelKey, {"insdir", *insdir}});
        write_registry(extra);
    }
    void envinf(const std::string& content) const { write("setup/env.inf", content); }
};

bool converter_loaded() { return GetModuleHandleA("teskicnv.dll") != nullptr; }

int32_t open_attr(const char* from, const char* to) {
    CcrCsetAttr a;
    CcrCsetAttrInit(&a);
    EXPECT_EQ(CcrCsetAttrSetFromCode(&a, from), 0);
    EXPECT_EQ(CcrCsetAttrSetToCode(&a, to), 0);
    return CcrCsetOpen(0, CCR_CSET_USE_ATTR, &a);
}

using ConvFn = int32_t (*)(int32_t, char**, uint32_t*, char**, uint32_t*);

// Converts all of text with one call into a buffer of room bytes; the result, and the output.
int32_t run(ConvFn fn, const std::string& text, std::string* out, uint32_t room = 4096) {
    std::string in = text;
    std::vector<char> buf(room + 1, '\x5a');
    char* ip = in.data();
    uint32_t il = static_cast<uint32_t>(in.size());
    char* op = buf.data();
    uint32_t ol = room;
    int32_t r = fn(0, &ip, &il, &op, &ol);
    EXPECT_EQ(ip - in.data() + il, in.size());
    EXPECT_EQ(op - buf.data() + ol, room);
    EXPECT_EQ(buf[room], '\x5a') << "written past the output buffer";
    out->assign(buf.data(), static_cast<size_t>(op - buf.data()));
    return r;
}

// Text from code set `from` to `to`: a set-up from attributes and CcrCsetConvToQAL.
std::string convert(const char* from, const char* to, const std::string& text) {
    EXPECT_EQ(open_attr(from, to), 0) << CcrCsetGetErrorMessage();
    std::string out;
    EXPECT_EQ(run(CcrCsetConvToQAL, text, &out), 0) << CcrCsetGetErrorMessage();
    CcrCsetClose();
    return out;
}

// ---- attribute block ----------------------------------------------------------------------

TEST(CsetAttr, NamesUpToFifteenCharacters) {
    CcrCsetAttr a;
    memset(&a, 0x77, sizeof a);
    CcrCsetAttrInit(&a);
    for (size_t i = 0; i < sizeof a; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&a)[i], 0);
    EXPECT_EQ(CcrCsetAttrSetFromCode(&a, "123456789012345"), 0);
    EXPECT_STREQ(a.fromcode, "123456789012345");
    EXPECT_EQ(CcrCsetAttrSetToCode(&a, "SJIS"), 0);
    CcrCsetAttr before = a;
    EXPECT_EQ(CcrCsetAttrSetFromCode(&a, "1234567890123456"), -701);
    EXPECT_EQ(CcrCsetAttrSetToCode(&a, "1234567890123456"), -701);
    EXPECT_EQ(CcrCsetAttrSetToCode(&a, nullptr), -701);
    EXPECT_EQ(CcrCsetAttrSetToCode(nullptr, "SJIS"), -701);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    CcrCsetAttrInit(nullptr);
    static_assert(sizeof(CcrCsetAttr) == 64);
    static_assert(offsetof(CcrCsetAttr, tocode) == 16);
    static_assert(offsetof(CcrCsetAttr, reserved) == 32);
}

// ---- round trips over Japanese text ---------------------------------------------------------

struct Text {
    const char* name;
    const char* utf8;
};
const Text kTexts[] = {
    {"hiragana and katakana", "ひらがなとカタカナの文"},
    {"kanji", "漢字変換試験、東京都千代田区"},
    {"half-width katakana", "ﾊﾝｶｸｶﾀｶﾅ ｰ ｧｨｩ"},
    {"ascii", "SELECT * FROM t WHERE a = 'C:\\x~y';\n"},
    {"0x5C and 0x7E as trail bytes", "表示するソフト C:\\表\\ソ~十"},
    {"mixed", "データベース「123」 ＡＢＣ　全角ｱｲｳ〜ー・\r\n"},
};

TEST(CsetConvert, RoundTripsBetweenEucSjisAndUtf8) {
    CsetInstall inst;
    for (const Text& t : kTexts) {
        SCOPED_TRACE(t.name);
        std::string euc = convert("UTF8", "U90", t.utf8);
        std::string sjis = convert("U90", "SJIS", euc);
        EXPECT_EQ(convert("SJIS", "UTF8", sjis), t.utf8);
        EXPECT_EQ(convert("UTF8", "SJIS", t.utf8), sjis);
        EXPECT_EQ(convert("SJIS", "S90", sjis), euc);
        EXPECT_EQ(convert("eucJP", "UTF-8", euc), t.utf8);
        // Both directions of one set-up: to the database and back.
        ASSERT_EQ(open_attr("UTF8", "SJIS"), 0);
        std::string there, back;
        EXPECT_EQ(run(CcrCsetConvToQAL, t.utf8, &there), 0);
        EXPECT_EQ(run(CcrCsetConvFromQAL, there, &back), 0);
        EXPECT_EQ(there, sjis);
        EXPECT_EQ(back, t.utf8);
        CcrCsetClose();
    }
    // The bytes themselves, for kanji and half-width katakana.
    EXPECT_EQ(convert("UTF8", "U90", "漢字ｱ"), "\xb4\xc1\xbb\xfa\x8e\xb1");
    EXPECT_EQ(convert("UTF8", "SJIS", "漢字ｱ\\~"), "\x8a\xbf\x8e\x9a\xb1\\~");
    EXPECT_FALSE(converter_loaded());  // every set-up closed again
}

// ---- open, close, status --------------------------------------------------------------------

TEST(CsetOpen, CountedOpensShareTheFirstSetUp) {
    CsetInstall inst;
    EXPECT_EQ(CcrCsetGetStatus(0), -708);
    CcrCsetClose();  // nothing open: nothing happens
    EXPECT_EQ(CcrCsetGetStatus(0), -708);

    ASSERT_EQ(open_attr("SJIS", "UTF8"), 0);
    EXPECT_EQ(memcmp(ccr::cset::state().tag, "FCST", 4), 0);
    EXPECT_EQ(CcrCsetGetStatus(0), 1);
    EXPECT_TRUE(converter_loaded());
    EXPECT_EQ(CcrCsetOpen(0, CCR_CSET_USE_ATTR, nullptr), 0);  // counted, not looked at
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "");
    CcrCsetClose();
    EXPECT_EQ(CcrCsetGetStatus(0), 1);
    EXPECT_TRUE(converter_loaded());
    CcrCsetClose();
    EXPECT_EQ(CcrCsetGetStatus(0), -708);
    EXPECT_FALSE(converter_loaded());
    EXPECT_EQ(ccr::cset::state().to_database, ccr::cset::kNoConverter);
}

TEST(CsetOpen, AttributeFailures) {
    CsetInstall inst;
    CcrCsetAttr a;
    CcrCsetAttrInit(&a);
    EXPECT_EQ(CcrCsetOpen(0, CCR_CSET_USE_ATTR, nullptr), -707);
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "no opt argument for CcrCsetOpen.");
    CcrCsetAttrSetFromCode(&a, "SJIS");
    EXPECT_EQ(CcrCsetOpen(0, 3, &a), -707);  // other flag bits are ignored
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "no fromcode or tocode attributes");

    // A name the converter refuses: the message names both code sets in the order passed.
    CcrCsetAttrSetToCode(&a, "NOSUCH");
    EXPECT_EQ(CcrCsetOpen(0, CCR_CSET_USE_ATTR, &a), -707);
    char expect[256];
    snprintf(expect, sizeof expect, "iconv_open(NOSUCH,SJIS) error errno=%d %s", EINVAL,
             strerror(EINVAL));
    EXPECT_STREQ(CcrCsetGetErrorMessage(), expect);
    EXPECT_EQ(CcrCsetGetStatus(0), -708);
    EXPECT_FALSE(converter_loaded());

    // A block whose names fill all 16 bytes: 15 characters count, nothing is read past them.
    memset(a.tocode, 'U', sizeof a.tocode);
    EXPECT_EQ(CcrCsetOpen(0, CCR_CSET_USE_ATTR, &a), -707);
    EXPECT_STREQ(CcrCsetGetErrorMessage(), ("iconv_open(" + std::string(15, 'U') +
                                            ",SJIS) error errno=22 " + strerror(EINVAL))
                                               .c_str());

    ASSERT_EQ(open_attr("SJIS", "UTF8"), 0);
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "");  // a successful open clears the text
}

// ---- the decision from the environment ------------------------------------------------------

struct EnvCase {
    const char* name;
    const char* envinf;
    std::map<std::string, std::string> vars;
    int32_t status;
    const char* client;  // converter names when converting
    const char* database;
};

const std::string kLong31(31, 'j');

const EnvCase kEnvCases[] = {
    {"same code set", "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n", {}, 2, "", ""},
    {"internal code set",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\nINTERNAL_CODESET=UTF8\n",
     {},
     1,
     "SJIS",
     "UTF8"},
    {"standard names",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\nINTERNAL_CODESET=UTF8\n",
     {{"QALNOUSEKXICONV", "YES"}},
     1,
     "SJIS",
     "UTF-8"},
    {"standard names only for YES",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\nINTERNAL_CODESET=UTF8\n",
     {{"QALNOUSEKXICONV", "yes"}},
     1,
     "SJIS",
     "UTF8"},
    {"LANG japanese",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n",
     {{"LANG", "japanese"}},
     1,
     "SJIS",
     "U90"},
    {"LC_ALL wins",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n",
     {{"LC_ALL", "japanese"}, {"LC_MESSAGES", "C"}, {"LANG", "C"}},
     1,
     "SJIS",
     "U90"},
    {"LC_MESSAGES before LANG",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n",
     {{"LC_MESSAGES", "C"}, {"LANG", "japanese"}},
     2,
     "",
     ""},
    {"31 characters skipped",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n",
     {{"LC_ALL", kLong31}, {"LC_MESSAGES", "japanese"}},
     1,
     "SJIS",
     "U90"},
    {"empty skipped",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n",
     {{"LC_ALL", ""}, {"LANG", "japanese"}},
     1,
     "SJIS",
     "U90"},
    {"kinds compare case",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\nINTERNAL_CODESET=euc_u90\n",
     {},
     2,
     "",
     ""},
    {"execution locale japanese", "EXEC_LOCALE=japanese\nDEFAULT_CODESET=UTF8\n", {}, 2, "", ""},
    {"japanese with internal",
     "EXEC_LOCALE=japanese\nDEFAULT_CODESET=UTF8\nINTERNAL_CODESET=UTF8\n",
     {},
     1,
     "SJIS",
     "UTF8"},
    {"two EUC kinds",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\nINTERNAL_CODESET=EUC_S90\n",
     {},
     1,
     "U90",
     "S90"},
    {"two EUC kinds, standard",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\nINTERNAL_CODESET=EUC_S90\n",
     {{"QALNOUSEKXICONV", "YES"}},
     1,
     "eucJP",
     "eucJP"},
    {"unknown kind", "EXEC_LOCALE=C\nDEFAULT_CODESET=KOI8\nINTERNAL_CODESET=UTF8\n", {}, 2, "", ""},
    {"system name given",
     "EXEC_LOCALE=C\nDEFAULT_CODESET=UTF8\nINTERNAL_CODESET=SJIS\n",
     {{"QALNAME", "DB01"}},
     1,
     "UTF8",
     "SJIS"},
};

TEST(CsetOpen, DecisionFromTheEnvironment) {
    CsetInstall inst;
    for (const EnvCase& c : kEnvCases) {
        SCOPED_TRACE(c.name);
        inst.envinf(c.envinf);
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "QALNOUSEKXICONV", "QALNAME"})
            unsetenv(v);
        for (const auto& [k, v] : c.vars) setenv(k.c_str(), v.c_str(), 1);
        // The decision a caller can ask for beforehand is the one the open then makes.
        CcrCsetDecision d;
        ASSERT_EQ(CcrCsetGetEnvDecision(&d), 0);
        EXPECT_EQ(d.convert, c.status == 1 ? 1 : 0);
        EXPECT_STREQ(d.client_name, c.status == 1 ? c.client : "");
        EXPECT_STREQ(d.database_name, c.status == 1 ? c.database : "");
        EXPECT_FALSE(converter_loaded());
        ASSERT_EQ(CcrCsetOpen(0, 0, nullptr), 0) << CcrCsetGetErrorMessage();
        const ccr::cset::State& s = ccr::cset::state();
        EXPECT_STREQ(d.client_locale, s.client_locale);
        EXPECT_STREQ(d.exec_locale, s.exec_locale);
        EXPECT_STREQ(d.internal_codeset, s.internal_codeset);
        EXPECT_EQ(CcrCsetGetStatus(0), c.status);
        EXPECT_EQ(converter_loaded(), c.status == 1);
        EXPECT_EQ(s.work != nullptr, c.status == 1);
        if (c.status == 1) {
            EXPECT_STREQ(s.client_name, c.client);
            EXPECT_STREQ(s.database_name, c.database);
        }
        CcrCsetClose();
        EXPECT_FALSE(converter_loaded());
        EXPECT_EQ(s.work, nullptr);
    }
}

TEST(CsetOpen, DecisionNeedsABlock) { EXPECT_EQ(CcrCsetGetEnvDecision(nullptr), -701); }

TEST(CsetOpen, ConvertsAsTheEnvironmentSays) {
    CsetInstall inst;
    inst.envinf("EXEC_LOCALE=C\nDEFAULT_CODESET=UTF8\nINTERNAL_CODESET=EUC_U90\n");
    ASSERT_EQ(CcrCsetOpen(0, 0, nullptr), 0) << CcrCsetGetErrorMessage();
    std::string out;
    EXPECT_EQ(run(CcrCsetConvFromQAL, "\xb4\xc1\xbb\xfa", &out), 0);  // from the database
    EXPECT_EQ(out, "漢字");
    EXPECT_EQ(run(CcrCsetConvToQAL, "漢字", &out), 0);  // to the database
    EXPECT_EQ(out, "\xb4\xc1\xbb\xfa");
}

struct ReadFailure {
    const char* name;
    const char* envinf;  // nullptr: no file
    const char* message;
};

TEST(CsetOpen, EnvInfThatCannotBeRead) {
    const std::string long_value = "INTERNAL_CODESET=" + std::string(64, 'x') + "\n";
    const std::string too_long = "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n" + long_value;
    const ReadFailure cases[] = {
        {"no file", nullptr, "failed to read EXEC_LOCALE. -90-2"},
        {"no EXEC_LOCALE", "DEFAULT_CODESET=SJIS\n", "failed to read EXEC_LOCALE. -95-0"},
        {"blank before =", "EXEC_LOCALE = C\n", "failed to read EXEC_LOCALE. -95-0"},
        {"no DEFAULT_CODESET", "EXEC_LOCALE=C\n", "failed to read DEFAULT_CODESET. -95-0"},
        {"INTERNAL_CODESET too long", too_long.c_str(), "failed to read INTERNAL_CODESET. -94-0"},
    };
    CsetInstall inst;
    for (bool sysname : {false, true}) {
        for (const ReadFailure& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sysname ? " with QALNAME" : ""));
            if (sysname) setenv("QALNAME", "DB01", 1);
            if (c.envinf != nullptr)
                inst.envinf(c.envinf);
            else
                unlink(inst.native("setup/env.inf").c_str());
            EXPECT_EQ(CcrCsetOpen(0, 0, nullptr), -706);
            EXPECT_STREQ(CcrCsetGetErrorMessage(), c.message);
            EXPECT_EQ(CcrCsetGetStatus(0), -708);
            // The decision names the same key and results, and leaves the open's text alone.
            CcrCsetDecision d;
            ASSERT_EQ(CcrCsetGetEnvDecision(&d), -706);
            char text[64];
            snprintf(text, sizeof text, "failed to read %s. %d-%d", d.failed_key, d.failed_code,
                     d.failed_detail);
            EXPECT_STREQ(text, c.message);
            EXPECT_STREQ(d.sysname, sysname ? "DB01" : "");
            EXPECT_STREQ(d.exec_locale, "");
            EXPECT_STREQ(CcrCsetGetErrorMessage(), c.message);
        }
    }
}

// ---- the converter loader -------------------------------------------------------------------

const char* const kConverting = "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\nINTERNAL_CODESET=UTF8\n";

TEST(CsetLoad, FailuresReleaseEverything) {
    struct Case {
        const char* plan;
        int32_t result;
        const char* message;  // nullptr: the text before the open stays
    };
    const Case cases[] = {
        {"LoadLibraryA@1=126", -707, nullptr},   {"GetProcAddress@1=127", -707, nullptr},
        {"GetProcAddress@2=127", -707, nullptr}, {"GetProcAddress@3=127", -707, nullptr},
        {"GetProcAddress@4=127", -707, nullptr}, {"VirtualAlloc@1=8", -703, "no memory"},
    };
    CsetInstall inst;
    inst.envinf(kConverting);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        ccr::cset::set_message("earlier text");
        {
            Faults f(c.plan);
            EXPECT_EQ(CcrCsetOpen(0, 0, nullptr), c.result);
        }
        EXPECT_STREQ(CcrCsetGetErrorMessage(), c.message != nullptr ? c.message : "earlier text");
        EXPECT_EQ(CcrCsetGetStatus(0), -708);
        EXPECT_FALSE(converter_loaded());
        EXPECT_EQ(ccr::cset::state().library.module, nullptr);
        EXPECT_EQ(ccr::cset::state().work, nullptr);
        // The same with attributes (no work buffer there).
        if (c.result == -707) {
            Faults f(c.plan);
            EXPECT_EQ(open_attr("SJIS", "UTF8"), -707);
            EXPECT_FALSE(converter_loaded());
        }
    }
    ASSERT_EQ(CcrCsetOpen(0, 0, nullptr), 0);  // and nothing is left in the way
    EXPECT_EQ(CcrCsetGetStatus(0), 1);
}

std::string testconv_dir(const char* variant) {
    return std::string(TESKCLI_BINARY_DIR) + "/tests/cset_testconv_" + variant + "/";
}

TEST(CsetLoad, VersionChoosesTheConverter) {
    // The newer converter is asked for with insdir on a folder that lacks it: the open fails
    // and the older one is not tried. Otherwise the older one loads by plain name.
    struct Case {
        const char* ver;
        bool newer;
    };
    const Case cases[] = {
        {"V2.1-50", false}, {"V2.1-51", true},  {"V2.1-99", true},     {"V2.2-00", true},
        {"V3.0", true},     {"V2.0-99", false}, {"V2.1-51xyz", false}, {"", false},
        {"V2", false},      {"V2.1", false},    {"x2.15", false},      {"V21.", true},
        {"V.5-99", false},  {"V2.1-5", false},
    };
    CsetInstall inst;
    const std::string missing = inst.root() + "/nowhere/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ver);
        inst.registry(c.ver, &missing);
        int32_t r = open_attr("SJIS", "UTF8");
        EXPECT_EQ(r, c.newer ? -707 : 0);
        EXPECT_EQ(converter_loaded(), !c.newer);
        if (r == 0) CcrCsetClose();
    }
    // The newer converter itself, from the registry's folder.
    std::string dir = testconv_dir("full");
    inst.registry("V2.1-51", &dir);
    ASSERT_EQ(open_attr("SJIS", "UTF8"), 0) << CcrCsetGetErrorMessage();
    EXPECT_FALSE(converter_loaded());
    std::string lib = dir + "liblumoicnv.so";
    EXPECT_NE(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(CsetLoad, NewerConverterFailures) {
    CsetInstall inst;
    // No insdir value, an over-long one, one of 2048 bytes and more: all fail without the older
    // converter, and nothing is written past a buffer.
    for (size_t len : {size_t{0}, size_t{127}, size_t{128}, size_t{200}, size_t{2047}, size_t{2048},
                       size_t{5000}}) {
        SCOPED_TRACE(len);
        std::string dir = "/" + std::string(len > 0 ? len - 1 : 0, 'd');
        inst.registry("V2.2-00", len > 0 ? &dir : nullptr);
        EXPECT_EQ(open_attr("SJIS", "UTF8"), -707);
        EXPECT_FALSE(converter_loaded());
    }
    // A converter without iconv_error is unloaded again.
    std::string noerror = testconv_dir("noerror");
    inst.registry("V2.2-00", &noerror);
    EXPECT_EQ(open_attr("SJIS", "UTF8"), -707);
    std::string lib = noerror + "liblumoicnv.so";
    EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    // The second converter cannot be opened: the first is closed, the library released.
    std::string full = testconv_dir("full");
    inst.registry("V2.2-00", &full);
    setenv("CSET_TESTCONV", "fail-second", 1);
    EXPECT_EQ(open_attr("SJIS", "UTF8"), -707);
    char expect[256];
    snprintf(expect, sizeof expect, "iconv_open(SJIS,UTF8) error errno=%d %s", ENOENT,
             strerror(ENOENT));
    EXPECT_STREQ(CcrCsetGetErrorMessage(), expect);
    EXPECT_EQ(ccr::cset::state().to_database, ccr::cset::kNoConverter);
    lib = full + "liblumoicnv.so";
    EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    // A converter error other than the three named ones.
    setenv("CSET_TESTCONV", "errno=74", 1);
    ASSERT_EQ(open_attr("SJIS", "UTF8"), 0);
    std::string out;
    EXPECT_EQ(run(CcrCsetConvFromQAL, "abc", &out), -702);
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "conversion stopped due to errno 74");
}

// ---- the conversion calls -------------------------------------------------------------------

TEST(CsetConv, CopyRuleWithoutConversion) {
    CsetInstall inst;
    inst.envinf("EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n");
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "status 2" : "closed");
        if (open) {
            ASSERT_EQ(CcrCsetOpen(0, 0, nullptr), 0);
        }
        for (ConvFn fn : {CcrCsetConvFromQAL, CcrCsetConvToQAL}) {
            std::string out;
            EXPECT_EQ(run(fn, "", &out, 0), 0);
            EXPECT_EQ(run(fn, "\x8a\xbf\xff", &out, 3), 0);  // bytes pass whatever they are
            EXPECT_EQ(out, "\x8a\xbf\xff");
            ccr::cset::set_message("before");
            EXPECT_EQ(run(fn, "abcd", &out, 3), -701);
            EXPECT_EQ(out, "");  // nothing moved
            EXPECT_STREQ(CcrCsetGetErrorMessage(), "Output buffer is too short. input=4 output=3");
        }
    }
}

TEST(CsetConv, OutputBufferOfExactlyTheSizeAndOneLess) {
    CsetInstall inst;
    ASSERT_EQ(open_attr("UTF8", "SJIS"), 0);  // from the database: SJIS to UTF-8
    std::string out;
    EXPECT_EQ(run(CcrCsetConvFromQAL, "\x8a\xbf\x8e\x9a", &out, 6), 0);
    EXPECT_EQ(out, "漢字");

    // One byte less: the first character fits, the pointers stop after it; a second call with
    // a fresh buffer goes on from there.
    char in[] = "\x8a\xbf\x8e\x9a";
    char* ip = in;
    uint32_t il = 4;
    char buf[6];
    char* op = buf;
    uint32_t ol = 5;
    EXPECT_EQ(CcrCsetConvFromQAL(0, &ip, &il, &op, &ol), -701);
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "Output buffer is too short.");
    EXPECT_EQ(ip, in + 2);
    EXPECT_EQ(il, 2u);
    EXPECT_EQ(op, buf + 3);
    EXPECT_EQ(ol, 2u);
    char more[3];
    op = more;
    ol = 3;
    EXPECT_EQ(CcrCsetConvFromQAL(0, &ip, &il, &op, &ol), 0);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(std::string(buf, 3) + std::string(more, 3), "漢字");
    EXPECT_STREQ(CcrCsetGetErrorMessage(), "Output buffer is too short.");  // success keeps it

    // SJIS's 0x5C and 0x7E stay one byte each in UTF-8, also in a buffer of exactly that size.
    EXPECT_EQ(run(CcrCsetConvFromQAL, "C:\\x~", &out, 5), 0);
    EXPECT_EQ(out, "C:\\x~");
    EXPECT_EQ(run(CcrCsetConvFromQAL, "\\\x8a\xbf~", &out, 5), 0);
    EXPECT_EQ(out, "\\漢~");
    EXPECT_EQ(run(CcrCsetConvFromQAL, "\\\x8a\xbf~", &out, 4), -701);
    EXPECT_EQ(out, "\\漢");
}

TEST(CsetConv, IllegalAndIncompleteInput) {
    struct Case {
        const char* name;
        std::string sjis;
        size_t stop;  // bytes consumed before the failure
        size_t produced;
        const char* message;
    };
    const char* illegal = "Illegal byte sequence (does not belong to the input codeset).";
    const Case cases[] = {
        {"illegal at the start", "\x81\x20\x8a\xbf", 0, 0, illegal},
        {"illegal in the middle", "\x8a\xbf\x81\x20\x8e\x9a", 2, 3, illegal},
        {"illegal at the end", "\x8a\xbf\x81\x20", 2, 3, illegal},
        {"illegal single byte", "ab\x80", 2, 2, illegal},
        {"truncated at the start", "\x8a", 0, 0, "incomplete characters."},
        {"truncated at the end", "\x8a\xbf\x8e", 2, 3, "incomplete characters."},
    };
    CsetInstall inst;
    ASSERT_EQ(open_attr("UTF8", "SJIS"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = c.sjis;
        char* ip = in.data();
        uint32_t il = static_cast<uint32_t>(in.size());
        char buf[64];
        char* op = buf;
        uint32_t ol = sizeof buf;
        EXPECT_EQ(CcrCsetConvFromQAL(0, &ip, &il, &op, &ol), -702);
        EXPECT_STREQ(CcrCsetGetErrorMessage(), c.message);
        EXPECT_EQ(static_cast<size_t>(ip - in.data()), c.stop);
        EXPECT_EQ(il, in.size() - c.stop);
        EXPECT_EQ(static_cast<size_t>(op - buf), c.produced);
    }
}

TEST(CsetConv, MissingArguments) {
    CsetInstall inst;
    char text[] = "abc";
    char* ip = text;
    uint32_t il = 3;
    char buf[8];
    char* op = buf;
    uint32_t ol = sizeof buf;
    char* none = nullptr;
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "converting" : "closed");
        if (open) {
            ASSERT_EQ(open_attr("UTF8", "SJIS"), 0);
        }
        char msg[64];
        snprintf(msg, sizeof msg, "conversion stopped due to errno %d", EINVAL);
        EXPECT_EQ(CcrCsetConvFromQAL(0, &ip, nullptr, &op, &ol), -702);
        EXPECT_EQ(CcrCsetConvFromQAL(0, &ip, &il, nullptr, &ol), -702);
        EXPECT_EQ(CcrCsetConvToQAL(0, &ip, &il, &op, nullptr), -702);
        EXPECT_EQ(CcrCsetConvToQAL(0, &ip, &il, &none, &ol), -702);
        EXPECT_STREQ(CcrCsetGetErrorMessage(), msg);
        EXPECT_EQ(ip, text);
        // No input is the reset call: nothing is produced.
        EXPECT_EQ(CcrCsetConvFromQAL(0, nullptr, &il, &op, &ol), 0);
        EXPECT_EQ(op, buf);
    }
}

}  // namespace
