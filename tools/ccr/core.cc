// ccr core FILE [--region ADDR]: a core dump file's header, exception, registers and regions,
// or the memory of one region as a hex dump.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "corefile.h"
#include "teskcli.h"

using ccr_tool::fail;
using ccr_tool::printable;
using ccr_tool::quoted;

namespace {

// A whole file mapped for reading.
class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile() {
        if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // 0, or the errno of the failure.
    int open(const char* path) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st;
        int err = 0;
        if (fstat(fd, &st) != 0) {
            err = errno;
        } else if (!S_ISREG(st.st_mode)) {
            err = EINVAL;
        } else if (st.st_size > 0) {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                err = errno;
            } else {
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        close(fd);
        return err;
    }
    const uint8_t* data() const { return data_ != nullptr ? data_ : &empty_; }
    size_t size() const { return size_; }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint8_t empty_ = 0;
};

const char* protect_text(uint32_t protect) {
    switch (protect) {
        case 0x02:
            return "r--";
        case 0x04:
            return "rw-";
        case 0x08:
            return "rw-";
        case 0x10:
            return "--x";
        case 0x20:
            return "r-x";
        case 0x40:
            return "rwx";
        case 0x80:
            return "rwx";
        default:
            return "-";
    }
}

void print_registers(const corefile::Core& core) {
    if (core.context == nullptr) {
        printf("registers: none recorded\n");
        return;
    }
    if (core.version == 5) {
        CcrContextX64 c;
        memcpy(&c, core.context, sizeof c);
        const struct {
            const char* name;
            uint64_t value;
        } regs[] = {
            {"rax", c.rax}, {"rbx", c.rbx},       {"rcx", c.rcx},       {"rdx", c.rdx},
            {"rsi", c.rsi}, {"rdi", c.rdi},       {"rbp", c.rbp},       {"rsp", c.rsp},
            {"r8", c.r8},   {"r9", c.r9},         {"r10", c.r10},       {"r11", c.r11},
            {"r12", c.r12}, {"r13", c.r13},       {"r14", c.r14},       {"r15", c.r15},
            {"rip", c.rip}, {"rflags", c.rflags}, {"trapno", c.trapno}, {"err", c.err},
            {"cr2", c.cr2},
        };
        printf("registers (context flags 0x%x):\n", c.flags);
        size_t i = 0;
        for (const auto& r : regs) {
            printf("  %-6s 0x%016" PRIx64 "%s", r.name, r.value, ++i % 3 == 0 ? "\n" : "");
        }
        printf("%s  cs 0x%04x  ss 0x%04x  fs 0x%04x  gs 0x%04x\n", i % 3 != 0 ? "\n" : "", c.cs,
               c.ss, c.fs, c.gs);
    } else {
        CcrContextX86 c;
        memcpy(&c, core.context, sizeof c);
        printf("registers (context flags 0x%08x):\n", c.flags);
        printf("  eax 0x%08x  ebx 0x%08x  ecx 0x%08x  edx 0x%08x\n", c.eax, c.ebx, c.ecx, c.edx);
        printf("  esi 0x%08x  edi 0x%08x  ebp 0x%08x  esp 0x%08x\n", c.esi, c.edi, c.ebp, c.esp);
        printf("  eip 0x%08x  eflags 0x%08x\n", c.eip, c.eflags);
        printf("  cs 0x%04x  ss 0x%04x  ds 0x%04x  es 0x%04x  fs 0x%04x  gs 0x%04x\n", c.cs, c.ss,
               c.ds, c.es, c.fs, c.gs);
    }
}

void print_summary(const char* path, const corefile::Core& core) {
    int w = core.version == 5 ? 16 : 8;
    printf("core file %s: format version %u (%s), %s\n", printable(path).c_str(), core.version,
           core.version == 5 ? "64-bit" : "32-bit", core.complete ? "complete" : "INCOMPLETE");
    if (core.exc_code == 0 && core.exc_address == 0) {
        printf("exception: none recorded\n");
    } else {
        const char* name = corefile::exception_name(core.exc_code);
        printf("exception: 0x%08x %s at 0x%0*" PRIx64 "\n", core.exc_code,
               name != nullptr ? name : "(unknown code)", w, core.exc_address);
    }
    print_registers(core);
    uint64_t total = 0;
    for (const corefile::Region& r : core.regions) total += r.size;
    printf("regions: %zu, %" PRIu64 " bytes of memory\n", core.regions.size(), total);
    printf("  %-*s  %-12s %-4s %s\n", w + 2, "base", "size", "prot", "name");
    for (const corefile::Region& r : core.regions)
        printf("  0x%0*" PRIx64 "  0x%010" PRIx64 " %-4s %s\n", w, r.base, r.size,
               core.version == 5 ? protect_text(r.protect) : "-", printable(r.name).c_str());
}

void hex_dump(const uint8_t* file, const corefile::Region& r, uint64_t from) {
    uint64_t start = from & ~uint64_t{15};
    if (start < r.base) start = r.base;
    printf("region 0x%" PRIx64 " (0x%" PRIx64 " bytes) %s\n", r.base, r.size,
           printable(r.name).c_str());
    for (uint64_t a = start; a < r.base + r.size; a += 16) {
        uint64_t n = r.base + r.size - a < 16 ? r.base + r.size - a : 16;
        const uint8_t* p = file + r.data + (a - r.base);
        printf("%016" PRIx64 "  ", a);
        for (uint64_t i = 0; i < 16; ++i) {
            if (i < n)
                printf("%02x ", p[i]);
            else
                printf("   ");
            if (i == 7) printf(" ");
        }
        printf(" |");
        for (uint64_t i = 0; i < n; ++i) putchar(p[i] >= 0x20 && p[i] < 0x7F ? p[i] : '.');
        printf("|\n");
    }
}

const char kCoreUsage[] =
    "usage: ccr core FILE [--region ADDR]\n"
    "Reads a core dump file that the library's exception filter wrote: its header, exception,\n"
    "registers and memory regions; with --region, a hex dump of the region that holds the\n"
    "hexadecimal address ADDR. Exit status 1 when the file cannot be read or no region holds\n"
    "ADDR, 2 for bad arguments or a file that is not a complete, readable core file.\n";

int usage(const std::string& what) { return ccr_tool::usage_error("core", what); }

}  // namespace

