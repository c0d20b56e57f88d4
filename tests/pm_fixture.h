// Performance-monitor files built byte by byte for the tests, from the offsets of the format and
// nothing of the library's: a head of two management records and an index, data blocks behind it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace pm_fixture {

inline void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void put64(std::string& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}
inline uint64_t get64(const std::string& s, size_t at) {
    return get32(s, at) | (static_cast<uint64_t>(get32(s, at + 4)) << 32);
}

struct Type {
    size_t entry_size, max_entries, segs, head_size;
    std::vector<std::string> kinds;
};
inline const Type& type_of(int t) {
    static const Type report{112,
                             360,
                             10,
                             40368,
                             {"PMAP", "PMDB", "PMDS", "PMTL", "PMAL", "PMME", "PMLW", "PMDL",
                              "PMCM", "PMRL"}};
    static const Type sql{48, 3600, 2, 172848, {"PMWT", "PMSA"}};
    return t == 0 ? report : sql;
}

struct Record {
    std::string kind;
    std::string contents;
    int64_t length = -1;  // the length field when not -1 (else 8 + contents)
};

struct Entry {
    int64_t time;
    std::vector<Record> records;
    int64_t data_offset = -1;  // when not -1, written instead of the block's true offset
    int64_t extra_bytes = 0;   // added to the first segment's byte size
};

inline size_t entry_offset(int type, size_t i) { return 48 + i * type_of(type).entry_size; }

// Management record at which (0 or 1): magic, count, last entry offset, copy of count.
inline void put_manage(std::string& f, int which, const char* magic, int32_t count, int64_t last,
                       int32_t copy) {
    const size_t at = which * 24;
    memcpy(&f[at], magic, 4);
    put32(f, at + 4, static_cast<uint32_t>(count));
    put64(f, at + 8, static_cast<uint64_t>(last));
    put32(f, at + 16, 0);
    put32(f, at + 20, static_cast<uint32_t>(copy));
}

// A whole file: both management records name all entries (record 1 is then in force); each
// entry's records are put into the segment of their kind (a foreign kind goes to segment 0).
inline std::string build(int type, const std::vector<Entry>& entries) {
    const Type& t = type_of(type);
    std::string f(t.head_size, '\0');
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const size_t at = entry_offset(type, i);
        memcpy(&f[at], "PMIX", 4);
        for (int k = 0; k < 12; ++k) f[at + 4 + k] = static_cast<char>('a' + k);
        put64(f, at + 16, static_cast<uint64_t>(e.time));
        put64(f, at + 24, static_cast<uint64_t>(e.data_offset >= 0 ? e.data_offset : f.size()));
        std::vector<uint32_t> count(t.segs), bytes(t.segs);
        std::string block;
        for (const Record& r : e.records) {
            size_t seg = 0;
            for (size_t k = 0; k < t.segs; ++k)
                if (t.kinds[k] == r.kind) seg = k;
            std::string rec = r.kind.substr(0, 4);
            rec.resize(8);
            put32(rec, 4, static_cast<uint32_t>(r.length >= 0 ? r.length : 8 + r.contents.size()));
            rec += r.contents;
            ++count[seg];
            bytes[seg] += static_cast<uint32_t>(rec.size());
            block += rec;
        }
        bytes[0] += static_cast<uint32_t>(e.extra_bytes);
        for (size_t k = 0; k < t.segs; ++k) {
            put32(f, at + 32 + 8 * k, count[k]);
            put32(f, at + 36 + 8 * k, bytes[k]);
        }
        f += block;
    }
    const int32_t n = static_cast<int32_t>(entries.size());
    if (n > 0) {
        const int64_t last = static_cast<int64_t>(entry_offset(type, n - 1));
        put_manage(f, 0, "PMMI", n, last, n);
        put_manage(f, 1, "PMMI", n, last, n);
    }
    return f;
}

// A record of the file type's first kind with size bytes of contents.
inline Record rec(int type, size_t size = 4) {
    return Record{type_of(type).kinds[0], std::string(size, 'x')};
}

// The local time of a calendar moment in the process's time zone.
inline int32_t local(int y, int mon, int d, int h, int min = 0, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<int32_t>(mktime(&tm));
}

// Sets the process's time zone for the rest of the test.
inline void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace pm_fixture
