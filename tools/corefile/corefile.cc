#include "corefile.h"

#include <stdio.h>
#include <string.h>

#include "formats/coreformat.h"

namespace corefile {

namespace {

using namespace ccr::crash;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

std::string at(const char* what, uint64_t offset) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s at offset %llu", what, static_cast<unsigned long long>(offset));
    return buf;
}

}  // namespace

Status parse(const uint8_t* data, size_t size, Core* out, std::string* error) {
    *out = Core{};
    auto corrupt = [&](std::string why) {
        *error = std::move(why);
        return Status::kCorrupt;
    };
    if (size < kCoreHeaderSize) {
        char buf[96];
        snprintf(buf, sizeof buf, "truncated: %zu bytes, the header alone takes %zu", size,
                 kCoreHeaderSize);
        return corrupt(buf);
    }
    const uint32_t mark = le32(data);
    out->version = le32(data + 4);
    const bool v5 = out->version == kCoreVersion64;
    if (out->version != kCoreVersion32 && !v5) {
        char buf[64];
        snprintf(buf, sizeof buf, "unknown format version %u", out->version);
        return corrupt(buf);
    }
    if (mark != kCoreComplete && mark != kCoreIncomplete) {
        char buf[64];
        snprintf(buf, sizeof buf, "bad completion mark 0x%08x", mark);
        return corrupt(buf);
    }
    out->complete = mark == kCoreComplete;
    if (v5) {
        out->exc_address = le64(data + offsetof(CoreHeader64, exc_address));
        out->exc_code = le32(data + offsetof(CoreHeader64, exc_code));
        out->context_count = le32(data + offsetof(CoreHeader64, context_count));
        out->region_count = le32(data + offsetof(CoreHeader64, region_count));
    } else {
        out->exc_address = le32(data + offsetof(CoreHeader32, exc_address));
        out->exc_code = le32(data + offsetof(CoreHeader32, exc_code));
        out->context_count = le32(data + offsetof(CoreHeader32, context_count));
        out->region_count = le32(data + offsetof(CoreHeader32, region_count));
    }
    if (out->context_count > 1) {
        char buf[64];
        snprintf(buf, sizeof buf, "%u context records (a dump holds at most one)",
                 out->context_count);
        return corrupt(buf);
    }

    // A record that the file ends in the middle of: the expected end of an incomplete dump,
    // and corruption in a complete one.
    auto cut_short = [&](std::string why) {
        if (out->complete) return corrupt("truncated: " + why);
        out->cut = std::move(why);
        return Status::kIncomplete;
    };

    const uint64_t context_record = v5 ? sizeof(CoreContext64) : sizeof(CoreContext32);
    uint64_t off = kCoreHeaderSize;
    if (out->context_count == 1) {
        if (size - off < context_record) return cut_short(at("the context record", off));
        out->context = data + off;
        out->context_size = v5 ? sizeof(CoreContextX64) : sizeof(CoreContextX86);
        off += context_record;
    }

    const uint64_t head = v5 ? sizeof(CoreRegion64) : sizeof(CoreRegion32);
    const uint64_t space_end = v5 ? ~uint64_t{0} : uint64_t{0xFFFFFFFFu};
    uint64_t prev_end = 0;
    while (off < size) {
        if (size - off < head) return cut_short(at("the region record header", off));
        const uint8_t* r = data + off;
        Region reg{};
        reg.record = off;
        uint64_t next, name_field = 0;
        if (v5) {
            reg.base = le64(r + offsetof(CoreRegion64, base));
            reg.size = le64(r + offsetof(CoreRegion64, size));
            next = le64(r + offsetof(CoreRegion64, next));
            reg.protect = le32(r + offsetof(CoreRegion64, protect));
            uint32_t name_size = le32(r + offsetof(CoreRegion64, name_size));
            if (name_size > kCoreNameMax)
                return corrupt(at("a mapping name longer than 255 bytes in the record", off));
            name_field = name_field_size(name_size);
            if (size - off - head < name_field)
                return cut_short(at("the mapping name of the record", off));
            reg.name.assign(reinterpret_cast<const char*>(r + head), name_size);
        } else {
            reg.base = le32(r + offsetof(CoreRegion32, base));
            reg.size = le32(r + offsetof(CoreRegion32, size));
            next = le32(r + offsetof(CoreRegion32, next));
        }
        reg.data = off + head + name_field;
        if (reg.size > space_end - reg.base)
            return corrupt(at("a region past the end of the address space in the record", off));
        if (!out->regions.empty() && reg.base < prev_end)
            return corrupt(
                at("a region that overlaps or precedes the one before, in the record", off));
        // The chain: each record names the offset right behind its own memory.
        if (reg.size > ~uint64_t{0} - reg.data || next != reg.data + reg.size)
            return corrupt(
                at("a next-record offset that does not follow the record's size, in "
                   "the record",
                   off));
        if (next > size) return cut_short(at("the memory of the region record", off));
        prev_end = reg.base + reg.size;
        out->regions.push_back(std::move(reg));
        off = next;
    }

    if (out->complete && out->regions.size() != out->region_count) {
        char buf[96];
        snprintf(buf, sizeof buf, "the header counts %u regions, the file holds %zu",
                 out->region_count, out->regions.size());
        return corrupt(buf);
    }
    return out->complete ? Status::kComplete : Status::kIncomplete;
}

const Region* region_at(const Core& core, uint64_t address) {
    // Records are in address order (parse checks it).
    size_t lo = 0, hi = core.regions.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const Region& r = core.regions[mid];
        if (address < r.base)
            hi = mid;
        else if (address - r.base >= r.size)
            lo = mid + 1;
        else
            return &r;
    }
    return nullptr;
}

const char* exception_name(uint32_t code) {
    struct Name {
        uint32_t code;
        const char* name;
    };
    static const Name kNames[] = {
        {0xC0000005u, "ACCESS_VIOLATION"},      {0xC0000006u, "IN_PAGE_ERROR"},
        {0x80000002u, "DATATYPE_MISALIGNMENT"}, {0x80000003u, "BREAKPOINT"},
        {0x80000004u, "SINGLE_STEP"},           {0xC000001Cu, "INVALID_SYSTEM_SERVICE"},
        {0xC000001Du, "ILLEGAL_INSTRUCTION"},   {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, "FLT_DENORMAL_OPERAND"},  {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, "FLT_INEXACT_RESULT"},    {0xC0000090u, "FLT_INVALID_OPERATION"},
        {0xC0000091u, "FLT_OVERFLOW"},          {0xC0000092u, "FLT_STACK_CHECK"},
        {0xC0000093u, "FLT_UNDERFLOW"},         {0xC0000094u, "INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, "INT_OVERFLOW"},          {0xC0000096u, "PRIV_INSTRUCTION"},
        {0xC00000FDu, "STACK_OVERFLOW"},
    };
    for (const Name& n : kNames)
        if (n.code == code) return n.name;
    return nullptr;
}

}  // namespace corefile
