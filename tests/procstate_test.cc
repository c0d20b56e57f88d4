// The process state: the error record, the attached-system list and its lookups, the shared-area
// address translations and the release of the first system's view.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include <gtest/gtest.h>

#include "state/procstate.h"
#include "support/install.h"
#include "teskcli.h"

namespace {

using namespace ccr::ext;
using testing_support::TempInstall;

void* const kAllOnes = reinterpret_cast<void*>(~uintptr_t{0});

// Entries made by a test, taken out of the list and freed again at its end.
class ListFixture : public ::testing::Test {
  protected:
    ~ListFixture() override {
        for (CcrSysEntry* e : made_) {
            entry_unlink(e);
            entry_free(e);
        }
    }
    CcrSysEntry* add(uint32_t kind, const char* name) {
        CcrSysEntry* e = entry_create(kind, name);
        entry_link(e);
        made_.push_back(e);
        return e;
    }
    std::vector<CcrSysEntry*> made_;
};

TEST(ErrorRecord, StoresTheFourValuesInRecordOrder) {
    EXPECT_EQ(CcrExtGetError(), 0);
    static const char kFile[] = "pipe";
    static const char kCall[] = "WaitNamedPipe";
    CcrExtSetErrEx(kFile, 120, kCall, 231);
    EXPECT_EQ(g_state.error.file, kFile);  // kept, not copied
    EXPECT_EQ(g_state.error.line, 120);
    EXPECT_EQ(g_state.error.err, 231);
    EXPECT_EQ(g_state.error.call, kCall);
    // Record order: file, line, error number, call name.
    const auto* raw = reinterpret_cast<const uint8_t*>(&g_state.error);
    const char* file_at_0;
    memcpy(&file_at_0, raw + offsetof(ErrorRecord, file), sizeof file_at_0);
    EXPECT_EQ(file_at_0, kFile);
    EXPECT_LT(offsetof(ErrorRecord, line), offsetof(ErrorRecord, err));
    EXPECT_LT(offsetof(ErrorRecord, err), offsetof(ErrorRecord, call));
    EXPECT_EQ(CcrExtGetError(), 0);  // the detail is not the record
}

TEST(Translation, OffsetsAndAddresses) {
    CcrSysEntry e{};
    alignas(8) uint8_t area[0x100];
    e.view = area;
    struct Case {
        uint32_t offset;
        void* addr;
    };
    const Case cases[] = {{0, nullptr}, {1, area + 1}, {0x80, area + 0x80}, {0xff, area + 0xff}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(CcrExtOffsetToAddrC(&e, c.offset), c.addr);
        EXPECT_EQ(CcrExtAddrToOffsetC(&e, c.addr), c.offset);
    }
    EXPECT_EQ(CcrExtOffsetToAddrC(nullptr, 5), nullptr);
    EXPECT_EQ(CcrExtAddrToOffsetC(nullptr, area), 0u);
    // An entry that has mapped no area has no addresses in it.
    CcrSysEntry unmapped{};
    EXPECT_EQ(CcrExtOffsetToAddrC(&unmapped, 5), nullptr);
    EXPECT_EQ(CcrExtAddrToOffsetC(&unmapped, area), 0u);
}

TEST(Translation, RunIdDataOnlyWhileTheRunIdIsInUse) {
    // A raw process slot: in-use flags are 32-bit words from byte 0x1088, one per run id.
    std::vector<uint8_t> slot(0x1088 + 512 * 4 + 16, 0);
    auto set_flag = [&](int runid, uint32_t v) { memcpy(&slot[0x1088 + 4 * runid], &v, 4); };
    set_flag(0, 1);
    set_flag(7, 0xffffffffu);
    set_flag(511, 2);
    // Bytes just outside the table are set, so that a read past either end would be noticed.
    memset(&slot[0x1084], 0xff, 4);
    memset(&slot[0x1088 + 512 * 4], 0xff, 4);
    alignas(8) uint8_t area[0x40];
    CcrSysEntry e{};
    e.view = area;
    e.slot = slot.data();
    struct Case {
        int32_t runid;
        uint32_t offset;
        void* want;
    };
    const Case cases[] = {
        {0, 0x10, area + 0x10}, {7, 0x20, area + 0x20}, {511, 0x30, area + 0x30},
        {1, 0x10, kAllOnes},    {510, 0x10, kAllOnes},  {5, 0, nullptr},  // offset 0: no look
        {-1, 0x10, kAllOnes},   {512, 0x10, kAllOnes},  {INT32_MIN, 0x10, kAllOnes},
        {-1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runid);
        EXPECT_EQ(CcrExtOffsetToAddrC4RunIdt(&e, c.runid, c.offset), c.want);
    }
    e.view = nullptr;
    EXPECT_EQ(CcrExtOffsetToAddrC4RunIdt(&e, 0, 0x10), nullptr);
    CcrSysEntry unregistered{};
    EXPECT_EQ(CcrExtOffsetToAddrC4RunIdt(&unregistered, 0, 0x10), kAllOnes);
    EXPECT_EQ(CcrExtOffsetToAddrC4RunIdt(nullptr, 0, 0x10), kAllOnes);
}

TEST_F(ListFixture, FirstEntryMarksTheListAndNewEntriesGoFirst) {
    EXPECT_EQ(g_state.head, nullptr);
    EXPECT_EQ(memcmp(g_state.list_tag, "\0\0\0\0", 4), 0);
    CcrSysEntry* a = add(0, "DB01");
    EXPECT_EQ(memcmp(g_state.list_tag, "FACR", 4), 0);
    EXPECT_EQ(memcmp(a->tag, "FACS", 4), 0);
    CcrSysEntry* b = add(1, "DB01");
    EXPECT_EQ(g_state.head, b);
    EXPECT_EQ(b->next, a);
    EXPECT_TRUE(entry_listed(a));
    entry_unlink(a);
    EXPECT_FALSE(entry_listed(a));
    EXPECT_EQ(b->next, nullptr);
    CcrSysEntry stranger{};
    EXPECT_FALSE(entry_listed(&stranger));
    EXPECT_FALSE(entry_listed(nullptr));
}

TEST_F(ListFixture, LookupByKindAndName) {
    CcrSysEntry* dflt0 = add(0, nullptr);
    CcrSysEntry* db1_0 = add(0, "DB1");
    CcrSysEntry* db1_1 = add(1, "DB1");
    CcrSysEntry* long0 = add(0, "ABCDEFGHIJKLMNOPQRS");  // cut to 15 characters
    CcrSysEntry* newer = add(0, "DB1");                  // found before the older one
    struct Case {
        uint32_t kind;
        const char* name;
        CcrSysEntry* want;
    };
    const Case cases[] = {
        {0, nullptr, dflt0},
        {0, "", dflt0},
        {1, nullptr, nullptr},  // no default entry of kind 1
        {0, "DB1", newer},
        {1, "DB1", db1_1},
        {2, "DB1", nullptr},  // kinds compare by value
        {0, "db1", nullptr},
        {0, "DB", nullptr},
        {0, "ABCDEFGHIJKLMNO", long0},
        {0, "ABCDEFGHIJKLMNOP", nullptr},  // the 16th character meets the entry's NUL
        {0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(entry_find(c.kind, c.name), c.want);
    }
    EXPECT_STREQ(long0->sysname, "ABCDEFGHIJKLMNO");
    (void)db1_0;
}

TEST_F(ListFixture, DetachLeavesUnregisteredOrUnmappedEntriesAlone) {
    CcrDetachQalNT();  // empty list
    CcrSysEntry* e = add(0, "DB1");
    e->mapping = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
    CcrDetachQalNT();  // no slot
    EXPECT_EQ(e->mapping, reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    std::vector<uint8_t> slot(0x100, 0);
    e->slot = slot.data();
    for (uint64_t recorded : {uint64_t{0}, ~uint64_t{0}}) {
        memcpy(&slot[0x20], &recorded, 8);
        CcrDetachQalNT();
        EXPECT_EQ(e->slot, slot.data());
        EXPECT_EQ(e->mapping, reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    }
    e->slot = nullptr;
}

// A registered entry: a real shared area whose slot (at 0x1000) records where it was mapped.
struct Mapped {
    explicit Mapped(const char* name) {
        mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x4000, name);
        view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        uint64_t at = reinterpret_cast<uintptr_t>(view);
        memcpy(view + 0x1000 + 0x20, &at, 8);
    }
    HANDLE mapping;
    uint8_t* view;
};

bool mapped(const void* p) {
    unsigned char v;
    return mincore(const_cast<void*>(p), 1, &v) == 0;
}

TEST_F(ListFixture, DetachReleasesOnlyTheFirstEntrysView) {
    TempInstall inst;
    Mapped older("Global\\db00qal2extmem");
    Mapped newer("Global\\db01qal2extmem");
    ASSERT_NE(older.view, nullptr);
    ASSERT_NE(newer.view, nullptr);
    CcrSysEntry* o = add(0, "DB0");
    o->view = older.view;
    o->slot = older.view + 0x1000;
    o->mapping = older.mapping;
    CcrSysEntry* n = add(0, "DB1");  // the list's first entry
    n->view = newer.view;
    n->slot = newer.view + 0x1000;
    n->mapping = newer.mapping;

    CcrDetachQalNT();
    EXPECT_FALSE(mapped(newer.view));
    EXPECT_TRUE(mapped(older.view));
    EXPECT_EQ(n->slot, nullptr);  // no view left in this process
    EXPECT_EQ(n->mapping, nullptr);
    EXPECT_TRUE(entry_listed(n));  // the entry itself stays
    EXPECT_EQ(o->slot, older.view + 0x1000);
    CcrDetachQalNT();  // a second call finds nothing to release
    EXPECT_TRUE(mapped(older.view));
    UnmapViewOfFile(older.view);
    CloseHandle(older.mapping);
}

}  // namespace
