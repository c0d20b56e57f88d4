// The control-file reader over control files built byte by byte: header checks, lookup, insert
// orders, and failing calls.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "report/ctlfile.h"
#include "report/format.h"
#include "support/install.h"
#include "teskuapi.h"

namespace {

using namespace ccr::msg;
using testing_support::TempInstall;

void put32(std::string& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4, '\0');
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

void put_text(std::string& b, size_t off, const std::string& s) {
    if (b.size() < off + s.size()) b.resize(off + s.size(), '\0');
    memcpy(&b[off], s.data(), s.size());
}

struct RawEntry {
    std::string code;  // up to 8 bytes, NUL padded
    uint32_t number;
    int32_t order;
};

// A control file: header with the index at index_offset, the entries, then any extra bytes.
std::string control_file(const std::vector<RawEntry>& entries, uint32_t index_offset = 64,
                         const std::string& suffix = "(SYSTEMNAME=%s )") {
    std::string b(64, '\0');
    put_text(b, 0, "QALMSGCTL 01");
    put32(b, 16, index_offset);
    put32(b, 20, static_cast<uint32_t>(entries.size() * 16));
    put_text(b, 32, suffix);
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = index_offset + 16 * i;
        put_text(b, at, std::string(8, '\0'));
        put_text(b, at, entries[i].code);
        put32(b, at + 8, entries[i].number);
        put32(b, at + 12, static_cast<uint32_t>(entries[i].order));
    }
    return b;
}

class CtlFile : public ::testing::Test {
  protected:
    // Writes bytes as the control file and opens it.
    int32_t open_file(const std::string& bytes) {
        inst_.write("ctl", bytes);
        fd_ = NTapi_open(inst_.native("ctl").c_str(), NTAPI_O_RDONLY);
        EXPECT_GE(fd_, 0);
        return fd_;
    }
    int32_t header(const std::string& bytes, MsgCtlHeader* h) {
        open_file(bytes);
        char call[kCallNameSize] = "";
        int32_t err = 0;
        return read_control_header(fd_, h, call, &err);
    }
    void TearDown() override {
        if (fd_ >= 0) NTapi_close(fd_);
    }
    TempInstall inst_;
    int32_t fd_ = -1;
};

TEST_F(CtlFile, SoundHeaderIsKept) {
    MsgCtlHeader h{};
    std::string b = control_file({{"02250", 2250, 0}});
    ASSERT_EQ(header(b, &h), kHeaderSound);
    EXPECT_EQ(h.index_offset, 64);
    EXPECT_EQ(h.index_length, 16);
    EXPECT_STREQ(h.suffix_format, "(SYSTEMNAME=%s )");
    EXPECT_EQ(memcmp(&h, b.data(), 64), 0);
}

