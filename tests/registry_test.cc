// The registry over its .reg text file: the accepted text, the Windows error codes, sizes and
// the handles.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using testing_support::TempInstall;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// Opens key and reads value into a 128-byte buffer (as the library does); returns the first
// failing code, or 0 with the text in *text.
LSTATUS lookup(const char* key, const char* value, std::string* text, DWORD* size = nullptr) {
    HKEY h = nullptr;
    LSTATUS r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h);
    if (r != ERROR_SUCCESS) return r;
    char buf[260] = {};
    DWORD n = 128;
    DWORD type = 0;
    r = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &n);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    if (size != nullptr) *size = n;
    if (r == ERROR_SUCCESS) {
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(n, strlen(buf) + 1) << "the terminator is counted";
        *text = buf;
    }
    return r;
}

TEST(Registry, AcceptedText) {
    struct Case {
        const char* name;
        std::string file;
        const char* key;
        const char* value;
        LSTATUS result;
        const char* text;
    };
    const std::string k = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]";
    const Case cases[] = {
        {"crlf with header", kHeader + k + "\r\n\"P\"=\"C:\\\\Q\"\r\n", "SOFTWARE\\A", "P", 0,
         "C:\\Q"},
        {"lf without header", k + "\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P", 0, "x"},
        {"no final line end", k + "\n\"P\"=\"x\"", "SOFTWARE\\A", "P", 0, "x"},
        {"root left out", "[SOFTWARE\\A]\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P", 0, "x"},
        {"keys and names ignore case", "[hkey_local_machine\\software\\a]\n\"pAtH\"=\"x\"\n",
         "SOFTWARE\\A", "PATH", 0, "x"},
        {"trailing backslash in the key", "[SOFTWARE\\A\\]\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P", 0,
         "x"},
        {"escapes", k + "\n\"P\"=\"a\\\\b\\\"c\\\\\"\n", "SOFTWARE\\A", "P", 0, "a\\b\"c\\"},
        {"blanks around =", k + "\n  \"P\" = \"x y\"  \n", "SOFTWARE\\A", "P", 0, "x y"},
        {"empty value", k + "\n\"P\"=\"\"\n", "SOFTWARE\\A", "P", 0, ""},
        {"comments and blank lines", "; top\n\n" + k + "\n; \"P\"=\"no\"\n\n\"P\"=\"yes\"\n",
         "SOFTWARE\\A", "P", 0, "yes"},
        {"two sections merge", k + "\n\"P\"=\"1\"\n[B]\n\"P\"=\"b\"\n" + k + "\n\"Q\"=\"2\"\n",
         "SOFTWARE\\A", "P", 0, "1"},
        {"later section replaces", k + "\n\"P\"=\"1\"\n" + k + "\n\"p\"=\"2\"\n", "SOFTWARE\\A",
         "P", 0, "2"},
        {"value removed", k + "\n\"P\"=\"1\"\n\"P\"=-\n", "SOFTWARE\\A", "P", ERROR_FILE_NOT_FOUND,
         nullptr},
        {"default value", k + "\n@=\"d\"\n", "SOFTWARE\\A", "", 0, "d"},
        {"other sections' values", k + "\n[SOFTWARE\\B]\n\"P\"=\"b\"\n", "SOFTWARE\\A", "P",
         ERROR_FILE_NOT_FOUND, nullptr},
        {"prefix of a longer key", "[SOFTWARE\\AB]\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P",
         ERROR_FILE_NOT_FOUND, nullptr},
        {"missing key", k + "\n\"P\"=\"x\"\n", "SOFTWARE\\Z", "P", ERROR_FILE_NOT_FOUND, nullptr},
        {"missing value", k + "\n\"P\"=\"x\"\n", "SOFTWARE\\A", "Q", ERROR_FILE_NOT_FOUND, nullptr},
        {"another root", "[HKEY_CURRENT_USER\\SOFTWARE\\A]\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P",
         ERROR_FILE_NOT_FOUND, nullptr},
        {"deleted key", "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P",
         ERROR_FILE_NOT_FOUND, nullptr},
        {"broken header", "[SOFTWARE\\A\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P", ERROR_FILE_NOT_FOUND,
         nullptr},
        // Malformed data: the value is there but cannot be read, never a part of it.
        {"missing closing quote", k + "\n\"P\"=\"C:\\\\Q\n", "SOFTWARE\\A", "P", ERROR_INVALID_DATA,
         nullptr},
        {"unquoted data", k + "\n\"P\"=C:\\Q\n", "SOFTWARE\\A", "P", ERROR_INVALID_DATA, nullptr},
        {"unknown escape", k + "\n\"P\"=\"C:\\Q\"\n", "SOFTWARE\\A", "P", ERROR_INVALID_DATA,
         nullptr},
        {"text after the data", k + "\n\"P\"=\"x\" y\n", "SOFTWARE\\A", "P", ERROR_INVALID_DATA,
         nullptr},
        {"dword data", k + "\n\"P\"=dword:00000001\n", "SOFTWARE\\A", "P", ERROR_INVALID_DATA,
         nullptr},
        {"NUL in the data", k + "\n\"P\"=\"ab" + std::string(1, '\0') + "cd\"\n", "SOFTWARE\\A",
         "P", ERROR_INVALID_DATA, nullptr},
        {"NUL in the name", k + "\n\"P" + std::string(1, '\0') + "X\"=\"x\"\n", "SOFTWARE\\A", "P",
         ERROR_FILE_NOT_FOUND, nullptr},
        {"name without =", k + "\n\"P\"\n\"Q\"=\"q\"\n", "SOFTWARE\\A", "P", ERROR_FILE_NOT_FOUND,
         nullptr},
        {"a huge line does not disturb the next",
         k + "\n\"Big\"=\"" + std::string(100000, 'x') + "\"\n\"P\"=\"x\"\n", "SOFTWARE\\A", "P", 0,
         "x"},
    };
    TempInstall inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write("registry.reg", c.file);
        std::string text = "unchanged";
        EXPECT_EQ(lookup(c.key, c.value, &text), c.result);
        EXPECT_EQ(text, c.text != nullptr ? c.text : "unchanged");
    }
}

