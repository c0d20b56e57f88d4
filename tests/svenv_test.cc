// The server environment in memory: loading a system's configuration files into its
// attached-system entry, looking keys up, closing, the storage pool, and the core-dump directory.
// Kind 0 reads Q:\qal\ETC\DB01.cfg and then "qalsysparm"; kind 1 reads Q:\yrn\ETC\DB01.yrn.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "env/svenv.h"
#include "port/port.h"
#include "state/procstate.h"
#include "support/install.h"
#include "support/sysreport.h"
#include "teskcli.h"

using testing_support::TempInstall;

namespace {

using Values = std::vector<std::string>;

int list_length() {
    int n = 0;
    for (CcrSysEntry* e = ccr::ext::g_state.head; e != nullptr; e = e->next) ++n;
    return n;
}

// Every value of a key entry.
Values values_of(const CcrEnvKey* k) {
    Values v;
    for (int32_t i = 0; i < k->count; ++i) v.emplace_back(k->values[i]);
    return v;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

struct LoadCase {
    const char* name;
    uint32_t kind;
    std::string config;  // the system configuration or YRN file
    const char* parm;    // "qalsysparm" beside it, or nullptr for none
    int32_t result;
    std::vector<std::pair<std::string, Values>> keys;  // looked up after a successful load
};

TEST(OpenEnvFile, Table) {
    std::vector<std::string> v129;
    for (int i = 0; i < 129; ++i) v129.push_back("v" + std::to_string(i));
    const std::string key31(31, 'K');
    const std::string big4079(4079, 'b');
    const std::vector<LoadCase> cases = {
        {"configuration only",
         0,
         "QALPRJCODE=5\nA = x , y\n",
         nullptr,
         0,
         {{"QALPRJCODE", {"5"}}, {"A", {"x", "y"}}}},
        {"both files", 0, "A=1\n", "B=2\n# note\n", 0, {{"A", {"1"}}, {"B", {"2"}}}},
        {"any key is stored", 0, "Some.Key = v\n", nullptr, 0, {{"Some.Key", {"v"}}}},
        {"empty values",
         0,
         "K = a, , b\nL = a,\nM\nN=\n",
         nullptr,
         0,
         {{"K", {"a", "", "b"}}, {"L", {"a"}}, {"M", {}}, {"N", {}}}},
        {"keyless entries skipped", 0, "= 1\n  # c\n\n", nullptr, 0, {}},
        {"key twice in one file", 0, "A=1\nA=2\n", nullptr, -5, {}},
        {"key in both files", 0, "A=1\n", "A=1\n", -5, {}},
        {"key alone twice", 0, "A\nA\n", nullptr, -5, {}},
        {"129 values", 0, "K=" + join(v129, ",") + "\n", nullptr, 0, {{"K", v129}}},
        {"130 values", 0, "K=" + join(v129, ",") + ",x\n", nullptr, -5, {}},
        {"key of 31", 0, key31 + "=1\n", nullptr, 0, {{key31, {"1"}}}},
        {"key of 32", 0, key31 + "K=1\n", nullptr, -5, {}},
        {"line of 1024", 0, "A=" + std::string(1022, 'a') + "\n", nullptr, -5, {}},
        {"line of 1023",
         0,
         "A=" + std::string(1021, 'a') + "\n",
         nullptr,
         0,
         {{"A", {std::string(1021, 'a')}}}},
        {"empty files", 0, "", "", 0, {}},
        {"yrn: later entry found first", 1, "K=1\nK=2\n", nullptr, 0, {{"K", {"2"}}}},
        {"yrn: values over lines",
         1,
         "S = (a,\n  b, # c\n c)\n",
         nullptr,
         0,
         {{"S", {"a", "b", "c"}}}},
        {"yrn: malformed", 1, "S = (a\n", nullptr, -5, {}},
        {"yrn: key of 32", 1, key31 + "K=(1)\n", nullptr, -5, {}},
        {"yrn: value of 4079", 1, "V = (" + big4079 + ")\n", nullptr, 0, {{"V", {big4079}}}},
        {"yrn: value of 4080", 1, "V = (" + big4079 + "b)\n", nullptr, -351, {}},
        {"yrn: entry over many pages",
         1,
         "V = (" + join(std::vector<std::string>(9, big4079), ",") + ")\nW=1\n",
         nullptr,
         0,
         {{"V", std::vector<std::string>(9, big4079)}, {"W", {"1"}}}},
        {"yrn: the qal keys do not matter",
         1,
         "QALPRJCODE=1\nQALPRJCODE=1\n",
         nullptr,
         0,
         {{"QALPRJCODE", {"1"}}}},
    };
    int n = 0;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        // A system of its own for each case, so that each one starts without an entry.
        const std::string sys = "T" + std::to_string(n++);
        inst.write(c.kind == 0 ? "qal/ETC/" + sys + ".cfg" : "yrn/ETC/" + sys + ".yrn", c.config);
        if (c.parm != nullptr) inst.write("qal/ETC/qalsysparm", c.parm);
        int before = list_length();
        CcrSysEntry* entry = nullptr;
        EXPECT_EQ(CcrExtOpenEnvFileF(sys.c_str(), &entry, c.kind), c.result);
        if (c.result != 0) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(list_length(), before);  // the entry made for it is gone again
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->env_loaded, 1);
        for (const auto& [key, values] : c.keys) {
            SCOPED_TRACE(key);
            const CcrEnvKey* k = CcrExtGetQalEnv(key.c_str(), entry);
            ASSERT_NE(k, nullptr);
            EXPECT_STREQ(k->name, key.c_str());
            EXPECT_EQ(values_of(k), values);
        }
        CcrExtCloseEnvFile(entry);
        EXPECT_EQ(entry->env_loaded, 0);
        EXPECT_EQ(entry->env_keys, nullptr);
        EXPECT_EQ(entry->env_pool.first, nullptr);
        testing_support::expect_not_reported(inst);
    }
}

