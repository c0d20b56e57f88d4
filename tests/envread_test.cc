// The configuration line reader: physical lines, multi-line entries, words and numbers.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "support/install.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

using testing_support::TempInstall;

// A configuration file of the temporary installation, opened through teskuapi and bound to a
// read context; closed again at the end.
class Reader {
  public:
    Reader(const TempInstall& inst, const std::string& content, const std::string& rel = "x.cfg") {
        inst.write(rel, content);
        fd_ = NTapi_open(TempInstall::win(rel).c_str(), NTAPI_O_RDONLY);
        EXPECT_GE(fd_, 0) << rel;
        CcrEnvReadInit(&ctx, fd_);
    }
    ~Reader() {
        CcrEnvReadTerm(&ctx);
        if (fd_ >= 0) NTapi_close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    CcrEnvReadCtx ctx;

  private:
    int32_t fd_ = -1;
};

struct Got {
    int32_t result = 0;
    std::string text = {};  // the stored characters, when result >= 0
    int32_t lines = 0;      // line feeds consumed (multi-line reads)
};

// Reads every physical line until a negative result (included).
std::vector<Got> read_lines(CcrEnvReadCtx* ctx, int32_t max) {
    std::vector<Got> out;
    std::vector<char> buf(static_cast<size_t>(max) + 1);
    for (;;) {
        int32_t r = CcrEnvReadLine(ctx, buf.data(), max);
        out.push_back({r, r >= 0 ? std::string(buf.data(), static_cast<size_t>(r)) : "", 0});
        if (r < 0 || out.size() > 100000) return out;
    }
}

// ------------------------------------------------------------------------------------------------
// The read context as callers lay it out on their stacks.

TEST(EnvReadCtx, LayoutInRawBuffer) {
    alignas(CcrEnvReadCtx) unsigned char raw[sizeof(CcrEnvReadCtx)];
    memset(raw, 0xAB, sizeof raw);
    auto* ctx = reinterpret_cast<CcrEnvReadCtx*>(raw);
    CcrEnvReadInit(ctx, 0x01020304);
    const size_t p = sizeof(void*);
    int32_t fd, remaining;
    char* pos;
    memcpy(&fd, raw + 0, 4);
    memcpy(&pos, raw + p, p);
    memcpy(&remaining, raw + 2 * p, 4);
    EXPECT_EQ(fd, 0x01020304);
    EXPECT_EQ(pos, reinterpret_cast<char*>(raw + 2 * p + 8));  // the buffer follows the error
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(sizeof(CcrEnvReadCtx), 2 * p + 8 + 4096);

    CcrEnvReadTerm(ctx);
    memcpy(&fd, raw + 0, 4);
    memcpy(&remaining, raw + 2 * p, 4);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(remaining, 0);
}

// ------------------------------------------------------------------------------------------------
// Physical lines

TEST(EnvReadLine, Cases) {
    struct Case {
        const char* name;
        std::string content;
        int32_t max;
        std::vector<Got> expect;
    };
    const Case cases[] = {
        {"lf", "a=1\nb = 2\n", 1024, {{3, "a=1"}, {5, "b = 2"}, {-2}}},
        {"crlf", "a=1\r\nb\r\n", 1024, {{3, "a=1"}, {1, "b"}, {-2}}},
        {"no final line feed", "a\nlast", 1024, {{1, "a"}, {4, "last"}, {-2}}},
        {"empty file", "", 1024, {{-2}}},
        {"empty lines", "\n\r\n\n", 1024, {{0, ""}, {0, ""}, {0, ""}, {-2}}},
        {"nul and cr dropped anywhere",
         std::string("x\0y\r\rz\n\0\n", 9),
         1024,
         {{3, "xyz"}, {0, ""}, {-2}}},
        {"only a cr at the end", "a\r", 1024, {{1, "a"}, {-2}}},
        {"only nul bytes", std::string("\0\0\0", 3), 1024, {{-2}}},
        // A full buffer returns at once; the rest of the line follows, line feed included.
        {"pieces", "abcdefg\nh\n", 3, {{3, "abc"}, {3, "def"}, {1, "g"}, {1, "h"}, {-2}}},
        {"exactly max", "abc\nd\n", 3, {{3, "abc"}, {0, ""}, {1, "d"}, {-2}}},
        {"max counts stored bytes only", "a\r\rb\r\n", 2, {{2, "ab"}, {0, ""}, {-2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Reader r(inst, c.content);
        std::vector<Got> got = read_lines(&r.ctx, c.max);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].result, c.expect[i].result);
            EXPECT_EQ(got[i].text, c.expect[i].text);
        }
    }
}

TEST(EnvReadLine, TerminatesShortLinesAndLeavesFullOnesOpen) {
    TempInstall inst;
    Reader r(inst, "ab\nabcd\n");
    char buf[8];
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(CcrEnvReadLine(&r.ctx, buf, 4), 2);
    EXPECT_EQ(memcmp(buf, "ab\0x", 4), 0);
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(CcrEnvReadLine(&r.ctx, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "abcdx", 5), 0);  // not terminated, nothing past max written
}

// Lines that cross the 4096-byte refill, including a CR LF split between two blocks, come out
// whole; so do long files of random lines compared with a plain split.
TEST(EnvReadLine, RefillBoundaries) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    const std::string a4090(4090, 'a');
    const std::string a4095(4095, 'a');
    const std::string a4096(4096, 'a');
    const std::string b(100, 'b');
    const Case cases[] = {
        {"line crosses the refill", a4090 + "\n" + b + "\n", {a4090, b}},
        {"cr lf split", a4095 + "\r\n" + b, {a4095, b}},
        {"line feed first in the second block", a4096 + "\nz\n", {a4096, "z"}},
        {"exactly one block, no final line feed", a4096, {a4096}},
        {"lines over three blocks", std::string(9000, 'c') + "\n", {std::string(9000, 'c')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Reader r(inst, c.content);
        std::vector<Got> got = read_lines(&r.ctx, 20000);
        ASSERT_EQ(got.size(), c.lines.size() + 1);
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(got[i].text, c.lines[i]);
        EXPECT_EQ(got.back().result, -2);
    }
}

TEST(EnvReadLine, GeneratedFilesMatchPlainSplit) {
    std::mt19937 rng(7);
    const char alphabet[] = "ab= ,#\r\r\n\n\0";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string content;
        size_t len = rng() % 14000;
        for (size_t i = 0; i < len; ++i) content += alphabet[rng() % (sizeof alphabet - 1)];
        // Expected: split at line feeds, CR and NUL removed, no trailing empty piece.
        std::vector<std::string> want;
        std::string cur;
        for (char ch : content) {
            if (ch == '\n') {
                want.push_back(cur);
                cur.clear();
            } else if (ch != '\r' && ch != '\0') {
                cur += ch;
            }
        }
        if (!cur.empty()) want.push_back(cur);
        TempInstall inst;
        Reader r(inst, content);
        std::vector<Got> got = read_lines(&r.ctx, 20000);
        ASSERT_EQ(got.size(), want.size() + 1);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].text, want[i]) << i;
        EXPECT_EQ(got.back().result, -2);
    }
}

