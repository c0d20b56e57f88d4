// The converter library libteskicnv.so on its own: found by plain name, its iconv reaching the C
// library and not itself, the loading process's own iconv unchanged, its symbols bound to
// itself and exported under its own version, and the per-descriptor error number.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <gnu/lib-names.h>
#include <iconv.h>
#include <link.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "port/win.h"

namespace {

using OpenFn = void* (*)(const char*, const char*);
using ConvFn = size_t (*)(void*, char**, size_t*, char**, size_t*);
using CloseFn = int (*)(void*);
using ErrorFn = int (*)(void*);

template <typename F>
F entry(HMODULE m, const char* name) {
    FARPROC p = GetProcAddress(m, name);
    F f;
    memcpy(&f, &p, sizeof f);
    return f;
}

struct Converter {
    HMODULE module = LoadLibraryA("teskicnv.dll");  // plain name: the loader's search path
    OpenFn open = entry<OpenFn>(module, "iconv_open");
    ConvFn conv = entry<ConvFn>(module, "iconv");
    CloseFn close = entry<CloseFn>(module, "iconv_close");
    ErrorFn error = entry<ErrorFn>(module, "iconv_error");
    ~Converter() { FreeLibrary(module); }
};

// One conversion through the process's own iconv: the output, or "error N".
std::string own_iconv(const char* to, const char* from, std::string in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "error " + std::to_string(errno);
    char buf[64];
    char* ip = in.data();
    size_t il = in.size();
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "error " + std::to_string(errno);
    return std::string(buf, static_cast<size_t>(op - buf));
}

TEST(CsetLibrary, ConvertsThroughTheCLibraryAndLeavesTheProcessAlone) {
    void* before = dlsym(RTLD_DEFAULT, "iconv_open");
    std::string refused = own_iconv("UTF-8", "U90", "a");
    EXPECT_EQ(refused,
              "error " + std::to_string(EINVAL));  // the maker's names are not the C library's

    Converter c;
    ASSERT_NE(c.module, nullptr);
    ASSERT_NE(c.open, nullptr);
    ASSERT_NE(c.error, nullptr);

    // The process's own calls: the same function, the same answers, also for a descriptor
    // opened before.
    iconv_t early = iconv_open("UTF-8", "EUC-JP");
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "iconv_open"), before);
    void* libc = dlopen(LIBC_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(dlsym(libc, "iconv_open"), before);
    dlclose(libc);
    EXPECT_NE(reinterpret_cast<void*>(c.open), before);
    EXPECT_EQ(own_iconv("UTF-8", "U90", "a"), refused);
    EXPECT_EQ(own_iconv("UTF-8", "EUC-JP", "\xb4\xc1"), "漢");
    iconv_close(early);

    // The library's own: the maker's names, converted by the C library (a call that reached the
    // library itself would recurse without end).
    struct Case {
        const char* to;
        const char* from;
        std::string in, out;
    };
    const Case cases[] = {
        {"UTF8", "U90", "\xb4\xc1\xbb\xfa", "漢字"},
        {"UTF8", "S90", "\x8e\xb1", "ｱ"},
        {"SJIS", "U90", "\xb4\xc1", "\x8a\xbf"},
        {"UTF-8", "eucJP", "\xb4\xc1", "漢"},
        {"U90", "SJIS", "\\~\x95\x5c", "\\~\xc9\xbd"},
        {"UTF8", "SJIS", "\\~\x95\x5c", "\\~表"},
        {"UTF-16LE", "SJIS", "\\",
         std::string("\xa5\x00", 2)},  // the correction is for ASCII-based targets only
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.from) + " to " + k.to);
        void* cd = c.open(k.to, k.from);
        ASSERT_NE(cd, reinterpret_cast<void*>(-1));
        std::string in = k.in;
        char buf[64];
        char* ip = in.data();
        size_t il = in.size();
        char* op = buf;
        size_t ol = sizeof buf;
        EXPECT_NE(c.conv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        EXPECT_EQ(std::string(buf, static_cast<size_t>(op - buf)), k.out);
        EXPECT_EQ(c.close(cd), 0);
    }
}

