/*
 * Reads the message control file through a descriptor that the caller opened and that stays open
 * here. read_control_header hands the header out only after it passes its check, and
 * CcrUmsgLookupCode then uses its index offset and length to scan for a code piece by piece. Both
 * move the descriptor's file position, so a lookup seeks to an absolute offset before each part it
 * reads. A failed system call comes back as its name and errno.
 */
#include "report/ctlfile.h"

#include <errno.h>
#include <string.h>

#include "teskcli.h"
#include "teskuapi.h"

namespace ccr::msg {

namespace {

void set_call(char* callname, const char* name) {
    // callname needs kCallNameSize bytes; strncpy adds no NUL to a name of 15 characters or more.
    strncpy(callname, name, kCallNameSize - 1);
    callname[kCallNameSize - 1] = '\0';
}

// Reads up to n bytes, going on after a short read; the count (less than n only at the end of
// the file) or -1 with *err set.
int32_t read_full(int32_t fd, void* buf, int32_t n, int32_t* err) {
    int32_t done = 0;
    while (done < n) {
        int32_t r = NTapi_read(fd, static_cast<char*>(buf) + done, static_cast<uint32_t>(n - done));
        if (r < 0) {
            *err = errno;
            return -1;
        }
        if (r == 0) break;
        done += r;
    }
    return done;
}

}  // namespace

int32_t read_control_header(int32_t fd, MsgCtlHeader* header, char* callname, int32_t* err) {
    MsgCtlHeader h;
    int32_t r = read_full(fd, &h, sizeof h, err);
    if (r < 0) {
        set_call(callname, "read");
        return kHeaderCallFailed;
    }
    int64_t size = NTapi_lseek64(fd, 0, NTAPI_SEEK_END);
    if (size < 0) {
        *err = errno;
        set_call(callname, "lseek");
        return kHeaderCallFailed;
    }
    // The length test must come first: after a short read the end of h is uninitialised.
    if (r < static_cast<int32_t>(sizeof h) || !header_is_sound(h, size)) return kHeaderDamaged;
    *header = h;
    return kHeaderSound;
}

int32_t CcrUmsgLookupCode(int32_t fd, const MsgCtlHeader& header, const char* code, int32_t n,
                          const intptr_t* inserts, char* number, intptr_t* slots, char* callname,
                          int32_t* err) {
    // An entry holds at most seven characters and a NUL; the NUL is compared too.
    size_t code_len = strlen(code) + 1;
    if (code_len > sizeof(MsgCtlEntry::code)) return kLookupNotFound;
    if (NTapi_lseek64(fd, header.index_offset, NTAPI_SEEK_SET) < 0) {
        *err = errno;
        set_call(callname, "lseek");
        return kLookupCallFailed;
    }
    MsgCtlEntry piece[kIndexPiece / sizeof(MsgCtlEntry)];
    // Points into piece, so the scan must stop at a match before another read overwrites the
    // entry.
    const MsgCtlEntry* found = nullptr;
    for (int32_t left = header.index_length; left > 0 && found == nullptr;) {
        int32_t want = left < kIndexPiece ? left : kIndexPiece;
        int32_t r = read_full(fd, piece, want, err);
        if (r < 0) {
            set_call(callname, "read");
            return kLookupCallFailed;
        }
        if (r == 0) break;
        // The division drops an entry cut off by the end of the file.
        int32_t entries = r / static_cast<int32_t>(sizeof(MsgCtlEntry));
        for (int32_t i = 0; i < entries; ++i) {
            if (memcmp(piece[i].code, code, code_len) == 0) {
                found = &piece[i];
                break;
            }
        }
        if (r < want) break;  // the file ended inside the index
        left -= r;
    }
    if (found == nullptr) return kLookupNotFound;

    // Offset 0 means no stored order: the inserts keep the caller's order.
    if (found->order_offset == 0) {
        for (int32_t k = 0; k < n; ++k) slots[k] = inserts[k];
    } else {
        if (found->order_offset < 0) return kLookupBadOrder;
        if (NTapi_lseek64(fd, found->order_offset, NTAPI_SEEK_SET) < 0) {
            *err = errno;
            set_call(callname, "lseek");
            return kLookupCallFailed;
        }
        MsgCtlOrder order;
        int32_t r = read_full(fd, &order, sizeof order, err);
        if (r < 0) {
            set_call(callname, "read");
            return kLookupCallFailed;
        }
        if (r < static_cast<int32_t>(sizeof order) || !order_is_permutation(order, n))
            return kLookupBadOrder;
        // Positions count from 1: with n = 2 and positions 2, 1, inserts[0] goes to slots[1] and
        // inserts[1] to slots[0]. The permutation check above keeps these subscripts within n.
        for (int32_t k = 0; k < n; ++k) slots[order.position[k] - 1] = inserts[k];
    }
    CcrItoa(found->text_number, number);
    return kLookupFound;
}

}  // namespace ccr::msg