TEST(OpenEnvFile, ParameterFileDirectory) {
    TempInstall inst;
    inst.write("qal/ETC/DB01.cfg", "QALSYSPARM = " + TempInstall::win("params") + ", x\n");
    inst.write("params/qalsysparm", "P=1\n");
    inst.write("qal/ETC/qalsysparm", "Q=1\n");
    CcrSysEntry* entry = nullptr;
    ASSERT_EQ(CcrExtOpenEnvFileF("DB01", &entry, 0), 0);
    EXPECT_NE(CcrExtGetQalEnv("P", entry), nullptr);
    EXPECT_EQ(CcrExtGetQalEnv("Q", entry), nullptr);

    // No value: the configuration directory.
    inst.write("qal/ETC/DB02.cfg", "QALSYSPARM =\n");
    ASSERT_EQ(CcrExtOpenEnvFileF("DB02", &entry, 0), 0);
    EXPECT_NE(CcrExtGetQalEnv("Q", entry), nullptr);

    // A directory that leaves no room for the name.
    inst.write("qal/ETC/DB03.cfg", "QALSYSPARM = D:\\" + std::string(242, 'p') + "\n");
    EXPECT_EQ(CcrExtOpenEnvFileF("DB03", &entry, 0), -5);
    inst.write("qal/ETC/DB04.cfg", "QALSYSPARM = D:\\" + std::string(241, 'p') + "\n");
    EXPECT_EQ(CcrExtOpenEnvFileF("DB04", &entry, 0), 0);  // 244 + 1 + 10 is the most that fits
}

