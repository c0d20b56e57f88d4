// ccr msg: prints a catalogue message through the library, or lists the catalogue.
//
//   ccr msg [-m MODE] [-s SYSTEM] CODE [INSERT...]
//   ccr msg --list
//
// MODE is p (default), c, n, l or b (b: the finished message goes to the standard output). An
// INSERT is a text, or #N for the number N. SYSTEM sets the message system name (default
// $QALSYSTEMNAMECCR).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "com/msg/ctlfile.h"
#include "com/msg/format.h"
#include "com/msg/msgfile.h"
#include "commands.h"
#include "port/port.h"
#include "teskcli.h"
#include "teskmsg.h"
#include "teskuapi.h"

namespace {

int msg_usage() {
    fprintf(stderr,
            "usage: ccr msg [-m MODE] [-s SYSTEM] CODE [INSERT...]\n"
            "       ccr msg --list\n"
            "MODE: p print (default), c console, n console event, l short of memory, b make\n"
            "INSERT: a text, or #N for the number N (at most 8 inserts)\n");
    return 2;
}

// The open catalogue's control and text files, as the catalogue finds them.
bool catalogue_paths(std::string& ctl, std::string& text) {
    char locale[16];
    CcrUmsgGetLocaleInf(locale);
    const char* msgdir = CcrGetHomePathCl(4);
    const char* name = NTapi_getenv("QALMSGNUMBERCCR");
    char dir[260], path[260];
    if (msgdir != nullptr) {
        if (CcrMakePath(dir, sizeof dir, msgdir, locale) != 0) return false;
    } else {
        snprintf(dir, sizeof dir, "%s", locale);
    }
    if (CcrMakePath(path, sizeof path, dir, name != nullptr ? name : "qalmsgctl") != 0)
        return false;
    ctl = path;
    if (CcrMakePath(path, sizeof path, dir, "ostrabase") != 0) return false;
    text = path;
    return true;
}

// Lists every index entry: code, text number, insert order, text.
int list_catalogue() {
    std::string ctl, text;
    if (!catalogue_paths(ctl, text)) {
        fprintf(stderr, "ccr msg: the catalogue's path is too long\n");
        return 1;
    }
    int32_t fd = NTapi_open(ctl.c_str(), NTAPI_O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "ccr msg: cannot open %s: %s\n", ctl.c_str(), strerror(errno));
        return 1;
    }
    char native[4096];
    FILE* stream = nullptr;
    if (port::native_path(text.c_str(), native, sizeof native) == 0) stream = fopen(native, "re");
    ccr::msg::MsgCtlHeader h;
    char call[ccr::msg::kCallNameSize] = "";
    int32_t err = 0;
    int status = 0;
    if (stream == nullptr) {
        fprintf(stderr, "ccr msg: cannot open %s\n", text.c_str());
        status = 1;
    } else if (ccr::msg::read_control_header(fd, &h, call, &err) != ccr::msg::kHeaderSound) {
        fprintf(stderr, "ccr msg: %s is damaged or unreadable\n", ctl.c_str());
        status = 1;
    } else {
        printf("# %s, suffix format \"%s\"\n", ctl.c_str(), h.suffix_format);
        std::vector<ccr::msg::MsgCtlEntry> entries(h.index_length / sizeof(ccr::msg::MsgCtlEntry));
        if (NTapi_lseek64(fd, h.index_offset, NTAPI_SEEK_SET) < 0 ||
            NTapi_read(fd, entries.data(), static_cast<uint32_t>(h.index_length)) !=
                h.index_length) {
            fprintf(stderr, "ccr msg: cannot read the index of %s\n", ctl.c_str());
            status = 1;
            entries.clear();
        }
        for (const ccr::msg::MsgCtlEntry& e : entries) {
            char code[sizeof e.code + 1] = {};
            memcpy(code, e.code, sizeof e.code);
            printf("%-7s %10u", code, e.text_number);
            if (e.order_offset != 0) {
                ccr::msg::MsgCtlOrder order;
                if (NTapi_lseek64(fd, e.order_offset, NTAPI_SEEK_SET) >= 0 &&
                    NTapi_read(fd, &order, sizeof order) == sizeof order) {
                    printf(" order=");
                    for (int k = 0; k < 10 && order.position[k] != 0; ++k)
                        printf(k ? ",%d" : "%d", order.position[k]);
                } else {
                    printf(" order=?");
                }
            }
            char number[16], body[ccr::msg::kTextSize], fcall[16];
            int32_t ferr = 0;
            snprintf(number, sizeof number, "%u", e.text_number);
            if (TeskmsgGetText(stream, number, body, fcall, &ferr) == 0) {
                body[sizeof body - 1] = '\0';
                printf(" %s\n", body);
            } else {
                printf(" (no text: %.15s errno %d)\n", fcall, ferr);
            }
        }
    }
    if (stream != nullptr) fclose(stream);
    NTapi_close(fd);
    return status;
}

}  // namespace

int ccr_tool::cmd_msg(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        if (CcrUmsgOpen() != 0) return 1;
        int r = list_catalogue();
        CcrUmsgClose();
        return r;
    }
    int mode = 'p';
    const char* sysname = nullptr;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-m") == 0 && strlen(argv[i + 1]) == 1 &&
            strchr("pcnlb", argv[i + 1][0]) != nullptr) {
            mode = argv[i + 1][0];
        } else if (strcmp(argv[i], "-s") == 0) {
            sysname = argv[i + 1];
        } else {
            return msg_usage();
        }
    }
    if (i >= argc) return msg_usage();
    const char* code = argv[i++];
    std::vector<intptr_t> inserts;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '#') {
            char* end = nullptr;
            errno = 0;
            long long v = strtoll(a + 1, &end, 10);
            if (a[1] == '\0' || *end != '\0' || errno != 0 || v < INT32_MIN || v > UINT32_MAX) {
                fprintf(stderr, "ccr msg: '%s' is not a number insert\n", a);
                return 2;
            }
            inserts.push_back(static_cast<intptr_t>(v));
        } else {
            inserts.push_back(reinterpret_cast<intptr_t>(a));
        }
    }
    if (inserts.size() > ccr::msg::kMaxInserts) return msg_usage();

    CcrUmsgSetSysname(sysname);
    if (CcrUmsgOpen() != 0) return 1;  // already reported by the library
    char buffer[CCR_UMSG_TEXT_SIZE] = "";
    int32_t r = CcrUmsgPrinting(code, static_cast<int32_t>(inserts.size()), inserts.data(),
                                mode == 'b' ? buffer : nullptr, mode);
    CcrUmsgClose();
    if (mode == 'b' && buffer[0] != '\0') printf("%s\n", buffer);
    return r == 0 ? 0 : 1;
}
