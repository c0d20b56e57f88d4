// Events in the journal: the fields of the message library's events, the choice between the
// journal and syslog, and a real send through libsystemd to a journal socket of the test's own,
// read back in the journal's native protocol.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/events.h"
#include "report/catalog.h"
#include "support/catalogue.h"
#include "support/install.h"
#include "teskcli.h"
#include "teskmsg.h"

namespace {

using namespace testing_support;

using Fields = std::multimap<std::string, std::string>;

// The one value of a field, or nothing when the entry lacks it (a field twice fails the test).
std::optional<std::string> field(const Fields& f, const std::string& name) {
    auto [a, b] = f.equal_range(name);
    if (a == b) return std::nullopt;
    EXPECT_EQ(std::next(a), b) << name << " appears twice";
    return a->second;
}

// A datagram of the journal's native protocol: "NAME=value\n" items, or for a value that holds
// a line feed "NAME\n", its length as 64-bit little-endian, the value and "\n".
bool parse_native(const std::string& d, Fields* out) {
    size_t pos = 0;
    while (pos < d.size()) {
        size_t nl = d.find('\n', pos);
        if (nl == std::string::npos) return false;
        size_t eq = d.find('=', pos);
        if (eq != std::string::npos && eq < nl) {
            out->emplace(d.substr(pos, eq - pos), d.substr(eq + 1, nl - eq - 1));
            pos = nl + 1;
            continue;
        }
        std::string name = d.substr(pos, nl - pos);
        pos = nl + 1;
        if (d.size() - pos < 8) return false;
        uint64_t len = 0;
        for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(d[pos + i]);
        pos += 8;
        if (d.size() - pos < len + 1 || d[pos + len] != '\n') return false;
        out->emplace(name, d.substr(pos, len));
        pos += len + 1;
    }
    return true;
}

// What the seam's calls received.
struct SyslogRecord {
    int priority;
    uint32_t id;
    std::string text;
};
std::vector<Fields> g_entries;
std::vector<SyslogRecord> g_syslog;
int g_journal_result = 0;

int capture_journal(const struct iovec* items, int count) {
    Fields f;
    for (int i = 0; i < count; ++i) {
        std::string item(static_cast<const char*>(items[i].iov_base), items[i].iov_len);
        size_t eq = item.find('=');
        EXPECT_NE(eq, std::string::npos) << item;
        f.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    g_entries.push_back(f);
    return g_journal_result;
}

void capture_syslog(int priority, uint32_t id, const char* text) {
    g_syslog.push_back({priority, id, text});
}

int bound_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A temporary installation whose journal is a socket in it; the seam takes what is sent.
class JournalSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        g_entries.clear();
        g_syslog.clear();
        g_journal_result = 0;
        socket_path_ = inst_.native("journal.sock");
        sock_ = bound_socket(socket_path_);
        ASSERT_GE(sock_, 0);
        seam_ = {socket_path_.c_str(), capture_journal, capture_syslog};
        port::event_seam_set(&seam_);
    }
    void TearDown() override {
        port::event_seam_set(nullptr);
        close(sock_);
    }

    TempInstall inst_;
    std::string socket_path_;
    int sock_ = -1;
    port::EventSeam seam_{};
};

constexpr char kIdPrefix[] = "a2c7a4b3d8e5837a90c47fe1";

