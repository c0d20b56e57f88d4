// Installed product information: the setup directory, "product.inf", "env.inf" and the execution
// code set, over files written into a temporary installation.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"

using testing_support::TempInstall;

namespace {

// Registry key whose DesPath value names the setup directory. While it is absent, the directory
// lookup falls back to the one of the ZEPT key.
const char* const kSetupKey = "SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server";

// An installation whose setup directory is Q:\setup.
struct SetupInstall : TempInstall {
    // Runs after the TempInstall base is built, so a test can write "setup/product.inf" or
    // "setup/env.inf" through inst and the readers will find it by way of DesPath.
    SetupInstall() { write_registry({{kSetupKey, {"DesPath", win("setup")}}}); }
};

// A registry that names no setup directory at all (no SETUP key and no ZEPT key).
void write_registry_without_setup(const TempInstall& inst) {
    // Writes the registry text directly, with InstallPath under kQalKey as its one value, so
    // neither source of a setup directory is left. Tests call it on an installation already in use
    // to replace the earlier registry.
    inst.write("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" +
                                   std::string(testing_support::kQalKey) +
                                   "]\r\n\"InstallPath\"=\"Q:\\\\qal\"\r\n");
}

// Root passes file permission checks, so a file of mode 000 would still open and the
// unreadable-file case could not fail as expected.
bool running_as_root() { return geteuid() == 0; }

TEST(SetupDirectory, DesPathFirstThenZeptInstallPathThenEmpty) {
    TempInstall inst;
    char out[260];
    // Filling the buffer without a terminator means the string comparison can succeed only if the
    // call writes its own NUL.
    memset(out, 'x', sizeof out);
    CcrGetEditionInfPath(out);
    EXPECT_STREQ(out, "Q:\\zept");  // no SETUP key: the embedded-SQL client's directory

    // DesPath now exists and takes precedence over the ZEPT directory. Both getters must return it
    // unchanged.
    inst.write_registry({{kSetupKey, {"DesPath", "D:\\setup"}}});
    CcrGetEditionInfPath(out);
    EXPECT_STREQ(out, "D:\\setup");
    CcrGetEnvinfPath(out);
    EXPECT_STREQ(out, "D:\\setup");

    write_registry_without_setup(inst);
    // Wipes the D:\setup left by the previous call, so the empty string expected below must come
    // from this call.
    memset(out, 'x', sizeof out);
    CcrGetEnvinfPath(out);
    EXPECT_STREQ(out, "");
}

// One product.inf text with the result and the fields expected afterwards. The fields are checked
// on failure too: a number that was not obtained is -1 and a missing edition is the empty string.
struct EditionCase {
    const char* name;
    std::string content;
    int32_t result;
    int32_t major, minor, micro;
    const char* edition;
};

const std::string kLongJunk(600, 'x');

TEST(EditionInf, Table) {
    // A repeated key takes its last value: MAJOR:1 then MAJOR:7 gives 7, and an empty EDITION
    // after EDITION:X clears the edition and gives -88. A malformed number ends the parse, so
    // "MAJOR: 5" leaves MINOR and MICRO at -1 although their lines are good, whereas an unknown
    // key such as "major" is skipped and the later lines still count. In the long-line case 511
    // filler characters put "MAJOR:9" at the start of the next piece read, where it must not be
    // taken for a line.
    const std::vector<EditionCase> cases = {
        {"plain", "MAJOR:5\nMINOR:0\nMICRO:12\nEDITION:AB\n", 0, 5, 0, 12, "AB"},
        {"crlf and no final line feed", "MAJOR:5\r\nMINOR:0\r\nMICRO:12\r\nEDITION:AB", 0, 5, 0, 12,
         "AB"},
        {"other lines ignored", "# x\nVERSION:9\n\nMAJOR:1\nMINOR:2\nMICRO:3\nEDITION:EE\n", 0, 1,
         2, 3, "EE"},
        {"last line counts", "MAJOR:1\nMAJOR:7\nMINOR:2\nMICRO:3\nEDITION:A\nEDITION:B\n", 0, 7, 2,
         3, "B"},
        {"edition of 16", "MAJOR:1\nMINOR:2\nMICRO:3\nEDITION:0123456789abcdef\n", 0, 1, 2, 3,
         "0123456789abcdef"},
        {"edition of 17", "MAJOR:1\nMINOR:2\nMICRO:3\nEDITION:0123456789abcdefg\n", -88, 1, 2, 3,
         ""},
        {"blank after the colon", "MAJOR: 5\nMINOR:0\nMICRO:12\nEDITION:AB\n", -88, -1, -1, -1, ""},
        {"missing MICRO", "MAJOR:5\nMINOR:0\nEDITION:AB\n", -88, 5, 0, -1, "AB"},
        {"empty edition only", "MAJOR:5\nMINOR:0\nMICRO:1\nEDITION:\n", -88, 5, 0, 1, ""},
        {"empty edition last", "MAJOR:5\nMINOR:0\nMICRO:1\nEDITION:X\nEDITION:\n", -88, 5, 0, 1,
         ""},
        {"lower-case key", "major:5\nMINOR:0\nMICRO:1\nEDITION:X\n", -88, -1, 0, 1, "X"},
        {"leading blank", " MAJOR:5\nMINOR:0\nMICRO:1\nEDITION:X\n", -88, -1, 0, 1, "X"},
        {"number out of range", "MAJOR:2147483648\n", -88, -1, -1, -1, ""},
        {"not a number", "MAJOR:5a\n", -88, -1, -1, -1, ""},
        {"empty file", "", -88, -1, -1, -1, ""},
        // The tail of an over-long line is not a line of its own.
        {"tail of a long line",
         std::string(511, 'x') + "MAJOR:9\nMAJOR:5\nMINOR:0\nMICRO:1\nEDITION:X\n", 0, 5, 0, 1,
         "X"},
        {"number over one piece", "MAJOR:" + std::string(600, '0') + "5\n", -88, -1, -1, -1, ""},
    };
    for (const EditionCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupInstall inst;
        inst.write("setup/product.inf", c.content);
        CcrEditionInf info;
        // The 0x55 pattern is neither -1 nor an empty string, so those values in the failing cases
        // prove that the call reset the structure.
        memset(&info, 0x55, sizeof info);
        int32_t err = 12345;
        EXPECT_EQ(CcrExtGetEditionInf(nullptr, &info, &err), c.result);
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.micro, c.micro);
        EXPECT_STREQ(info.edition, c.edition);
        EXPECT_EQ(err, 12345);  // no open or read failed
    }
}