// ------------------------------------------------------------------------------------------------
// Multi-line entries

struct MultiCase {
    const char* name;
    std::string content;
    std::vector<Got> expect;  // results of successive reads, text and line feeds consumed
};

std::vector<Got> read_entries(CcrEnvReadCtx* ctx, bool scan_first) {
    std::vector<Got> out;
    for (;;) {
        if (scan_first) {
            int32_t s = CcrEnvScanMultiLine(ctx);
            if (s < 0) {
                out.push_back({s, "", 0});
                return out;
            }
        }
        char buf[1024];
        int32_t lines = -7;
        int32_t r = CcrEnvReadMultiLine(ctx, buf, sizeof buf, &lines);
        out.push_back({r, r >= 0 ? std::string(buf, static_cast<size_t>(r)) : "", lines});
        if (r < 0 || out.size() > 1000) return out;
    }
}

TEST(EnvReadMultiLine, Cases) {
    const MultiCase cases[] = {
        {"plain lines", "A=1\r\nB=2", {{3, "A=1", 1}, {3, "B=2", 0}, {-2, "", 0}}},
        {"empty file", "", {{-2, "", 0}}},
        {"comment and empty lines", "# only\n\n", {{0, "", 1}, {0, "", 1}, {-2, "", 0}}},
        {"crlf inside parentheses", "KEY=(a,\r\n  b)\r\n", {{10, "KEY=a,   b", 2}, {-2, "", 0}}},
        {"comment after the list", "KEY=(a) # note\n", {{6, "KEY=a ", 1}, {-2, "", 0}}},
        {"comments and blanks inside",
         "KEY = ( a,\n# c (\n b )\nN=1\n",
         {{14, "KEY =  a,   b ", 3}, {3, "N=1", 1}, {-2, "", 0}}},
        {"blank before the parenthesis", "K=\t(x)\n", {{4, "K=\tx", 1}, {-2, "", 0}}},
        {"equals after the list", "K=(a)=\n", {{4, "K=a=", 1}, {-2, "", 0}}},
        {"list without final line feed", "K=(a,\nb)", {{6, "K=a, b", 1}, {-2, "", 0}}},
        {"nul bytes dropped", std::string("K=(\0a)\n", 7), {{3, "K=a", 1}, {-2, "", 0}}},
        {"hash inside a comment keeps parentheses inert",
         "K=a # (((\n",
         {{4, "K=a ", 1}, {-2, "", 0}}},
    };
    for (const MultiCase& c : cases) {
        for (bool scan : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (scan ? " (scanned)" : ""));
            TempInstall inst;
            Reader r(inst, c.content);
            std::vector<Got> got = read_entries(&r.ctx, scan);
            ASSERT_EQ(got.size(), c.expect.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[i].result, c.expect[i].result);
                EXPECT_EQ(got[i].text, c.expect[i].text);
                if (got[i].result >= 0) {
                    EXPECT_EQ(got[i].lines, c.expect[i].lines);
                }
            }
        }
    }
}

