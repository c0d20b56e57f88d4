// The performance-monitor head check and record walk over arbitrary files. The first input byte
// chooses the file type; the next bytes, up to the first four index entries, become the start of
// the head (the rest of the head is zeros), and what is left follows the head as data, so that
// short inputs reach the entries and their blocks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_install.h"
#include "teskcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        setenv("TZ", "UTC", 1);
        std::string d = fuzz_support::install_root() + "/pm";
        mkdir(d.c_str(), 0755);
        return d;
    }();
    if (size < 1) return 0;
    const int32_t type = data[0] & 1;
    const size_t entry = type == 0 ? 112 : 48;
    const size_t head = type == 0 ? 40368 : 172848;
    const size_t max_entries = type == 0 ? 360 : 3600;
    ++data;
    --size;

    // The check alone, on a buffer of exactly the input's size.
    uint8_t* raw = static_cast<uint8_t*>(malloc(size + 1));
    memcpy(raw, data, size);
    int32_t r = CcrPMCheckIxManage(raw, static_cast<int32_t>(size), static_cast<int32_t>(entry),
                                   static_cast<int32_t>(max_entries));
    if (r < -1 || r > 2) __builtin_trap();
    free(raw);

    // One buffer for every run: a fresh head-sized string each time costs more than the reading.
    static std::string file;
    file.assign(head, '\0');
    const size_t front = size < 48 + 4 * entry ? size : 48 + 4 * entry;
    memcpy(&file[0], data, front);
    file.append(reinterpret_cast<const char*>(data) + front, size - front);
    fuzz_support::write_file(type == 0 ? "pm/QALII_PMreport_2008071510.dat"
                                       : "pm/QALII_PMsqllist_2008071510.dat",
                             reinterpret_cast<const uint8_t*>(file.data()), file.size());

    int32_t start = INT32_MIN, end = INT32_MAX;
    CcrPM_FileIO_Ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.type = type;
    ctx.dir = dir.c_str();
    ctx.start_time = &start;
    ctx.end_time = &end;
    r = CcrPM_FileIO_Open(&ctx);
    if (r < 0 || r > 8) __builtin_trap();
    if (r == 0) {
        CcrPM_IndexEntry e;
        for (int i = 0; i < 4000 && (r = CcrPM_FileIO_NextIndex(&ctx, &e)) == 0; ++i) {
            // Every delivered record lies inside the block the entry counts.
            uint64_t bytes = 0;
            for (int32_t s = 0; s < ctx.seg_count; ++s) bytes += e.segments[s][1];
            if (bytes > static_cast<uint64_t>(ctx.data_size)) __builtin_trap();
        }
        if (r < 0 || r > 7) __builtin_trap();
    }
    CcrPM_FileIO_Close(&ctx);
    return 0;
}