// The expected outcome for one reader. The value 12345 is what the test puts into err before the
// call, so finding it again means the reader stored nothing.
struct FailureCase {
    const char* name;
    int32_t result;
    int32_t err;  // the error number expected in *err; 12345 when none is stored
};

// Sets up the failing situation of a case in inst; returns false when the case cannot be made.
using Setup = bool (*)(SetupInstall& inst, const char* file);

// The failure comes before any open, so there is a result code but no system error number.
bool no_setup_directory(SetupInstall& inst, const char*) {
    write_registry_without_setup(inst);
    return true;
}
// SetupInstall already names the directory, and leaving the file unwritten is the whole situation.
bool no_file(SetupInstall&, const char*) { return true; }
// A directory stands where the file should be. The table expects the read-error codes -87 and -92
// with EISDIR here, not the open-error codes.
bool file_is_directory(SetupInstall& inst, const char* file) {
    std::error_code ec;
    // The error_code overload reports failure by returning false instead of throwing, and the case
    // is then skipped.
    return std::filesystem::create_directories(inst.native(std::string("setup/") + file), ec);
}
bool file_unreadable(SetupInstall& inst, const char* file) {
    if (running_as_root()) return false;
    inst.write(std::string("setup/") + file, "K=v\n");
    return chmod(inst.native(std::string("setup/") + file).c_str(), 0) == 0;
}
bool open_refused(SetupInstall& inst, const char* file) {
    inst.write(std::string("setup/") + file, "K=v\n");
    // The 13 is the error number the table expects back as EACCES. The fault stays set until the
    // test loop clears it.
    port::fault_set("NTapi_open@1=13");
    return true;
}
bool no_descriptors(SetupInstall& inst, const char* file) {
    inst.write(std::string("setup/") + file, "K=v\n");
    port::fault_set("NTapi_open@1=24");
    return true;
}
bool read_fails(SetupInstall& inst, const char* file) {
    inst.write(std::string("setup/") + file, "K=v\n");
    port::fault_set("NTapi_read@1=5");
    return true;
}
bool path_too_long(SetupInstall& inst, const char*) {
    // The directory has 3 + 250 = 253 characters. With a separator and the file name it grows to
    // 265 for product.inf and 261 for env.inf, both above 260, so the same setup serves both
    // readers.
    inst.write_registry({{kSetupKey, {"DesPath", "D:\\" + std::string(250, 'd')}}});
    return true;
}

