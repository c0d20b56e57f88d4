// The report log.
//
//   settings   CcrUlogReadSettings: QALREPORT and QALREPORTSIZE from the configuration file
//   set-up     CcrUlogInitEnv, CcrUlogTermEnv, CcrUlogSetupEnv: the process-wide environment
//   events     CcrUlogReportEvent: the report log's own messages, through the message library
//   records    CcrUlogWriteRecord, CcrUlogWriteText: one record under the report mutex
#include "report/ulog.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "config/envfile.h"
#include "formats/objname.h"
#include "report/format.h"
#include "teskcli.h"
#include "teskmsg.h"
#include "teskuapi.h"

namespace ccr::msg {

UlogEnv g_ulog;

namespace {

constexpr int32_t kDefaultLimit = 10485760;  // 10 MiB
constexpr int32_t kLineSize = 1024;
constexpr size_t kDirMax = 1023;
constexpr size_t kTextMax = 1023;
constexpr int kSeekTries = 3;
constexpr int kMaxSwitches = 3;

constexpr char kInvalidName[] = "jvt12118u:Invalid QAL II system name. %s\n";
constexpr char kOpenConfig[] = "jvt12431u:Failed to open QAL II configuration parameter file. %s\n";
constexpr char kLoadConfig[] =
    "jvt12432u:Failed to load QALII configuration parameter file. Errno = '%d' %s\n";
constexpr char kBadConfig[] = "jvt12095u:QAL II configuration parameter file contains error. %s\n";
constexpr char kNoMemory[] = "jvt02882u:Insufficient memory.%s";
constexpr char kSysCall[] = "jvt12099u:System call %s terminated abnormally. Errno = %d. %s\n";
constexpr char kOpenLog[] = "jvt12616w:Failed to open message log file. errno=%d %s\n";
constexpr char kWriteLog[] =
    "jvt12617w:Error occurred while writing message log file. errno=%d %s\n";
constexpr char kLogFull[] = "jvt12618w:File system of message log file is full. %s\n";
constexpr char kSwitched[] = "jvt12619i:Message log file has been switched. %s\n";

// The system name that the suffix of a reported failure names: the environment's, or during a
// set-up the name being set up.
const char* g_report_name = nullptr;

bool set_up() { return g_ulog.log_path != nullptr; }

const char* report_name() {
    if (g_report_name != nullptr) return g_report_name;
    return g_ulog.sysname != nullptr ? g_ulog.sysname : "";
}

void report(const char* format, int slot, intptr_t a = 0, intptr_t b = 0) {
    intptr_t ins[kInsertSlots] = {a, b};
    CcrUlogReportEvent(format, slot, ins);
}

intptr_t text(const char* s) { return reinterpret_cast<intptr_t>(s); }

// A base name that stays inside the directory: no separators, no drive, not "." or "..".
bool plain_name(const char* name) {
    return strpbrk(name, "\\/:") == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

const char* severity_word(const char* msg) {
    char letter = strnlen(msg, 9) == 9 ? msg[8] : '\0';
    switch (letter) {
        case 'a':
            return "TO FIX: ";
        case 'h':
            return "HALT: ";
        case 'i':
            return "INFO: ";
        case 'w':
            return "WARNING: ";
        default:
            return "ERROR: ";
    }
}

// The project code and system id of the set-up's system, read once per set-up; when they cannot
// be read the defaults name the mutex.
void ensure_ids() {
    if (g_ulog.ids_known) return;
    int32_t prj = env::kQalIdentityKeys.default_project, sid = 0;
    char key[16];
    const char* name =
        g_ulog.sysname != nullptr && g_ulog.sysname[0] != '\0' ? g_ulog.sysname : nullptr;
    if (CcrGetPidSidNTSys(name, &prj, &sid, key, 0) != 0) {
        prj = env::kQalIdentityKeys.default_project;
        sid = 0;
    }
    g_ulog.prjcode = prj;
    g_ulog.sysid = sid;
    g_ulog.ids_known = true;
}

// Lets go of the report mutex's handle. A close that fails leaves the handle open, so it is
// closed again: the set-up never keeps a handle it has given up.
void close_mutex() {
    HANDLE h = g_ulog.mutex;
    g_ulog.mutex = nullptr;
    if (h != nullptr && !CloseHandle(h)) CloseHandle(h);
}

// The report mutex of the set-up's system: created (or opened) by the first record and kept
// until the set-up ends, so a record costs no lookup by name.
HANDLE report_mutex() {
    if (g_ulog.mutex != nullptr) return g_ulog.mutex;
    ensure_ids();
    char name[env::kObjNameSize];
    env::object_name(name, sizeof name, env::ObjName::kReportMutex, g_ulog.prjcode, g_ulog.sysid);
    g_ulog.mutex = CreateMutexA(nullptr, FALSE, name);
    return g_ulog.mutex;
}

// Opens the log without following a link at its name: only a regular file is written or cut.
int32_t open_log(int32_t flags) {
    return NTapi_open(g_ulog.log_path, flags | NTAPI_O_NOFOLLOW, g_ulog.perm);
}

// Holds the report mutex for one record.
class MutexHold {
  public:
    explicit MutexHold(HANDLE h) : h_(h) {}
    ~MutexHold() { ReleaseMutex(h_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

  private:
    HANDLE h_;
};

// Cuts a torn record from the end of the log. A writer killed inside its one write can leave a
// prefix of its record behind (a write that crosses a page of the file is not all-or-nothing
// under SIGKILL); the next writer, who takes the abandoned mutex over, removes everything after
// the last whole record before it appends. A failure here leaves the log as it is. The cut goes
// through the descriptor that was checked to be the regular log file.
void cut_torn_tail() {
    int32_t fd = open_log(NTAPI_O_RDWR);
    if (fd < 0) return;
    char tail[2 * (32 + 16 + kTextMax + 8)];
    int64_t end = NTapi_lseek64(fd, 0, NTAPI_SEEK_END);
    int64_t from = end > static_cast<int64_t>(sizeof tail) ? end - sizeof tail : 0;
    if (end > 0 && NTapi_lseek64(fd, from, NTAPI_SEEK_SET) == from) {
        int32_t n = NTapi_read(fd, tail, static_cast<uint32_t>(end - from));
        if (n == end - from && (n < 4 || memcmp(tail + n - 4, "\r\n\r\n", 4) != 0)) {
            int32_t cut = -1;
            for (int32_t i = n - 4; i >= 0 && cut < 0; --i)
                if (memcmp(tail + i, "\r\n\r\n", 4) == 0) cut = i + 4;
            // No record end in a tail that reaches the start of the file: nothing whole is there.
            if (cut < 0 && from == 0) cut = 0;
            if (cut >= 0) NTapi_ftruncate(fd, from + cut);
        }
    }
    NTapi_close(fd);
}

// Appends the record under the mutex: open, position at the end, check the limit, write once;
// at the limit the log becomes the previous generation and a new one is begun.
UlogResult append(const char* rec, int32_t len) {
    int switches = 0;
    int seek_failures = 0;
    for (;;) {
        // A link or anything but a regular file at the log's name is refused (ELOOP, ENXIO).
        int32_t fd = open_log(NTAPI_O_WRONLY | NTAPI_O_APPEND);
        if (fd < 0 && errno == ENOENT)
            fd = open_log(NTAPI_O_WRONLY | NTAPI_O_APPEND | NTAPI_O_CREAT);
        if (fd < 0) {
            report(kOpenLog, 1, errno);
            return UlogResult::kDropped;
        }
        int32_t end = NTapi_lseek(fd, 0, NTAPI_SEEK_END);
        if (end < 0) {
            int err = errno;
            NTapi_close(fd);
            if (++seek_failures == kSeekTries) {
                report(kOpenLog, 1, err);
                return UlogResult::kDropped;
            }
            continue;
        }
        if (static_cast<int64_t>(end) > static_cast<int64_t>(g_ulog.limit) - len) {
            // A record larger than the limit fits no log: it is dropped at once, before a switch
            // would move the log over the previous generation for nothing. Any other record fits
            // an empty log, so one switch is enough; the bound holds against other writers
            // filling every new log first.
            if (len > g_ulog.limit || ++switches == kMaxSwitches) {
                NTapi_close(fd);
                report(kLogFull, 0);
                return UlogResult::kDropped;
            }
            NTapi_close(fd);
            if (!MoveFileExA(g_ulog.log_path, g_ulog.old_path, MOVEFILE_REPLACE_EXISTING)) {
                report(kOpenLog, 1, static_cast<intptr_t>(GetLastError()));
                return UlogResult::kDropped;
            }
            report(kSwitched, 0);
            continue;
        }
        // One write, so that no other writer's bytes can come between the record's.
        int32_t w = NTapi_write(fd, rec, static_cast<uint32_t>(len));
        int err = errno;
        NTapi_close(fd);
        if (w == len) return UlogResult::kWritten;
        if (w < 0)
            report(kWriteLog, 1, err);
        else
            report(kLogFull, 0);
        return UlogResult::kDropped;
    }
}

UlogResult write_message(const char* msg) {
    if (!set_up()) return UlogResult::kOff;

    // The record: ctime line, "qal: ", the severity word, the message, an empty line.
    char rec[32 + 16 + kTextMax + 8];
    time_t now = time(nullptr);
    char stamp[32];
    if (ctime_r(&now, stamp) == nullptr) strcpy(stamp, "Thu Jan  1 00:00:00 1970\n");
    size_t n = strcspn(stamp, "\n");
    memcpy(rec, stamp, n);
    size_t len = n;
    auto add = [&](const char* s, size_t k) {
        memcpy(rec + len, s, k);
        len += k;
    };
    add("\r\nqal: ", 7);
    const char* word = severity_word(msg);
    add(word, strlen(word));
    add(msg, strnlen(msg, kTextMax));
    add("\r\n\r\n", 4);

    HANDLE mutex = report_mutex();
    if (mutex == nullptr) {
        report(kSysCall, 2, text("CreateMutex"), static_cast<intptr_t>(GetLastError()));
        return UlogResult::kDropped;
    }
    // A mutex whose owner died is taken over like a released one, once the dead writer's torn
    // record, if any, is cut away.
    DWORD w = WaitForSingleObject(mutex, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        report(kSysCall, 2, text("WaitForSingleObject"), static_cast<intptr_t>(GetLastError()));
        return UlogResult::kDropped;
    }
    MutexHold hold(mutex);
    if (w == WAIT_ABANDONED) cut_torn_tail();
    return append(rec, static_cast<int32_t>(len));
}

}  // namespace

void CcrUlogReportEvent(const char* format, int slot, intptr_t inserts[9]) {
    if (format == nullptr || strnlen(format, 9) < 9) return;
    uint16_t type;
    uint32_t id;
    switch (format[8]) {
        case 'e':
        case 'u':
            type = TESKMSG_EVENT_ERROR;
            id = 0xC0000067u;
            break;
        case 'w':
            type = TESKMSG_EVENT_WARNING;
            id = 0x80000066u;
            break;
        case 'i':
            type = TESKMSG_EVENT_INFORMATION;
            id = 0x40000065u;
            break;
        default:
            return;
    }
    char suffix[64] = "";
    const char* name = report_name();
    if (name[0] != '\0') {
        intptr_t ins[] = {text(name)};
        fill_message(suffix, sizeof suffix, "(SYSTEMNAME=%s )", ins, 1);
    }
    if (slot >= 0 && slot < kInsertSlots) inserts[slot] = text(suffix);
    char msg[kTextMax + 1];
    if (fill_message(msg, sizeof msg, format, inserts, kInsertSlots) < 0) return;
    TeskmsgReportEvent(msg, type, id, CcrGetHomePathCl(3));
}

int32_t CcrUlogReadSettings(const char* sysname, char* dir, int32_t* limit) {
    char path[260];
    if (CcrGetSysConfigPath(sysname, path) != 0) {
        report(kInvalidName, 0);
        return -1;
    }
    env::ConfigFile file;
    if (int err = file.open(path)) {
        report(err == ENOENT ? kInvalidName : kOpenConfig, 0);
        return -1;
    }
    bool have_dir = false, have_limit = false;
    char found_dir[kDirMax + 1] = "";
    int32_t found_limit = kDefaultLimit;
    char line[kLineSize];
    for (;;) {
        int32_t n = CcrEnvReadLine(file.ctx(), line, kLineSize);
        if (n == -2) break;
        if (n == -1) {
            report(kLoadConfig, 1, file.ctx()->err);
            return -1;
        }
        if (n >= kLineSize) {
            report(kBadConfig, 0);
            return -1;
        }
        char* cursor = nullptr;
        CcrEnvLineInit(&cursor, line);
        char delim = 0;
        const char* key = CcrEnvLineGetWord(&cursor, "=", &delim);
        if (key == nullptr) continue;
        if (strcmp(key, "QALREPORT") == 0) {
            delim = 0;
            const char* v = have_dir ? nullptr : CcrEnvLineGetWord(&cursor, ",", &delim);
            if (v == nullptr || v[0] == '\0' || delim == ',' ||
                CcrEnvLineGetWord(&cursor, ",", &delim) != nullptr) {
                report(kBadConfig, 0);
                return -1;
            }
            size_t k = strnlen(v, kDirMax);
            memcpy(found_dir, v, k);
            found_dir[k] = '\0';
            have_dir = true;
        } else if (strcmp(key, "QALREPORTSIZE") == 0) {
            if (have_limit) {
                report(kBadConfig, 0);
                return -1;
            }
            have_limit = true;
            delim = 0;
            const char* v = CcrEnvLineGetWord(&cursor, ",", &delim);
            if (v == nullptr || v[0] == '\0') {
                found_limit = kDefaultLimit;
                continue;
            }
            int32_t value = 0;
            if (delim == ',' || CcrNtol2(v, &value) != 0 || value < 0 ||
                CcrEnvLineGetWord(&cursor, ",", &delim) != nullptr) {
                report(kBadConfig, 0);
                return -1;
            }
            found_limit = value;
        }
    }
    if (!have_dir) return 1;
    memcpy(dir, found_dir, strlen(found_dir) + 1);
    *limit = found_limit;
    return 0;
}

int32_t CcrUlogSetupEnv(const char* sysname) {
    if (sysname == nullptr) sysname = "";
    if (set_up() && strcmp(g_ulog.sysname, sysname) == 0) return 0;
    if (set_up()) CcrUlogTermEnv();
    g_report_name = sysname;
    char dir[kDirMax + 1];
    int32_t limit = 0;
    int32_t rc = CcrUlogReadSettings(sysname[0] != '\0' ? sysname : nullptr, dir, &limit);
    // A name that would take the log out of its directory is refused as the invalid system
    // name it is (the configuration file may have been found under another name, QALNAMEDUMMY).
    if (rc == 0 && !plain_name(sysname[0] != '\0' ? sysname : "qalreport")) {
        report(kInvalidName, 0);
        rc = -1;
    }
    if (rc == 0 && CcrUlogInitEnv(sysname, dir, limit, 100, 1) != 0) {
        report(kNoMemory, 0);
        rc = -1;
    }
    g_report_name = nullptr;
    return rc == 0 && set_up() ? 0 : -1;
}

UlogResult CcrUlogWriteRecord(const char* format, const intptr_t inserts[9]) {
    if (!set_up()) return UlogResult::kOff;
    char msg[kTextMax + 1];
    // A format that is refused is no record: nothing is written, rather than an empty message.
    if (fill_message(msg, sizeof msg, format, inserts, inserts != nullptr ? kInsertSlots : 0) < 0)
        return UlogResult::kDropped;
    return write_message(msg);
}

UlogResult CcrUlogWriteText(const char* text) {
    if (!set_up()) return UlogResult::kOff;
    char msg[kTextMax + 1];
    size_t n = text != nullptr ? strnlen(text, kTextMax) : 0;
    if (n > 0) memcpy(msg, text, n);
    msg[n] = '\0';
    return write_message(msg);
}

}  // namespace ccr::msg

using ccr::msg::g_ulog;

extern "C" {

CCR_API int32_t CcrUlogInitEnv(const char* name, const char* dir, int32_t limit, int32_t reserved1,
                               int32_t reserved2) {
    // An environment set up before is released rather than lost.
    if (g_ulog.log_path != nullptr) CcrUlogTermEnv();
    memcpy(g_ulog.tag, "FULG", 4);
    g_ulog.log_path = g_ulog.old_path = g_ulog.sysname = nullptr;
    g_ulog.limit = limit;
    g_ulog.reserved1 = reserved1;
    g_ulog.reserved2 = reserved2;
    g_ulog.perm = 0666;
    g_ulog.ids_known = false;
    g_ulog.mutex = nullptr;
    if (dir == nullptr || dir[0] == '\0') return 0;
    if (name == nullptr) name = "";
    const char* base = name[0] != '\0' ? name : "qalreport";
    if (!ccr::msg::plain_name(base)) return -1;  // the log must stay inside the directory

    size_t dirlen = strnlen(dir, ccr::msg::kDirMax);
    size_t slot = dirlen + 1 + strlen(base) + 4 + 1;
    size_t namelen = strlen(name) + 1;
    size_t size = 2 * slot + namelen;
    auto* block =
        static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (block == nullptr) return -1;
    char* log = block;
    char* old = block + slot;
    char* copy = block + 2 * slot;
    char cut[ccr::msg::kDirMax + 1];
    memcpy(cut, dir, dirlen);
    cut[dirlen] = '\0';
    if (CcrMakePath(log, static_cast<int32_t>(slot - 4), cut, base) != 0) {
        VirtualFree(block, 0, MEM_RELEASE);
        return -1;
    }
    size_t k = strlen(log);
    memcpy(old, log, k);
    memcpy(log + k, ".log", 5);
    memcpy(old + k, ".old", 5);
    memcpy(copy, name, namelen);
    g_ulog.block = block;
    g_ulog.block_size = size;
    g_ulog.log_path = log;
    g_ulog.old_path = old;
    g_ulog.sysname = copy;
    return 0;
}

CCR_API void CcrUlogTermEnv(void) {
    if (g_ulog.log_path == nullptr) return;
    VirtualFree(g_ulog.block, g_ulog.block_size, MEM_DECOMMIT);
    VirtualFree(g_ulog.block, 0, MEM_RELEASE);
    memcpy(g_ulog.tag, "fulg", 4);
    ccr::msg::close_mutex();
    g_ulog.block = nullptr;
    g_ulog.block_size = 0;
    g_ulog.log_path = g_ulog.old_path = g_ulog.sysname = nullptr;
    g_ulog.ids_known = false;
}

}  // extern "C"

extern "C" CCR_API int32_t CcrUlogAppendText(const char* sysname, const char* text) {
    if (ccr::msg::CcrUlogSetupEnv(sysname) != 0) return 1;
    switch (ccr::msg::CcrUlogWriteText(text != nullptr ? text : "")) {
        case ccr::msg::UlogResult::kWritten:
            return 0;
        case ccr::msg::UlogResult::kOff:
            return 1;
        default:
            return -1;
    }
}
