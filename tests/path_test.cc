// Installation paths from the registry, system configuration file names, and joining and
// splitting Windows paths.
#include <ctype.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/path.h"
#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::kDorqKey;
using testing_support::kQalKey;
using testing_support::kYrnKey;
using testing_support::kZeptKey;
using testing_support::TempInstall;

std::string str(const char* p) { return p != nullptr ? p : "(null)"; }

// ---- CcrMakePath -----------------------------------------------------------------------------

TEST(CcrMakePath, Joins) {
    struct Case {
        int32_t size;
        const char* dir;
        const char* name;
        int32_t result;
        const char* out;
    };
    const std::string d255(255, 'd'), d256(256, 'd'), d257(257, 'd'), d259(259, 'd'),
        d260(260, 'd');
    const std::string e255 = d255 + "\\ETC", e256 = d256 + "\\ETC";
    const Case cases[] = {
        {260, "C:", "a.cfg", 0, "C:a.cfg"},
        {260, "", "a", 0, "a"},
        {260, "D", "", 0, "D"},
        // A root stays a root.
        {260, "\\", "a", 0, "\\a"},
        {260, "\\", "", 0, "\\"},
        {260, "\\", nullptr, 0, "\\"},
        {260, "C:\\", "a", 0, "C:\\a"},
        {260, "C:\\", "", 0, "C:\\"},
        {3, "\\", "a", -1, nullptr},
        {4, "\\", "a", 0, "\\a"},
        {260, "C:\\Q", "BIN", 0, "C:\\Q\\BIN"},
        {260, "C:\\Q\\", "BIN", 0, "C:\\Q\\BIN"},
        {260, "C:\\Q\\", "", 0, "C:\\Q\\"},
        {260, "C:\\a:", "x", 0, "C:\\a:x"},
        {260, "a:b", "x", 0, "a:b\\x"},
        {260, "", "", 0, ""},
        {260, nullptr, "a", 0, "a"},
        {260, "d", nullptr, 0, "d"},
        {260, nullptr, nullptr, 0, ""},
        {1, nullptr, nullptr, 0, ""},
        {10, "abcd", "efgh", 0, "abcd\\efgh"},
        {10, "abcd\\", "efgh", 0, "abcd\\efgh"},
        {10, "abcde", "efgh", -1, nullptr},
        // One place is kept for a separator that is not written.
        {10, "", "abcdefghi", -1, nullptr},
        {10, "C:", "abcdefg", -1, nullptr},
        {10, "C:", "abcdef", 0, "C:abcdef"},
        // Paths of 259, 260 and 261 characters.
        {261, d255.c_str(), "ETC", 0, e255.c_str()},
        {260, d255.c_str(), "ETC", 0, e255.c_str()},
        {260, d256.c_str(), "ETC", -1, nullptr},
        {261, d256.c_str(), "ETC", 0, e256.c_str()},
        {261, d257.c_str(), "ETC", -1, nullptr},
        {260, d259.c_str(), nullptr, 0, d259.c_str()},
        {260, d260.c_str(), nullptr, -1, nullptr},
        {260, nullptr, d260.c_str(), -1, nullptr},
        {260, d260.c_str(), "a", -1, nullptr},
        {0, nullptr, nullptr, -1, nullptr},
        {-5, "a", "b", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " '" + str(c.dir) + "' '" + str(c.name) + "'");
        std::vector<char> out(static_cast<size_t>(c.size > 0 ? c.size : 0) + 16, '#');
        EXPECT_EQ(CcrMakePath(out.data(), c.size, c.dir, c.name), c.result);
        if (c.out != nullptr) {
            EXPECT_STREQ(out.data(), c.out);
        } else {
            EXPECT_EQ(out[0], '#') << "untouched on failure";
        }
        for (size_t i = c.size > 0 ? static_cast<size_t>(c.size) : 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], '#') << "written beyond size at " << i;
    }
    EXPECT_EQ(CcrMakePath(nullptr, 260, "a", "b"), -1);
}