// Pairs the expectations of both readers for one situation. Their codes differ by five for the
// same cause, such as -85 and -90 for a missing file, except that a path too long gives -5 from
// both.
struct Failure {
    FailureCase edition;  // CcrExtGetEditionInf
    FailureCase envinf;   // CcrExtGetEnvinfF with mode 0
    Setup setup;
};

TEST(ProductFiles, FailuresOfBothReaders) {
    const std::vector<Failure> cases = {
        {{"no setup directory", -85, 12345},
         {"no setup directory", -90, 12345},
         no_setup_directory},
        {{"no file", -85, ENOENT}, {"no file", -90, ENOENT}, no_file},
        {{"directory", -87, EISDIR}, {"directory", -92, EISDIR}, file_is_directory},
        {{"mode 000", -86, EACCES}, {"mode 000", -91, EACCES}, file_unreadable},
        {{"open refused", -86, EACCES}, {"open refused", -91, EACCES}, open_refused},
        {{"no descriptors", -86, EMFILE}, {"no descriptors", -91, EMFILE}, no_descriptors},
        {{"read error", -87, EIO}, {"read error", -92, EIO}, read_fails},
        {{"path too long", -5, 12345}, {"path too long", -5, 12345}, path_too_long},
    };
    for (const Failure& c : cases) {
        {
            SCOPED_TRACE(c.edition.name);
            SetupInstall inst;
            // A setup that returns false skips the checks, as happens for the unreadable file
            // under root.
            if (c.setup(inst, "product.inf")) {
                CcrEditionInf info;
                int32_t err = 12345;
                EXPECT_EQ(CcrExtGetEditionInf(nullptr, &info, &err), c.edition.result);
                EXPECT_EQ(err, c.edition.err);
                // The structure was not initialised here, so the reader itself must set the
                // "nothing found" values even when it fails before parsing.
                EXPECT_EQ(info.major, -1);
                EXPECT_STREQ(info.edition, "");
            }
            // Faults outlive the installation object, so they are cleared here to keep one from
            // reaching the env.inf half or the next case.
            port::fault_set(nullptr);
        }
        {
            SCOPED_TRACE(c.envinf.name);
            SetupInstall inst;
            if (c.setup(inst, "env.inf")) {
                char out[16];
                memset(out, 'x', sizeof out);
                int32_t err = 12345;
                EXPECT_EQ(CcrExtGetEnvinfF("DB01", "K", out, sizeof out, &err, 0), c.envinf.result);
                EXPECT_EQ(err, c.envinf.err);
                // Compares all 16 bytes, since a failing call must zero the whole buffer and not
                // just its first character.
                EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0'));
            }
            port::fault_set(nullptr);
        }
    }
}

TEST(EditionInf, NullArguments) {
    CcrEditionInf info;
    int32_t err = 0;
    // Both output pointers are required. The first argument may be null, as the successful cases
    // of the table show.
    EXPECT_EQ(CcrExtGetEditionInf(nullptr, nullptr, &err), -94);
    EXPECT_EQ(CcrExtGetEditionInf(nullptr, &info, nullptr), -94);
}

// One env.inf text and one lookup in it. The outsize is the capacity passed to the reader and has
// to hold the value and its NUL.
struct EnvinfCase {
    const char* name;
    std::string content;
    const char* key;
    int32_t outsize;
    int32_t result;
    std::string value;
};

