// Translation of stored Windows paths into native paths.
#include <errno.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"

namespace {

TEST(NativePath, Translations) {
    setenv("QALPORT_DRIVES", "C=/,d=/srv/d,E=/e/", 1);
    struct Case {
        const char* win;
        int result;
        const char* native;
    };
    const Case cases[] = {
        {"C:\\x\\y", 0, "/x/y"},
        {"c:\\x", 0, "/x"},
        {"C:", 0, "/"},
        {"C:\\", 0, "/"},
        {"D:\\QD\\ETC\\a.cfg", 0, "/srv/d/QD/ETC/a.cfg"},
        {"D:x", 0, "/srv/d/x"},
        {"E:\\y", 0, "/e/y"},
        // A native directory joined with a name by a backslash, as configuration values give it.
        {"/var/log/teskcli\\qalreport.log", 0, "/var/log/teskcli/qalreport.log"},
        {"/var/log/teskcli/\\qalreport.log", 0, "/var/log/teskcli//qalreport.log"},
        {"/a\\b\\c", 0, "/a/b/c"},
        {"/already/native", 0, "/already/native"},
        {"/", 0, "/"},
        {"rel\\a", 0, "rel/a"},
        {"\\top", 0, "/top"},
        {"Z:\\x", ENOENT, nullptr},
        {"\\\\server\\share\\x", ENOENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.win);
        char out[64];
        EXPECT_EQ(port::native_path(c.win, out, sizeof out), c.result);
        if (c.native != nullptr) {
            EXPECT_STREQ(out, c.native);
        }
    }
}

TEST(NativePath, DefaultDriveAndBounds) {
    unsetenv("QALPORT_DRIVES");
    char out[8];
    EXPECT_EQ(port::native_path("C:\\abc", out, sizeof out), 0);
    EXPECT_STREQ(out, "/abc");
    EXPECT_EQ(port::native_path("D:\\abc", out, sizeof out), ENOENT);
    // Seven characters and the terminator fit in 8 bytes; eight do not.
    EXPECT_EQ(port::native_path("C:\\abcdef", out, sizeof out), 0);
    EXPECT_EQ(port::native_path("C:\\abcdefg", out, sizeof out), ENAMETOOLONG);
    EXPECT_EQ(port::native_path(nullptr, out, sizeof out), EINVAL);
}

}  // namespace
