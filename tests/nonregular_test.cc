// Something other than a regular file in place of each file the library reads: a FIFO (with a
// writer that never writes, so that a blocking open or read would wait for ever), a FIFO whose
// writer writes for ever (an endless stream the test owns), a directory, and the character
// devices that never end (/dev/zero, /dev/urandom, /dev/full, /dev/random). Every reader must end
// at once with its documented read failure: EISDIR for the directory, EOPNOTSUPP for the others.
// An alarm turns a reader that hangs into a failing test. A device the user may not read (some
// machines make /dev/zero 0600) skips its row, saying so.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "port/win.h"
#include "support/catalogue.h"
#include "support/install.h"
#include "support/sysreport.h"
#include "teskcli.h"
#include "teskuapi.h"

namespace {

using namespace testing_support;

const char* const kSetupKey = "SOFTWARE\\NORVANE\\QUILLMORA\\SETUP\\Server";
const char kCatalogue[] = "00001 1 0 jvt00001i:ready%s\n";

// What is put in place of a file.
enum class Thing { kFifo, kEndlessFifo, kDirectory, kDevice };

struct ThingCase {
    const char* name;  // the test's name: letters and digits
    Thing thing;
    int err;             // the errno of the refused read
    const char* device;  // kDevice: the device the file links to
};

const ThingCase kThings[] = {
    {"Fifo", Thing::kFifo, EOPNOTSUPP, nullptr},
    {"FifoWithEndlessWriter", Thing::kEndlessFifo, EOPNOTSUPP, nullptr},
    {"Directory", Thing::kDirectory, EISDIR, nullptr},
    {"DevZero", Thing::kDevice, EOPNOTSUPP, "/dev/zero"},
    {"DevUrandom", Thing::kDevice, EOPNOTSUPP, "/dev/urandom"},
    {"DevFull", Thing::kDevice, EOPNOTSUPP, "/dev/full"},
    {"DevRandom", Thing::kDevice, EOPNOTSUPP, "/dev/random"},
};

// The row's name in the test's name, and in gtest's report of its parameter.
void PrintTo(const ThingCase& t, std::ostream* os) { *os << t.name; }

// A FIFO's writer: one that holds it open without writing, or one that writes zeros until the
// case ends, so that a reader that reads on never sees the end.
class Writer {
  public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { stop(); }