TEST(EnvReadMultiLine, MalformedParentheses) {
    const char* const cases[] = {
        "KEY=(a,b",       // end of file inside the list
        "KEY=(a\n",       // the same, after a line feed
        "KEY=a(b)\n",     // opens after a value character
        "(a)\n",          // opens at the start of a line
        "KEY=((a))\n",    // nests
        "KEY=(a),b\n",    // a value after the list
        "KEY=(a)=(b)\n",  // a second list
        ")\n",            // closes without opening
        "K=(a))\n",       // closes twice
    };
    for (const char* content : cases) {
        SCOPED_TRACE(content);
        TempInstall inst;
        Reader r(inst, content);
        char buf[64];
        int32_t lines = -7;
        EXPECT_EQ(CcrEnvReadMultiLine(&r.ctx, buf, sizeof buf, &lines), -3);
    }
}

TEST(EnvReadMultiLine, FullBufferReturnsUnterminated) {
    TempInstall inst;
    Reader r(inst, "K=(abcdef)\n");
    char buf[8];
    memset(buf, 'x', sizeof buf);
    int32_t lines = -7;
    ASSERT_EQ(CcrEnvReadMultiLine(&r.ctx, buf, 4, &lines), 4);
    EXPECT_EQ(memcmp(buf, "K=abx", 5), 0);
    EXPECT_EQ(lines, 0);
}