TEST(CcrMakePath, OutMayBeTheDirectoryOrTheName) {
    char buf[261];
    strcpy(buf, "C:\\Q\\");
    EXPECT_EQ(CcrMakePath(buf, sizeof buf, buf, "BIN"), 0);
    EXPECT_STREQ(buf, "C:\\Q\\BIN");
    strcpy(buf, "C:");
    EXPECT_EQ(CcrMakePath(buf, sizeof buf, buf, "x"), 0);
    EXPECT_STREQ(buf, "C:x");
    strcpy(buf, "D:\\QD");
    EXPECT_EQ(CcrMakePath(buf, sizeof buf, buf, nullptr), 0);
    EXPECT_STREQ(buf, "D:\\QD");
    strcpy(buf, "name");
    EXPECT_EQ(CcrMakePath(buf, sizeof buf, "C:\\dir", buf), 0);
    EXPECT_STREQ(buf, "C:\\dir\\name");
}

// A Shift-JIS character whose trail byte is 0x5C ends the directory: under code page 932 it is
// no separator; byte-wise it is.
TEST(CcrMakePath, ShiftJisTrailByte) {
    TempInstall inst;
    char out[64];
    setenv("QALPORT_CODEPAGE", "932", 1);
    EXPECT_EQ(CcrMakePath(out, sizeof out, "C:\\\x95\x5C", "a"), 0);
    EXPECT_STREQ(out, "C:\\\x95\x5C\\a");
    EXPECT_EQ(CcrMakePath(out, sizeof out, "C:\\\x95\x5C\\", "a"), 0);
    EXPECT_STREQ(out, "C:\\\x95\x5C\\a");
    setenv("QALPORT_CODEPAGE", "0", 1);
    EXPECT_EQ(CcrMakePath(out, sizeof out, "C:\\\x95\x5C", "a"), 0);
    EXPECT_STREQ(out, "C:\\\x95\\a");
}

// ---- CcrSplitPath ----------------------------------------------------------------------------

TEST(CcrSplitPath, Splits) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:\\a", "b.txt"},
        {"\\b", "\\", "b"},
        {"C:b", "C:", "b"},
        {"C:\\b", "C:\\", "b"},
        {"C:\\", "C:\\", ""},
        {"C:", "C:", ""},
        {"x\\a:\\b", "x\\a:", "b"},  // a drive-like part that does not lead is no root
        {"aD:\\", "aD:", ""},
        {"\\C:\\n", "\\C:", "n"},
        {"bcdirC:\\n1", "bcdirC:", "n1"},
        {"d:\\n", "d:\\", "n"},
        {"1:\\n", "1:", "n"},  // a drive is a letter
        {"b", ".", "b"},
        {"", ".", ""},
        {"a\\", "a", ""},
        {"\\", "\\", ""},
        {"C:\\a\\b:c", "C:\\a", "b:c"},
        {"a:b:c", "a:", "b:c"},
        {"\\\\srv\\share\\f", "\\\\srv\\share", "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char dir[64] = "#";
        char name[64] = "#";
        EXPECT_EQ(CcrSplitPath(dir, sizeof dir, name, sizeof name, c.path), 0);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
        // Either output alone.
        char only[64] = "#";
        EXPECT_EQ(CcrSplitPath(only, sizeof only, nullptr, 0, c.path), 0);
        EXPECT_STREQ(only, c.dir);
        EXPECT_EQ(CcrSplitPath(nullptr, 0, only, sizeof only, c.path), 0);
        EXPECT_STREQ(only, c.name);
    }
}

