// ccr msg: shows a catalogue message through the library, or lists the catalogue.
//
//   ccr msg [-m MODE] [-s SYSTEM] CODE [INSERT...]
//   ccr msg --list
//
// The default mode makes the message and prints it on standard output; the other modes hand it
// to the library's output (events, standard error, the report log). When a message cannot be
// shown the tool says why: a wrong number of inserts, a code the catalogue lacks, a failed read,
// or an output that failed.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "formats/msgfile.h"
#include "teskcli.h"
#include "teskmsg.h"
#include "teskuapi.h"

using namespace ccr_tool;

namespace {

#define CCR_MSG_SYNOPSIS                                      \
    "usage: ccr msg [-m MODE] [-s SYSTEM] CODE [INSERT...]\n" \
    "       ccr msg --list\n"

const char kHelp[] = CCR_MSG_SYNOPSIS
    "Shows the catalogue message of control code CODE (digits, such as 02250) with its\n"
    "inserts: an INSERT is a text, or #N for the number N; at most 8. -s SYSTEM names the\n"
    "system whose name ends the message and whose report log it may go to (default\n"
    "$QALSYSTEMNAMECCR). MODE says where the message goes:\n"
    "  b  make (the default): the message on standard output, nothing else\n"
    "  p  print: an event of the message library, or standard error when\n"
    "     QALCMDMSGEVENTLOG=NO; also the report log when QALMSGPRINT is CONSOLE, ALL or REPORT\n"
    "  c  console: an event; also the report log unless QALMSGPRINT is REPORT\n"
    "  n  console event: an event and standard error; the report log as for c\n"
    "  l  as p, for a message about a shortage of memory\n"
    "Events go to syslog and to the file $QALPORT_EVENTLOG names.\n"
    "--list shows every message of the catalogue: code, text number, insert order, text.\n"
    "Exit status 1 when the catalogue cannot be opened or the message cannot be made or put\n"
    "out (a message on standard error says why); 2 for bad arguments.\n";

constexpr size_t kMaxInserts = 8;

// Reports that the catalogue could not be opened: where it was looked for. The library's own
// report (jvt02880u and its kin) went to standard error and the event log before.
int open_failed() {
    char locale[16];
    CcrUmsgGetLocaleInf(locale);
    const char* dir = CcrGetHomePathCl(4);
    if (dir == nullptr) {
        fail("msg",
             "cannot open the message catalogue of locale %s: the registry names no "
             "message directory, so it was looked for in the current directory",
             printable(locale).c_str());
    } else {
        fail("msg",
             "cannot open the message catalogue of locale %s in %s (the message above says "
             "why)",
             printable(locale).c_str(), printable(dir).c_str());
    }
    return kFailed;
}

// ---- --list: the control file read with its layout from the formats layer ----

using ccr::msg::MsgCtlEntry;
using ccr::msg::MsgCtlHeader;
using ccr::msg::MsgCtlOrder;

// Reads n bytes at offset off of fd: true when they are all there; otherwise false, and *why
// says why.
bool read_at(int32_t fd, int64_t off, void* out, uint32_t n, std::string* why) {
    if (NTapi_lseek64(fd, off, NTAPI_SEEK_SET) != off) {
        *why = std::string("a seek failed: ") + strerror(errno);
        return false;
    }
    int32_t got = NTapi_read(fd, out, n);
    if (got == static_cast<int32_t>(n)) return true;
    *why = got < 0 ? std::string("a read failed: ") + strerror(errno) : "the file ends early";
    return false;
}

// Prints one index entry: code, text number, insert order and text. False when its order
// record or its text cannot be read (the line says so).
bool list_entry(int32_t fd, int64_t size, FILE* texts, const MsgCtlEntry& e) {
    bool sound = true;
    const std::string code(e.code, strnlen(e.code, sizeof e.code));
    printf("%-7s %10u", printable(code).c_str(), e.text_number);
    if (e.order_offset != 0) {
        MsgCtlOrder order;
        std::string why;
        if (e.order_offset > 0 && e.order_offset + int64_t{sizeof order} <= size &&
            read_at(fd, e.order_offset, &order, sizeof order, &why)) {
            printf(" order=");
            for (int k = 0; k < 10 && order.position[k] != 0; ++k)
                printf(k ? ",%d" : "%d", order.position[k]);
        } else {
            printf(" order=(unreadable)");
            sound = false;
        }
    }
    char key[16];
    char body[1024];
    char call[16] = "";
    int32_t err = 0;
    snprintf(key, sizeof key, "%u", e.text_number);
    if (TeskmsgGetText(texts, key, body, call, &err) == 0) {
        body[sizeof body - 1] = '\0';
        printf(" %s\n", printable(body).c_str());
    } else {
        call[sizeof call - 1] = '\0';
        printf(" (no text: %s failed: %s)\n", printable(call).c_str(), strerror(err));
        sound = false;
    }
    return sound;
}

int list_entries(int32_t fd, FILE* texts, const std::string& ctl) {
    const int64_t size = NTapi_lseek64(fd, 0, NTAPI_SEEK_END);
    MsgCtlHeader header;
    std::string why = size < 0 ? std::string("a seek failed: ") + strerror(errno) : "";
    if (size < 0 || !read_at(fd, 0, &header, sizeof header, &why)) {
        fail("msg", "cannot read the header of the message control file %s: %s", ctl.c_str(),
             why.c_str());
        return kFailed;
    }
    if (!ccr::msg::header_is_sound(header, size)) {
        fail("msg", "the message control file %s is damaged (its index is not inside it)",
             ctl.c_str());
        return kFailed;
    }
    printf("# %s, suffix format \"%s\"\n", ctl.c_str(), printable(header.suffix_format).c_str());
    int status = kOk;
    constexpr uint32_t kPieceEntries = ccr::msg::kIndexPiece / sizeof(MsgCtlEntry);
    MsgCtlEntry piece[kPieceEntries];
    for (int64_t done = 0; done < header.index_length;) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<int64_t>(sizeof piece, header.index_length - done));
        if (!read_at(fd, header.index_offset + done, piece, n, &why)) {
            fail("msg", "cannot read the index of %s: %s", ctl.c_str(), why.c_str());
            return kFailed;
        }
        done += n;
        for (uint32_t k = 0; k < n / sizeof(MsgCtlEntry); ++k)
            if (!list_entry(fd, size, texts, piece[k])) status = kFailed;
    }
    if (status != kOk) fail("msg", "some entries of %s are damaged (shown above)", ctl.c_str());
    return status;
}