TEST(CsetLibrary, ErrorNumberPerDescriptor) {
    Converter c;
    EXPECT_EQ(c.open("UTF8", "NOSUCH"), reinterpret_cast<void*>(-1));
    EXPECT_EQ(c.error(reinterpret_cast<void*>(-1)), EINVAL);

    void* a = c.open("UTF8", "SJIS");
    void* b = c.open("UTF8", "SJIS");
    EXPECT_EQ(c.error(a), 0);
    struct Step {
        void* cd;
        std::string in;
        size_t room;
        int error;
    };
    const Step steps[] = {
        {a, "ab\x81\x20", 16, EILSEQ},      // illegal: 84 here, not another C library's 42
        {b, "\x8a\xbf\x8e", 16, EINVAL},    // incomplete at the end
        {a, "\x8a\xbf\x8a\xbf", 3, E2BIG},  // output full after one character
        {b, "\\\\", 1, E2BIG},              // the corrected bytes meet a full buffer too
    };
    for (const Step& s : steps) {
        std::string in = s.in;
        char buf[16];
        char* ip = in.data();
        size_t il = in.size();
        char* op = buf;
        size_t ol = s.room;
        EXPECT_EQ(c.conv(s.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        EXPECT_EQ(c.error(s.cd), s.error);
    }
    EXPECT_EQ(c.error(a), E2BIG);
    EXPECT_EQ(c.error(b), E2BIG);
    EXPECT_EQ(EILSEQ, 84);
    c.close(a);
    c.close(b);
}

// What the code sets leave undefined is illegal input: the vendor extensions of CP932 and the
// user-defined areas (EUC rows 85 to 94, SJIS 0xF040 to 0xF9FC), which have no characters.
TEST(CsetLibrary, RefusesVendorExtensionsAndUserDefinedAreas) {
    Converter c;
    struct Case {
        const char* from;
        const char* in;
    } const cases[] = {
        {"SJIS", "\x87\x40"},  // CP932's circled digit one
        {"SJIS", "\xfa\x40"},  // CP932's IBM extension, small roman numeral one
        {"SJIS", "\xf0\x40"},  // first of the user-defined area
        {"SJIS", "\xf9\xfc"},  // last of the user-defined area
        {"U90", "\xf5\xa1"},   // row 85, first of the user-defined rows
        {"U90", "\xfe\xfe"},   // row 94, last of them
        {"S90", "\xf5\xa1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.from) + " " + k.in);
        void* cd = c.open("UTF8", k.from);
        ASSERT_NE(cd, reinterpret_cast<void*>(-1));
        std::string in = k.in;
        char buf[16];
        char* ip = in.data();
        size_t il = in.size();
        char* op = buf;
        size_t ol = sizeof buf;
        EXPECT_EQ(c.conv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        EXPECT_EQ(c.error(cd), EILSEQ);
        EXPECT_EQ(il, 2u);
        EXPECT_EQ(c.close(cd), 0);
    }
}

// The ELF types of this build's class: the library is read as the class it was built for.
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    [[maybe_unused]] static constexpr unsigned char kClass = ELFCLASS64;
};
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    [[maybe_unused]] static constexpr unsigned char kClass = ELFCLASS32;
};
using NativeElf = std::conditional_t<sizeof(void*) == 8, Elf64, Elf32>;

// The dynamic symbols and flags of the library file, read from the ELF file itself.
TEST(CsetLibrary, ExportsOnlyItsFourNamesBoundToItself) {
    using E = NativeElf;
    Converter c;
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(c.module, RTLD_DI_LINKMAP, &map), 0);
    std::ifstream f(map->l_name, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), sizeof(E::Ehdr));
    E::Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    ASSERT_EQ(eh.e_ident[EI_CLASS], E::kClass);
    ASSERT_LE(eh.e_shoff + eh.e_shnum * sizeof(E::Shdr), file.size());
    std::vector<E::Shdr> sh(eh.e_shnum);
    memcpy(sh.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(E::Shdr));
    std::set<std::string> defined, undefined;
    bool symbolic = false;
    for (const E::Shdr& s : sh) {
        if (s.sh_type == SHT_DYNSYM) {
            const E::Shdr& strs = sh.at(s.sh_link);
            for (size_t off = s.sh_offset; off + sizeof(E::Sym) <= s.sh_offset + s.sh_size;
                 off += sizeof(E::Sym)) {
                E::Sym sym;
                memcpy(&sym, file.data() + off, sizeof sym);
                if (ELF32_ST_BIND(sym.st_info) == STB_LOCAL || sym.st_name == 0) continue;
                std::string name(file.data() + strs.sh_offset + sym.st_name);
                if (ELF32_ST_TYPE(sym.st_info) == STT_OBJECT && sym.st_shndx == SHN_ABS) continue;
                (sym.st_shndx == SHN_UNDEF ? undefined : defined).insert(name);
            }
        }
        if (s.sh_type == SHT_DYNAMIC) {
            for (size_t off = s.sh_offset; off + sizeof(E::Dyn) <= s.sh_offset + s.sh_size;
                 off += sizeof(E::Dyn)) {
                E::Dyn d;
                memcpy(&d, file.data() + off, sizeof d);
                if (d.d_tag == DT_SYMBOLIC || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_SYMBOLIC)))
                    symbolic = true;
            }
        }
    }
    EXPECT_EQ(defined,
              (std::set<std::string>{"iconv_open", "iconv", "iconv_close", "iconv_error"}));
    for (const char* n : {"iconv_open", "iconv", "iconv_close"})
        EXPECT_EQ(undefined.count(n), 0u) << n << " is imported by name";
    EXPECT_TRUE(symbolic);
    EXPECT_NE(dlvsym(c.module, "iconv_open", "TESKICNV_1"), nullptr);
}

}  // namespace