TEST(CcrSplitPath, SizesAndAbsentArguments) {
    struct Case {
        const char* path;
        int32_t dirsize, namesize;
        int32_t result;
    };
    const std::string long_dir = std::string(259, 'd') + "\\n";
    const std::string long_name = "d\\" + std::string(260, 'n');
    const Case cases[] = {
        {"abc\\xy", 4, 3, 0},
        {"abc\\xy", 3, 3, -1},
        {"abc\\xy", 4, 2, -1},
        {"b", 2, 2, 0},
        {"b", 1, 2, -1},
        {"b", 2, 0, -1},
        {long_dir.c_str(), 260, 2, 0},
        {long_dir.c_str(), 259, 2, -1},
        {long_name.c_str(), 2, 261, 0},
        {long_name.c_str(), 2, 260, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path).substr(0, 12) + " " + std::to_string(c.dirsize) + " " +
                     std::to_string(c.namesize));
        std::vector<char> dir(300, '#');
        std::vector<char> name(300, '#');
        EXPECT_EQ(CcrSplitPath(dir.data(), c.dirsize, name.data(), c.namesize, c.path), c.result);
        if (c.result != 0) {
            EXPECT_EQ(dir[0], '#') << "outputs are written only on success";
            EXPECT_EQ(name[0], '#');
        }
        for (size_t i = static_cast<size_t>(c.dirsize); i < dir.size(); ++i)
            ASSERT_EQ(dir[i], '#') << i;
        for (size_t i = static_cast<size_t>(c.namesize); i < name.size(); ++i)
            ASSERT_EQ(name[i], '#') << i;
    }
    char dir[8] = "#";
    char name[8] = "#";
    EXPECT_EQ(CcrSplitPath(nullptr, 0, nullptr, 0, "a\\b"), 0);
    EXPECT_EQ(CcrSplitPath(dir, sizeof dir, name, sizeof name, nullptr), 0);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "");
}

TEST(CcrSplitPath, InPlaceAndShiftJis) {
    char buf[64];
    char name[64];
    strcpy(buf, "C:\\dir\\file");
    EXPECT_EQ(CcrSplitPath(buf, sizeof buf, name, sizeof name, buf), 0);
    EXPECT_STREQ(buf, "C:\\dir");
    EXPECT_STREQ(name, "file");
    strcpy(buf, "file");
    EXPECT_EQ(CcrSplitPath(buf, sizeof buf, name, sizeof name, buf), 0);
    EXPECT_STREQ(buf, ".");
    EXPECT_STREQ(name, "file");

    TempInstall inst;
    setenv("QALPORT_CODEPAGE", "932", 1);
    EXPECT_EQ(CcrSplitPath(buf, sizeof buf, name, sizeof name, "C:\\\x95\x5C"), 0);
    EXPECT_STREQ(buf, "C:\\");
    EXPECT_STREQ(name, "\x95\x5C");
    EXPECT_EQ(CcrSplitPath(buf, sizeof buf, name, sizeof name,
                           "\x95\x5C"
                           "a"),
              0);
    EXPECT_STREQ(buf, ".");
    EXPECT_STREQ(name,
                 "\x95\x5C"
                 "a");
    setenv("QALPORT_CODEPAGE", "0", 1);
    EXPECT_EQ(CcrSplitPath(buf, sizeof buf, name, sizeof name, "C:\\\x95\x5C"), 0);
    EXPECT_STREQ(buf, "C:\\\x95");
    EXPECT_STREQ(name, "");
}