TEST_F(JournalSeam, EachEventIsOneEntryWithItsFields) {
    struct Case {
        const char* name;
        const char* text;
        uint16_t type;
        uint32_t id;
        const char* message;   // MESSAGE
        const char* priority;  // PRIORITY
        const char* msgno;     // QAL_MSGNO (and MESSAGE_ID), nullptr: absent
        const char* system;    // QAL_SYSTEM, nullptr: absent
    };
    const Case cases[] = {
        {"error with suffix", "jvt02250e:DB01: the server is not running.(SYSTEMNAME=DB01 )", 1,
         0xC0000067u, "jvt02250e:DB01: the server is not running.(SYSTEMNAME=DB01 )", "3", "02250",
         "DB01"},
        {"warning, final line feed", "jvt12616w:Failed.\n", 2, 0x80000066u, "jvt12616w:Failed.",
         "4", "12616", nullptr},
        {"information", "jvt00011i:ready.(SYSTEMNAME=SYSTEMNAME15CHR )\n", 4, 0x40000065u,
         "jvt00011i:ready.(SYSTEMNAME=SYSTEMNAME15CHR )", "6", "00011", "SYSTEMNAME15CHR"},
        {"other type, no identifier", "short", 7, 0x1u, "short", "5", nullptr, nullptr},
        {"line feed inside", "jvt00012u:two\nlines(SYSTEMNAME=x )", 1, 0xC0000067u,
         "jvt00012u:two\nlines(SYSTEMNAME=x )", "3", "00012", "x"},
        {"four digits", "jvt0225e:x", 1, 0xC0000067u, "jvt0225e:x", "3", nullptr, nullptr},
        {"six digits", "jvt022501e:x", 1, 0xC0000067u, "jvt022501e:x", "3", nullptr, nullptr},
        {"empty name", "jvt00013i:x(SYSTEMNAME= )", 4, 0x40000065u, "jvt00013i:x(SYSTEMNAME= )",
         "6", "00013", nullptr},
        {"name too long", "jvt00013i:x(SYSTEMNAME=SIXTEENCHARSNAME )", 4, 0x40000065u,
         "jvt00013i:x(SYSTEMNAME=SIXTEENCHARSNAME )", "6", "00013", nullptr},
        {"suffix not at the end", "jvt00013i:(SYSTEMNAME=DB01 ) more", 4, 0x40000065u,
         "jvt00013i:(SYSTEMNAME=DB01 ) more", "6", "00013", nullptr},
        {"empty text", "", 4, 0x40000065u, "", "6", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_entries.clear();
        ASSERT_EQ(TeskmsgReportEvent(c.text, c.type, c.id, nullptr), 0);
        ASSERT_EQ(g_entries.size(), 1u);
        const Fields& f = g_entries[0];
        char id[16];
        snprintf(id, sizeof id, "0x%08x", c.id);
        EXPECT_EQ(field(f, "MESSAGE"), c.message);
        EXPECT_EQ(field(f, "PRIORITY"), c.priority);
        EXPECT_EQ(field(f, "SYSLOG_FACILITY"), "1");
        EXPECT_EQ(field(f, "SYSLOG_IDENTIFIER"), program_invocation_short_name);
        EXPECT_EQ(field(f, "QAL_EVENT_ID"), id);
        if (c.msgno != nullptr) {
            EXPECT_EQ(field(f, "QAL_MSGNO"), c.msgno);
            EXPECT_EQ(field(f, "MESSAGE_ID"), std::string(kIdPrefix) + "000" + c.msgno);
        } else {
            EXPECT_EQ(field(f, "QAL_MSGNO"), std::nullopt);
            EXPECT_EQ(field(f, "MESSAGE_ID"), std::nullopt);
        }
        if (c.system != nullptr)
            EXPECT_EQ(field(f, "QAL_SYSTEM"), c.system);
        else
            EXPECT_EQ(field(f, "QAL_SYSTEM"), std::nullopt);
        EXPECT_EQ(f.size(), 5u + (c.msgno != nullptr ? 2 : 0) + (c.system != nullptr ? 1 : 0));
    }
    EXPECT_TRUE(g_syslog.empty());
    // The event file keeps its copy of each event whatever the system log is.
    EXPECT_EQ(read_events(inst_).size(), std::size(cases));
}

// MESSAGE_ID names the message number, whatever the text, type or identifier of the event.
TEST_F(JournalSeam, MessageIdIsStablePerMessageNumber) {
    ASSERT_EQ(TeskmsgReportEvent("jvt02250e:one", 1, 0xC0000067u, nullptr), 0);
    ASSERT_EQ(TeskmsgReportEvent("jvt02250i:another text", 4, 0x40000065u, nullptr), 0);
    ASSERT_EQ(TeskmsgReportEvent("jvt02251e:one", 1, 0xC0000067u, nullptr), 0);
    ASSERT_EQ(g_entries.size(), 3u);
    auto id = [](size_t i) { return field(g_entries[i], "MESSAGE_ID").value_or("?"); };
    EXPECT_EQ(id(0), "a2c7a4b3d8e5837a90c47fe100002250");
    EXPECT_EQ(id(1), id(0));
    EXPECT_EQ(id(2), "a2c7a4b3d8e5837a90c47fe100002251");
}

// A catalogue message reaches the journal with the number of its control code and the system
// of its suffix.
TEST_F(JournalSeam, CatalogueMessageCarriesItsNumberAndSystem) {
    install_catalogue(inst_, "02250 2250 1 jvt02250e:%s: the server is not running.%s\n");
    inst_.write("qal/ETC/DB01.cfg", "QALREPORT=" + TempInstall::win("qal/LOG") + "\n");
    inst_.write("qal/LOG/.keep", "");
    CcrUmsgSetSysname("DB01");
    ASSERT_EQ(CcrUmsgOpen(), 0);
    const intptr_t ins[] = {reinterpret_cast<intptr_t>("DB01")};
    EXPECT_EQ(CcrUmsgPrinting("02250", 1, ins, nullptr, CCR_UMSG_CONSOLE), 0);
    while (ccr::msg::catalog().open_count > 0) CcrUmsgClose();
    ASSERT_EQ(g_entries.size(), 1u);
    EXPECT_EQ(field(g_entries[0], "QAL_MSGNO"), "02250");
    EXPECT_EQ(field(g_entries[0], "QAL_SYSTEM"), "DB01");
    EXPECT_EQ(field(g_entries[0], "PRIORITY"), "3");
    EXPECT_EQ(field(g_entries[0], "MESSAGE"),
              "jvt02250e:DB01: the server is not running.(SYSTEMNAME=DB01 )");
}

// Without a journal, or when it refuses the entry, the event goes to syslog as the record
// "0x%08x TEXT" and the caller sees success; the event file still gets its line.
TEST_F(JournalSeam, WithoutAJournalEventsGoToSyslog) {
    const std::string file = inst_.native("not-a-socket");
    inst_.write("not-a-socket", "");
    struct Case {
        const char* name;
        std::string socket;
        int journal_result;
        size_t tries;  // calls of the journal's send
    };
    const Case cases[] = {
        {"no socket", inst_.native("absent.sock"), 0, 0},
        {"a file, not a socket", file, 0, 0},
        {"a folder", inst_.root(), 0, 0},
        {"journal refuses", socket_path_, -EAGAIN, 1},
    };
    size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_entries.clear();
        g_syslog.clear();
        g_journal_result = c.journal_result;
        port::EventSeam seam{c.socket.c_str(), capture_journal, capture_syslog};
        port::event_seam_set(&seam);
        errno = EBADF;
        EXPECT_EQ(TeskmsgReportEvent("jvt00010w:disk\nfull", 2, 0x80000066u, nullptr), 0);
        EXPECT_EQ(errno, EBADF);  // the caller's errno survives
        testing::internal::CaptureStderr();
        EXPECT_EQ(TeskmsgReportEventConsole("jvt00011i:ready", 4, 0x40000065u, nullptr), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "jvt00011i:ready\n");
        EXPECT_EQ(g_entries.size(), 2 * c.tries);
        ASSERT_EQ(g_syslog.size(), 2u);
        EXPECT_EQ(g_syslog[0].priority, LOG_USER | LOG_WARNING);
        EXPECT_EQ(g_syslog[0].id, 0x80000066u);
        EXPECT_EQ(g_syslog[0].text, "jvt00010w:disk\nfull");
        EXPECT_EQ(g_syslog[1].priority, LOG_USER | LOG_INFO);
        EXPECT_EQ(g_syslog[1].text, "jvt00011i:ready");
        lines += 2;
        EXPECT_EQ(read_events(inst_).size(), lines);
    }
    port::event_seam_set(&seam_);
}