TEST_F(CtlFile, DamagedHeadersAreRefused) {
    std::string base = control_file({{"1", 1, 0}, {"2", 2, 0}});  // 96 bytes
    struct Case {
        const char* name;
        std::string bytes;
    };
    auto with = [&](size_t off, uint32_t v) {
        std::string b = base;
        put32(b, off, v);
        return b;
    };
    auto suffix = [&](const std::string& s) {
        std::string b = base;
        put_text(b, 32, std::string(32, '\0'));
        put_text(b, 32, s);
        return b;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"short header", base.substr(0, 63)},
        {"index past the end", with(20, 48)},
        {"index offset past the end", with(16, 97)},
        {"length not whole entries", with(20, 24)},
        {"negative offset", with(16, 0xFFFFFFF0u)},
        {"negative length", with(20, 0xFFFFFFF0u)},
        {"offset plus length overflows", with(16, 0x7FFFFFF0u)},
        {"suffix without %s", suffix("(SYSTEMNAME)")},
        {"suffix with two %s", suffix("%s%s")},
        {"suffix with %n", suffix("%s%n")},
        {"suffix with width", suffix("%20s")},
        {"suffix not terminated", suffix(std::string(32, 'x'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgCtlHeader h{};
        memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(header(c.bytes, &h), kHeaderDamaged);
        EXPECT_EQ(h.index_offset, 0x5A5A5A5A);  // untouched
        NTapi_close(fd_);
        fd_ = -1;
    }
    // An empty index anywhere inside the file, and an index that ends exactly at the end, are
    // sound.
    std::string empty_at_end = with(20, 0);
    put32(empty_at_end, 16, 96);
    MsgCtlHeader h{};
    EXPECT_EQ(header(empty_at_end, &h), kHeaderSound);
    NTapi_close(fd_);
    EXPECT_EQ(header(with(16, 64), &h), kHeaderSound);
}

TEST_F(CtlFile, HeaderReadFailureNamesTheCall) {
    open_file(control_file({}));
    port::fault_set("NTapi_read@1=5");
    MsgCtlHeader h{};
    char call[kCallNameSize] = "";
    int32_t err = 0;
    EXPECT_EQ(read_control_header(fd_, &h, call, &err), kHeaderCallFailed);
    port::fault_set(nullptr);
    EXPECT_STREQ(call, "read");
    EXPECT_EQ(err, 5);
}

struct Lookup {
    int32_t result;
    std::string number;
    std::vector<intptr_t> slots;
    std::string call;
    int32_t err;
};

Lookup lookup(int32_t fd, const char* code, std::vector<intptr_t> inserts) {
    NTapi_lseek64(fd, 0, NTAPI_SEEK_SET);
    MsgCtlHeader h{};
    char call[kCallNameSize] = "";
    int32_t err = 0;
    Lookup out;
    EXPECT_EQ(read_control_header(fd, &h, call, &err), kHeaderSound);
    char number[kNumberSize] = "";
    std::vector<intptr_t> slots(kInsertSlots, -7);
    out.result = CcrUmsgLookupCode(fd, h, code, static_cast<int32_t>(inserts.size()),
                                   inserts.data(), number, slots.data(), call, &out.err);
    out.number = number;
    out.slots = slots;
    out.call = call;
    return out;
}

TEST_F(CtlFile, LooksCodesUp) {
    // Index after a gap, entries in no order, a duplicate code, insert orders after the index.
    std::vector<RawEntry> entries = {
        {"300", 3, 0},      {"02250", 2250, 0},  {"12", 4000000000u, 208},
        {"02250", 9999, 0}, {"1234567", 7, 248}, {std::string("8chars!!", 8), 8, 0},
        {"5", 5, 288},
    };
    std::string b = control_file(entries, 96);  // index at 96 to 208
    ASSERT_EQ(b.size(), 96u + 16 * 7);
    b.resize(328, '\0');
    const int32_t swap[] = {2, 1};      // "12"
    const int32_t three[] = {3, 1, 2};  // "1234567"
    const int32_t bad[] = {1, 1};       // "5": not a permutation of 1, 2
    for (int i = 0; i < 2; ++i) put32(b, 208 + 4 * i, static_cast<uint32_t>(swap[i]));
    for (int i = 0; i < 3; ++i) put32(b, 248 + 4 * i, static_cast<uint32_t>(three[i]));
    for (int i = 0; i < 2; ++i) put32(b, 288 + 4 * i, static_cast<uint32_t>(bad[i]));
    open_file(b);

    struct Case {
        const char* code;
        std::vector<intptr_t> inserts;
        int32_t result;
        const char* number;
        std::vector<intptr_t> slots;  // first slots after the lookup
    };
    const Case cases[] = {
        {"02250", {11}, kLookupFound, "2250", {11, -7}},  // the first of two entries
        {"300", {}, kLookupFound, "3", {-7}},
        {"12", {11, 22}, kLookupFound, "4000000000", {22, 11, -7}},
        {"1234567", {11, 22, 33}, kLookupFound, "7", {22, 33, 11, -7}},
        {"5", {11, 22}, kLookupBadOrder, "", {-7, -7}},
        {"5", {11}, kLookupFound, "5", {11, -7}},  // one insert: position 1 alone is sound
        {"0225", {}, kLookupNotFound, "", {}},
        {"022500", {}, kLookupNotFound, "", {}},
        {"8chars!!", {}, kLookupNotFound, "", {}},  // no NUL in the entry: never equal
        {"", {}, kLookupNotFound, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " n=" + std::to_string(c.inserts.size()));
        Lookup r = lookup(fd_, c.code, c.inserts);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.number, c.number);
        for (size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(r.slots[i], c.slots[i]) << i;
    }
}

TEST_F(CtlFile, InsertOrderOutsideTheFileIsRefused) {
    std::string b = control_file({{"1", 1, 100}, {"2", 2, -40}, {"3", 3, 0x7FFFFFF0}});
    b.resize(120, '\0');  // the record at 100 is cut short by the end of the file
    open_file(b);
    for (const char* code : {"1", "2", "3"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(lookup(fd_, code, {1}).result, kLookupBadOrder);
    }
}

// The index is read in pieces of 128 entries: codes in the first, second and last pieces are
// found, and an index cut short by the end of the file ends the search.
TEST_F(CtlFile, SearchesAcrossPieces) {
    std::vector<RawEntry> entries;
    for (uint32_t i = 0; i < 300; ++i) entries.push_back({std::to_string(i), i + 1000, 0});
    open_file(control_file(entries));
    for (int i : {0, 127, 128, 255, 256, 299}) {
        SCOPED_TRACE(i);
        Lookup r = lookup(fd_, std::to_string(i).c_str(), {});
        EXPECT_EQ(r.result, kLookupFound);
        EXPECT_EQ(r.number, std::to_string(i + 1000));
    }
    EXPECT_EQ(lookup(fd_, "300", {}).result, kLookupNotFound);
}

TEST_F(CtlFile, FailingCallsAreNamed) {
    std::string b = control_file({{"1", 1, 80}});
    b.resize(120, '\0');
    put32(b, 80, 1);
    open_file(b);
    struct Case {
        const char* plan;  // counted from the lookup on
        const char* call;
        int32_t err;
    };
    const Case cases[] = {
        {"NTapi_lseek64@1=9", "lseek", 9},    // to the index
        {"NTapi_read@1=5", "read", 5},        // the index
        {"NTapi_lseek64@2=22", "lseek", 22},  // to the insert order
        {"NTapi_read@2=4", "read", 4},        // the insert order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        NTapi_lseek64(fd_, 0, NTAPI_SEEK_SET);
        MsgCtlHeader h{};
        char call[kCallNameSize] = "";
        int32_t err = 0;
        ASSERT_EQ(read_control_header(fd_, &h, call, &err), kHeaderSound);
        char number[kNumberSize] = "";
        intptr_t ins[1] = {1}, slots[kInsertSlots] = {};
        port::fault_set(c.plan);
        EXPECT_EQ(CcrUmsgLookupCode(fd_, h, "1", 1, ins, number, slots, call, &err),
                  kLookupCallFailed);
        port::fault_set(nullptr);
        EXPECT_STREQ(call, c.call);
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
