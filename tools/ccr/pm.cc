// ccr pm: the performance-monitor files of a directory. "list" names the files of a span of
// hours; "dump" walks their entries in time order and shows each entry's records, as text or
// CSV.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "commands.h"
#include "teskcli.h"

namespace {

const char kUsage[] =
    "usage: ccr pm list DIR [--system NAME] [--sql] FROM TO\n"
    "       ccr pm dump DIR [--system NAME] [--sql] [--csv] FROM TO\n"
    "Performance-monitor report files (SQL-list files with --sql) of a system (default: the\n"
    "default prefix QALII) in DIR. FROM and TO are local times YYYYMMDDHH[MM[SS]] or @SECONDS.\n"
    "list: the files of the hours from FROM to TO; dump: their entries from FROM to TO.\n";

int bad_usage(const char* why) {
    if (why != nullptr) fprintf(stderr, "ccr pm: %s\n", why);
    fputs(kUsage, stderr);
    return 2;
}

// A local time YYYYMMDDHH[MM[SS]] or @SECONDS into *out.
bool parse_time(const char* text, int32_t* out) {
    if (text[0] == '@') {
        char* end = nullptr;
        errno = 0;
        const long long v = strtoll(text + 1, &end, 10);
        if (errno != 0 || end == text + 1 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
            return false;
        *out = static_cast<int32_t>(v);
        return true;
    }
    const size_t n = strlen(text);
    if (n != 10 && n != 12 && n != 14) return false;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto num = [&](size_t at, size_t len) { return atoi(std::string(text + at, len).c_str()); };
    struct tm tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = n >= 12 ? num(10, 2) : 0;
    tm.tm_sec = n >= 14 ? num(12, 2) : 0;
    tm.tm_isdst = -1;
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return false;
    *out = static_cast<int32_t>(t);
    return true;
}

std::string local_text(int32_t seconds) {
    const time_t t = seconds;
    struct tm tm;
    char buf[32] = "?";
    if (localtime_r(&t, &tm) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

struct Args {
    const char* dir = nullptr;
    const char* system = nullptr;
    int32_t type = 0;
    bool csv = false;
    int32_t from = 0, to = 0;
};

// Parses DIR [--system NAME] [--sql] [--csv] FROM TO; an error text, or NULL.
const char* parse_args(int argc, char** argv, bool dump, Args* a) {
    const char* times[2] = {nullptr, nullptr};
    int n_times = 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--system") == 0) {
            if (++i == argc) return "--system needs a name";
            a->system = argv[i];
        } else if (strcmp(arg, "--sql") == 0) {
            a->type = 1;
        } else if (dump && strcmp(arg, "--csv") == 0) {
            a->csv = true;
        } else if (arg[0] == '-' && arg[1] == '-') {
            return "unknown option";
        } else if (a->dir == nullptr) {
            a->dir = arg;
        } else if (n_times < 2) {
            times[n_times++] = arg;
        } else {
            return "too many arguments";
        }
    }
    if (a->dir == nullptr || n_times != 2) return "DIR, FROM and TO are needed";
    if (!parse_time(times[0], &a->from) || !parse_time(times[1], &a->to))
        return "a time is not YYYYMMDDHH[MM[SS]] or @SECONDS";
    return nullptr;
}

std::string file_name(const Args& a, const char* key) {
    std::string name = a.system != nullptr && a.system[0] != '\0' ? a.system : "QALII";
    name += a.type == 0 ? "_PMreport_" : "_PMsqllist_";
    name.append(key, 10);
    return name + ".dat";
}

int list(const Args& a) {
    CcrPM_FileListOpt opt{a.type, &a.from, &a.to, 0};
    char* keys = nullptr;
    int32_t len = 0;
    const int32_t r = CcrPM_Get_PMFileList(a.system, a.dir, &keys, &len, 0, 0, &opt);
    if (r == 1) {
        fprintf(stderr, "ccr pm: %s: %s\n", a.dir, strerror(opt.err));
        return 1;
    }
    if (r != 0) {
        fprintf(stderr, "ccr pm: out of memory\n");
        return 1;
    }
    for (int32_t i = 0; i < len; i += 10) printf("%s\n", file_name(a, keys + i).c_str());
    CcrPM_FreeFileList(keys);
    return 0;
}

// The failure text of a reader result, or NULL for 0 and 1.
std::string failure(int32_t r, const CcrPM_FileIO_Ctx& ctx) {
    const std::string file = ctx.file_name != nullptr ? ctx.file_name : "";
    switch (r) {
        case 2:
            return "out of memory";
        case 3:
            return std::string(ctx.dir) + ": " + strerror(ctx.err);
        case 4:
            return "cannot open " + file + ": " + strerror(ctx.err);
        case 5:
            return "cannot read " + file + ": " + strerror(ctx.err);
        case 6:
            return "cannot seek in " + file + ": " + strerror(ctx.err);
        case 7:
            return file + ": malformed data";
        case 8:
            return "directory or system name too long";
        default:
            return "";
    }
}

int dump(const Args& a) {
    CcrPM_FileIO_Ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fd = -1;
    ctx.type = a.type;
    ctx.dir = a.dir;
    ctx.name = a.system;
    ctx.start_time = &a.from;
    ctx.end_time = &a.to;
    int32_t r = CcrPM_FileIO_Open(&ctx);
    if (a.csv) printf("time,local_time,file,entry,kind,length\n");
    long entry_no = 0;
    if (r == 0) {
        CcrPM_IndexEntry e;
        while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
            const std::string when = local_text(e.time);
            uint64_t count = 0;
            for (int32_t s = 0; s < ctx.seg_count; ++s) count += e.segments[s][0];
            if (!a.csv) {
                printf("%s  %s  entry %ld  records %llu\n", when.c_str(), ctx.file_name, entry_no,
                       static_cast<unsigned long long>(count));
            }
            // The reader has checked that every counted record lies inside the block.
            const uint8_t* p = e.records;
            for (uint64_t i = 0; i < count; ++i) {
                uint32_t length;
                memcpy(&length, p + 4, 4);
                if (a.csv)
                    printf("%d,%s,%s,%ld,%.4s,%u\n", e.time, when.c_str(), ctx.file_name, entry_no,
                           reinterpret_cast<const char*>(p), length);
                else
                    printf("  %.4s %u\n", reinterpret_cast<const char*>(p), length);
                p += length;
            }
            ++entry_no;
        }
    }
    const std::string why = failure(r, ctx);
    CcrPM_FileIO_Close(&ctx);
    if (!why.empty()) {
        fflush(stdout);
        fprintf(stderr, "ccr pm: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int ccr_tool::cmd_pm(int argc, char** argv) {
    if (argc < 2) return bad_usage(nullptr);
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    const bool is_list = strcmp(argv[1], "list") == 0;
    if (!is_list && strcmp(argv[1], "dump") != 0) return bad_usage("unknown action");
    Args a;
    if (const char* why = parse_args(argc - 2, argv + 2, !is_list, &a)) return bad_usage(why);
    return is_list ? list(a) : dump(a);
}