// Splitting a path and joining its parts again gives the path back, for paths made of a root
// (none, "\", "X:" or "X:\") and non-empty parts joined by single backslashes. A bare name (no
// backslash, no colon) splits into "." and itself, so it comes back as ".\name", the same file.
// A last backslash behind a colon that is not a leading drive's ("aD:\", "\C:\", "bcdirC:\")
// is no root: the directory keeps the colon, and the join makes the name drive-relative to it.
// The parts hold colons, slashes, blanks and multibyte characters: under code page 932 Shift-JIS
// characters whose trail byte is 0x5C, under byte-wise text UTF-8.
TEST(CcrSplitPath, JoinGivesThePathBack) {
    TempInstall inst;
    const char* const roots[] = {"", "\\", "C:", "C:\\", "aD:\\", "\\C:\\", "bcdirC:\\"};
    const size_t kDriveRoots = 4;  // the first four; the others only look like one
    const char* const sjis[] = {"\x95\x5C", "\x83\x5C", "\x81\x40", "\xB1", "\xE0\x5C"};
    const char* const utf8[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
    const std::string plain = "abcXYZ019._- :/";
    for (bool cp932 : {true, false}) {
        setenv("QALPORT_CODEPAGE", cp932 ? "932" : "0", 1);
        std::mt19937 rng(cp932 ? 932 : 1);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        for (int round = 0; round < 3000; ++round) {
            const size_t which = pick(std::size(roots));
            std::string root = roots[which];
            if (which < kDriveRoots && root.size() >= 2)
                root[0] = static_cast<char>((pick(2) == 0 ? 'A' : 'a') + pick(26));
            const size_t min_parts = root.empty() ? 1 : 0;
            const size_t parts = min_parts + pick(5);
            std::string path = root;
            bool colon = !root.empty() && root.back() == ':';
            // Where the last backslash between parts (or the root's) is.
            size_t last_sep =
                root.empty() || root.back() != '\\' ? std::string::npos : root.size() - 1;
            for (size_t i = 0; i < parts; ++i) {
                if (i > 0) {
                    last_sep = path.size();
                    path += '\\';
                }
                const size_t len = 1 + pick(8);
                for (size_t k = 0; k < len; ++k) {
                    if (pick(4) == 0) {
                        path += cp932 ? sjis[pick(std::size(sjis))] : utf8[pick(std::size(utf8))];
                    } else {
                        char c = plain[pick(plain.size())];
                        colon = colon || c == ':';
                        path += c;
                    }
                }
            }
            const bool bare = root.empty() && parts == 1 && !colon;
            std::string expected = bare ? ".\\" + path : path;
            const bool leading_drive =
                last_sep == 2 && isalpha(static_cast<unsigned char>(path[0]));
            if (last_sep != std::string::npos && last_sep > 0 && path[last_sep - 1] == ':' &&
                !leading_drive)
                expected.erase(last_sep, 1);
            std::string shown;
            for (unsigned char c : path) {
                char hex[8];
                snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
                shown += hex;
            }
            SCOPED_TRACE(std::string(cp932 ? "932 " : "bytes ") + shown);

            char dir[261];
            char name[261];
            ASSERT_EQ(CcrSplitPath(dir, sizeof dir, name, sizeof name, path.c_str()), 0);
            char joined[261];
            ASSERT_EQ(CcrMakePath(joined, sizeof joined, dir, name), 0);
            ASSERT_EQ(std::string(joined), expected)
                << "split into '" << dir << "' '" << name << "'";
        }
    }
    unsetenv("QALPORT_CODEPAGE");
}

// ---- CcrGetRegValue --------------------------------------------------------------------------

TEST(CcrGetRegValue, LimitOf128Bytes) {
    TempInstall inst;
    inst.write_registry(
        {{kQalKey, {"Fits", std::string(127, 'f')}}, {kQalKey, {"Over", std::string(128, 'o')}}});
    struct Case {
        const char* key;
        const char* value;
        int32_t result;
        std::string text;
    };
    const Case cases[] = {
        {kQalKey, "InstallPath", 0, "Q:\\qal"},
        {kQalKey, "Fits", 0, std::string(127, 'f')},
        {kQalKey, "Over", ERROR_MORE_DATA, ""},
        {kQalKey, "Missing", ERROR_FILE_NOT_FOUND, ""},
        {"SOFTWARE\\Missing", "InstallPath", ERROR_FILE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        char out[ccr::env::kRegValueBuffer] = {};
        EXPECT_EQ(ccr::env::CcrGetRegValue(HKEY_LOCAL_MACHINE, c.key, c.value, out), c.result);
        EXPECT_EQ(std::string(out), c.text);
        for (size_t i = ccr::env::kRegValueMax; i < sizeof out; ++i) ASSERT_EQ(out[i], 0) << i;
    }
}

// ---- Home paths ------------------------------------------------------------------------------

// The kinds of the three functions in the fixture's installation.
const char* const kClExpected[21] = {
    "Q:\\qal\\BIN",  "Q:\\qal\\SBIN",  "Q:\\qal",
    "Q:\\qal\\TMP",  "Q:\\qal\\MSG",   "Q:\\qal\\ETC",
    "Q:\\qal\\CORE", "Q:\\qal\\TMP",   "",
    "Q:\\zept\\BIN", "Q:\\zept\\SBIN", "Q:\\zept\\LIB",
    "Q:\\zept\\TMP", "Q:\\zept\\BIN",  "Q:\\zept\\SBIN",
    "Q:\\zept\\LIB", "Q:\\zept\\TMP",  "Q:\\zept",
    "Q:\\zept",      "Q:\\zept\\BIN",  "Q:\\zept\\MSG",
};
const char* const kYrnExpected[8] = {"Q:\\yrn\\BIN",  "Q:\\yrn\\SBIN", "Q:\\yrn",
                                     "Q:\\yrn\\TMP",  "Q:\\yrn\\MSG",  "Q:\\yrn\\ETC",
                                     "Q:\\yrn\\CORE", "Q:\\yrn\\TMP"};
const char* const kYrnDbExpected[8] = {"Q:\\dorq\\BIN", "Q:\\dorq\\SBIN", "Q:\\dorq",
                                       "Q:\\dorq\\TMP", "Q:\\dorq\\MSG",  nullptr,
                                       nullptr,         "Q:\\dorq\\TMP"};

TEST(HomePath, EveryKind) {
    TempInstall inst;
    for (int k = 0; k < 21; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(str(CcrGetHomePathCl(static_cast<int8_t>(k))), kClExpected[k]);
    }
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(str(CcrGetHomePathClYrn(k)), kYrnExpected[k]);
        EXPECT_EQ(str(CcrGetHomePathClYrnDb(k)), str(kYrnDbExpected[k]));
    }
    for (int8_t k : {int8_t{21}, int8_t{-1}, int8_t{127}, int8_t{-128}})
        EXPECT_EQ(CcrGetHomePathCl(k), nullptr) << int{k};
    for (int32_t k : {-1, 8, 21, 256, INT32_MIN}) {
        EXPECT_EQ(CcrGetHomePathClYrn(k), nullptr) << k;
        EXPECT_EQ(CcrGetHomePathClYrnDb(k), nullptr) << k;
    }
}

TEST(HomePath, TrailingBackslashInTheRegistry) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"InstallPath", "C:\\Q\\"}}});
    EXPECT_EQ(str(CcrGetHomePathCl(0)), "C:\\Q\\BIN");
    EXPECT_EQ(str(CcrGetHomePathCl(2)), "C:\\Q\\");
    EXPECT_EQ(str(CcrGetHomePathCl(5)), "Q:\\qal\\ETC") << "DataPath is unchanged";
}