// The event file keeps the event's result: its failure fails the event, a journal's never does.
TEST_F(JournalSeam, EventFileDecidesTheResult) {
    g_journal_result = -EIO;
    EXPECT_EQ(TeskmsgReportEvent("jvt00011i:ready", 4, 0x40000065u, nullptr), 0);
    setenv("QALPORT_EVENTLOG", inst_.native("no/such/dir/events.log").c_str(), 1);
    g_journal_result = 0;
    EXPECT_NE(TeskmsgReportEvent("jvt00011i:ready", 4, 0x40000065u, nullptr), 0);
    EXPECT_EQ(g_entries.size(), 2u);  // the entry went out all the same
}

// ---- A real journal socket ---------------------------------------------------------------------

// Gives the process mounts of its own (in a user namespace when it is not root) with empty
// /run and /dev, so that it can bind /run/systemd/journal/socket and /dev/log without touching
// the system's. False when the system does not allow it.
bool private_run_and_dev() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* path, const std::string& s) {
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
           mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
}

// One datagram from the socket, waiting at most wait_ms; empty when none came.
std::string receive(int fd, int wait_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return "";
    std::string buf(65536, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
}

void put_frame(int fd, const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    if (write(fd, &n, sizeof n) != sizeof n ||
        write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
        _exit(3);
}

std::string get_frame(int fd) {
    uint32_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n) return "";
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, s.data() + got, n - got);
        if (r <= 0) return "";
        got += static_cast<size_t>(r);
    }
    return s;
}