TEST(EnvinfF, Table) {
    const std::string v63(63, 'a');
    // With "K=" this makes a line of 511 characters, exactly one piece, so the line feed arrives
    // in the next piece and must still end the same line.
    const std::string v509(509, 'b');
    const std::string v700(700, 'c');
    // Unlike product.inf, the first matching line wins, and a value longer than one piece is
    // joined. The 700-character value needs 701 bytes, so it fits in 1024 but gives -94 with 700.
    // The key must match right up to the equals sign, which is why "EXEC_LOCALE = japanese" gives
    // -95, and it must have 1 to 20 characters.
    const std::vector<EnvinfCase> cases = {
        {"match", "EXEC_LOCALE=japanese\n", "EXEC_LOCALE", 64, 0, "japanese"},
        {"blanks around the equals sign", "EXEC_LOCALE = japanese\n", "EXEC_LOCALE", 64, -95, ""},
        {"first line wins", "K=1\nK=2\n", "K", 64, 0, "1"},
        {"comment line matches no key", "#K=1\nK=2\n", "K", 64, 0, "2"},
        {"longer key is no match", "KEYX=1\nKEY=2\n", "KEY", 64, 0, "2"},
        {"case-sensitive", "key=1\n", "key", 64, 0, "1"},
        {"case-sensitive miss", "key=1\n", "KEY", 64, -95, ""},
        {"empty value", "K=\n", "K", 64, 0, ""},
        {"value keeps blanks and hashes", "K= a # b \r\n", "K", 64, 0, " a # b "},
        {"crlf", "K=v\r\n", "K", 64, 0, "v"},
        {"no final line feed", "A=1\nK=v", "K", 64, 0, "v"},
        {"value of 63 in 64", "K=" + v63 + "\n", "K", 64, 0, v63},
        {"value of 64 in 64", "K=" + v63 + "a\n", "K", 64, -94, ""},
        {"out size 0", "K=\n", "K", 0, -94, ""},
        {"line of exactly one piece", "K=" + v509 + "\n", "K", 1024, 0, v509},
        {"value over two pieces", "K=" + v700 + "\nX=1\n", "K", 1024, 0, v700},
        {"value over two pieces too long", "K=" + v700 + "\n", "K", 700, -94, ""},
        {"tail of a long line", std::string(511, 'x') + "K=tail\n", "K", 64, -95, ""},
        {"empty file", "", "K", 64, -95, ""},
        {"key of 20", "ABCDEFGHIJKLMNOPQRST=1\n", "ABCDEFGHIJKLMNOPQRST", 64, 0, "1"},
        {"key of 21", "ABCDEFGHIJKLMNOPQRSTU=1\n", "ABCDEFGHIJKLMNOPQRSTU", 64, -94, ""},
        {"empty key", "=1\n", "", 64, -94, ""},
    };
    for (const EnvinfCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupInstall inst;
        inst.write("setup/env.inf", c.content);
        // The extra last byte is a guard outside the size told to the reader. It also keeps the
        // vector non-empty when outsize is 0.
        std::vector<char> out(static_cast<size_t>(c.outsize) + 1, 'x');
        int32_t err = 12345;
        EXPECT_EQ(CcrExtGetEnvinfF(nullptr, c.key, out.data(), c.outsize, &err, 0), c.result);
        EXPECT_EQ(err, 12345);
        EXPECT_EQ(out.back(), 'x');  // nothing beyond out size
        // With outsize 0 the buffer holds just the guard byte and no NUL, so it must not be read
        // as a string.
        if (c.outsize > 0) {
            EXPECT_EQ(std::string(out.data()), c.value);
            if (c.result != 0) {
                EXPECT_EQ(std::string(out.data(), static_cast<size_t>(c.outsize)),
                          std::string(static_cast<size_t>(c.outsize), '\0'));
            }
        }
    }
}