TEST(HomePath, CachedOnceFilledButNotWhenMissing) {
    TempInstall inst;
    const char* first = CcrGetHomePathCl(0);
    ASSERT_NE(first, nullptr);
    inst.write_registry({{kQalKey, {"InstallPath", "C:\\Other"}}});
    EXPECT_EQ(CcrGetHomePathCl(0), first) << "the same entry";
    EXPECT_STREQ(CcrGetHomePathCl(0), "Q:\\qal\\BIN") << "never refreshed";
    EXPECT_STREQ(CcrGetHomePathCl(1), "C:\\Other\\SBIN") << "each kind reads when first asked";

    inst.write("registry.reg", "");
    EXPECT_EQ(CcrGetHomePathClYrn(0), nullptr);
    inst.write_registry();
    EXPECT_STREQ(CcrGetHomePathClYrn(0), "Q:\\yrn\\BIN") << "a failure is not cached";
}

// An entry that holds the empty text is unfilled: an empty value of a kind without a
// sub-directory is read again on the next call; one with a sub-directory gives that alone.
TEST(HomePath, AnEmptyValueLeavesTheEntryUnfilled) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"InstallPath", ""}}, {kYrnKey, {"InstallPath", ""}}});
    EXPECT_STREQ(CcrGetHomePathCl(2), "");
    EXPECT_STREQ(CcrGetHomePathClYrn(2), "");
    EXPECT_STREQ(CcrGetHomePathCl(0), "BIN");
    EXPECT_STREQ(CcrGetHomePathCl(8), "");
    inst.write_registry();
    EXPECT_STREQ(CcrGetHomePathCl(2), "Q:\\qal");
    EXPECT_STREQ(CcrGetHomePathClYrn(2), "Q:\\yrn");
    EXPECT_STREQ(CcrGetHomePathCl(0), "BIN") << "filled, never refreshed";
    EXPECT_STREQ(CcrGetHomePathCl(8), "");
}

