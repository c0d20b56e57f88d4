// ccr pm: the performance-monitor files of a directory. "list" names the files of a span of
// hours; "dump" walks their entries in time order and shows each entry's records, as text or
// CSV; "plot" draws the counters of the report files' "PMCM" records over time as an SVG chart.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "formats/pmrecords.h"
#include "teskcli.h"

using ccr_tool::fail;
using ccr_tool::printable;

namespace {

const char kPmUsage[] =
    "usage: ccr pm list DIR [--system NAME] [--sql] FROM TO\n"
    "       ccr pm dump DIR [--system NAME] [--sql] [--csv] FROM TO\n"
    "       ccr pm plot DIR [--system NAME] FROM TO --svg FILE\n"
    "Performance-monitor report files (SQL-list files with --sql) of a system (default: the\n"
    "default prefix QALII) in DIR. FROM and TO are local times YYYYMMDDHH[MM[SS]] or @SECONDS.\n"
    "list: the files of the hours from FROM to TO; dump: their entries from FROM to TO;\n"
    "plot: the counters of the report entries from FROM to TO, drawn into FILE.\n";

int bad_usage(const char* why) {
    return ccr_tool::usage_error("pm", why != nullptr ? why : "an action is needed");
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
    const char* svg = nullptr;
    int32_t from = 0, to = 0;
};

enum class Action { kList, kDump, kPlot };

// Parses DIR [--system NAME] [--sql] [--csv] [--svg FILE] FROM TO; an error text, or NULL.
const char* parse_args(int argc, char** argv, Action action, Args* a) {
    const char* times[2] = {nullptr, nullptr};
    int n_times = 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--system") == 0) {
            if (++i == argc) return "--system needs a name";
            a->system = argv[i];
        } else if (action != Action::kPlot && strcmp(arg, "--sql") == 0) {
            a->type = 1;
        } else if (action == Action::kDump && strcmp(arg, "--csv") == 0) {
            a->csv = true;
        } else if (action == Action::kPlot && strcmp(arg, "--svg") == 0) {
            if (++i == argc) return "--svg needs a file";
            a->svg = argv[i];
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
    if (action == Action::kPlot && a->svg == nullptr) return "plot needs --svg FILE";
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
        fail("pm", "%s: %s", printable(a.dir).c_str(), strerror(opt.err));
        return 1;
    }
    if (r != 0) {
        fail("pm", "out of memory");
        return 1;
    }
    for (int32_t i = 0; i < len; i += 10) printf("%s\n", file_name(a, keys + i).c_str());
    CcrPM_FreeFileList(keys);
    return 0;
}

// The failure text of a reader result, or NULL for 0 and 1.
std::string failure(int32_t r, const CcrPM_FileIO_Ctx& ctx) {
    const std::string file = printable(ctx.file_name != nullptr ? ctx.file_name : "");
    switch (r) {
        case 2:
            return "out of memory";
        case 3:
            return printable(ctx.dir) + ": " + strerror(ctx.err);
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

CcrPM_FileIO_Ctx reader_of(const Args& a) {
    CcrPM_FileIO_Ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fd = -1;
    ctx.type = a.type;
    ctx.dir = a.dir;
    ctx.name = a.system;
    ctx.start_time = &a.from;
    ctx.end_time = &a.to;
    return ctx;
}

int dump(const Args& a) {
    CcrPM_FileIO_Ctx ctx = reader_of(a);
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
                printf("%s  %s  entry %ld  records %llu\n", when.c_str(),
                       printable(ctx.file_name).c_str(), entry_no,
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
        fail("pm", "%s", why.c_str());
        return 1;
    }
    return 0;
}

// ---- plot

struct Series {
    std::vector<std::pair<int32_t, int64_t>> points;  // time, value
};

// A counter name as SVG text: printable ASCII, the five markup characters escaped.
std::string svg_text(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        }
    }
    return out;
}

constexpr size_t kMaxSeries = 16;