int list_catalogue() {
    char ctlpath[260];
    char textpath[260];
    if (CcrUmsgGetCatalogPaths(nullptr, ctlpath, textpath) != 0) {
        fail("msg", "the paths of the message catalogue are too long");
        return kFailed;
    }
    const std::string ctl = ctlpath;
    const std::string text = textpath;
    int32_t fd = NTapi_open(ctl.c_str(), NTAPI_O_RDONLY);
    if (fd < 0) {
        fail("msg", "cannot open the message control file %s: %s", printable(ctl).c_str(),
             strerror(errno));
        return kFailed;
    }
    int32_t tfd = NTapi_open(text.c_str(), NTAPI_O_RDONLY);
    FILE* texts = tfd >= 0 ? fdopen(tfd, "r") : nullptr;
    int status;
    if (texts == nullptr) {
        fail("msg", "cannot open the message text file %s: %s", printable(text).c_str(),
             strerror(errno));
        if (tfd >= 0) NTapi_close(tfd);
        status = kFailed;
    } else {
        status = list_entries(fd, texts, printable(ctl));
        fclose(texts);
    }
    NTapi_close(fd);
    return status;
}

// ---- showing one message ----

// The number of inserts that the message of code takes, found by making it with 0 to 8; -1
// when it cannot be made with any (the code is not there, or its text is refused).
int inserts_taken(const char* code) {
    static const char kEmpty[] = "";
    intptr_t dummy[kMaxInserts];
    for (intptr_t& d : dummy) d = reinterpret_cast<intptr_t>(kEmpty);
    char buffer[CCR_UMSG_TEXT_SIZE];
    for (int32_t n = 0; n <= static_cast<int32_t>(kMaxInserts); ++n) {
        if (CcrUmsgPrinting(code, n, dummy, buffer, CCR_UMSG_MAKE) == 0) return n;
    }
    return -1;
}