TEST(HomePath, MessageKindFallsBackOnZept) {
    struct Case {
        const char* name;
        std::string registry;
        const char* kind0;
        const char* kind4;
    };
    const std::string zept =
        std::string("[HKEY_LOCAL_MACHINE\\") + kZeptKey + "]\r\n\"InstallPath\"=\"Z:\\\\zept\"\r\n";
    const std::string qal_data =
        std::string("[HKEY_LOCAL_MACHINE\\") + kQalKey + "]\r\n\"DataPath\"=\"Q:\\\\qal\"\r\n";
    const Case cases[] = {
        {"no QAL key", zept, nullptr, "Z:\\zept\\MSG"},
        {"no QAL InstallPath", qal_data + zept, nullptr, "Z:\\zept\\MSG"},
        {"QAL InstallPath too long",
         std::string("[") + kQalKey + "]\n\"InstallPath\"=\"" + std::string(200, 'x') + "\"\n" +
             zept,
         nullptr, "Z:\\zept\\MSG"},
        {"neither", qal_data, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        inst.write("registry.reg", c.registry);
        // Each case needs empty caches: run it in a child process.
        EXPECT_EXIT(
            {
                bool ok = str(CcrGetHomePathCl(0)) == str(c.kind0) &&
                          str(CcrGetHomePathCl(4)) == str(c.kind4);
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(HomePath, NoUsableRegistry) {
    struct Case {
        const char* name;
        const char* file;  // relative to the installation; NULL: the fixture's file, emptied
    };
    const Case cases[] = {{"missing file", "none.reg"}, {"a directory", "qal"}, {"empty", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        if (c.file != nullptr) {
            setenv("QALPORT_REGISTRY", inst.native(c.file).c_str(), 1);
        } else {
            inst.write("registry.reg", "");
        }
        EXPECT_EXIT(
            {
                bool ok = CcrGetHomePathCl(0) == nullptr && CcrGetHomePathCl(4) == nullptr &&
                          str(CcrGetHomePathCl(8)) == "" && CcrGetHomePathClYrn(5) == nullptr &&
                          CcrGetHomePathClYrnDb(0) == nullptr;
                char out[260];
                // Without a home directory the bare file names result.
                ok = ok && CcrGetSysConfigPath("DB01", out) == 0 && str(out) == "DB01.cfg";
                ok = ok && CcrGetSysConfigPath(nullptr, out) == 0 && str(out) == "qalsysconfig";
                ok = ok && CcrGetSysConfigPathYrn("Y1", out) == 0 && str(out) == "Y1.yrn";
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A registry call that fails gives NULL and fills nothing, so the next call reads again; the
// message kind takes the ZEPT installation instead. (Each case uses a kind of its own.)
TEST(HomePath, RegistryFaults) {
    TempInstall inst;
    struct Case {
        const char* plan;
        int8_t kind;
        const char* first;  // NULL: no path
        const char* again;
    };
    const Case cases[] = {
        {"RegOpenKeyExA@1=5", 0, nullptr, "Q:\\qal\\BIN"},
        {"RegQueryValueExA@1=5", 1, nullptr, "Q:\\qal\\SBIN"},
        {"RegOpenKeyExA@1=8", 4, "Q:\\zept\\MSG", "Q:\\zept\\MSG"},
        {"RegOpenKeyExA@1+=2", 3, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        port::fault_set(c.plan);
        EXPECT_EQ(str(CcrGetHomePathCl(c.kind)), str(c.first));
        EXPECT_EQ(str(CcrGetHomePathCl(c.kind)), str(c.again));
        port::fault_set(nullptr);
    }
}

TEST(HomePath, ShiftJisTrailByteInTheRegistry) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"DataPath", "Q:\\\x95\x5C"}}});
    setenv("QALPORT_CODEPAGE", "932", 1);
    EXPECT_EQ(str(CcrGetHomePathCl(5)), "Q:\\\x95\x5C\\ETC");
    setenv("QALPORT_CODEPAGE", "0", 1);
    EXPECT_EQ(str(CcrGetHomePathCl(5)), "Q:\\\x95\x5C\\ETC") << "cached as first built";
}

// Many threads make the first calls at once: each sees a whole entry, and all see the same one.
TEST(HomePath, ConcurrentFirstCalls) {
    TempInstall inst;
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<std::vector<const char*>> seen(kThreads);
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < 21; ++i) {
                int k = (i + t) % 21;  // threads start on different kinds
                const char* p = CcrGetHomePathCl(static_cast<int8_t>(k));
                seen[t].push_back(p);
                if (str(p) != kClExpected[k]) wrong[t] += " Cl" + std::to_string(k) + "=" + str(p);
                if (k < 8) {
                    p = CcrGetHomePathClYrn(k);
                    if (str(p) != kYrnExpected[k]) wrong[t] += " Yrn" + std::to_string(k);
                    p = CcrGetHomePathClYrnDb(k);
                    if (str(p) != str(kYrnDbExpected[k])) wrong[t] += " YrnDb" + std::to_string(k);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], "") << "thread " << t;
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(seen[t][i], CcrGetHomePathCl(static_cast<int8_t>((i + t) % 21)));
    }
}

// ---- Configuration file names ----------------------------------------------------------------

TEST(CcrGetSysConfigPath, Names) {
    struct Case {
        const char* name;
        const char* sysname;
        const char* env_ccr;    // QALSYSTEMNAMECCR, NULL: unset
        const char* env_dummy;  // QALNAMEDUMMY, NULL: unset
        int32_t result;
        const char* path;
    };
    const Case cases[] = {
        {"named", "DB01", nullptr, nullptr, 0, "Q:\\qal\\ETC\\DB01.cfg"},
        {"default", nullptr, nullptr, nullptr, 0, "Q:\\qal\\ETC\\qalsysconfig"},
        {"eight characters", "ABCDEFGH", nullptr, nullptr, 0, "Q:\\qal\\ETC\\ABCDEFGH.cfg"},
        {"one character", "x", nullptr, nullptr, 0, "Q:\\qal\\ETC\\x.cfg"},
        {"nine characters", "ABCDEFGHI", nullptr, nullptr, -1, nullptr},
        {"underscore", "SYS_1", nullptr, nullptr, -1, nullptr},
        {"empty", "", nullptr, nullptr, -1, nullptr},
        {"blank", "DB 1", nullptr, nullptr, -1, nullptr},
        {"dot", "DB.1", nullptr, nullptr, -1, nullptr},
        {"path", "..\\x", nullptr, nullptr, -1, nullptr},
        {"high byte", "DB\xE9", nullptr, nullptr, -1, nullptr},
        {"Shift-JIS", "\x83\x41", nullptr, nullptr, -1, nullptr},
        {"from QALSYSTEMNAMECCR", nullptr, "DB02", nullptr, 0, "Q:\\qal\\ETC\\DB02.cfg"},
        {"caller wins over QALSYSTEMNAMECCR", "DB01", "DB02", nullptr, 0, "Q:\\qal\\ETC\\DB01.cfg"},
        {"bad QALSYSTEMNAMECCR", nullptr, "DB_2", nullptr, -1, nullptr},
        {"QALNAMEDUMMY wins", "DB01", "DB02", "DB03", 0, "Q:\\qal\\ETC\\DB03.cfg"},
        {"QALNAMEDUMMY without a name", nullptr, nullptr, "DB03", 0, "Q:\\qal\\ETC\\DB03.cfg"},
        {"empty QALNAMEDUMMY", nullptr, nullptr, "", -1, nullptr},
        {"empty QALNAMEDUMMY over a name", "DB01", nullptr, "", -1, nullptr},
        {"bad QALNAMEDUMMY", "DB01", nullptr, "toolongname", -1, nullptr},
    };
    TempInstall inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = [](const char* var, const char* v) {
            if (v != nullptr) {
                setenv(var, v, 1);
            } else {
                unsetenv(var);
            }
        };
        set("QALSYSTEMNAMECCR", c.env_ccr);
        set("QALNAMEDUMMY", c.env_dummy);
        char out[260];
        memset(out, '#', sizeof out);
        EXPECT_EQ(CcrGetSysConfigPath(c.sysname, out), c.result);
        if (c.path != nullptr) {
            EXPECT_STREQ(out, c.path);
        } else {
            EXPECT_EQ(out[0], '#') << "untouched on failure";
        }
    }
    unsetenv("QALSYSTEMNAMECCR");
    unsetenv("QALNAMEDUMMY");
    EXPECT_EQ(CcrGetSysConfigPath("DB01", nullptr), -1);
}

TEST(CcrGetSysConfigPath, DataPathOfTheDocument) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"DataPath", "D:\\QD"}}});
    char out[260];
    EXPECT_EQ(CcrGetSysConfigPath("DB01", out), 0);
    EXPECT_STREQ(out, "D:\\QD\\ETC\\DB01.cfg");
    EXPECT_EQ(CcrGetSysConfigPath(nullptr, out), 0);
    EXPECT_STREQ(out, "D:\\QD\\ETC\\qalsysconfig");
}