int ccr_tool::cmd_core(int argc, char** argv) {
    const char* path = nullptr;
    const char* region = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kCoreUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--region") == 0 && i + 1 < argc)
            region = argv[++i];
        else if (argv[i][0] == '-')
            return usage(strcmp(argv[i], "--region") == 0 ? "--region needs an address"
                                                          : "unknown option " + quoted(argv[i]));
        else if (path != nullptr)
            return usage("more than one file");
        else
            path = argv[i];
    }
    if (path == nullptr) return usage("a core file is needed");
    uint64_t address = 0;
    if (region != nullptr) {
        char* end = nullptr;
        errno = 0;
        address = strtoull(region, &end, 16);  // hexadecimal, with or without 0x
        if (errno != 0 || end == region || *end != '\0') {
            fail("core", "%s is not a hexadecimal address", quoted(region).c_str());
            return 2;
        }
    }

    MappedFile file;
    if (int err = file.open(path)) {
        fail("core", "cannot read %s: %s", printable(path).c_str(), strerror(err));
        return 1;
    }
    corefile::Core core;
    std::string error;
    corefile::Status st = corefile::parse(file.data(), file.size(), &core, &error);
    if (st == corefile::Status::kCorrupt) {
        fail("core", "%s is not a readable core file: %s", printable(path).c_str(),
             printable(error).c_str());
        return 2;
    }
    if (region != nullptr) {
        const corefile::Region* r = corefile::region_at(core, address);
        if (r == nullptr) {
            fail("core", "no region of %s holds address 0x%" PRIx64, printable(path).c_str(),
                 address);
            return 1;
        }
        hex_dump(file.data(), *r, address);
    } else {
        print_summary(path, core);
    }
    if (st == corefile::Status::kIncomplete) {
        fail("core",
             "%s is incomplete: the dump stopped before it was finished (%zu region records "
             "readable%s%s)",
             printable(path).c_str(), core.regions.size(),
             core.cut.empty() ? "" : "; cut short: ", core.cut.c_str());
        return 2;
    }
    return 0;
}
