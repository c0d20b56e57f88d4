/* The core dump file "CORE": one header, the context record of the failing thread, then one
 * record per dumped memory region, chained by file offsets. Two formats share the scheme:
 *   version 4  32-bit fields: the format of 32-bit builds, kept exactly as it has always been
 *   version 5  64-bit addresses and sizes, the x86_64 context, and each region's mapping name
 * Every field is little-endian. docs/core-format.md describes both for readers of the files.
 *
 * Written by the library's core writer (ccr/com/crash/corewrite.cc), read by the core-file
 * reader of the ccr tool and the fuzz target (tools/corefile/). C-compatible and depending on
 * the C library only; the C++ names in ccr::crash below are the ones the C++ code uses.
 *
 * The context records here are the format's own; the public CcrContextX86 and CcrContextX64
 * of teskcli.h have the same layout, which the core writer checks field by field. */
#ifndef TESKFORMATS_COREFORMAT_H
#define TESKFORMATS_COREFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "formats/fmtassert.h"

#define QAL_CORE_INCOMPLETE 0xFFFFFFFFu /* completion mark while the dump is written */
#define QAL_CORE_COMPLETE 0u            /* completion mark once it is complete */
#define QAL_CORE_VERSION32 4u
#define QAL_CORE_VERSION64 5u
#define QAL_CORE_HEADER_SIZE 32 /* both versions */
#define QAL_CORE_NAME_MAX 255u  /* longest mapping name a version 5 region record holds */

/* The formats of this machine: the writer writes this one. */
#if defined(__i386__)
#define QAL_CORE_VERSION_NATIVE QAL_CORE_VERSION32
#else
#define QAL_CORE_VERSION_NATIVE QAL_CORE_VERSION64
#endif

/* ---- version 4 ------------------------------------------------------------------------- */

typedef struct QalCoreHeader32 {
    uint32_t mark;          /* QAL_CORE_INCOMPLETE, then QAL_CORE_COMPLETE */
    uint32_t version;       /* 4 */
    uint32_t exc_address;   /* where the exception occurred; 0 without exception information */
    uint32_t exc_code;      /* the exception code; 0 without exception information */
    uint32_t context_count; /* 1 with a thread context, else 0 */
    uint32_t region_count;  /* region records that follow; 0 until the dump is complete */
    uint32_t reserved[2];   /* 0 */
} QalCoreHeader32;
QAL_FORMAT_ASSERT(sizeof(QalCoreHeader32) == QAL_CORE_HEADER_SIZE, "v4 header size");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, mark) == 0, "v4 mark");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, version) == 4, "v4 version");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, exc_address) == 8, "v4 exception address");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, exc_code) == 12, "v4 exception code");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, context_count) == 16, "v4 context count");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, region_count) == 20, "v4 region count");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader32, reserved) == 24, "v4 reserved");

/* The 32-bit x86 thread context, 716 bytes, word for word (the format fixes it). */
typedef struct QalCoreContextX86 {
    uint32_t flags; /* which groups below are filled */
    uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint32_t fp_control, fp_status, fp_tag, fp_error_offset, fp_error_selector, fp_data_offset,
        fp_data_selector;
    uint8_t fp_registers[80];
    uint32_t fp_cr0_npx_state;
    uint32_t gs, fs, es, ds;
    uint32_t edi, esi, ebx, edx, ecx, eax;
    uint32_t ebp, eip, cs, eflags, esp, ss;
    uint8_t extended[512]; /* the FXSAVE image */
} QalCoreContextX86;
QAL_FORMAT_ASSERT(sizeof(QalCoreContextX86) == 716, "x86 context size");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, flags) == 0, "x86 flags");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, dr0) == 4, "x86 dr0");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, dr7) == 24, "x86 dr7");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, fp_control) == 28, "x86 fp_control");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, fp_registers) == 56, "x86 fp_registers");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, fp_cr0_npx_state) == 136, "x86 fp_cr0_npx_state");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, gs) == 140, "x86 gs");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, ds) == 152, "x86 ds");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, edi) == 156, "x86 edi");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, eax) == 176, "x86 eax");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, ebp) == 180, "x86 ebp");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, eip) == 184, "x86 eip");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, cs) == 188, "x86 cs");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, eflags) == 192, "x86 eflags");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, esp) == 196, "x86 esp");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, ss) == 200, "x86 ss");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX86, extended) == 204, "x86 extended");

typedef struct QalCoreContext32 {
    QalCoreContextX86 context; /* as the failing thread's context was handed to the filter */
    uint32_t thread;           /* 0: the thread that raised the exception */
} QalCoreContext32;
QAL_FORMAT_ASSERT(sizeof(QalCoreContext32) == 720, "v4 context record size");
QAL_FORMAT_ASSERT(offsetof(QalCoreContext32, thread) == 716, "v4 thread");

typedef struct QalCoreRegion32 {
    uint32_t base; /* the region's address in the process */
    uint32_t size; /* its size in bytes; its memory follows the record header */
    uint32_t next; /* file offset of the next record: own offset + 12 + size */
} QalCoreRegion32;
QAL_FORMAT_ASSERT(sizeof(QalCoreRegion32) == 12, "v4 region size");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion32, base) == 0, "v4 region base");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion32, size) == 4, "v4 region size field");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion32, next) == 8, "v4 region next");