    void open_on(const std::string& path, bool endless) {
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never blocks on Linux
        EXPECT_GE(fd_, 0) << strerror(errno);
        if (fd_ < 0 || !endless) return;
        thread_ = std::thread([this] {
            static const char zeros[4096] = {};
            while (!stop_.load()) {
                if (write(fd_, zeros, sizeof zeros) >= 0) continue;
                pollfd p = {fd_, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        });
    }
    // Closes the writer's end, which a test does before an open that must not wait for one.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The case a hanging reader stopped in, for the alarm's last words.
char g_current[160] = "";

void on_alarm(int) {
    const char head[] = "\nhung reading something that is not a regular file: ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, g_current, strlen(g_current));
    (void)!write(2, "\n", 1);
    _exit(3);
}

// Puts thing at the native path; a FIFO gets its writer, which stays open until the case ends.
void put(const std::string& path, const ThingCase& t, Writer& writer) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (t.thing) {
        case Thing::kFifo:
        case Thing::kEndlessFifo:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
            writer.open_on(path, t.thing == Thing::kEndlessFifo);
            return;
        case Thing::kDirectory:
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
            return;
        case Thing::kDevice:
            EXPECT_EQ(symlink(t.device, path.c_str()), 0) << strerror(errno);
            return;
    }
}

class NotRegularFiles : public testing::TestWithParam<ThingCase> {
  protected:
    void SetUp() override {
        const ThingCase& t = GetParam();
        if (t.thing == Thing::kDevice && access(t.device, R_OK) != 0)
            GTEST_SKIP() << "needs read access to " << t.device << " (" << strerror(errno)
                         << "); the FIFO rows cover an endless source here";
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    }
};

struct Place {
    const char* name;
    const char* rel;                                            // the file, below the installation
    std::function<void(TempInstall&)> prepare;                  // the files beside it
    std::function<void(TempInstall&, const ThingCase&)> check;  // reads it; expects the failure
};

void nothing(TempInstall&) {}

void config_beside(TempInstall& inst) { inst.write("qal/ETC/DB01.cfg", "QALPRJCODE=1\n"); }

void catalogue(TempInstall& inst) { install_catalogue(inst, kCatalogue); }

// The message library's event that tells why the catalogue did not open.
bool has_event(const TempInstall& inst, const std::string& text) {
    for (const Event& e : read_events(inst))
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

const std::vector<Place>& places() {
    static const std::vector<Place> all = {
        {"server environment: system configuration file", "qal/ETC/DB01.cfg", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             CcrSysEntry* e = nullptr;
             EXPECT_EQ(CcrExtOpenEnvFileF("DB01", &e, 0), -9999);
             expect_reported(inst, "read", t.err, "svenv");
         }},
        {"server environment: qalsysparm", "qal/ETC/qalsysparm", config_beside,
         [](TempInstall& inst, const ThingCase& t) {
             CcrSysEntry* e = nullptr;
             EXPECT_EQ(CcrExtOpenEnvFileF("DB01", &e, 0), -9999);
             expect_reported(inst, "read", t.err, "svenv");
         }},
        {"server environment: YRN configuration file", "yrn/ETC/DB01.yrn", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             CcrSysEntry* e = nullptr;
             EXPECT_EQ(CcrExtOpenEnvFileF("DB01", &e, 1), -9999);
             expect_reported(inst, "read", t.err, "svenv");
         }},
        {"client environment: system configuration file", "qal/ETC/DB01.cfg", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             int32_t prj = -7, sid = -7;
             EXPECT_EQ(CcrReadEnvFileForCl("DB01", &prj, &sid, nullptr, 0, 0), -9999);
             expect_reported(inst, "read", t.err, "clenv");
             EXPECT_EQ(prj, -7);
         }},
        {"client environment: YRN configuration file", "yrn/ETC/DB01.yrn", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             int32_t prj = -7, sid = -7;
             EXPECT_EQ(CcrReadEnvFileForCl("DB01", &prj, &sid, nullptr, 1, 0), -9999);
             expect_reported(inst, "read", t.err, "clenv");
         }},
        {"SQL server lookup: YRN configuration file", "yrn/ETC/DB01.yrn", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             char out[64] = "unchanged";
             EXPECT_EQ(CcrExtFindSQLSERVERfromYRN("DB01", "S1", out, sizeof out), -9999);
             expect_reported(inst, "read", t.err, "yrn");
             EXPECT_STREQ(out, "unchanged");
         }},
        // The identity and the core-dump directory end their reading at a read error as at the
        // end of the file.
        {"identity: system configuration file", "qal/ETC/DB01.cfg", nothing,
         [](TempInstall&, const ThingCase&) {
             int32_t prj = -7, sid = -7;
             EXPECT_EQ(CcrGetPidSidNTSys("DB01", &prj, &sid, nullptr, 0), 0);
             EXPECT_EQ(prj, 219);
             EXPECT_EQ(sid, 0);
         }},
        {"core-dump directory: system configuration file", "qal/ETC/DB01.cfg", nothing,
         [](TempInstall&, const ThingCase&) {
             char out[1024] = "unchanged";
             CcrExtGetCorePath("DB01", out);
             EXPECT_STREQ(out, "");
         }},
        {"report log settings: system configuration file", "qal/ETC/DB01.cfg", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             EXPECT_EQ(CcrUlogAppendText("DB01", "text"), 1);
             EXPECT_TRUE(has_event(inst,
                                   "jvt12432u:Failed to load QALII configuration parameter "
                                   "file. Errno = '" +
                                       std::to_string(t.err) + "'"));
         }},
        {"product information: product.inf", "setup/product.inf", nothing,
         [](TempInstall&, const ThingCase& t) {
             CcrEditionInf info;
             int32_t err = 0;
             EXPECT_EQ(CcrExtGetEditionInf(nullptr, &info, &err), -87);
             EXPECT_EQ(err, t.err);
         }},
        {"product information: env.inf", "setup/env.inf", nothing,
         [](TempInstall&, const ThingCase& t) {
             char out[64];
             int32_t err = 0;
             EXPECT_EQ(CcrExtGetEnvinfF(nullptr, "EXEC_LOCALE", out, sizeof out, &err, 0), -92);
             EXPECT_EQ(err, t.err);
         }},
        {"message catalogue: control file", "qal/MSG/C/qalmsgctl", catalogue,
         [](TempInstall& inst, const ThingCase& t) {
             EXPECT_EQ(CcrUmsgOpen(), -1);
             EXPECT_TRUE(has_event(inst,
                                   "jvt02881u:Error occurred in SYSTEM CALL 'read' for "
                                   "message control file. errno = " +
                                       std::to_string(t.err)));
         }},
        {"message catalogue: text file", "qal/MSG/C/ostrabase", catalogue,
         [](TempInstall& inst, const ThingCase&) {
             EXPECT_EQ(CcrUmsgOpen(), -1);
             EXPECT_TRUE(has_event(inst, "jvt02880u:Message control file '" +
                                             TempInstall::win("qal/MSG/C/ostrabase") +
                                             "' was not found."));
         }},
        {"registry file", "registry.reg", nothing,
         [](TempInstall& inst, const ThingCase& t) {
             HKEY h = nullptr;
             EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQalKey, 0, KEY_READ, &h),
                       t.thing == Thing::kDirectory ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA);
             EXPECT_EQ(h, nullptr);
             char dir[260] = "unchanged";
             CcrGetEditionInfPath(dir);
             EXPECT_STREQ(dir, "");
             char why[512];
             EXPECT_TRUE(port::registry_problem(why, sizeof why));
             const std::string expected = t.thing == Thing::kDirectory ? ": a directory, not a file"
                                          : t.thing != Thing::kDevice
                                              ? ": not a regular file (a FIFO)"
                                              : ": not a regular file (a device)";
             EXPECT_EQ(why, inst.native("registry.reg") + expected);
         }},
    };
    return all;
}

