// ccr env's views of an instance, run as a program in a temporary installation: what it prints
// and its exit status.
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/tool.h"

namespace {

using testing_support::TempInstall;

using Result = testing_support::ToolResult;
using testing_support::ccr;

// An installation with one database system, one YRN system and the product's information files.
struct Instance : TempInstall {
    Instance() {
        write_registry(
            {{"SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server", {"DesPath", win("setup")}}});
        write("qal/ETC/DB01.cfg", "QALPRJCODE=0x10\nQALSYSTEMID=3\nQALMMAPFILE=D:\\maps\n");
        write("qal/ETC/qalsysparm", "QALBUFFERS = 128, 4k\n");
        write("yrn/ETC/YRN1.yrn",
              "YRNSYSTEMID = (2)\nSQLSERVER = (SRV1,\n DB01)\nSQLSERVER = (SRV2, DB02)\n");
        write("setup/product.inf", "MAJOR:5\nMINOR:0\nMICRO:12\nEDITION:Standard\n");
        write("setup/env.inf", "EXEC_LOCALE=C\nDEFAULT_CODESET=SJIS\n");
    }
};

TEST(CcrEnv, Views) {
    struct Case {
        const char* args;
        int status;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"env DB01",
         0,
         {"client environment of DB01\n", "  project code    16 (object-name prefix 1003)\n",
          "  system id       3\n", "  map file        D:\\maps\\DB01.map\n",
          "server environment of DB01 (kind 0)\n  QALPRJCODE = 0x10\n  QALSYSTEMID = 3\n",
          "  QALBUFFERS = 128, 4k\n", "  version         5.0.12\n", "  edition         Standard\n",
          "  DEFAULT_CODESET SJIS\n", "  code set        1 (SJIS)\n"}},
        {"env --yrn YRN1",
         0,
         {"client environment of YRN1 (YRN)\n", "  project code    172 (object-name prefix ac02)\n",
          "  map file        Q:\\qal\\TMP\\YRN1.map\n", "  SQLSERVER = SRV2, DB02\n",
          "SQL servers of YRN1\n  SRV1            DB01\n  SRV2            DB02\n"}},
        {"env DB09",
         1,
         {"ccr env: cannot read the client environment of DB09: Q:\\qal\\ETC\\DB09.cfg does "
          "not exist (code -1)\n"}},
        {"env --yrn DB01",
         1,
         {"ccr env: cannot load the YRN server environment of DB01: Q:\\yrn\\ETC\\DB01.yrn "
          "does not exist (code -1)\n"}},
        {"env DB_1", 2, {"invalid system name 'DB_1'"}},
        {"env --yrn ABCDEFGHI", 2, {"invalid system name 'ABCDEFGHI'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Instance inst;
        Result r = ccr(c.args);
        EXPECT_EQ(r.status, c.status) << r.all();
        for (const std::string& s : c.shown) EXPECT_NE(r.all().find(s), std::string::npos) << s;
    }
}

TEST(CcrEnv, MissingProductInformationFailsTheView) {
    Instance inst;
    inst.write("setup/product.inf", "MAJOR:5\n");
    Result r = ccr("env DB01");
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_EQ(r.err,
              "ccr env: cannot read the product's version: Q:\\setup\\product.inf is malformed "
              "or incomplete (it needs MAJOR:, MINOR:, MICRO: and EDITION: lines) (code -88)\n");
    EXPECT_NE(r.out.find("  system id       3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  code set        1 (SJIS)\n"), std::string::npos) << r.out;
}

}  // namespace