TEST(CcrGetSysConfigPathYrn, Names) {
    TempInstall inst;
    setenv("QALSYSTEMNAMECCR", "DB02", 1);
    setenv("QALNAMEDUMMY", "DB03", 1);  // neither is consulted here
    struct Case {
        const char* sysname;
        int32_t result;
        const char* path;
    };
    const Case cases[] = {
        {"DB01", 0, "Q:\\yrn\\ETC\\DB01.yrn"},
        {nullptr, 0, "Q:\\yrn\\ETC\\yrnsysconfig"},
        {"ABCDEFGHI", -1, nullptr},
        {"SYS_1", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.sysname));
        char out[260] = "#";
        EXPECT_EQ(CcrGetSysConfigPathYrn(c.sysname, out), c.result);
        EXPECT_STREQ(out, c.path != nullptr ? c.path : "#");
    }
}

// The letters-or-digits check is the C locale's, also under a locale where 0xE9 is a letter.
TEST(CcrGetSysConfigPath, NameCheckIgnoresTheLocale) {
    TempInstall inst;
    std::string cmd =
        "localedef -i fr_FR -f ISO-8859-1 " + inst.native("fr_FR.ISO-8859-1") + " >/dev/null 2>&1";
    (void)system(cmd.c_str());
    setenv("LOCPATH", inst.root().c_str(), 1);
    if (setlocale(LC_CTYPE, "fr_FR.ISO-8859-1") == nullptr) GTEST_SKIP() << "no Latin-1 locale";
    ASSERT_TRUE(isalnum(0xE9)) << "the locale takes 0xE9 for a letter";
    char out[260] = "#";
    EXPECT_EQ(CcrGetSysConfigPath("DB\xE9", out), -1);
    EXPECT_STREQ(out, "#");
    setlocale(LC_CTYPE, "C");
}

}  // namespace
