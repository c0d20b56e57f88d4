// Post and wait handshakes on structures the server lays out in its shared area: wait channels
// (a named semaphore the client waits on) and post records (a chain of flag nodes the client
// marks, then wakes the server).
//
// Nothing read from the area is followed unchecked: every offset must leave its whole structure
// inside the entry's view, a flag index must name one of a node's flags, and a chain walk ends
// after as many nodes as the area can hold, so a corrupt or looping chain is refused with -9999
// (error record "bad chain") before anything is marked, never walked outside the area or for
// ever.
#include <stdio.h>
#include <string.h>

#include "base/viewat.h"
#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "teskcli.h"

namespace {

constexpr int32_t kRefused = -9999;

int32_t refuse(const char* call, int32_t err, int line) {
    CcrExtSetErrEx(CCR_SRC, line, call, err);
    return kRefused;
}

// The structure of type T at offset in the entry's view, or null when it does not fit whole or
// is not aligned for T.
template <typename T>
T* at(const CcrSysEntry* e, uint64_t offset) {
    return ccr::ext::view_at<T>(e->view, e->view_size, offset);
}

bool usable(const CcrSysEntry* e) { return e != nullptr && e->view != nullptr; }

// Opens "Global\NAME" (a name of at most 24 characters) with all access; reports a failure
// unless the semaphore does not exist. NULL then.
HANDLE open_named(const char* name, size_t room, int line) {
    size_t n = strnlen(name, room);
    char full[32];
    HANDLE h = nullptr;
    if (n <= 24) {
        snprintf(full, sizeof full, "Global\\%.*s", static_cast<int>(n), name);
        h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, full);
    } else {
        SetLastError(ERROR_INVALID_NAME);
    }
    if (h == nullptr) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND)
            CcrUmsgOutputSysErrorF("OpenSemaphore", static_cast<int32_t>(err), CCR_SRC, line);
    }
    return h;
}

// Opens the semaphore of the usable wait channel at offset into *h; 0, or the code to return
// (-9999 with the error recorded, -203 when the semaphore cannot be opened).
int32_t open_channel(const CcrSysEntry* e, uint32_t offset, int line, HANDLE* h) {
    if (!usable(e)) return refuse("param: NULL", 0, line);
    QalShmWaitChannel* c = at<QalShmWaitChannel>(e, offset);
    if (c == nullptr) return refuse("bad chain", static_cast<int32_t>(offset), line);
    if (c->tag != QAL_SHM_TAG_USABLE) return refuse("non", 0, line);
    *h = open_named(c->name, sizeof c->name, line);
    return *h == nullptr ? -203 : 0;
}

// Where a chain starts: its first node and flag index.
struct Start {
    uint32_t node;
    int32_t flag;
    QalShmNodeGroup* group;
};

// The start of a post record's chain; false (with the offending value) when it cannot be had.
bool chain_start(const CcrSysEntry* e, const QalShmPostRecord* r, Start* s, int32_t* bad) {
    s->group = nullptr;
    uint32_t g = __atomic_load_n(&r->group, __ATOMIC_RELAXED);
    if (g == 0) {
        s->node = __atomic_load_n(&r->first_node, __ATOMIC_RELAXED);
        s->flag = __atomic_load_n(&r->first_flag, __ATOMIC_RELAXED);
        return true;
    }
    s->group = at<QalShmNodeGroup>(e, g);
    if (s->group == nullptr) {
        *bad = static_cast<int32_t>(g);
        return false;
    }
    // A group without a node array has no start node: nothing to post to.
    uint64_t nodes = __atomic_load_n(&s->group->nodes, __ATOMIC_RELAXED);
    uint64_t index = __atomic_load_n(&r->group_first, __ATOMIC_RELAXED);
    uint64_t first = nodes + 64 * index;
    if (nodes == 0 || first > UINT32_MAX) {
        *bad = static_cast<int32_t>(nodes);
        return false;
    }
    s->node = static_cast<uint32_t>(first);
    s->flag = static_cast<int32_t>(__atomic_load_n(&r->group_flag, __ATOMIC_RELAXED));
    return true;
}

// Walks a chain from s; with set, sets each node's flag. False (with the offending value) for
// a node whose head is outside the area or misaligned, a negative flag index or a flag outside
// the area, or a chain longer than the area holds. A node's size is the server's business: its
// flags are bounded by the area, not by the 64 bytes of a node in a group's array.
bool walk(const CcrSysEntry* e, Start s, bool set, int32_t* bad) {
    constexpr uint64_t kHead = offsetof(QalShmFlagNode, flags);
    const uint64_t limit = e->view_size / (kHead + sizeof(uint32_t));
    uint32_t node = s.node;
    int32_t flag = s.flag;
    for (uint64_t steps = 0; node != 0; ++steps) {
        if (!ccr::ext::fits_in_view(node, kHead, alignof(QalShmFlagNode), e->view_size) ||
            steps >= limit) {
            *bad = static_cast<int32_t>(node);
            return false;
        }
        auto* n = reinterpret_cast<QalShmFlagNode*>(e->view + node);
        const uint64_t word = node + kHead + sizeof(uint32_t) * static_cast<uint64_t>(flag);
        if (flag < 0 || !ccr::ext::fits_in_view(word, sizeof(uint32_t), 1, e->view_size)) {
            *bad = flag;
            return false;
        }
        if (set) {
            InterlockedExchange(reinterpret_cast<volatile LONG*>(e->view + word), 1);
        }
        flag = __atomic_load_n(&n->next_flag, __ATOMIC_RELAXED);
        node = __atomic_load_n(&n->next, __ATOMIC_RELAXED);
    }
    return true;
}

