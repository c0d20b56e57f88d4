// The names of an instance's kernel objects and pipes.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "formats/objname.h"

namespace {

using ccr::env::object_name;
using ccr::env::ObjName;

TEST(ObjectName, EverySuffixForEveryNumber) {
    struct Suffix {
        ObjName which;
        const char* head;  // before the prefix
        const char* tail;  // after it
    };
    const Suffix suffixes[] = {
        {ObjName::kSharedArea, "Global\\", "qal2extmem"},
        {ObjName::kYrnSharedArea, "Global\\", "yrnextmem"},
        {ObjName::kStopEvent, "Global\\", "qal2emstop"},
        {ObjName::kReportMutex, "Global\\", "reportmutex"},
        {ObjName::kRegistrationPipe, "\\\\.\\pipe\\", "qal2pipe_s"},
        {ObjName::kYrnRegistrationPipe, "\\\\.\\pipe\\", "yrnpipe_s"},
        {ObjName::kYrnStopEvent, "Global\\", "yrnemstop"},
    };
    struct Number {
        int32_t prjcode, sysid;
        const char* prefix;
    };
    const Number numbers[] = {
        {0, 0, "0000"},    {15, 9, "0f09"}, {16, 10, "1010"},  {219, 0, "db00"},
        {255, 31, "ff31"}, {1, 5, "0105"},  {172, 31, "ac31"}, {219, 10, "db10"},
    };
    for (const Suffix& s : suffixes) {
        for (const Number& n : numbers) {
            std::string want = std::string(s.head) + n.prefix + s.tail;
            SCOPED_TRACE(want);
            char out[ccr::env::kObjNameSize];
            EXPECT_EQ(object_name(out, sizeof out, s.which, n.prjcode, n.sysid),
                      static_cast<int>(want.size()));
            EXPECT_EQ(std::string(out), want);
            EXPECT_EQ(ccr::env::object_is_pipe(s.which), s.head[0] == '\\');
        }
    }
}

TEST(ObjectName, FixedExamples) {
    char out[ccr::env::kObjNameSize];
    object_name(out, sizeof out, ObjName::kSharedArea, 219, 0);
    EXPECT_STREQ(out, "Global\\db00qal2extmem");
    object_name(out, sizeof out, ObjName::kReportMutex, 0xdb, 0);
    EXPECT_STREQ(out, "Global\\db00reportmutex");
    object_name(out, sizeof out, ObjName::kRegistrationPipe, 0xdb, 0);
    EXPECT_STREQ(out, "\\\\.\\pipe\\db00qal2pipe_s");
}

TEST(ObjectName, KindSelectsTheSharedAreaAndPipe) {
    EXPECT_EQ(ccr::env::shared_area_of(0), ObjName::kSharedArea);
    EXPECT_EQ(ccr::env::shared_area_of(1), ObjName::kYrnSharedArea);
    EXPECT_EQ(ccr::env::shared_area_of(7), ObjName::kYrnSharedArea);
    EXPECT_EQ(ccr::env::registration_pipe_of(0), ObjName::kRegistrationPipe);
    EXPECT_EQ(ccr::env::registration_pipe_of(1), ObjName::kYrnRegistrationPipe);
    EXPECT_EQ(ccr::env::stop_event_of(0), ObjName::kStopEvent);
    EXPECT_EQ(ccr::env::stop_event_of(1), ObjName::kYrnStopEvent);
}

// The prefix alone and the start of the names a server gives its own semaphores.
TEST(ObjectName, Prefixes) {
    const struct {
        uint32_t kind;
        int32_t prjcode, sysid;
        const char* prefix;
        const char* semaphores;
    } cases[] = {
        {0, 219, 1, "db01", "db01qal2"},
        {1, 172, 2, "ac02", "ac02yrn"},
        {0, 15, 31, "0f31", "0f31qal2"},
    };
    for (const auto& c : cases) {
        char out[ccr::env::kObjNameSize];
        EXPECT_EQ(qal_object_prefix(out, sizeof out, c.prjcode, c.sysid), 4);
        EXPECT_STREQ(out, c.prefix);
        EXPECT_EQ(qal_semaphore_prefix(out, sizeof out, c.kind, c.prjcode, c.sysid),
                  static_cast<int>(strlen(c.semaphores)));
        EXPECT_STREQ(out, c.semaphores);
    }
    char small[5];
    EXPECT_EQ(qal_semaphore_prefix(small, sizeof small, 0, 219, 1), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(qal_object_prefix(nullptr, 8, 219, 1), -1);
}

TEST(ObjectName, TooSmallBufferIsRefusedWithoutOverrun) {
    // "Global\db00reportmutex" is 22 characters: 23 bytes fit, 22 do not.
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(object_name(out, 23, ObjName::kReportMutex, 219, 0), 22);
    memset(out, '#', sizeof out);
    EXPECT_EQ(object_name(out, 22, ObjName::kReportMutex, 219, 0), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[22], '#');
    EXPECT_EQ(object_name(nullptr, 64, ObjName::kReportMutex, 219, 0), -1);
    // Numbers outside the instance ranges still give a bounded name.
    char big[ccr::env::kObjNameSize];
    EXPECT_EQ(object_name(big, sizeof big, ObjName::kYrnRegistrationPipe, -1, -2147483647 - 1), 37);
    EXPECT_STREQ(big, "\\\\.\\pipe\\ffffffff-2147483648yrnpipe_s");
}

}  // namespace