TEST(Registry, SizeLimitCountsTheTerminator) {
    TempInstall inst;
    const std::string fits(127, 'a');
    const std::string over(128, 'b');
    inst.write("registry.reg",
               "[SOFTWARE\\A]\n\"Fits\"=\"" + fits + "\"\n\"Over\"=\"" + over + "\"\n");
    std::string text;
    DWORD size = 0;
    EXPECT_EQ(lookup("SOFTWARE\\A", "Fits", &text, &size), ERROR_SUCCESS);
    EXPECT_EQ(text, fits);
    EXPECT_EQ(size, 128u);

    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &h), ERROR_SUCCESS);
    unsigned char buf[260];
    memset(buf, 0xEE, sizeof buf);
    size = 128;
    EXPECT_EQ(RegQueryValueExA(h, "Over", nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 129u) << "the size needed";
    for (unsigned char b : buf) ASSERT_EQ(b, 0xEE) << "nothing written";

    // No buffer: only the size.
    size = 0;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(h, "Over", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 129u);
    EXPECT_EQ(type, REG_SZ);
    // A buffer without a size is refused.
    EXPECT_EQ(RegQueryValueExA(h, "Over", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST(Registry, MissingOrUnreadableFile) {
    TempInstall inst;
    HKEY h = nullptr;
    setenv("QALPORT_REGISTRY", inst.native("none.reg").c_str(), 1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    setenv("QALPORT_REGISTRY", inst.native("registry.reg/below").c_str(), 1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    setenv("QALPORT_REGISTRY", inst.native("qal").c_str(), 1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &h), ERROR_ACCESS_DENIED)
        << "a directory";
    EXPECT_EQ(h, nullptr);
    if (geteuid() != 0) {
        setenv("QALPORT_REGISTRY", inst.native("registry.reg").c_str(), 1);
        chmod(inst.native("registry.reg").c_str(), 0);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, testing_support::kQalKey, 0, KEY_READ, &h),
                  ERROR_ACCESS_DENIED);
    }
}

TEST(Registry, FileIsReadAtEachOpen) {
    TempInstall inst;
    std::string text;
    inst.write("registry.reg", "[SOFTWARE\\A]\n\"P\"=\"one\"\n");
    EXPECT_EQ(lookup("SOFTWARE\\A", "P", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "one");
    inst.write("registry.reg", "[SOFTWARE\\A]\n\"P\"=\"two\"\n");  // same size, same second
    EXPECT_EQ(lookup("SOFTWARE\\A", "P", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "two");
}

TEST(Registry, OpenKeysHoldTheirValuesAndNestKeys) {
    TempInstall inst;
    inst.write("registry.reg", "[SOFTWARE\\A]\n\"P\"=\"a\"\n[SOFTWARE\\A\\B]\n\"P\"=\"b\"\n");
    HKEY a = nullptr;
    HKEY b = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &a), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(a, "B", 0, KEY_READ, &b), ERROR_SUCCESS);
    unlink(inst.native("registry.reg").c_str());
    char buf[16];
    DWORD n = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(a, "P", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "a");
    n = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(b, "p", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
}

TEST(Registry, BadHandlesAndArguments) {
    TempInstall inst;
    HKEY current_user = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
    char buf[16];
    DWORD n = sizeof buf;
    // A live handle of another kind (a file) is no key either.
    inst.write("f", "");
    HANDLE file = CreateFileA(TempInstall::win("f").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (HKEY h : {HKEY{nullptr}, INVALID_HANDLE_VALUE, current_user, file}) {
        EXPECT_EQ(RegQueryValueExA(h, "P", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
        HKEY out = nullptr;
        EXPECT_EQ(RegOpenKeyExA(h, "SOFTWARE", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Registry, Faults) {
    TempInstall inst;
    std::string text;
    port::fault_set("RegOpenKeyExA@2=5,RegQueryValueExA@1=8");
    EXPECT_EQ(lookup(testing_support::kQalKey, "InstallPath", &text), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(lookup(testing_support::kQalKey, "InstallPath", &text), ERROR_ACCESS_DENIED);
    EXPECT_EQ(lookup(testing_support::kQalKey, "InstallPath", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "Q:\\qal");
    port::fault_set(nullptr);
}

// UTF-16 text with a byte-order mark, as little- or big-endian code units.
std::string utf16(const std::u16string& text, bool big_endian = false) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

// The registry editor's own export: UTF-16LE with a byte-order mark and CRLF, values of other
// types running over two lines, text outside ASCII. The library receives the texts as UTF-8.
TEST(Registry, EditorExportInUtf16) {
    TempInstall inst;
    const std::string fixture =
        std::string(TESKCLI_SOURCE_DIR) + "/tests/fixtures/registry-utf16le.reg";
    setenv("QALPORT_REGISTRY", fixture.c_str(), 1);
    std::string text;
    EXPECT_EQ(lookup(testing_support::kQalKey, "InstallPath", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "C:\\Programme\\Quillmora \xC3\x84\\QAL");
    EXPECT_EQ(lookup(testing_support::kQalKey, "DataPath", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "D:\\Daten\\\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(lookup(testing_support::kQalKey, "Lang", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "C");
    EXPECT_EQ(lookup(testing_support::kQalKey, "Components", &text), ERROR_INVALID_DATA);
    EXPECT_EQ(lookup(testing_support::kQalKey, "Build", &text), ERROR_INVALID_DATA);
    EXPECT_EQ(lookup(testing_support::kZeptKey, "InstallPath", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "C:\\Programme\\Quillmora \xC3\x84\\ZEPT");
    char why[512];
    EXPECT_FALSE(port::registry_problem(why, sizeof why)) << why;
    EXPECT_EQ(why, fixture);
    // The home paths come from it as from any registry file.
    const char* etc = CcrGetHomePathCl(5);
    ASSERT_NE(etc, nullptr);
    EXPECT_STREQ(etc, "D:\\Daten\\\xE6\x97\xA5\xE6\x9C\xAC\\ETC");
}

TEST(Registry, CodeSetsOfTheFile) {
    struct Case {
        const char* name;
        std::string file;
        LSTATUS result;
        const char* text;  // UTF-8
    };
    const std::u16string body = u"[SOFTWARE\\A]\r\n\"P\"=\"x\u00E9\U0001F600\"\r\n\"Q\"=\"q\"\r\n";
    std::u16string lone = body;
    lone[lone.find(u'x')] = 0xD800;  // a high surrogate without its partner
    const Case cases[] = {
        {"UTF-8 without a mark", "[SOFTWARE\\A]\n\"P\"=\"x\xC3\xA9\xF0\x9F\x98\x80\"\n", 0,
         "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF[SOFTWARE\\A]\n\"P\"=\"x\xC3\xA9\xF0\x9F\x98\x80\"\n", 0,
         "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16LE", utf16(body), 0, "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16BE", utf16(body, true), 0, "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16LE, editor header", utf16(u"Windows Registry Editor Version 5.00\r\n\r\n" + body),
         0, "x\xC3\xA9\xF0\x9F\x98\x80"},
        // A code unit that is no character leaves its value unreadable, never wrong.
        {"UTF-16LE, lone surrogate", utf16(lone), ERROR_INVALID_DATA, nullptr},
        {"UTF-16LE, odd last byte", utf16(body) + "x", 0, "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16LE without its mark", utf16(body).substr(2), ERROR_FILE_NOT_FOUND, nullptr},
    };
    TempInstall inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write("registry.reg", c.file);
        std::string text = "unchanged";
        EXPECT_EQ(lookup("SOFTWARE\\A", "P", &text), c.result);
        EXPECT_EQ(text, c.text != nullptr ? c.text : "unchanged");
        if (c.result == ERROR_INVALID_DATA) {
            EXPECT_EQ(lookup("SOFTWARE\\A", "Q", &text), ERROR_SUCCESS) << "the next line reads";
            EXPECT_EQ(text, "q");
        }
    }
}

// What a tool tells a user whose registry gives nothing (the library itself stays silent).
TEST(Registry, ProblemsNamedForTheUser) {
    struct Case {
        const char* name;
        std::string file;  // the registry file's text; "" with no_file: there is none
        bool no_file;
        const char* why;  // after "<path>: "; NULL: no problem
    };
    const std::string k = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n";
    const Case cases[] = {
        {"sound", kHeader + k + "\"P\"=\"x\"\r\n\"T\"=hex(2):41,00,\\\r\n  00,00\r\n", false,
         nullptr},
        {"missing", "", true, "missing"},
        {"empty", "", false, "holds no key of HKEY_LOCAL_MACHINE"},
        {"only another root", "[HKEY_CURRENT_USER\\X]\n\"P\"=\"x\"\n", false,
         "holds no key of HKEY_LOCAL_MACHINE"},
        {"missing closing quote", k + "\"P\"=\"x\"\r\n\"Q\"=\"C:\\\\Q\r\n", false,
         "line 3 malformed: the text has no closing quote"},
        {"unknown escape", k + "\"P\"=\"C:\\Q\"\r\n", false,
         "line 2 malformed: the text has a backslash that is neither \\\\ nor \\\""},
        {"unquoted data", k + "\"P\"=C:\\Q\r\n", false,
         "line 2 malformed: the data is neither a quoted text nor dword: or hex: data"},
        {"text after the data", k + "\"P\"=\"x\" y\r\n", false,
         "line 2 malformed: text after the closing quote"},
        {"name without =", k + "\"P\"\r\n", false,
         "line 2 malformed: no '=' after the value's name"},
        {"broken name", k + "\"P=\"x\"\r\n", false,
         "line 2 malformed: no '=' after the value's name"},
        {"unclosed key", "[SOFTWARE\\A\r\n", false, "line 1 malformed: the key has no closing ']'"},
        {"value before any key", "\"P\"=\"x\"\n" + k, false,
         "line 1 malformed: a value before the first [key]"},
        {"stray text", k + "InstallPath=C:\\Q\r\n", false,
         "line 2 malformed: neither a [key], a value nor a comment"},
        {"UTF-16 without its mark", utf16(u"[SOFTWARE\\A]\r\n").substr(2), false,
         "line 1 malformed: UTF-16 text without its byte-order mark"},
        {"UTF-16 lone surrogate", utf16(u"[SOFTWARE\\A]\r\n\"P\"=\"\xDC00\"\r\n"), false,
         "line 2 malformed: a UTF-16 surrogate without its partner"},
        {"too large", k + "\"P\"=\"" + std::string(1 << 20, 'x') + "\"\r\n", false,
         "larger than 1 MiB"},
    };
    TempInstall inst;
    const std::string path = inst.native("registry.reg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        if (!c.no_file) inst.write("registry.reg", c.file);
        char why[512];
        EXPECT_EQ(port::registry_problem(why, sizeof why), c.why != nullptr);
        EXPECT_EQ(why, c.why != nullptr ? path + ": " + c.why : path);
    }
    if (geteuid() != 0) {
        inst.write("registry.reg", k);
        chmod(path.c_str(), 0);
        char why[512];
        EXPECT_TRUE(port::registry_problem(why, sizeof why));
        EXPECT_EQ(why, path + ": not readable (Permission denied)");
    }
    // The line is cut to the buffer, never overrun.
    unlink(path.c_str());
    char small[8];
    EXPECT_TRUE(port::registry_problem(small, sizeof small));
    EXPECT_EQ(std::string(small), path.substr(0, 7));
}

// Many values in one key: each is found, a value set again gives its last text, a removed one is
// gone, and the rest keep their places.
TEST(Registry, ManyValuesInOneKey) {
    TempInstall inst;
    constexpr int kValues = 60000;
    std::string text = "[SOFTWARE\\A]\n";
    for (int i = 0; i < kValues; ++i)
        text += "\"V" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    text += "\"v7\"=\"seven\"\n\"V8\"=-\n\"V8\"=\"eight\"\n\"v9\"=-\n";
    inst.write("registry.reg", text);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &h), ERROR_SUCCESS);
    auto get = [&](const std::string& name) -> std::string {
        char buf[32] = {};
        DWORD n = sizeof buf;
        LSTATUS r =
            RegQueryValueExA(h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n);
        return r == ERROR_SUCCESS ? buf : "error " + std::to_string(r);
    };
    for (int i : {0, 1, 10, 59999, 31337})
        EXPECT_EQ(get("v" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(get("V7"), "seven");
    EXPECT_EQ(get("v8"), "eight");
    EXPECT_EQ(get("V9"), "error 2");
    EXPECT_EQ(get("V60000"), "error 2");
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

}  // namespace