int32_t prepare_channel(uint32_t offset, CcrSysEntry* entry) {
    HANDLE h = nullptr;
    if (int32_t r = open_channel(entry, offset, __LINE__, &h)) return r;
    port::WaitGuard guard(entry->view);  // the wait ends with the entry's server
    ReleaseSemaphore(h, 1, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return 0;
}

int32_t wait_channel(uint32_t offset, int32_t seconds, CcrSysEntry* entry) {
    HANDLE h = nullptr;
    if (int32_t r = open_channel(entry, offset, __LINE__, &h)) return r;
    DWORD ms = INFINITE;
    if (seconds != 0) {
        uint64_t want = static_cast<uint64_t>(static_cast<uint32_t>(seconds)) * 1000u;
        ms = want >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(want);
    }
    port::WaitGuard guard(entry->view);  // the wait ends with the entry's server
    DWORD r = WaitForMultipleObjects(1, &h, FALSE, ms);
    int32_t result = 0;
    if (r == WAIT_TIMEOUT) {
        result = -301;
    } else if (r == WAIT_FAILED) {
        DWORD err = GetLastError();
        CcrUmsgOutputSysErrorF("WaitForMultipleObjects", static_cast<int32_t>(err), CCR_SRC,
                               __LINE__);
        result = -203;
    }
    CloseHandle(h);
    return result;
}

int32_t post_record(uint32_t offset, CcrSysEntry* entry) {
    if (!usable(entry)) return refuse("param: NULL", 0, __LINE__);
    QalShmPostRecord* r = at<QalShmPostRecord>(entry, offset);
    if (r == nullptr) return refuse("bad chain", static_cast<int32_t>(offset), __LINE__);
    QalShmConnBlock* b =
        at<QalShmConnBlock>(entry, __atomic_load_n(&r->conn_block, __ATOMIC_RELAXED));
    if (r->tag != QAL_SHM_TAG_USABLE) return refuse("non", 0, __LINE__);
    // The whole chain is checked before anything is marked, so a refused post posts nothing.
    Start s;
    int32_t bad = 0;
    if (b == nullptr) return refuse("bad chain", static_cast<int32_t>(r->conn_block), __LINE__);
    if (!chain_start(entry, r, &s, &bad) || !walk(entry, s, false, &bad))
        return refuse("bad chain", bad, __LINE__);

    if ((InterlockedExchange(reinterpret_cast<volatile LONG*>(&r->posted), 0xFF) & 0xFF) != 0)
        return 0;
    if ((InterlockedExchange(reinterpret_cast<volatile LONG*>(&r->waiter), 0xFF) & 0xFF) == 0)
        return 0;
    if (!walk(entry, s, true, &bad)) return refuse("bad chain", bad, __LINE__);
    if (s.group != nullptr) {
        if (__atomic_load_n(&s.group->active, __ATOMIC_RELAXED) == 0) return 0;
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&s.group->flag), 1);
    }
    if (__atomic_load_n(&b->server_word, __ATOMIC_RELAXED) == QAL_SHM_SERVER_SLEEPS) {
        HANDLE h = open_named(b->wake.name, sizeof b->wake.name, __LINE__);
        if (h == nullptr) return -203;
        ReleaseSemaphore(h, 1, nullptr);
        CloseHandle(h);
    }
    return 0;
}

}  // namespace

extern "C" {

CCR_API int32_t CcrExtPrepareC(uint32_t offset, CcrSysEntry* entry) {
    if (!ccr::trace::on()) return prepare_channel(offset, entry);
    ccr::trace::Line t(ccr::trace::Call::kPrepare, entry);
    t.number("off", offset);
    return t.end(prepare_channel(offset, entry));
}

CCR_API int32_t CcrExtWaitC(uint32_t offset, int32_t seconds, CcrSysEntry* entry) {
    if (!ccr::trace::on()) return wait_channel(offset, seconds, entry);
    ccr::trace::Line t(ccr::trace::Call::kWait, entry);
    t.number("off", offset);
    t.number("secs", seconds);
    return t.end(wait_channel(offset, seconds, entry));
}

CCR_API int32_t CcrExtPostS(uint32_t offset, CcrSysEntry* entry) {
    if (!ccr::trace::on()) return post_record(offset, entry);
    ccr::trace::Line t(ccr::trace::Call::kPost, entry);
    t.number("off", offset);
    return t.end(post_record(offset, entry));
}

}  // extern "C"
