// The message library: event lines in the event file, console output, built-in messages and the
// text lookup in the message text file.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/install.h"
#include "teskmsg.h"

namespace {

using testing_support::TempInstall;

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string pid_text() { return std::to_string(getpid()); }

TEST(TeskmsgEvent, OneLinePerEventWithTypeIdentifierAndEscapedText) {
    TempInstall inst;
    struct Case {
        uint16_t type;
        uint32_t id;
        const char* text;
        std::string line;  // after the process id
    };
    const Case cases[] = {
        {TESKMSG_EVENT_ERROR, 0xC0000067u, "jvt12616w:Failed.\n", "jvt12616w:Failed.\\n"},
        {TESKMSG_EVENT_WARNING, 0x80000066u, "a\\b\r\tc", "a\\\\b\\r\\x09c"},
        {TESKMSG_EVENT_INFORMATION, 0x40000065u, "", ""},
        {7, 0x1u, "odd type", "odd type"},
    };
    const char* words[] = {"error 0xc0000067 ", "warning 0x80000066 ", "information 0x40000065 ",
                           "type7 0x00000001 "};
    for (const Case& c : cases)
        EXPECT_EQ(TeskmsgReportEvent(c.text, c.type, c.id, "Q:\\qal\\TMP"), 0);
    std::vector<std::string> got = lines_of(inst.read("events.log"));
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], words[i] + pid_text() + " " + cases[i].line);
    }
}

TEST(TeskmsgEvent, WithoutEventFileStillSucceeds) {
    TempInstall inst;
    unsetenv("QALPORT_EVENTLOG");
    EXPECT_EQ(TeskmsgReportEvent("jvt00001i:x", 4, 0x40000065u, nullptr), 0);
    EXPECT_FALSE(inst.exists("events.log"));
}

TEST(TeskmsgEvent, UnwritableEventFileAndNullTextFail) {
    TempInstall inst;
    setenv("QALPORT_EVENTLOG", inst.native("no/such/dir/events.log").c_str(), 1);
    EXPECT_NE(TeskmsgReportEvent("jvt00001i:x", 4, 0x40000065u, nullptr), 0);
    EXPECT_NE(TeskmsgReportEvent(nullptr, 4, 0x40000065u, nullptr), 0);
}

