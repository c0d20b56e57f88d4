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

}  // namespace
