// The release of the first attached system's view: only the entry's own view is unmapped,
// whatever address its slot in the shared area records.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "state/procstate.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using namespace ccr::ext;
using testing_support::TempInstall;

bool mapped(const void* p) {
    unsigned char v;
    return mincore(const_cast<void*>(p), 1, &v) == 0;
}

// A shared area mapped by this process, its slot at 0x1000.
struct Area {
    explicit Area(const char* name) {
        mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x4000, name);
        view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    void record(uint64_t at) const { memcpy(view + 0x1000 + kSlotViewAddress, &at, 8); }
    HANDLE mapping;
    uint8_t* view;
};

TEST(Detach, UnmapsOnlyTheEntrysOwnView) {
    enum class Recorded { kOwn, kOther };
    struct Case {
        const char* name;
        Recorded recorded;
    } const cases[] = {
        {"slot agrees with the entry's view", Recorded::kOwn},
        {"slot names another view of the process", Recorded::kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Area own("Global\\db00qal2extmem");
        Area other("Global\\db01qal2extmem");  // a view the entry does not own
        ASSERT_NE(own.view, nullptr);
        ASSERT_NE(other.view, nullptr);
        own.record(
            reinterpret_cast<uintptr_t>(c.recorded == Recorded::kOwn ? own.view : other.view));

        CcrSysEntry* e = entry_create(0, "DB0");
        ASSERT_NE(e, nullptr);
        e->view = own.view;
        e->slot = own.view + 0x1000;
        e->mapping = own.mapping;
        entry_link(e);

        CcrDetachQalNT();
        EXPECT_FALSE(mapped(own.view));
        EXPECT_TRUE(mapped(other.view));
        EXPECT_EQ(e->view, nullptr);
        EXPECT_EQ(e->slot, nullptr);
        EXPECT_EQ(e->mapping, nullptr);  // its handle was closed with the view
        other.view[0] = 1;               // still the process's memory

        entry_unlink(e);
        entry_free(e);
        UnmapViewOfFile(other.view);
        CloseHandle(other.mapping);
    }
}

}  // namespace
