// Directories in configuration values, end to end: every place where the library joins a
// configured directory with a file name, each given the directory in three forms (a native
// directory, a Windows directory on a mapped drive, a native directory with a trailing slash).
// The file must be read or written in that directory, and no file whose name holds a backslash
// may appear anywhere in the installation.
#include <string.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/ulog.h"
#include "support/catalogue.h"
#include "support/drive.h"
#include "support/install.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kQalKey;
using testing_support::TempInstall;

const char* const kSetupKey = "SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server";

enum class Place {
    kReportLog,   // QALREPORT: the report log and its switch to ".old"
    kCatalogue,   // InstallPath: MSG\<locale>\qalmsgctl and ostrabase
    kConfigFile,  // DataPath: ETC\<name>.cfg
    kMapFile,     // QALMMAPFILE: <name>.map of the client environment
    kParameters,  // QALSYSPARM: qalsysparm
    kProductInf,  // DesPath: product.inf
    kEnvInf,      // DesPath: env.inf
};

enum class Form { kNative, kWindows, kNativeSlash };

struct Case {
    const char* name;
    Place place;
    Form form;
};

// The directory rel (under the installation's root) written as form gives it.
std::string directory(const TempInstall& inst, const std::string& rel, Form form) {
    switch (form) {
        case Form::kNative:
            return inst.native(rel);
        case Form::kWindows:
            return TempInstall::win(rel);
        case Form::kNativeSlash:
            return inst.native(rel) + "/";
    }
    return "";
}

// The names of files and folders under root that hold a backslash.
std::vector<std::string> backslash_names(const std::string& root) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().filename().string();
        if (name.find('\\') != std::string::npos) out.push_back(e.path().string());
    }
    return out;
}