/* ---- version 5 ------------------------------------------------------------------------- */

typedef struct QalCoreHeader64 {
    uint32_t mark;          /* QAL_CORE_INCOMPLETE, then QAL_CORE_COMPLETE */
    uint32_t version;       /* 5 */
    uint64_t exc_address;   /* where the exception occurred; 0 without exception information */
    uint32_t exc_code;      /* the exception code; 0 without exception information */
    uint32_t context_count; /* 1 with a thread context, else 0 */
    uint32_t region_count;  /* region records that follow; 0 until the dump is complete */
    uint32_t reserved;      /* 0 */
} QalCoreHeader64;
QAL_FORMAT_ASSERT(sizeof(QalCoreHeader64) == QAL_CORE_HEADER_SIZE, "v5 header size");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, mark) == 0, "v5 mark");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, version) == 4, "v5 version");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, exc_address) == 8, "v5 exception address");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, exc_code) == 16, "v5 exception code");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, context_count) == 20, "v5 context count");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, region_count) == 24, "v5 region count");
QAL_FORMAT_ASSERT(offsetof(QalCoreHeader64, reserved) == 28, "v5 reserved");

/* The x86_64 thread context, 696 bytes. */
typedef struct QalCoreContextX64 {
    uint32_t flags; /* which groups below are filled */
    uint32_t reserved;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags;
    uint16_t cs, gs, fs, ss;
    uint64_t trapno, err, cr2; /* the processor's trap number, error code and fault address */
    uint8_t fxsave[512];       /* the FXSAVE image: x87, MXCSR and SSE registers */
} QalCoreContextX64;
QAL_FORMAT_ASSERT(sizeof(QalCoreContextX64) == 696, "x64 context size");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, flags) == 0, "x64 flags");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, rax) == 8, "x64 rax");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, rsp) == 64, "x64 rsp");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, r8) == 72, "x64 r8");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, r15) == 128, "x64 r15");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, rip) == 136, "x64 rip");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, rflags) == 144, "x64 rflags");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, cs) == 152, "x64 cs");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, ss) == 158, "x64 ss");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, trapno) == 160, "x64 trapno");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, err) == 168, "x64 err");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, cr2) == 176, "x64 cr2");
QAL_FORMAT_ASSERT(offsetof(QalCoreContextX64, fxsave) == 184, "x64 fxsave");

typedef struct QalCoreContext64 {
    QalCoreContextX64 context; /* the failing thread's registers */
    uint32_t thread;           /* 0: the thread that raised the exception */
    uint32_t reserved;         /* 0 */
} QalCoreContext64;
QAL_FORMAT_ASSERT(sizeof(QalCoreContext64) == 704, "v5 context record size");
QAL_FORMAT_ASSERT(offsetof(QalCoreContext64, thread) == 696, "v5 thread");

typedef struct QalCoreRegion64 {
    uint64_t base;      /* the region's address in the process */
    uint64_t size;      /* its size in bytes */
    uint64_t next;      /* own offset + 32 + name_size rounded up to 8 + size */
    uint32_t protect;   /* its page protection (PAGE_READONLY 0x02, PAGE_READWRITE 0x04, ...) */
    uint32_t name_size; /* bytes of mapping name after the record header (0 to 255), no NUL,
                           padded with zeros to a multiple of 8; the memory follows */
} QalCoreRegion64;
QAL_FORMAT_ASSERT(sizeof(QalCoreRegion64) == 32, "v5 region size");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion64, base) == 0, "v5 region base");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion64, size) == 8, "v5 region size field");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion64, next) == 16, "v5 region next");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion64, protect) == 24, "v5 region protection");
QAL_FORMAT_ASSERT(offsetof(QalCoreRegion64, name_size) == 28, "v5 region name size");

/* The bytes a version 5 region record gives a mapping name of name_size bytes. */
#define QAL_CORE_NAME_FIELD_SIZE(name_size) ((((uint64_t)(name_size)) + 7) & ~(uint64_t)7)

#ifdef __cplusplus
namespace ccr::crash {

constexpr uint32_t kCoreIncomplete = QAL_CORE_INCOMPLETE;
constexpr uint32_t kCoreComplete = QAL_CORE_COMPLETE;
constexpr uint32_t kCoreVersion32 = QAL_CORE_VERSION32;
constexpr uint32_t kCoreVersion64 = QAL_CORE_VERSION64;
constexpr size_t kCoreHeaderSize = QAL_CORE_HEADER_SIZE;
constexpr uint32_t kCoreNameMax = QAL_CORE_NAME_MAX;
constexpr uint32_t kCoreVersionNative = QAL_CORE_VERSION_NATIVE;

using CoreHeader32 = QalCoreHeader32;
using CoreContextX86 = QalCoreContextX86;
using CoreContext32 = QalCoreContext32;
using CoreRegion32 = QalCoreRegion32;
using CoreHeader64 = QalCoreHeader64;
using CoreContextX64 = QalCoreContextX64;
using CoreContext64 = QalCoreContext64;
using CoreRegion64 = QalCoreRegion64;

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

}  // namespace ccr::crash
#endif

#endif /* TESKFORMATS_COREFORMAT_H */