TEST(OpenEnvFile, EntriesAndTheirLifecycle) {
    const int base = list_length();  // entries of earlier tests in this process
    TempInstall inst;
    inst.write("qal/ETC/LC01.cfg", "A=1\n");
    inst.write("yrn/ETC/LC01.yrn", "A=2\n");
    inst.write("qal/ETC/qalsysconfig", "A=3\n");
    EXPECT_EQ(list_length(), base);

    CcrSysEntry* qal = nullptr;
    CcrSysEntry* yrn = nullptr;
    CcrSysEntry* dflt = nullptr;
    ASSERT_EQ(CcrExtOpenEnvFileF("LC01", &qal, 0), 0);
    EXPECT_EQ(memcmp(ccr::ext::g_state.list_tag, "FACR", 4), 0);
    EXPECT_EQ(memcmp(qal->tag, "FACS", 4), 0);
    EXPECT_STREQ(qal->sysname, "LC01");
    EXPECT_EQ(qal->kind, 0u);
    ASSERT_EQ(CcrExtOpenEnvFileF("LC01", &yrn, 1), 0);
    ASSERT_EQ(CcrExtOpenEnvFileF(nullptr, &dflt, 0), 0);
    EXPECT_STREQ(dflt->sysname, "");
    EXPECT_EQ(list_length(), base + 3);
    EXPECT_NE(qal, yrn);
    EXPECT_STREQ(CcrExtGetQalEnv("A", qal)->values[0], "1");
    EXPECT_STREQ(CcrExtGetQalEnv("A", yrn)->values[0], "2");
    EXPECT_STREQ(CcrExtGetQalEnv("A", dflt)->values[0], "3");
    EXPECT_EQ(CcrExtGetQalEnv("a", qal), nullptr);
    EXPECT_EQ(CcrExtGetQalEnv("", qal), nullptr);

    // A loaded environment is returned as it is, without reading its files again.
    inst.write("qal/ETC/LC01.cfg", "A=9\n");
    CcrSysEntry* again = nullptr;
    ASSERT_EQ(CcrExtOpenEnvFileF("LC01", &again, 0), 0);
    EXPECT_EQ(again, qal);
    EXPECT_STREQ(CcrExtGetQalEnv("A", qal)->values[0], "1");

    // After a close the entry stays, without keys, and the next open reads anew.
    CcrExtCloseEnvFile(qal);
    EXPECT_EQ(list_length(), base + 3);
    EXPECT_EQ(CcrExtGetQalEnv("A", qal), nullptr);
    CcrExtCloseEnvFile(qal);  // closing twice does nothing
    ASSERT_EQ(CcrExtOpenEnvFileF("LC01", &again, 0), 0);
    EXPECT_EQ(again, qal);
    EXPECT_STREQ(CcrExtGetQalEnv("A", qal)->values[0], "9");

    // A failed load into an entry that this call did not create leaves the entry, unloaded.
    CcrExtCloseEnvFile(qal);
    inst.write("qal/ETC/LC01.cfg", "A=1\nA=2\n");
    CcrSysEntry* failed = nullptr;
    EXPECT_EQ(CcrExtOpenEnvFileF("LC01", &failed, 0), -5);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(list_length(), base + 3);
    EXPECT_TRUE(ccr::ext::entry_listed(qal));
    EXPECT_EQ(qal->env_loaded, 0);
    EXPECT_EQ(CcrExtGetQalEnv("A", qal), nullptr);

    // Pointers that are no listed entry.
    CcrSysEntry stranger{};
    EXPECT_EQ(CcrExtGetQalEnv("A", &stranger), nullptr);
    CcrExtCloseEnvFile(&stranger);
    EXPECT_EQ(CcrExtGetQalEnv("A", nullptr), nullptr);
    EXPECT_EQ(CcrExtGetQalEnv(nullptr, yrn), nullptr);
    CcrExtCloseEnvFile(nullptr);
}

TEST(OpenEnvFile, BadSystemNames) {
    const int base = list_length();  // entries of earlier tests in this process
    TempInstall inst;
    CcrSysEntry* entry = nullptr;
    for (const char* bad : {"", "ABCDEFGHI", "DB_1", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcrExtOpenEnvFileF(bad, &entry, 0), -1);
        EXPECT_EQ(CcrExtOpenEnvFileF(bad, &entry, 1), -1);
    }
    EXPECT_EQ(CcrExtOpenEnvFileF("DB09", &entry, 0), -1);  // no file
    EXPECT_EQ(CcrExtOpenEnvFileF("DB09", &entry, 1), -1);
    EXPECT_EQ(CcrExtOpenEnvFileF("DB01", nullptr, 0), -1);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(list_length(), base);
    testing_support::expect_not_reported(inst);
}