// Draws the series into an SVG document: time across, value up, a legend on the right.
std::string chart(const std::map<std::string, Series>& series, int32_t from, int32_t to) {
    const double width = 960, height = 480, left = 90, right = 220, top = 20, bottom = 50;
    const double pw = width - left - right, ph = height - top - bottom;
    int64_t vmin = 0, vmax = 1;
    for (const auto& [name, s] : series)
        for (const auto& p : s.points) {
            vmin = std::min(vmin, p.second);
            vmax = std::max(vmax, p.second);
        }
    const double t0 = from, t1 = to > from ? to : from + 1.0;
    auto x = [&](double t) { return left + (t - t0) / (t1 - t0) * pw; };
    auto y = [&](double v) {
        return top + ph - (v - static_cast<double>(vmin)) / static_cast<double>(vmax - vmin) * ph;
    };
    static const char* const colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                          "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};
    char buf[256];
    std::string svg;
    snprintf(buf, sizeof buf,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
             "font-family=\"sans-serif\" font-size=\"12\">\n",
             width, height);
    svg += buf;
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    snprintf(buf, sizeof buf, "<path d=\"M%.1f %.1fV%.1fH%.1f\" stroke=\"black\" fill=\"none\"/>\n",
             left, top, top + ph, left + pw);
    svg += buf;
    for (int i = 0; i <= 4; ++i) {
        const double v = static_cast<double>(vmin) + (vmax - vmin) * i / 4.0;
        snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
                 left - 6, y(v) + 4, v);
        svg += buf;
    }
    for (int i = 0; i <= 2; ++i) {
        const double t = t0 + (t1 - t0) * i / 2.0;
        snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                 x(t), top + ph + 20, local_text(static_cast<int32_t>(t)).c_str());
        svg += buf;
    }
    size_t k = 0;
    for (const auto& [name, s] : series) {
        const char* colour = colours[k % 8];
        svg += "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"";
        svg += colour;
        svg += "\" points=\"";
        for (const auto& p : s.points) {
            snprintf(buf, sizeof buf, "%.1f,%.1f ", x(p.first), y(static_cast<double>(p.second)));
            svg += buf;
        }
        svg += "\"/>\n";
        snprintf(buf, sizeof buf,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" fill=\"%s\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\">",
                 left + pw + 20, top + 18.0 * k, colour, left + pw + 38, top + 18.0 * k + 10);
        svg += buf;
        svg += svg_text(name) + "</text>\n";
        ++k;
    }
    if (series.empty()) {
        snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\">no counters</text>\n", left + 10,
                 top + 20);
        svg += buf;
    }
    svg += "</svg>\n";
    return svg;
}

int plot(const Args& a) {
    CcrPM_FileIO_Ctx ctx = reader_of(a);
    std::map<std::string, Series> series;
    int32_t r = CcrPM_FileIO_Open(&ctx);
    if (r == 0) {
        CcrPM_IndexEntry e;
        while ((r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0) {
            uint64_t count = 0;
            for (int32_t s = 0; s < ctx.seg_count; ++s) count += e.segments[s][0];
            const uint8_t* p = e.records;
            for (uint64_t i = 0; i < count; ++i) {
                uint32_t length;
                memcpy(&length, p + 4, 4);
                if (memcmp(p, "PMCM", 4) == 0) {
                    const size_t n = (length - 8) / sizeof(ccr::pm::PmCounter);
                    for (size_t c = 0; c < n; ++c) {
                        ccr::pm::PmCounter counter;
                        memcpy(&counter, p + 8 + c * sizeof counter, sizeof counter);
                        std::string name(counter.name, strnlen(counter.name, sizeof counter.name));
                        auto it = series.find(name);
                        if (it == series.end()) {
                            if (series.size() == kMaxSeries) continue;
                            it = series.emplace(name, Series{}).first;
                        }
                        it->second.points.emplace_back(e.time, counter.value);
                    }
                }
                p += length;
            }
        }
    }
    const std::string why = failure(r, ctx);
    CcrPM_FileIO_Close(&ctx);
    if (!why.empty()) {
        fail("pm", "%s", why.c_str());
        return 1;
    }
    const std::string svg = chart(series, a.from, a.to);
    FILE* f = fopen(a.svg, "w");
    if (f == nullptr || fwrite(svg.data(), 1, svg.size(), f) != svg.size()) {
        fail("pm", "%s: %s", printable(a.svg).c_str(), strerror(errno));
        if (f != nullptr) fclose(f);
        return 1;
    }
    if (fclose(f) != 0) {
        fail("pm", "%s: %s", printable(a.svg).c_str(), strerror(errno));
        return 1;
    }
    size_t points = 0;
    for (const auto& [name, s] : series) points += s.points.size();
    printf("%s: %zu counters, %zu points\n", printable(a.svg).c_str(), series.size(), points);
    return 0;
}

}  // namespace

int ccr_tool::cmd_pm(int argc, char** argv) {
    if (argc < 2) return bad_usage(nullptr);
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(kPmUsage, stdout);
        return 0;
    }
    Action action;
    if (strcmp(argv[1], "list") == 0)
        action = Action::kList;
    else if (strcmp(argv[1], "dump") == 0)
        action = Action::kDump;
    else if (strcmp(argv[1], "plot") == 0)
        action = Action::kPlot;
    else
        return bad_usage("unknown action");
    Args a;
    if (const char* why = parse_args(argc - 2, argv + 2, action, &a)) return bad_usage(why);
    switch (action) {
        case Action::kList:
            return list(a);
        case Action::kDump:
            return dump(a);
        default:
            return plot(a);
    }
}