TEST(EnvinfF, MissingFileByModeAndArguments) {
    SetupInstall inst;
    char out[8];
    int32_t err = 0;
    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "K", out, sizeof out, &err, 0), -90);
    EXPECT_EQ(err, ENOENT);
    // Reset so that the ENOENT of the first call cannot satisfy the check after the second. Mode 1
    // changes the result for a missing file from -90 to -1 but still stores the error number.
    err = 0;
    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "K", out, sizeof out, &err, 1), -1);
    EXPECT_EQ(err, ENOENT);

    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, nullptr, out, sizeof out, &err, 0), -94);
    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "K", nullptr, sizeof out, &err, 0), -94);
    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "K", out, sizeof out, nullptr, 0), -94);
    // A bad key is refused before any file or registry is looked at.
    write_registry_without_setup(inst);
    // With no setup directory a valid key would give -90, so getting -94 shows that the key length
    // is checked first.
    EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "ABCDEFGHIJKLMNOPQRSTU", out, sizeof out, &err, 0), -94);
}

// A result of 0 or more is a code set number. A negative one is a failure code in the same
// numbering as CcrExtGetEnvinfF, with the cause left in errno.
struct CodesetCase {
    const char* name;
    std::string content;
    int32_t result;
    int err;  // errno after a failure
};

TEST(ExecCodeset, Table) {
    // The locale is decisive first: japanese gives 1 whatever DEFAULT_CODESET says, even UTF8. Any
    // other locale needs DEFAULT_CODESET, whose unrecognised names give 4 instead of an error. A
    // missing key gives -95 with ENOENT, and a 64-character locale gives -94 with ERANGE.
    const std::vector<CodesetCase> cases = {
        {"japanese locale", "EXEC_LOCALE=japanese\n", 1, 0},
        {"japanese without a code set", "DEFAULT_CODESET=UTF8\nEXEC_LOCALE=japanese\n", 1, 0},
        {"EUC_U90", "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_U90\n", 0, 0},
        {"SJIS", "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n", 1, 0},
        {"UTF8", "EXEC_LOCALE=C\nDEFAULT_CODESET=UTF8\n", 2, 0},
        {"EUC_S90", "EXEC_LOCALE=C\nDEFAULT_CODESET=EUC_S90\n", 3, 0},
        {"other", "EXEC_LOCALE=C\nDEFAULT_CODESET=ISO8859-1\n", 4, 0},
        {"lower case is other", "EXEC_LOCALE=C\nDEFAULT_CODESET=utf8\n", 4, 0},
        {"no locale", "DEFAULT_CODESET=UTF8\n", -95, ENOENT},
        {"no code set", "EXEC_LOCALE=C\n", -95, ENOENT},
        {"locale too long", "EXEC_LOCALE=" + std::string(64, 'l') + "\n", -94, ERANGE},
    };
    for (const CodesetCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupInstall inst;
        inst.write("setup/env.inf", c.content);
        // Cleared so that a value left by the file setup cannot pass for one set by the call.
        errno = 0;
        EXPECT_EQ(CcrExtGetExecCodeset("DB01"), c.result);
        // After a success errno is not compared, so the 0 in those rows is just a filler.
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

TEST(ExecCodeset, FailuresLeaveTheirErrorNumber) {
    {
        SetupInstall inst;  // no env.inf
        errno = 0;
        EXPECT_EQ(CcrExtGetExecCodeset(nullptr), -90);
        EXPECT_EQ(errno, ENOENT);
    }
    {
        SetupInstall inst;
        write_registry_without_setup(inst);
        errno = 0;
        EXPECT_EQ(CcrExtGetExecCodeset(nullptr), -90);
        // CcrExtGetEnvinfF stores no error number when there is no setup directory, yet errno must
        // still be ENOENT here, the same as for a missing file.
        EXPECT_EQ(errno, ENOENT);
    }
    {
        SetupInstall inst;
        inst.write("setup/env.inf", "EXEC_LOCALE=C\n");
        port::fault_set("NTapi_read@1=5");
        errno = 0;
        EXPECT_EQ(CcrExtGetExecCodeset(nullptr), -92);
        EXPECT_EQ(errno, EIO);
        port::fault_set(nullptr);
    }
    {
        SetupInstall inst;
        // This setup ignores its file argument, so null is fine.
        path_too_long(inst, nullptr);
        errno = 0;
        EXPECT_EQ(CcrExtGetExecCodeset(nullptr), -5);
        // As with the missing setup directory, the env.inf reader stores no number for -5, so this
        // errno has to be supplied by CcrExtGetExecCodeset.
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
}

}  // namespace
