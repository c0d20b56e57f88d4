// The core file layout byte by byte, and the reader on hand-made files of both versions: good
// ones, and every way a file can contradict itself.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corefile.h"
#include "formats/coreformat.h"
#include "support/tool.h"
#include "teskcli.h"

namespace {

using namespace ccr::crash;
using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
void put_text(Bytes& b, size_t at, const char* text) {
    size_t n = strlen(text);
    if (b.size() < at + n) b.resize(at + n);
    memcpy(b.data() + at, text, n);
}

// Version 4: an access violation at 0x00401000, its context, and two regions.
Bytes v4_file() {
    Bytes b;
    put32(b, 0, 0);            // complete
    put32(b, 4, 4);            // version
    put32(b, 8, 0x00401000);   // exception address
    put32(b, 12, 0xC0000005);  // exception code
    put32(b, 16, 1);           // one context record
    put32(b, 20, 2);           // two regions
    put32(b, 24, 0);
    put32(b, 28, 0);
    put32(b, 32 + 0, 0x0001001F);    // context flags
    put32(b, 32 + 176, 0xAAAA0001);  // eax
    put32(b, 32 + 184, 0x00401000);  // eip
    put32(b, 32 + 196, 0x0012FF00);  // esp
    put32(b, 32 + 716, 0);           // thread
    put32(b, 752, 0x00010000);       // region 1: base, size, next
    put32(b, 756, 8);
    put32(b, 760, 752 + 12 + 8);
    put_text(b, 764, "ABCDEFGH");
    put32(b, 772, 0x0012F000);  // region 2
    put32(b, 776, 4);
    put32(b, 780, 772 + 12 + 4);
    put_text(b, 784, "wxyz");
    return b;
}

// Version 5: the same in 64-bit fields, with mapping names.
Bytes v5_file() {
    Bytes b;
    put32(b, 0, 0);
    put32(b, 4, 5);
    put64(b, 8, 0x00007F0000401000);
    put32(b, 16, 0xC00000FD);
    put32(b, 20, 1);
    put32(b, 24, 2);
    put32(b, 28, 0);
    put32(b, 32 + 0, 0x1F);                  // context flags
    put64(b, 32 + 8, 0xAAAA000000000001);    // rax
    put64(b, 32 + 64, 0x00007FFC00001000);   // rsp
    put64(b, 32 + 136, 0x00007F0000401000);  // rip
    put64(b, 32 + 176, 0x00007FFC00000FF8);  // cr2
    put32(b, 32 + 696, 0);                   // thread
    size_t r1 = 32 + 704;
    put64(b, r1, 0x0000555500000000);    // base
    put64(b, r1 + 8, 8);                 // size
    put64(b, r1 + 16, r1 + 32 + 8 + 8);  // next: header, name padded to 8, data
    put32(b, r1 + 24, 0x04);             // PAGE_READWRITE
    put32(b, r1 + 28, 6);                // "[heap]"
    put_text(b, r1 + 32, "[heap]");
    put32(b, r1 + 38, 0);  // padding (two bytes, made by the write above)
    b.resize(r1 + 40);
    put_text(b, r1 + 40, "ABCDEFGH");
    size_t r2 = r1 + 48;
    put64(b, r2, 0x00007FFC00001000);
    put64(b, r2 + 8, 4);
    put64(b, r2 + 16, r2 + 32 + 0 + 4);
    put32(b, r2 + 24, 0x02);
    put32(b, r2 + 28, 0);
    put_text(b, r2 + 32, "wxyz");
    return b;
}

TEST(CoreLayout, StructsMatchTheBytesOfTheFormat) {
    Bytes want = v5_file();
    CoreHeader64 h{};
    h.mark = kCoreComplete;
    h.version = kCoreVersion64;
    h.exc_address = 0x00007F0000401000;
    h.exc_code = 0xC00000FD;
    h.context_count = 1;
    h.region_count = 2;
    EXPECT_EQ(memcmp(&h, want.data(), sizeof h), 0);
    CoreRegion64 r{};
    r.base = 0x0000555500000000;
    r.size = 8;
    r.next = 32 + 704 + 48;
    r.protect = 0x04;
    r.name_size = 6;
    EXPECT_EQ(memcmp(&r, want.data() + 32 + 704, sizeof r), 0);

    Bytes want4 = v4_file();
    CoreHeader32 h4{};
    h4.mark = kCoreComplete;
    h4.version = kCoreVersion32;
    h4.exc_address = 0x00401000;
    h4.exc_code = 0xC0000005;
    h4.context_count = 1;
    h4.region_count = 2;
    EXPECT_EQ(memcmp(&h4, want4.data(), sizeof h4), 0);
    CoreContext32 c4{};
    c4.context.flags = 0x0001001F;
    c4.context.eax = 0xAAAA0001;
    c4.context.eip = 0x00401000;
    c4.context.esp = 0x0012FF00;
    EXPECT_EQ(memcmp(&c4, want4.data() + 32, sizeof c4), 0);
    CoreRegion32 r4{0x00010000, 8, 772};
    EXPECT_EQ(memcmp(&r4, want4.data() + 752, sizeof r4), 0);
}

TEST(CoreReader, ReadsBothVersions) {
    struct Case {
        const char* name;
        Bytes file;
        uint32_t version;
        uint64_t address;
        uint32_t code;
        uint64_t base0, base1;
        const char* name0;
    } const cases[] = {
        {"version 4", v4_file(), 4, 0x00401000, 0xC0000005, 0x00010000, 0x0012F000, ""},
        {"version 5", v5_file(), 5, 0x00007F0000401000, 0xC00000FD, 0x0000555500000000,
         0x00007FFC00001000, "[heap]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corefile::Core core;
        std::string err;
        ASSERT_EQ(corefile::parse(c.file.data(), c.file.size(), &core, &err),
                  corefile::Status::kComplete)
            << err;
        EXPECT_EQ(core.version, c.version);
        EXPECT_EQ(core.exc_address, c.address);
        EXPECT_EQ(core.exc_code, c.code);
        ASSERT_NE(core.context, nullptr);
        ASSERT_EQ(core.regions.size(), 2u);
        EXPECT_EQ(core.regions[0].base, c.base0);
        EXPECT_EQ(core.regions[0].name, c.name0);
        EXPECT_EQ(memcmp(c.file.data() + core.regions[0].data, "ABCDEFGH", 8), 0);
        EXPECT_EQ(core.regions[1].base, c.base1);
        EXPECT_EQ(memcmp(c.file.data() + core.regions[1].data, "wxyz", 4), 0);
        EXPECT_EQ(corefile::region_at(core, c.base0 + 7), &core.regions[0]);
        EXPECT_EQ(corefile::region_at(core, c.base0 + 8), nullptr);
        EXPECT_EQ(corefile::region_at(core, c.base1), &core.regions[1]);
        if (c.version == 4) {
            CcrContextX86 x;
            memcpy(&x, core.context, sizeof x);
            EXPECT_EQ(x.eip, 0x00401000u);
            EXPECT_EQ(x.esp, 0x0012FF00u);
        } else {
            CcrContextX64 x;
            memcpy(&x, core.context, sizeof x);
            EXPECT_EQ(x.rip, 0x00007F0000401000u);
            EXPECT_EQ(x.cr2, 0x00007FFC00000FF8u);
        }
    }
}

TEST(CoreReader, RefusesWhatContradictsItself) {
    const size_t r1 = 32 + 704, r2 = r1 + 48;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        corefile::Status status;
        const char* says;
    } const cases[] = {
        {"shorter than a header", [](Bytes& b) { b.resize(20); }, corefile::Status::kCorrupt,
         "truncated: 20 bytes"},
        {"empty", [](Bytes& b) { b.clear(); }, corefile::Status::kCorrupt, "truncated: 0 bytes"},
        {"unknown version", [](Bytes& b) { put32(b, 4, 7); }, corefile::Status::kCorrupt,
         "unknown format version 7"},
        {"bad completion mark", [](Bytes& b) { put32(b, 0, 0x12345678); },
         corefile::Status::kCorrupt, "bad completion mark 0x12345678"},
        {"two contexts", [](Bytes& b) { put32(b, 20, 2); }, corefile::Status::kCorrupt,
         "2 context records"},
        {"a next offset one too far", [&](Bytes& b) { put64(b, r1 + 16, r2 + 1); },
         corefile::Status::kCorrupt, "does not follow"},
        {"a size that wraps the offsets", [&](Bytes& b) { put64(b, r1 + 8, ~uint64_t{0} - 8); },
         corefile::Status::kCorrupt, "past the end of the address space"},
        {"a name too long", [&](Bytes& b) { put32(b, r1 + 28, 300); }, corefile::Status::kCorrupt,
         "longer than 255"},
        {"regions out of order", [&](Bytes& b) { put64(b, r2, 0x0000555500000004); },
         corefile::Status::kCorrupt, "overlaps or precedes"},
        {"counted regions missing", [](Bytes& b) { put32(b, 24, 3); }, corefile::Status::kCorrupt,
         "the header counts 3 regions, the file holds 2"},
        {"a complete dump cut short", [](Bytes& b) { b.pop_back(); }, corefile::Status::kCorrupt,
         "truncated: the memory of the region record"},
        {"a complete dump cut in its context", [](Bytes& b) { b.resize(100); },
         corefile::Status::kCorrupt, "truncated: the context record"},
        {"an incomplete dump cut short",
         [](Bytes& b) {
             put32(b, 0, kCoreIncomplete);
             put32(b, 24, 0);
             b.pop_back();
         },
         corefile::Status::kIncomplete, ""},
        {"an incomplete dump cut in a record header",
         [&](Bytes& b) {
             put32(b, 0, kCoreIncomplete);
             put32(b, 24, 0);
             b.resize(r2 + 10);
         },
         corefile::Status::kIncomplete, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = v5_file();
        c.damage(b);
        corefile::Core core;
        std::string err;
        EXPECT_EQ(corefile::parse(b.data(), b.size(), &core, &err), c.status);
        if (c.status == corefile::Status::kCorrupt) {
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        } else {
            EXPECT_EQ(core.regions.size(), 1u);  // the first record is whole
            EXPECT_FALSE(core.cut.empty());
        }
    }
}

TEST(CcrCore, SaysWhatIsWrongWithAFile) {
    char tmpl[] = "/tmp/teskcli-core-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string path = tmpl;
    Bytes b = v4_file();
    put32(b, 20, 5);
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    testing_support::ToolResult r = testing_support::ccr("core " + path);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a readable core file: the header counts 5 regions"),
              std::string::npos)
        << r.err;
    unlink(path.c_str());
    r = testing_support::ccr("core " + path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
    r = testing_support::ccr("core");
    EXPECT_EQ(r.status, 2);
    r = testing_support::ccr("core " + path + " --region xyz");
    EXPECT_EQ(r.status, 2);
}

TEST(CcrCore, ShowsAVersion4File) {
    char tmpl[] = "/tmp/teskcli-core-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    Bytes b = v4_file();
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    testing_support::ToolResult r = testing_support::ccr(std::string("core ") + tmpl);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* want :
         {"format version 4 (32-bit), complete",
          "exception: 0xc0000005 ACCESS_VIOLATION at 0x00401000", "eip 0x00401000",
          "esp 0x0012ff00", "regions: 2, 12 bytes of memory", "0x00010000  0x0000000008"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    r = testing_support::ccr(std::string("core ") + tmpl + " --region 0x10004");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0000000000010000  41 42 43 44 45 46 47 48"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("|ABCDEFGH|"), std::string::npos) << r.out;
    unlink(tmpl);
}

}  // namespace
