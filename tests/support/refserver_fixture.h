// A test fixture with a temporary installation that holds system DB01 (project code 219,
// system id 1) and DB02 (219, 2), and qalrefd serving DB01 once start() is called.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/install.h"
#include "support/refserver.h"

namespace testing_support {

class RefServerTest : public ::testing::Test {
  protected:
    RefServerTest() {
        install.write("qal/ETC/DB01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n");
        install.write("qal/ETC/DB02.cfg", "QALPRJCODE=219\nQALSYSTEMID=2\n");
    }
    // Starts qalrefd for DB01 with extra arguments and maps its area.
    bool start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--system", "DB01"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!server.start(args, area)) {
            ADD_FAILURE() << "qalrefd did not start: " << server.output();
            return false;
        }
        return view.open(area);
    }

    TempInstall install;
    const std::string area = area_name(219, 1);
    const std::string pipe = pipe_name(219, 1);
    RefServer server{install};
    AreaView view;
};

}  // namespace testing_support