TEST_P(NotRegularFiles, EveryReaderEndsAtOnceWithItsReadFailure) {
    const ThingCase& t = GetParam();
    for (const Place& place : places()) {
        {
            snprintf(g_current, sizeof g_current, "%s in place of the %s", t.name, place.name);
            SCOPED_TRACE(g_current);
            TempInstall inst;
            inst.write_registry({{kSetupKey, {"DesPath", TempInstall::win("setup")}}});
            inst.write("setup/.keep", "");
            place.prepare(inst);
            clear_error_record();
            Writer writer;
            put(inst.native(place.rel), t, writer);
            alarm(10);
            place.check(inst, t);
            alarm(0);
        }
    }
}

// The system-call layer itself: a read-only open of something that is not a regular file
// succeeds without waiting for a FIFO's writer, and every read and seek on it fails; the
// descriptor's mark goes with NTapi_close, so a regular file opened under the same number reads.
TEST_P(NotRegularFiles, SystemCallLayerRefusesReadsAndSeeks) {
    const ThingCase& t = GetParam();
    TempInstall inst;
    inst.write("qal/TMP/plain", "abc");
    {
        snprintf(g_current, sizeof g_current, "NTapi_open of a %s", t.name);
        SCOPED_TRACE(g_current);
        const std::string rel = "qal/TMP/thing";
        Writer writer;
        put(inst.native(rel), t, writer);
        alarm(10);
        // A FIFO without a writer (but for the endless one): a blocking open would wait for one.
        if (t.thing == Thing::kFifo) writer.stop();
        int32_t fd = NTapi_open(TempInstall::win(rel).c_str(), NTAPI_O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        char buf[16];
        errno = 0;
        EXPECT_EQ(NTapi_read(fd, buf, sizeof buf), -1);
        EXPECT_EQ(errno, t.err);
        errno = 0;
        EXPECT_EQ(NTapi_lseek(fd, 0, NTAPI_SEEK_CUR), -1);
        EXPECT_EQ(errno, t.err);
        errno = 0;
        EXPECT_EQ(NTapi_lseek64(fd, 0, NTAPI_SEEK_END), -1);
        EXPECT_EQ(errno, t.err);
        EXPECT_EQ(NTapi_close(fd), 0);
        int32_t again = NTapi_open(TempInstall::win("qal/TMP/plain").c_str(), NTAPI_O_RDONLY);
        EXPECT_EQ(again, fd) << "the lowest free number is used again";
        EXPECT_EQ(NTapi_read(again, buf, sizeof buf), 3);
        NTapi_close(again);
        alarm(0);
    }
    // A FIFO opened for writing without a reader fails at once instead of waiting for one.
    std::error_code ec;
    std::filesystem::remove_all(inst.native("qal/TMP/thing"), ec);
    ASSERT_EQ(mkfifo(inst.native("qal/TMP/thing").c_str(), 0600), 0);
    alarm(10);
    errno = 0;
    EXPECT_EQ(NTapi_open(TempInstall::win("qal/TMP/thing").c_str(), NTAPI_O_WRONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Things, NotRegularFiles, testing::ValuesIn(kThings),
                         [](const testing::TestParamInfo<ThingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