// A failure of either file of kind 0, or of the YRN file: the code, the report of an unexpected
// one, and no entry left behind.
TEST(OpenEnvFile, OpenAndReadFailures) {
    struct Where {
        const char* name;
        uint32_t kind;
        const char* op;  // the call that fails: the first open or read, or the second open
    };
    const Where wheres[] = {
        {"configuration open", 0, "NTapi_open@1="},
        {"configuration read", 0, "NTapi_read@1="},
        {"parameter file open", 0, "NTapi_open@2="},
        {"parameter file read", 0, "NTapi_read@3="},  // after the first file's data and end
        {"yrn open", 1, "NTapi_open@1="},
        {"yrn read", 1, "NTapi_read@1="},
    };
    int n = 0;
    for (const Where& w : wheres) {
        bool open = strncmp(w.op, "NTapi_open", 10) == 0;
        const auto& table = open ? testing_support::kOpenErrnos : testing_support::kReadErrnos;
        for (const testing_support::ErrnoCase& c : table) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(c.err));
            TempInstall inst;
            testing_support::clear_error_record();
            const std::string sys = "F" + std::to_string(n++);
            inst.write("qal/ETC/" + sys + ".cfg", "A=1\n");
            inst.write("qal/ETC/qalsysparm", "B=1\n");
            inst.write("yrn/ETC/" + sys + ".yrn", "A=1\n");
            int before = list_length();
            port::fault_set((w.op + std::to_string(c.err)).c_str());
            CcrSysEntry* entry = nullptr;
            int32_t r = CcrExtOpenEnvFileF(sys.c_str(), &entry, w.kind);
            port::fault_set(nullptr);
            // A missing parameter file is no error.
            int32_t expected =
                (c.err == 2 && strcmp(w.name, "parameter file open") == 0) ? 0 : c.server;
            EXPECT_EQ(r, expected);
            if (expected == 0) {
                ASSERT_NE(entry, nullptr);
                EXPECT_NE(CcrExtGetQalEnv("A", entry), nullptr);
                EXPECT_EQ(CcrExtGetQalEnv("B", entry), nullptr);
                continue;
            }
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(list_length(), before);
            if (expected == -9999) {
                testing_support::expect_reported(inst, open ? "open" : "read", c.err, "svenv");
            } else {
                testing_support::expect_not_reported(inst);
            }
        }
    }
}

TEST(OpenEnvFile, UnusualFilesAndNoMemory) {
    const int base = list_length();  // entries of earlier tests in this process
    CcrSysEntry* entry = nullptr;
    {
        SCOPED_TRACE("configuration is a directory");
        TempInstall inst;
        std::filesystem::create_directories(inst.native("qal/ETC/UF01.cfg"));
        EXPECT_EQ(CcrExtOpenEnvFileF("UF01", &entry, 0), -9999);
        testing_support::expect_reported(inst, "read", EISDIR, "svenv");
        EXPECT_EQ(list_length(), base);
    }
    {
        SCOPED_TRACE("parameter file is a directory");
        TempInstall inst;
        inst.write("qal/ETC/UF02.cfg", "A=1\n");
        std::filesystem::create_directories(inst.native("qal/ETC/qalsysparm"));
        EXPECT_EQ(CcrExtOpenEnvFileF("UF02", &entry, 0), -9999);
        EXPECT_EQ(list_length(), base);
    }
    if (geteuid() != 0) {
        SCOPED_TRACE("mode 000");
        TempInstall inst;
        inst.write("yrn/ETC/UF03.yrn", "A=1\n");
        chmod(inst.native("yrn/ETC/UF03.yrn").c_str(), 0);
        EXPECT_EQ(CcrExtOpenEnvFileF("UF03", &entry, 1), -2);
        EXPECT_EQ(list_length(), base);
    }
    {
        SCOPED_TRACE("no pool page");
        TempInstall inst;
        inst.write("qal/ETC/UF04.cfg", "A=1\n");
        port::fault_set("VirtualAlloc@1=8");
        EXPECT_EQ(CcrExtOpenEnvFileF("UF04", &entry, 0), -351);
        port::fault_set(nullptr);
        EXPECT_EQ(list_length(), base);
    }
    {
        SCOPED_TRACE("no second pool page");
        TempInstall inst;
        inst.write("yrn/ETC/UF05.yrn",
                   "A=(" + std::string(3000, 'a') + ")\nB=(" + std::string(3000, 'b') + ")\n");
        // The first long entry's buffer, the first page, the second long entry's buffer, then
        // the second page fails.
        port::fault_set("VirtualAlloc@4=8");
        EXPECT_EQ(CcrExtOpenEnvFileF("UF05", &entry, 1), -351);
        port::fault_set(nullptr);
        EXPECT_EQ(list_length(), base);
        ASSERT_EQ(CcrExtOpenEnvFileF("UF05", &entry, 1), 0);
        EXPECT_EQ(strlen(CcrExtGetQalEnv("B", entry)->values[0]), 3000u);
    }
}