constexpr int kNoNamespace = 77;

// In a child with its own /run and /dev: one event while /run/systemd/journal/socket is there
// (through libsystemd, unseamed), and one after it is gone (through syslog(3) to /dev/log).
// The child hands both datagrams to the test through a pipe.
TEST(JournalSocket, LibsystemdEntryAndSyslogFallbackReadBack) {
#ifndef TESKCLI_HAVE_JOURNAL
    GTEST_SKIP() << "built without the journal (TESKCLI_JOURNAL=OFF)";
#endif
    TempInstall inst;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (!private_run_and_dev()) _exit(kNoNamespace);
        if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) _exit(4);
        int journal = bound_socket("/run/systemd/journal/socket");
        int devlog = bound_socket("/dev/log");
        if (journal < 0 || devlog < 0) _exit(5);
        closelog();  // a connection to the system's /dev/log made before would stay
        if (TeskmsgReportEvent("jvt02250e:DB01: the server\nis not running.(SYSTEMNAME=DB01 )", 1,
                               0xC0000067u, nullptr) != 0)
            _exit(6);
        put_frame(out[1], receive(journal));
        unlink("/run/systemd/journal/socket");
        if (TeskmsgReportEvent("jvt00011i:ready.(SYSTEMNAME=DB01 )", 4, 0x40000065u, nullptr) != 0)
            _exit(7);
        put_frame(out[1], receive(devlog));
        put_frame(out[1], receive(journal, 0));  // nothing more: a datagram is there at once
        _exit(0);
    }
    close(out[1]);
    std::string entry = get_frame(out[0]);
    std::string record = get_frame(out[0]);
    std::string late = get_frame(out[0]);
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == kNoNamespace)
        GTEST_SKIP() << "no mount namespace here; the seam's tests cover the fields";
    ASSERT_EQ(WEXITSTATUS(st), 0);

    Fields f;
    ASSERT_TRUE(parse_native(entry, &f)) << entry;
    EXPECT_EQ(field(f, "MESSAGE"), "jvt02250e:DB01: the server\nis not running.(SYSTEMNAME=DB01 )");
    EXPECT_EQ(field(f, "PRIORITY"), "3");
    EXPECT_EQ(field(f, "SYSLOG_FACILITY"), "1");
    EXPECT_EQ(field(f, "SYSLOG_IDENTIFIER"), program_invocation_short_name);
    EXPECT_EQ(field(f, "QAL_MSGNO"), "02250");
    EXPECT_EQ(field(f, "QAL_SYSTEM"), "DB01");
    EXPECT_EQ(field(f, "QAL_EVENT_ID"), "0xc0000067");
    EXPECT_EQ(field(f, "MESSAGE_ID"), "a2c7a4b3d8e5837a90c47fe100002250");
    // The line feed in MESSAGE took the protocol's length form.
    EXPECT_NE(entry.find("MESSAGE\n"), std::string::npos);

    // "<14>" is LOG_USER | LOG_INFO; syslog(3) puts its time stamp and identifier before the text.
    EXPECT_EQ(record.rfind("<14>", 0), 0u) << record;
    const std::string tail = " 0x40000065 jvt00011i:ready.(SYSTEMNAME=DB01 )";
    ASSERT_GE(record.size(), tail.size()) << record;
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << record;
    EXPECT_EQ(late, "");

    std::vector<Event> events = read_events(inst);
    ASSERT_EQ(events.size(), 2u);  // the event file, beside both
}

}  // namespace
