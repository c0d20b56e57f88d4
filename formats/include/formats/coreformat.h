// The core dump file "CORE": one header, the context record of the failing thread, then one
// record per dumped memory region, chained by file offsets. Two formats share the scheme:
//   version 4  32-bit fields: the format of 32-bit builds, kept exactly as it has always been
//   version 5  64-bit addresses and sizes, the x86_64 context, and each region's mapping name
// Every field is little-endian. docs/core-format.md describes both for readers of the files.
// Used by the writer in the library and by the reader of the ccr tool (header only).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "teskcli.h"

namespace ccr::crash {

constexpr uint32_t kCoreIncomplete = 0xFFFFFFFFu;  // completion mark while the dump is written
constexpr uint32_t kCoreComplete = 0;              // completion mark once it is complete
constexpr uint32_t kCoreVersion32 = 4;
constexpr uint32_t kCoreVersion64 = 5;
constexpr size_t kCoreHeaderSize = 32;  // both versions
constexpr uint32_t kCoreNameMax = 255;  // longest mapping name a version 5 region record holds

// ---- version 4 ----------------------------------------------------------------------------

struct CoreHeader32 {
    uint32_t mark;           // kCoreIncomplete, then kCoreComplete
    uint32_t version;        // 4
    uint32_t exc_address;    // where the exception occurred; 0 without exception information
    uint32_t exc_code;       // the exception code; 0 without exception information
    uint32_t context_count;  // 1 with a thread context, else 0
    uint32_t region_count;   // region records that follow; 0 until the dump is complete
    uint32_t reserved[2];    // 0
};
static_assert(sizeof(CoreHeader32) == kCoreHeaderSize);
static_assert(offsetof(CoreHeader32, mark) == 0);
static_assert(offsetof(CoreHeader32, version) == 4);
static_assert(offsetof(CoreHeader32, exc_address) == 8);
static_assert(offsetof(CoreHeader32, exc_code) == 12);
static_assert(offsetof(CoreHeader32, context_count) == 16);
static_assert(offsetof(CoreHeader32, region_count) == 20);
static_assert(offsetof(CoreHeader32, reserved) == 24);

struct CoreContext32 {
    CcrContextX86 context;  // as the failing thread's context was handed to the filter
    uint32_t thread;        // 0: the thread that raised the exception
};
static_assert(sizeof(CcrContextX86) == 716);
static_assert(sizeof(CoreContext32) == 720);
static_assert(offsetof(CoreContext32, thread) == 716);
// The x86 context word for word (the format fixes it).
static_assert(offsetof(CcrContextX86, flags) == 0);
static_assert(offsetof(CcrContextX86, dr0) == 4);
static_assert(offsetof(CcrContextX86, dr7) == 24);
static_assert(offsetof(CcrContextX86, fp_control) == 28);
static_assert(offsetof(CcrContextX86, fp_registers) == 56);
static_assert(offsetof(CcrContextX86, fp_cr0_npx_state) == 136);
static_assert(offsetof(CcrContextX86, gs) == 140);
static_assert(offsetof(CcrContextX86, ds) == 152);
static_assert(offsetof(CcrContextX86, edi) == 156);
static_assert(offsetof(CcrContextX86, eax) == 176);
static_assert(offsetof(CcrContextX86, ebp) == 180);
static_assert(offsetof(CcrContextX86, eip) == 184);
static_assert(offsetof(CcrContextX86, cs) == 188);
static_assert(offsetof(CcrContextX86, eflags) == 192);
static_assert(offsetof(CcrContextX86, esp) == 196);
static_assert(offsetof(CcrContextX86, ss) == 200);
static_assert(offsetof(CcrContextX86, extended) == 204);

struct CoreRegion32 {
    uint32_t base;  // the region's address in the process
    uint32_t size;  // its size in bytes; its memory follows the record header
    uint32_t next;  // file offset of the next record: own offset + 12 + size
};
static_assert(sizeof(CoreRegion32) == 12);
static_assert(offsetof(CoreRegion32, base) == 0);
static_assert(offsetof(CoreRegion32, size) == 4);
static_assert(offsetof(CoreRegion32, next) == 8);

// ---- version 5 ----------------------------------------------------------------------------

struct CoreHeader64 {
    uint32_t mark;           // kCoreIncomplete, then kCoreComplete
    uint32_t version;        // 5
    uint64_t exc_address;    // where the exception occurred; 0 without exception information
    uint32_t exc_code;       // the exception code; 0 without exception information
    uint32_t context_count;  // 1 with a thread context, else 0
    uint32_t region_count;   // region records that follow; 0 until the dump is complete
    uint32_t reserved;       // 0
};
static_assert(sizeof(CoreHeader64) == kCoreHeaderSize);
static_assert(offsetof(CoreHeader64, mark) == 0);
static_assert(offsetof(CoreHeader64, version) == 4);
static_assert(offsetof(CoreHeader64, exc_address) == 8);
static_assert(offsetof(CoreHeader64, exc_code) == 16);
static_assert(offsetof(CoreHeader64, context_count) == 20);
static_assert(offsetof(CoreHeader64, region_count) == 24);
static_assert(offsetof(CoreHeader64, reserved) == 28);

struct CoreContext64 {
    CcrContextX64 context;  // the failing thread's registers
    uint32_t thread;        // 0: the thread that raised the exception
    uint32_t reserved;      // 0
};
static_assert(sizeof(CcrContextX64) == 696);
static_assert(sizeof(CoreContext64) == 704);
static_assert(offsetof(CoreContext64, thread) == 696);
static_assert(offsetof(CcrContextX64, flags) == 0);
static_assert(offsetof(CcrContextX64, rax) == 8);
static_assert(offsetof(CcrContextX64, rsp) == 64);
static_assert(offsetof(CcrContextX64, r8) == 72);
static_assert(offsetof(CcrContextX64, r15) == 128);
static_assert(offsetof(CcrContextX64, rip) == 136);
static_assert(offsetof(CcrContextX64, rflags) == 144);
static_assert(offsetof(CcrContextX64, cs) == 152);
static_assert(offsetof(CcrContextX64, ss) == 158);
static_assert(offsetof(CcrContextX64, trapno) == 160);
static_assert(offsetof(CcrContextX64, err) == 168);
static_assert(offsetof(CcrContextX64, cr2) == 176);
static_assert(offsetof(CcrContextX64, fxsave) == 184);

struct CoreRegion64 {
    uint64_t base;       // the region's address in the process
    uint64_t size;       // its size in bytes
    uint64_t next;       // own offset + 32 + name_size rounded up to 8 + size
    uint32_t protect;    // its page protection (PAGE_READONLY 0x02, PAGE_READWRITE 0x04, ...)
    uint32_t name_size;  // bytes of mapping name after the record header (0 to 255), no NUL,
                         // padded with zeros to a multiple of 8; the memory follows
};
static_assert(sizeof(CoreRegion64) == 32);
static_assert(offsetof(CoreRegion64, base) == 0);
static_assert(offsetof(CoreRegion64, size) == 8);
static_assert(offsetof(CoreRegion64, next) == 16);
static_assert(offsetof(CoreRegion64, protect) == 24);
static_assert(offsetof(CoreRegion64, name_size) == 28);

constexpr uint64_t name_field_size(uint32_t name_size) {
    return (uint64_t{name_size} + 7) & ~uint64_t{7};
}

// Each version's records, for code that handles both.
struct CoreLayout32 {
    using Header = CoreHeader32;
    using Context = CoreContext32;
    using Region = CoreRegion32;
    using Word = uint32_t;  // addresses and sizes
    static constexpr uint32_t kVersion = kCoreVersion32;
    static constexpr bool kNames = false;
};

struct CoreLayout64 {
    using Header = CoreHeader64;
    using Context = CoreContext64;
    using Region = CoreRegion64;
    using Word = uint64_t;
    static constexpr uint32_t kVersion = kCoreVersion64;
    static constexpr bool kNames = true;
};

// The formats of this machine: the writer writes this one.
#if defined(__i386__)
constexpr uint32_t kCoreVersionNative = kCoreVersion32;
#else
constexpr uint32_t kCoreVersionNative = kCoreVersion64;
#endif

}  // namespace ccr::crash