TEST(OpenEnvFile, UnexpectedFailureGoesToTheReportLog) {
    TempInstall inst;
    testing_support::report_log_on(inst);
    inst.write("qal/ETC/RL01.cfg", "A=1\n");
    port::fault_set("NTapi_open@2=77");  // the parameter file
    CcrSysEntry* entry = nullptr;
    EXPECT_EQ(CcrExtOpenEnvFileF("RL01", &entry, 0), -9999);
    port::fault_set(nullptr);
    std::string text = testing_support::expect_reported(inst, "open", 77, "svenv");
    EXPECT_NE(testing_support::report_log(inst).find("qal: INFO: " + text + "\r\n"),
              std::string::npos)
        << testing_support::report_log(inst);
}

// Fails the 1st, 2nd, ... call of an operation until the load succeeds: every failure gives the
// same code and leaves no entry behind.
TEST(OpenEnvFile, FailureSweeps) {
    struct Sweep {
        const char* op;
        int err;
        int32_t code;
    };
    // A failed seek of the entry scan counts as a failed read.
    const Sweep sweeps[] = {{"VirtualAlloc", 8, -351},
                            {"NTapi_read", 5, -4},
                            {"NTapi_lseek", 77, -9999}};
    int n = 0;
    for (const Sweep& sw : sweeps) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(sw.op) + " call " + std::to_string(k));
            ASSERT_LT(k, 200) << "never succeeds";
            TempInstall inst;
            const std::string sys = "W" + std::to_string(n++);
            // Long entries (buffers of their own) and values that fill several pages.
            std::string yrn;
            for (int i = 0; i < 6; ++i) {
                yrn +=
                    "K" + std::to_string(i) + " = (" + std::string(1500, 'a' + i) + ",\n x, y)\n";
            }
            inst.write("yrn/ETC/" + sys + ".yrn", yrn);
            int before = list_length();
            testing_support::clear_error_record();
            port::fault_set(
                (std::string(sw.op) + "@" + std::to_string(k) + "=" + std::to_string(sw.err))
                    .c_str());
            CcrSysEntry* entry = nullptr;
            int32_t r = CcrExtOpenEnvFileF(sys.c_str(), &entry, 1);
            port::fault_set(nullptr);
            if (r == 0) {
                EXPECT_GT(k, 3) << "the operation is called several times in a load";
                EXPECT_EQ(list_length(), before + 1);
                EXPECT_EQ(values_of(CcrExtGetQalEnv("K5", entry)),
                          Values({std::string(1500, 'f'), "x", "y"}));
                break;
            }
            EXPECT_EQ(r, sw.code);
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(list_length(), before);
            if (sw.code == -9999) testing_support::expect_reported(inst, "read", sw.err, "svenv");
        }
    }
}

