// One port per process: this program links the shared libraries only (libteskcli.so,
// libteskuapi.so, libteskmsg.so and libteskport.so), as a client program does, and shows that one
// fault plan, set once, acts in all three libraries that call the port.
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"
#include "teskmsg.h"
#include "teskuapi.h"

namespace {

using testing_support::kQalKey;
using testing_support::TempInstall;

struct Outcome {
    std::string locale;  // libteskcli.so: the catalogue's locale from the registry ("C" without it)
    int open_errno;      // libteskuapi.so: 0 when NTapi_open opened the file
    int32_t event;       // libteskmsg.so: the result of an event output
};

Outcome run() {
    Outcome o{};
    CcrUmsgSetLocale();
    char locale[16] = {};
    CcrUmsgGetLocaleInf(locale);
    o.locale = locale;
    errno = 0;
    int32_t fd = NTapi_open(TempInstall::win("qal/TMP/probe.txt").c_str(), NTAPI_O_RDONLY);
    o.open_errno = fd >= 0 ? 0 : errno;
    if (fd >= 0) NTapi_close(fd);
    o.event = TeskmsgReportEvent("jvt00001i:probe", TESKMSG_EVENT_INFORMATION, 0x40000065u, "");
    return o;
}

TEST(OnePort, OnePlanActsInEveryLibrary) {
    TempInstall inst;
    inst.write_registry({{kQalKey, {"Lang", "xx"}}});
    inst.write("qal/TMP/probe.txt", "probe");

    Outcome before = run();
    EXPECT_EQ(before.locale, "xx");
    EXPECT_EQ(before.open_errno, 0);
    EXPECT_EQ(before.event, 0);

    port::fault_set("RegOpenKeyExA@1+=5,NTapi_open@1+=13,TeskmsgReportEvent@1+=5");
    Outcome during = run();
    port::fault_set(nullptr);
    EXPECT_EQ(during.locale, "C");
    EXPECT_EQ(during.open_errno, EACCES);
    EXPECT_NE(during.event, 0);

    Outcome after = run();
    EXPECT_EQ(after.locale, "xx");
    EXPECT_EQ(after.open_errno, 0);
    EXPECT_EQ(after.event, 0);
}

}  // namespace