// A FIFO as the event file: without a reader the event fails at once rather than waiting in
// open for ever; with one, the reader gets the line.
TEST(TeskmsgEvent, EventFileThatIsAFifoNeverStalls) {
    TempInstall inst;
    const std::string fifo = inst.native("events.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("QALPORT_EVENTLOG", fifo.c_str(), 1);
    alarm(10);  // a regression fails the test instead of hanging it
    EXPECT_NE(TeskmsgReportEvent("jvt00001i:x", 4, 0x40000065u, nullptr), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(TeskmsgReportEvent("jvt00001i:y", 4, 0x40000065u, nullptr), 0);
    char buf[256] = {};
    ssize_t n = read(reader, buf, sizeof buf - 1);
    close(reader);
    alarm(0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find("jvt00001i:y\n"), std::string::npos) << buf;
}

TEST(TeskmsgEvent, ConsoleFamilyAlsoWritesStandardError) {
    TempInstall inst;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TeskmsgReportEventConsole("jvt02250e:no line feed", 1, 0xC0000067u, nullptr), 0);
    EXPECT_EQ(TeskmsgReportEventConsole("jvt02251i:has one\n", 4, 0x40000065u, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "jvt02250e:no line feed\njvt02251i:has one\n");
    EXPECT_EQ(lines_of(inst.read("events.log")).size(), 2u);
}

TEST(TeskmsgEvent, ReportEventIsSilentOnStandardError) {
    TempInstall inst;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TeskmsgReportEvent("jvt02251i:quiet", 4, 0x40000065u, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TeskmsgBuiltin, FormatsInsertsAndTakesTheEventFromTheSeverityLetter) {
    TempInstall inst;
    const char* path = "Q:\\qal\\MSG\\C\\qalmsgctl";
    testing::internal::CaptureStderr();
    TeskmsgBuiltinMessage("jvt02880u:Message control file '%s' was not found.%s",
                          reinterpret_cast<intptr_t>(path),
                          reinterpret_cast<intptr_t>("(SYSTEMNAME=db1 )"), 0, 0, 0, 0, 0, 0, 0,
                          nullptr);
    TeskmsgBuiltinMessage("jvt02881w:call '%s' errno = %ld %s", reinterpret_cast<intptr_t>("open"),
                          13, 0, 0, 0, 0, 0, 0, 0, nullptr);
    TeskmsgBuiltinMessage("jvt02882i:%d%%", -5, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    TeskmsgBuiltinMessage("short", 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "jvt02880u:Message control file 'Q:\\qal\\MSG\\C\\qalmsgctl' was not "
              "found.(SYSTEMNAME=db1 )\n"
              "jvt02881w:call 'open' errno = 13 (null)\n"
              "jvt02882i:-5%\n"
              "short\n");
    std::vector<std::string> got = lines_of(inst.read("events.log"));
    ASSERT_EQ(got.size(), 4u);
    const std::string pid = " " + pid_text() + " ";
    EXPECT_EQ(got[0].rfind("error 0xc0000067" + pid + "jvt02880u:", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("warning 0x80000066" + pid + "jvt02881w:", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "information 0x40000065" + pid + "jvt02882i:-5%");
    EXPECT_EQ(got[3], "error 0xc0000067" + pid + "short");
}

TEST(TeskmsgBuiltin, RefusedFormatOutputsNothingAndFails) {
    TempInstall inst;
    testing::internal::CaptureStderr();
    EXPECT_NE(TeskmsgBuiltinMessage("jvt02880u:%n", 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_NE(TeskmsgBuiltinMessage("jvt02880u:%s%s%s%s%s%s%s%s%s%s", 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    nullptr),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inst.read("events.log"), "");
}

// Concurrent processes: every line of the event file is one whole event.
TEST(TeskmsgEvent, ConcurrentProcessesNeverMixLines) {
    TempInstall inst;
    constexpr int kProcs = 8, kEach = 300;
    std::string filler(700, 'x');
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t k = fork();
        ASSERT_GE(k, 0);
        if (k == 0) {
            for (int i = 0; i < kEach; ++i) {
                std::string t = "jvt00001i:" + std::to_string(p) + "/" + std::to_string(i) + " " +
                                filler + "\n";
                if (TeskmsgReportEvent(t.c_str(), 4, 0x40000065u, nullptr) != 0) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(k);
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::map<std::string, int> seen;
    std::vector<std::string> got = lines_of(inst.read("events.log"));
    ASSERT_EQ(got.size(), static_cast<size_t>(kProcs * kEach));
    for (const std::string& l : got) {
        size_t a = l.find("jvt00001i:");
        ASSERT_NE(a, std::string::npos) << l;
        size_t b = l.find(' ', a);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(l.substr(b + 1), filler + "\\n");
        ++seen[l.substr(a + 10, b - a - 10)];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kEach));
}

// ---- Text lookup ------------------------------------------------------------------------------

// Writes a message text file of the documented format from (number, escaped text) pairs, which
// must come in ascending order of number.
std::string text_file(const std::vector<std::pair<long long, std::string>>& texts) {
    std::string body;
    std::string index;
    for (const auto& [num, esc] : texts) {
        char rec[32];
        snprintf(rec, sizeof rec, "%010lld %010zu\n", num, 31 + body.size());
        index += rec;
        body += std::to_string(num) + ":" + esc + "\n";
    }
    char head[40];
    snprintf(head, sizeof head, "QALTXT01 %010zu %010zu\n", texts.size(), 31 + body.size());
    return head + body + index;
}

struct Lookup {
    int32_t rc;
    std::string text;
    std::string call;
    int32_t err;
};

Lookup lookup(const std::string& content, const char* number) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    fflush(f);
    Lookup r{0, "untouched", "", -7};
    char text[1024];
    strcpy(text, "untouched");
    char call[16] = "";
    r.rc = TeskmsgGetText(f, number, text, call, &r.err);
    r.text = text;
    r.call = call;
    fclose(f);
    return r;
}

TEST(TeskmsgGetText, FindsEachTextByNumber) {
    std::vector<std::pair<long long, std::string>> texts;
    for (long long n = 0; n < 200; ++n)
        texts.push_back({n * 7, "jvt" + std::to_string(n) + "u:text " + std::to_string(n)});
    texts.push_back({9999999999LL, "jvt99999i:last"});
    const std::string file = text_file(texts);
    for (const auto& [num, esc] : texts) {
        SCOPED_TRACE(num);
        Lookup r = lookup(file, std::to_string(num).c_str());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, esc);
    }
    Lookup z = lookup(file, "0000000014");  // leading zeros name the same number
    EXPECT_EQ(z.rc, 0);
    EXPECT_EQ(z.text, "jvt2u:text 2");
}

TEST(TeskmsgGetText, UnescapesAndAcceptsTheLongestText) {
    std::string longest(1023, 'a');
    std::string with_escapes = std::string(1019, 'b') + "\\\\\\n";  // 1021 bytes unescaped
    const std::string file =
        text_file({{1, "jvt00001u:50%\\nnext \\\\ back"}, {2, longest}, {3, with_escapes}});
    EXPECT_EQ(lookup(file, "1").text, "jvt00001u:50%\nnext \\ back");
    EXPECT_EQ(lookup(file, "2").text, longest);
    EXPECT_EQ(lookup(file, "3").text, std::string(1019, 'b') + "\\\n");
}

TEST(TeskmsgGetText, FailuresNameTheCallAndLeaveTheBuffer) {
    const std::string good = text_file({{5, "jvt00005u:five"}, {6, "jvt00006u:six"}});
    std::string bad_magic = good;
    bad_magic[7] = '2';
    std::string bad_count = good;
    bad_count[18] = '3';  // three texts claimed, two records present
    std::string truncated = good.substr(0, good.size() - 5);
    std::string trailing = good + "x";
    std::string bad_record = good;
    bad_record[bad_record.size() - 12] = 'z';  // last record's separator
    std::string wrong_line = good;
    wrong_line[31] = '4';  // the line of 5 now claims to be 4
    std::string no_index = good.substr(0, 31);
    struct Case {
        const char* name;
        std::string file;
        const char* number;
        const char* call;
        int32_t err;
    };
    const Case cases[] = {
        {"empty file", "", "5", "fread", EINVAL},
        {"short header", good.substr(0, 20), "5", "fread", EINVAL},
        {"bad magic", bad_magic, "5", "fread", EINVAL},
        {"count beyond the index", bad_count, "5", "fread", EINVAL},
        {"truncated index", truncated, "5", "fread", EINVAL},
        {"bytes after the index", trailing, "5", "fread", EINVAL},
        {"bad index record", bad_record, "6", "fread", EINVAL},
        {"line of another number", wrong_line, "5", "fread", EINVAL},
        {"header only", no_index, "5", "fread", EINVAL},
        {"over-long text", text_file({{1, std::string(1024, 'a')}}), "1", "fread", EINVAL},
        {"over-long after unescape", text_file({{1, std::string(1023, 'a') + "\\n"}}), "1", "fread",
         EINVAL},
        {"unknown escape", text_file({{1, "a\\tb"}}), "1", "fread", EINVAL},
        {"number not listed", good, "7", "lookup", ENOENT},
        {"number below all", good, "0", "lookup", ENOENT},
        {"not a number", good, "5a", "lookup", EINVAL},
        {"empty number", good, "", "lookup", EINVAL},
        {"eleven digits", good, "00000000005", "lookup", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lookup r = lookup(c.file, c.number);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.text, "untouched");
        EXPECT_EQ(r.call, c.call);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(TeskmsgGetText, LineThatRunsIntoTheIndexFails) {
    // The text line of 1 lacks its line feed: the reader must stop at the index.
    std::string f = text_file({{1, "abc"}});
    std::string cut = f.substr(0, 31 + 5) + f.substr(31 + 6);  // drop the '\n' after "1:abc"
    cut.replace(20, 10, "0000000036");                         // index now right after "1:abc"
    Lookup r = lookup(cut, "1");
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.call, "fread");
}

TEST(TeskmsgGetText, NullArgumentsFail) {
    char text[1024], call[16];
    int32_t err = 0;
    FILE* f = tmpfile();
    EXPECT_NE(TeskmsgGetText(nullptr, "1", text, call, &err), 0);
    EXPECT_NE(TeskmsgGetText(f, nullptr, text, call, &err), 0);
    EXPECT_NE(TeskmsgGetText(f, "1", nullptr, nullptr, nullptr), 0);
    fclose(f);
}

}  // namespace