TEST(EnvPool, PagesAndLimits) {
    CcrEnvPool pool{};
    ccr::env::CcrEnvPoolInit(&pool);
    EXPECT_EQ(ccr::env::CcrEnvPoolAlloc(&pool, 0), nullptr);
    EXPECT_EQ(ccr::env::CcrEnvPoolAlloc(&pool, 4081), nullptr);
    EXPECT_EQ(pool.first, nullptr);  // refused sizes take no page

    auto* a = static_cast<char*>(ccr::env::CcrEnvPoolAlloc(&pool, 1));
    auto* b = static_cast<char*>(ccr::env::CcrEnvPoolAlloc(&pool, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, static_cast<ptrdiff_t>(sizeof(void*)));  // pieces keep pointer alignment
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % sizeof(void*), 0u);

    // A piece that does not fit the first page goes to a new one; smaller ones still fill the
    // first page before it.
    auto* big = static_cast<char*>(ccr::env::CcrEnvPoolAlloc(&pool, 4080));
    ASSERT_NE(big, nullptr);
    EXPECT_NE(pool.first, pool.last);
    memset(big, 0xAB, 4080);  // the whole piece is usable
    auto* c = static_cast<char*>(ccr::env::CcrEnvPoolAlloc(&pool, 8));
    EXPECT_EQ(c - b, static_cast<ptrdiff_t>(sizeof(void*)));
    ccr::env::CcrEnvPoolFree(&pool);
    EXPECT_EQ(pool.first, nullptr);
    EXPECT_EQ(pool.last, nullptr);
}

// The loader's allocation gives every request the same piece of the same page as
// CcrEnvPoolAlloc, for a long run of mixed sizes that leaves pages with all kinds of room.
TEST(EnvPool, LoaderAllocationPlacesAsTheFirstFit) {
    CcrEnvPool walked{};
    CcrEnvPool fitted{};
    ccr::env::CcrEnvPoolInit(&walked);
    ccr::env::CcrEnvPoolInit(&fitted);
    ccr::env::PoolFit fit(&fitted);
    // Where a piece lies: the number of its page in the chain and its offset there.
    auto place = [](const CcrEnvPool& pool, const void* p) {
        int n = 0;
        for (auto* page = static_cast<const ccr::env::CcrEnvPoolPage*>(pool.first); page != nullptr;
             page = page->next, ++n) {
            auto off = static_cast<const char*>(p) - reinterpret_cast<const char*>(page);
            if (off >= 0 && off < 4096) return std::make_pair(n, off);
        }
        return std::make_pair(-1, ptrdiff_t{0});
    };
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        size_t size = (seed >> 16) % 7 == 0 ? 1 + (seed >> 8) % 4080 : 1 + (seed >> 8) % 120;
        void* a = ccr::env::CcrEnvPoolAlloc(&walked, size);
        void* b = fit.alloc(size);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(place(walked, a), place(fitted, b)) << "request " << i << " of " << size;
    }
    EXPECT_EQ(fit.alloc(0), nullptr);
    EXPECT_EQ(fit.alloc(4081), nullptr);
    ccr::env::CcrEnvPoolFree(&walked);
    ccr::env::CcrEnvPoolFree(&fitted);
}

// Large files: the duplicate refusal still sees a key repeated at the very end, within a file
// and across the two files, and a YRN file's later entry is still found first.
TEST(OpenEnvFile, LargeFilesKeepEveryResult) {
    constexpr int kKeys = 20000;
    std::string many;
    for (int i = 0; i < kKeys; ++i)
        many += "KEY_" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
    struct Case {
        LoadCase load;
        int stored;  // key entries in the list after a successful load
    };
    const Case cases[] = {
        {{"no key twice",
          0,
          many,
          "PARM = p\n",
          0,
          {{"KEY_0", {"v0"}}, {"KEY_19999", {"v19999"}}, {"PARM", {"p"}}}},
         kKeys + 1},
        {{"first key again at the end", 0, many + "KEY_0 = again\n", nullptr, -5, {}}, 0},
        {{"a key again in qalsysparm", 0, many, "PARM = p\nKEY_12345 = x\n", -5, {}}, 0},
        {{"yrn: later entry first",
          1,
          "KEY_0 = first\n" + many + "KEY_0 = (last,\n more)\n",
          nullptr,
          0,
          {{"KEY_0", {"last", "more"}}, {"KEY_7", {"v7"}}}},
         kKeys + 2},
    };
    int serial = 0;
    for (const Case& cs : cases) {
        const LoadCase& c = cs.load;
        SCOPED_TRACE(c.name);
        TempInstall inst;
        const std::string sys = "BIG" + std::to_string(serial++);  // an entry of its own
        inst.write(c.kind == 0 ? "qal/ETC/" + sys + ".cfg" : "yrn/ETC/" + sys + ".yrn", c.config);
        if (c.parm != nullptr) inst.write("qal/ETC/qalsysparm", c.parm);
        int before = list_length();
        CcrSysEntry* entry = nullptr;
        ASSERT_EQ(CcrExtOpenEnvFileF(sys.c_str(), &entry, c.kind), c.result);
        if (c.result != 0) {
            EXPECT_EQ(list_length(), before) << "the entry this call made is gone";
            continue;
        }
        for (const auto& [key, values] : c.keys) {
            const CcrEnvKey* k = CcrExtGetQalEnv(key.c_str(), entry);
            ASSERT_NE(k, nullptr) << key;
            EXPECT_EQ(values_of(k), values) << key;
        }
        int n = 0;
        for (const CcrEnvKey* k = entry->env_keys; k != nullptr; k = k->next) ++n;
        EXPECT_EQ(n, cs.stored) << "every entry stored";
        CcrExtCloseEnvFile(entry);
    }
}