// The content of the file that the library names by path, read through the library's own file
// calls: proves that the path it made reaches that file.
std::string read_through_library(const char* path) {
    int32_t fd = NTapi_open(path, 0);
    if (fd < 0) return "(cannot open)";
    char buf[256];
    int32_t n = NTapi_read(fd, buf, sizeof buf);
    NTapi_close(fd);
    return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "(cannot read)";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NativeDirectory : public ::testing::TestWithParam<Case> {
  protected:
    ~NativeDirectory() override { CcrUlogTermEnv(); }
    TempInstall inst_;
};

TEST_P(NativeDirectory, FileIsInTheConfiguredDirectory) {
    const Case& c = GetParam();
    switch (c.place) {
        case Place::kReportLog: {
            fs::create_directories(inst_.native("var/rep"));
            const std::string a = "jvt00001i:first";
            // The second record does not fit beside the first: the log is switched.
            inst_.write("qal/ETC/DB1.cfg", "QALREPORT=" + directory(inst_, "var/rep", c.form) +
                                               "\nQALREPORTSIZE=60\n");
            ASSERT_EQ(ccr::msg::CcrUlogSetupEnv("DB1"), 0);
            ASSERT_EQ(ccr::msg::CcrUlogWriteText(a.c_str()), ccr::msg::UlogResult::kWritten);
            EXPECT_NE(inst_.read("var/rep/DB1.log").find("INFO: jvt00001i:first\r\n"),
                      std::string::npos);
            ASSERT_EQ(ccr::msg::CcrUlogWriteText("jvt00001i:second"),
                      ccr::msg::UlogResult::kWritten);
            EXPECT_NE(inst_.read("var/rep/DB1.old").find("jvt00001i:first"), std::string::npos);
            EXPECT_NE(inst_.read("var/rep/DB1.log").find("jvt00001i:second"), std::string::npos);
            EXPECT_EQ(inst_.read("var/rep/DB1.log").find("jvt00001i:first"), std::string::npos);
            break;
        }
        case Place::kCatalogue: {
            testing_support::install_catalogue(inst_, "00001 1 0 jvt00001i:ready%s\n");
            inst_.write_registry({{kQalKey, {"InstallPath", directory(inst_, "qal", c.form)}}});
            ASSERT_EQ(CcrUmsgOpen(), 0);
            char buf[CCR_UMSG_TEXT_SIZE] = "";
            EXPECT_EQ(CcrUmsgIntMake("00001", 0, nullptr, buf), 0);
            EXPECT_STREQ(buf, "jvt00001i:ready");
            CcrUmsgClose();
            break;
        }
        case Place::kConfigFile: {
            inst_.write("data/ETC/DB1.cfg", "QALPRJCODE=7\nQALSYSTEMID=3\n");
            inst_.write("qal/ETC/DB1.cfg", "QALPRJCODE=1\n");  // not the configured one
            inst_.write_registry({{kQalKey, {"DataPath", directory(inst_, "data", c.form)}}});
            int32_t project = 0;
            int32_t sysid = 0;
            ASSERT_EQ(CcrReadEnvFileForCl("DB1", &project, &sysid, nullptr, 0, 0), 0);
            EXPECT_EQ(project, 7);
            EXPECT_EQ(sysid, 3);
            break;
        }
        case Place::kMapFile: {
            inst_.write("qal/ETC/DB1.cfg",
                        "QALMMAPFILE=" + directory(inst_, "var/map", c.form) + "\n");
            inst_.write("var/map/DB1.map", "the map");
            int32_t project = 0;
            int32_t sysid = 0;
            char map[1024] = "";
            ASSERT_EQ(CcrReadEnvFileForCl("DB1", &project, &sysid, map, 0, 0), 0);
            EXPECT_EQ(read_through_library(map), "the map") << map;
            break;
        }
        case Place::kParameters: {
            inst_.write("qal/ETC/DB1.cfg",
                        "QALSYSPARM=" + directory(inst_, "var/parm", c.form) + "\n");
            inst_.write("var/parm/qalsysparm", "P=1\n");
            inst_.write("qal/ETC/qalsysparm", "Q=1\n");  // beside the configuration: not read
            CcrSysEntry* entry = nullptr;
            ASSERT_EQ(CcrExtOpenEnvFileF("DB1", &entry, 0), 0);
            EXPECT_NE(CcrExtGetQalEnv("P", entry), nullptr);
            EXPECT_EQ(CcrExtGetQalEnv("Q", entry), nullptr);
            break;
        }
        case Place::kProductInf: {
            inst_.write_registry({{kSetupKey, {"DesPath", directory(inst_, "setup", c.form)}}});
            inst_.write("setup/product.inf", "MAJOR:9\nMINOR:2\nMICRO:1\nEDITION:Std\n");
            CcrEditionInf info;
            int32_t err = 0;
            ASSERT_EQ(CcrExtGetEditionInf(nullptr, &info, &err), 0);
            EXPECT_EQ(info.major, 9);
            EXPECT_EQ(info.minor, 2);
            EXPECT_EQ(info.micro, 1);
            EXPECT_STREQ(info.edition, "Std");
            break;
        }
        case Place::kEnvInf: {
            inst_.write_registry({{kSetupKey, {"DesPath", directory(inst_, "setup", c.form)}}});
            inst_.write("setup/env.inf", "CODESET=UTF8\n");
            char out[64] = "";
            int32_t err = 0;
            ASSERT_EQ(CcrExtGetEnvinfF(nullptr, "CODESET", out, sizeof out, &err, 0), 0);
            EXPECT_STREQ(out, "UTF8");
            break;
        }
    }
    EXPECT_EQ(backslash_names(inst_.root()), std::vector<std::string>{});
}

std::vector<Case> all_cases() {
    struct P {
        const char* name;
        Place place;
    };
    struct F {
        const char* name;
        Form form;
    };
    static const P places[] = {
        {"ReportLog", Place::kReportLog},   {"Catalogue", Place::kCatalogue},
        {"ConfigFile", Place::kConfigFile}, {"MapFile", Place::kMapFile},
        {"Parameters", Place::kParameters}, {"ProductInf", Place::kProductInf},
        {"EnvInf", Place::kEnvInf},
    };
    static const F forms[] = {{"Native", Form::kNative},
                              {"WindowsDrive", Form::kWindows},
                              {"NativeSlash", Form::kNativeSlash}};
    static std::vector<std::string> names;
    std::vector<Case> out;
    names.reserve(std::size(places) * std::size(forms));
    for (const P& p : places) {
        for (const F& f : forms) {
            names.push_back(std::string(p.name) + "_" + f.name);
            out.push_back({names.back().c_str(), p.place, f.form});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Places, NativeDirectory, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The root directory "\" (drive C's root) as the parameter directory names C:\qalsysparm, not
// a qalsysparm in the current directory.
TEST(NativeDirectoryRoot, ParameterFileInTheRootOfDriveC) {
    TempInstall inst;
    setenv("QALPORT_DRIVES", ("C=" + inst.native("croot") + ",Q=" + inst.root()).c_str(), 1);
    inst.write("qal/ETC/DB1.cfg", "QALSYSPARM=\\\n");
    inst.write("croot/qalsysparm", "P=1\n");
    inst.write("qal/ETC/qalsysparm", "Q=1\n");  // the current directory's: not read
    testing_support::Cwd cwd(inst.native("qal/ETC"));
    CcrSysEntry* entry = nullptr;
    ASSERT_EQ(CcrExtOpenEnvFileF("DB1", &entry, 0), 0);
    EXPECT_NE(CcrExtGetQalEnv("P", entry), nullptr);
    EXPECT_EQ(CcrExtGetQalEnv("Q", entry), nullptr);
}

}  // namespace