// The scan measures without consuming: the entry read after it is the one measured, across
// refills in both directions and for an entry longer than two blocks.
TEST(EnvScanMultiLine, MeasuresWithoutConsuming) {
    struct Case {
        const char* name;
        std::string before;  // lines read with CcrEnvReadLine first
        std::string entry;   // the entry, as stored
        std::string raw;     // the entry in the file
    };
    std::string filler(4090, 'f');
    std::string longlist;
    for (int i = 0; i < 1500; ++i) longlist += "v" + std::to_string(i) + ",\n";
    std::string longstored;
    for (int i = 0; i < 1500; ++i) longstored += "v" + std::to_string(i) + ", ";
    const Case cases[] = {
        {"inside the buffer", "x\n", "K=a, b", "K=(a,\nb)\n"},
        {"parentheses cross the refill", filler + "\n", "KEY=one, two", "KEY=(one,\ntwo)\n"},
        {"entry starts the second block", std::string(4095, 'f') + "\n", "K=v", "K=(v)\n"},
        {"entry longer than two blocks", "", "L=" + longstored + "end",
         "L=(" + longlist + "end)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Reader r(inst, c.before + c.raw + "NEXT=1\n");
        std::vector<char> line(8192);
        if (!c.before.empty()) {
            ASSERT_GE(CcrEnvReadLine(&r.ctx, line.data(), 8192), 0);
        }
        int32_t size = CcrEnvScanMultiLine(&r.ctx);
        ASSERT_GE(size, static_cast<int32_t>(c.entry.size()));
        // Scanning again gives the same size: nothing was consumed.
        EXPECT_EQ(CcrEnvScanMultiLine(&r.ctx), size);
        std::vector<char> buf(static_cast<size_t>(size) + 1);
        int32_t lines = 0;
        int32_t n = CcrEnvReadMultiLine(&r.ctx, buf.data(), size + 1, &lines);
        ASSERT_EQ(n, static_cast<int32_t>(c.entry.size()));
        EXPECT_EQ(std::string(buf.data()), c.entry);
        ASSERT_EQ(CcrEnvScanMultiLine(&r.ctx), 6);
        char next[7];
        EXPECT_EQ(CcrEnvReadMultiLine(&r.ctx, next, 7, &lines), 6);
        EXPECT_STREQ(next, "NEXT=1");
        EXPECT_EQ(CcrEnvScanMultiLine(&r.ctx), -2);
    }
}

TEST(EnvScanMultiLine, ExactSizesWithoutComments) {
    struct Case {
        std::string content;
        int32_t size;
    };
    const Case cases[] = {
        {"KEY=(a,\r\n  b)\r\n", 10},  // the line feed inside counts, carriage returns do not
        {"A=1\n", 3},
        {"\n", 0},
        {"))((\nA\n", 0},  // a depth below zero ends the entry at the line feed
        {"tail", 4},
        {"", -2},
        {std::string("\0\r", 2), -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TempInstall inst;
        Reader r(inst, c.content);
        EXPECT_EQ(CcrEnvScanMultiLine(&r.ctx), c.size);
    }
}

// Property: over many generated files, a scan followed by a read into a buffer of exactly the
// scanned size plus one never fills the buffer, and the entries equal those of a second reader
// that never scans.
TEST(EnvScanMultiLine, NeverSmallerThanWhatIsStored) {
    std::mt19937 rng(11);
    const char alphabet[] = "ab=(),# \t\r\n\n\n\0";
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        std::string content;
        size_t len = rng() % (round % 10 == 0 ? 12000 : 300);
        for (size_t i = 0; i < len; ++i) content += alphabet[rng() % (sizeof alphabet - 1)];
        TempInstall inst;
        Reader scanned(inst, content, "a.cfg");
        Reader plain(inst, content, "b.cfg");
        for (int entry = 0; entry < 100000; ++entry) {
            int32_t size = CcrEnvScanMultiLine(&scanned.ctx);
            std::vector<char> big(20000);
            int32_t lines_plain = 0;
            int32_t want = CcrEnvReadMultiLine(&plain.ctx, big.data(), 20000, &lines_plain);
            if (size < 0) {
                ASSERT_EQ(size, -2);
                ASSERT_LT(want, 0);
                break;
            }
            std::vector<char> tight(static_cast<size_t>(size) + 1);
            int32_t lines = 0;
            int32_t got = CcrEnvReadMultiLine(&scanned.ctx, tight.data(), size + 1, &lines);
            ASSERT_EQ(got, want);
            if (got < 0) break;
            ASSERT_LE(got, size);
            ASSERT_EQ(std::string(tight.data(), static_cast<size_t>(got)),
                      std::string(big.data(), static_cast<size_t>(want)));
            ASSERT_EQ(lines, lines_plain);
        }
    }
}

// The rules taken one byte at a time over the whole file in memory, as a model for the buffered
// reader (which takes lines, value runs and comments in bulk).
struct Model {
    std::string data;
    size_t pos = 0;

    Got read_line(int32_t max) {
        std::string out;
        for (;;) {
            if (static_cast<int32_t>(out.size()) >= max) return {max, out};
            if (pos == data.size()) return out.empty() ? Got{-2} : Got{int32_t(out.size()), out};
            char c = data[pos++];
            if (c == '\n') return {static_cast<int32_t>(out.size()), out};
            if (c != '\r' && c != '\0') out += c;
        }
    }

    Got read_multi(int32_t max) {
        std::string out;
        int32_t depth = 0, lines = 0;
        bool comment = false, may_open = false, closed = false;
        for (;;) {
            if (static_cast<int32_t>(out.size()) >= max) return {max, out, lines};
            if (pos == data.size()) {
                if (depth > 0) return {-3, "", lines};
                if (out.empty()) return {-2, "", lines};
                return {static_cast<int32_t>(out.size()), out, lines};
            }
            char c = data[pos++];
            if (c == '\n') {
                comment = false;
                ++lines;
                if (depth == 0) return {static_cast<int32_t>(out.size()), out, lines};
                out += ' ';
                continue;
            }
            if (c == '\0' || c == '\r') continue;
            if (c == '#') comment = true;
            if (comment) continue;
            if (c == '(') {
                if (++depth > 1 || !may_open || closed) return {-3, "", lines};
                continue;
            }
            if (c == ')') {
                if (--depth < 0) return {-3, "", lines};
                closed = true;
                continue;
            }
            if (c == '=') {
                may_open = true;
            } else if (c != ' ' && c != '\t' && c != '\f') {
                if (closed) return {-3, "", lines};
                may_open = false;
            }
            out += c;
        }
    }
};

TEST(EnvRead, GeneratedFilesFollowTheByteRules) {
    std::mt19937 rng(5);
    const char alphabet[] = "abc=(),#  \t\f\r\n\n\0xyz";
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string content;
        size_t len = rng() % (round % 20 == 0 ? 13000 : 600);
        for (size_t i = 0; i < len; ++i) content += alphabet[rng() % (sizeof alphabet - 1)];
        const bool multi = round % 2 == 1;
        const int32_t max = 1 + static_cast<int32_t>(rng() % (round % 3 == 0 ? 5000 : 40));
        TempInstall inst;
        Reader r(inst, content);
        Model m{content};
        std::vector<char> buf(static_cast<size_t>(max) + 1);
        for (int entry = 0; entry < 100000; ++entry) {
            SCOPED_TRACE(entry);
            Got want = multi ? m.read_multi(max) : m.read_line(max);
            int32_t lines = -7;
            int32_t got = multi ? CcrEnvReadMultiLine(&r.ctx, buf.data(), max, &lines)
                                : CcrEnvReadLine(&r.ctx, buf.data(), max);
            ASSERT_EQ(got, want.result);
            if (got >= 0) {
                ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(got)), want.text);
                if (got < max) {
                    ASSERT_EQ(buf[static_cast<size_t>(got)], '\0');
                }
            }
            if (multi) {
                ASSERT_EQ(lines, want.lines);
            }
            if (got < 0) break;
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Read errors

// A descriptor that cannot be read (a directory) fails every reader with its errno kept.
TEST(EnvRead, ReadErrorKeepsErrno) {
    TempInstall inst;
    int32_t fd = NTapi_open(TempInstall::win("qal").c_str(), NTAPI_O_RDONLY);
    ASSERT_GE(fd, 0);
    CcrEnvReadCtx ctx;
    CcrEnvReadInit(&ctx, fd);
    char buf[16];
    int32_t lines;
    EXPECT_EQ(CcrEnvReadLine(&ctx, buf, 16), -1);
    EXPECT_EQ(ctx.err, EISDIR);
    ctx.err = 0;
    EXPECT_EQ(CcrEnvScanMultiLine(&ctx), -1);
    EXPECT_EQ(ctx.err, EISDIR);
    ctx.err = 0;
    EXPECT_EQ(CcrEnvReadMultiLine(&ctx, buf, 16, &lines), -1);
    EXPECT_EQ(ctx.err, EISDIR);
    CcrEnvReadTerm(&ctx);
    EXPECT_EQ(ctx.fd, -1);
    NTapi_close(fd);
    // After CcrEnvReadTerm nothing is read any more.
    EXPECT_EQ(CcrEnvReadLine(&ctx, buf, 16), -1);
    EXPECT_EQ(ctx.err, EBADF);
}

// Planned faults of teskuapi's calls: the error number of a failed read is kept in the context.
TEST(EnvRead, PlannedFaults) {
    struct Case {
        const char* name;
        const char* plan;
        std::string content;
        int32_t err;
        // Drives the reader into the planned failure; 0 when it came out as expected.
        int (*run)(CcrEnvReadCtx* ctx);
    };
    // Sixty-four lines of 64 bytes fill one 4096-byte block.
    std::string blocks;
    for (int i = 0; i < 8 * 64; ++i)
        blocks += std::string(63, static_cast<char>('a' + i % 26)) + "\n";
    const std::string crossing = std::string(4090, 'f') + "\nK=(a,\nb)\n";
    const Case cases[] = {
        {"fifth read fails mid-file", "NTapi_read@5=5", blocks, 5,
         [](CcrEnvReadCtx* ctx) {
             char buf[128];
             for (int i = 0; i < 4 * 64; ++i) {
                 if (CcrEnvReadLine(ctx, buf, 128) != 63) return 1;
             }
             return CcrEnvReadLine(ctx, buf, 128) == -1 ? 0 : 2;
         }},
        {"scan's read-ahead fails", "NTapi_read@2=5", crossing, 5,
         [](CcrEnvReadCtx* ctx) {
             char buf[8192];
             if (CcrEnvReadLine(ctx, buf, 8192) != 4090) return 1;
             return CcrEnvScanMultiLine(ctx) == -1 ? 0 : 2;
         }},
        {"scan's position query fails", "NTapi_lseek@1=9", crossing, 9,
         [](CcrEnvReadCtx* ctx) { return CcrEnvScanMultiLine(ctx) == -1 ? 0 : 1; }},
        {"scan's seek back fails", "NTapi_lseek@2=22", crossing, 22,
         [](CcrEnvReadCtx* ctx) {
             char buf[8192];
             if (CcrEnvReadLine(ctx, buf, 8192) != 4090) return 1;
             return CcrEnvScanMultiLine(ctx) == -1 ? 0 : 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall inst;
        Reader r(inst, c.content);
        port::fault_set(c.plan);
        EXPECT_EQ(c.run(&r.ctx), 0);
        EXPECT_EQ(r.ctx.err, c.err);
        port::fault_set(nullptr);
    }
}

// ------------------------------------------------------------------------------------------------
// Words

TEST(EnvLineGetWord, Cases) {
    struct Step {
        const char* delimiters;
        const char* word;  // NULL: no word
        char delimiter;    // expected; '?' when it must stay unwritten
    };
    struct Case {
        const char* line;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"  A = 1 , 2 # x", {{"=", "A", '='}, {",", "1", ','}, {",", "2", 0}, {",", nullptr, '?'}}},
        {",5", {{",", "", ','}, {",", "5", 0}, {",", nullptr, '?'}}},
        {"KEY", {{"=", "KEY", 0}, {",", nullptr, '?'}}},
        {"KEY = ", {{"=", "KEY", '='}, {",", nullptr, '?'}}},
        {" \t\f ", {{"=", nullptr, '?'}, {"=", nullptr, '?'}}},
        {"", {{"=", nullptr, '?'}}},
        {"# comment = x", {{"=", nullptr, '?'}}},
        {"K=a b ,", {{"=", "K", '='}, {",", "a b", ','}, {",", nullptr, '?'}}},
        {"K=\tv\f", {{"=", "K", '='}, {",", "v", 0}}},
        {"A==B", {{"=", "A", '='}, {"=", "", '='}, {"=", "B", 0}}},
        {"K=a#b,c", {{"=", "K", '='}, {",", "a", 0}, {",", nullptr, '?'}}},
        {"K=a,b;c", {{"=", "K", '='}, {",;", "a", ','}, {",;", "b", ';'}, {",;", "c", 0}}},
        {"K\r=1", {{"=", "K\r", '='}, {",", "1", 0}}},  // only space, tab and form feed are blanks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        char* cursor = reinterpret_cast<char*>(1);
        CcrEnvLineInit(&cursor, line.data());
        ASSERT_EQ(cursor, line.data());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            char d = '?';
            char* w = CcrEnvLineGetWord(&cursor, s.delimiters, &d);
            if (s.word == nullptr) {
                EXPECT_EQ(w, nullptr);
                EXPECT_EQ(cursor, nullptr);
            } else {
                ASSERT_NE(w, nullptr);
                EXPECT_STREQ(w, s.word);
                // Cut in place: the word lies inside the caller's line.
                EXPECT_GE(w, line.data());
                EXPECT_LT(w, line.data() + line.size() + 1);
            }
            EXPECT_EQ(d, s.delimiter);
        }
    }
}

TEST(EnvLineGetWord, NullCursor) {
    char* cursor = nullptr;
    char d = '?';
    EXPECT_EQ(CcrEnvLineGetWord(&cursor, ",", &d), nullptr);
    EXPECT_EQ(d, '?');
    EXPECT_EQ(CcrEnvLineGetWord(nullptr, ",", &d), nullptr);
}

// ------------------------------------------------------------------------------------------------
// Numbers

TEST(CcrNtol2, Cases) {
    struct Case {
        const char* text;
        int32_t result;
        int32_t value;  // expected on success; the untouched sentinel otherwise
    };
    constexpr int32_t kUntouched = 4242;
    const Case cases[] = {
        {"", 0, 0},
        {"-", 0, 0},
        {"+", 0, 0},
        {"0x", 0, 0},
        {"-0x", 0, 0},
        {"0", 0, 0},
        {"08", 0, 8},  // a leading zero is not octal
        {"2147483647", 0, INT32_MAX},
        {"+2147483647", 0, INT32_MAX},
        {"2147483648", -2, kUntouched},
        {"-2147483648", 0, INT32_MIN},
        {"-2147483649", -2, kUntouched},
        {"99999999999", -2, kUntouched},
        {"0xFFFFFFFF", 0, -1},
        {"0X7fffffff", 0, INT32_MAX},
        {"0x100000000", -2, kUntouched},
        {"+0x7FFFFFFF", 0, INT32_MAX},
        {"+0x80000000", -2, kUntouched},
        {"-0x80000000", 0, INT32_MIN},
        {"-0x80000001", -2, kUntouched},
        {"-0x1f", 0, -31},
        {"12a", -1, kUntouched},
        {"0x1G", -1, kUntouched},
        {" 1", -1, kUntouched},
        {"1 ", -1, kUntouched},
        {"--1", -1, kUntouched},
        {"0x-1", -1, kUntouched},
        {"1e3", -1, kUntouched},
        {"\xb1", -1, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v = kUntouched;
        EXPECT_EQ(CcrNtol2(c.text, &v), c.result);
        EXPECT_EQ(v, c.value);
    }
}

}  // namespace