// No memory at any step of a kind-0 load large enough to grow its key index: -351, nothing
// left behind, until the load succeeds.
TEST(OpenEnvFile, NoMemorySweepOfALargeLoad) {
    std::string config;
    for (int i = 0; i < 600; ++i)
        config += "KEY_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    for (int k = 1;; ++k) {
        SCOPED_TRACE("VirtualAlloc call " + std::to_string(k));
        ASSERT_LT(k, 100) << "never succeeds";
        TempInstall inst;
        const std::string sys = "NM" + std::to_string(k);  // an entry of its own
        inst.write("qal/ETC/" + sys + ".cfg", config);
        int before = list_length();
        port::fault_set(("VirtualAlloc@" + std::to_string(k) + "=8").c_str());
        CcrSysEntry* entry = nullptr;
        int32_t r = CcrExtOpenEnvFileF(sys.c_str(), &entry, 0);
        port::fault_set(nullptr);
        if (r == 0) {
            EXPECT_GT(k, 5) << "pages and index growth each take memory";
            const CcrEnvKey* last = CcrExtGetQalEnv("KEY_599", entry);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(values_of(last), Values({"599"}));
            CcrExtCloseEnvFile(entry);
            break;
        }
        EXPECT_EQ(r, -351);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(list_length(), before);
    }
}

struct CoreCase {
    const char* name;
    std::string content;
    std::string core;
};

TEST(GetCorePath, Table) {
    const std::vector<CoreCase> cases = {
        {"value", "QALCORE = D:\\core\n", "D:\\core"},
        {"two values", "QALCORE=a,b\n", ""},
        {"trailing comma", "QALCORE=a,\n", ""},
        {"no value", "QALCORE=\nQALCORE=b\n", ""},
        {"first line counts", "QALCORE=a\nQALCORE=b\n", "a"},
        {"other keys", "QALCOREX=a\nqalcore=b\nA=1\n", ""},
        {"line too long before", "A=" + std::string(1030, 'a') + "\nQALCORE=b\n", ""},
        {"long line after", "QALCORE=b\nA=" + std::string(1030, 'a') + "\n", "b"},
        {"empty file", "", ""},
    };
    for (const CoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        inst.write("qal/ETC/DB01.cfg", c.content);
        char out[1024];
        memset(out, 'x', sizeof out);
        CcrExtGetCorePath("DB01", out);
        EXPECT_EQ(std::string(out), c.core);
    }
    TempInstall inst;
    char out[1024] = "x";
    CcrExtGetCorePath("DB09", out);  // no file
    EXPECT_STREQ(out, "");
    strcpy(out, "x");
    CcrExtGetCorePath("DB_1", out);
    EXPECT_STREQ(out, "");
    std::filesystem::create_directories(inst.native("qal/ETC/DB02.cfg"));
    strcpy(out, "x");
    CcrExtGetCorePath("DB02", out);  // a directory fails its first read
    EXPECT_STREQ(out, "");
    inst.write("qal/ETC/qalsysconfig", "QALCORE=dflt\n");
    CcrExtGetCorePath(nullptr, out);
    EXPECT_STREQ(out, "dflt");
    CcrExtGetCorePath(nullptr, nullptr);
}

}  // namespace