// Says why the message of code with n inserts cannot be made; made is the library's make of it
// (its report, such as jvt02883u, when the make failed).
void explain(const char* code, int32_t n, const char* made) {
    const std::string shown = quoted(code);
    const int taken = inserts_taken(code);
    if (taken >= 0 && taken != n) {
        fail("msg", "message %s takes %d insert%s, %d given", shown.c_str(), taken,
             taken == 1 ? "" : "s", n);
    } else if (strncmp(made, "jvt02883u", 9) == 0) {
        fail("msg",
             "control code %s is not in the message catalogue, or its text is not one the "
             "library prints",
             shown.c_str());
    } else {
        fail("msg", "message %s cannot be made: %s", shown.c_str(), printable(made).c_str());
    }
}

}  // namespace

int ccr_tool::cmd_msg(int argc, char** argv) {
    int mode = CCR_UMSG_MAKE;
    const char* sysname = nullptr;
    bool list = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* opt = argv[i];
        if (strcmp(opt, "--help") == 0 || strcmp(opt, "-h") == 0) {
            fputs(kHelp, stdout);
            return kOk;
        }
        if (strcmp(opt, "--list") == 0) {
            list = true;
            continue;
        }
        if (strcmp(opt, "-m") != 0 && strcmp(opt, "-s") != 0)
            return usage_error("msg", "unknown option " + quoted(opt));
        if (i + 1 >= argc) return usage_error("msg", "option " + quoted(opt) + " needs a value");
        const char* value = argv[++i];
        if (opt[1] == 's') {
            sysname = value;
        } else if (strlen(value) == 1 && strchr("bpcnl", value[0]) != nullptr) {
            mode = value[0];
        } else {
            return usage_error("msg",
                               "unknown mode " + quoted(value) + " for -m (b, p, c, n or l)");
        }
    }
    if (list) {
        if (i < argc) return usage_error("msg", "--list takes no code: " + quoted(argv[i]));
        if (CcrUmsgOpen() != 0) {
            return open_failed();
        }
        int r = list_catalogue();
        CcrUmsgClose();
        return r;
    }
    if (i >= argc) return usage_error("msg", "a message control code is needed");
    const char* code = argv[i++];
    std::vector<intptr_t> inserts;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '#') {
            char* end = nullptr;
            errno = 0;
            long long v = strtoll(a + 1, &end, 10);
            if (a[1] == '\0' || *end != '\0' || errno != 0 || v < INT32_MIN || v > UINT32_MAX)
                return usage_error("msg",
                                   quoted(a) + " is not a number insert (#N, N a 32-bit number)");
            inserts.push_back(static_cast<intptr_t>(v));
        } else {
            inserts.push_back(reinterpret_cast<intptr_t>(a));
        }
    }
    if (inserts.size() > kMaxInserts) {
        return usage_error("msg", std::to_string(inserts.size()) +
                                      " inserts given; a message takes at most " +
                                      std::to_string(kMaxInserts));
    }
    if (!check_system("msg", sysname, NameUse::kMessage)) return kUsage;

    CcrUmsgSetSysname(sysname);
    if (CcrUmsgOpen() != 0) {
        return open_failed();
    }
    // The message is made first in every mode, so that a failure of the output can be told
    // from a message that cannot be made; the output modes still get the message as asked, and
    // report what they report.
    const int32_t n = static_cast<int32_t>(inserts.size());
    char made[CCR_UMSG_TEXT_SIZE] = "";
    int32_t r = CcrUmsgPrinting(code, n, inserts.data(), made, CCR_UMSG_MAKE);
    if (mode == CCR_UMSG_MAKE) {
        // A message that cannot be made shows only why (the library's report is in explain's
        // line when it tells more than the reason).
        if (r == 0 && made[0] != '\0') printf("%s\n", for_stdout(made).c_str());
        if (r != 0) explain(code, n, made);
    } else {
        int32_t out = CcrUmsgPrinting(code, n, inserts.data(), nullptr, mode);
        if (out != 0 && r != 0) {
            explain(code, n, made);
        } else if (out != 0 && (strlen(made) < 9 || strchr("euwi", made[8]) == nullptr)) {
            fail("msg",
                 "message %s has no severity letter e, u, w or i as its ninth character, "
                 "so the output modes do not print it",
                 quoted(code).c_str());
        } else if (out != 0) {
            fail("msg",
                 "message %s was not put out: the output in mode %c failed (the event "
                 "output could not be written)",
                 quoted(code).c_str(), mode);
        }
        r = out;
    }
    CcrUmsgClose();
    return r == 0 ? kOk : kFailed;
}
