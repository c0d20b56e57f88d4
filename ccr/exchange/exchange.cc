// The request exchange: one request at a time through the connection block that every client
// of a server shares, under the server's lock semaphore.
#include "exchange/exchange.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "base/viewat.h"
#include "port/port.h"
#include "port/win.h"
#include "state/procstate.h"
#include "teskcli.h"

namespace ccr::ext {

namespace {

// The lock and reply waits look at the block whenever they wake from a sleep (about every
// 100 ms, see port::set_wait_check). A request found unanswerable for kStrayMs (a second) is given
// up; a lock found without a recorded holder for kOrphanMs (three seconds: qalrefd gives back a
// lock held by nobody after one) is taken for a semaphore that is no lock and given up as well.
constexpr int64_t kStrayMs = 1000;
constexpr int64_t kOrphanMs = 3000;

uint32_t letter_of(Variant v) {
    switch (v) {
        case Variant::kConnect:
        case Variant::kRun:
            return QAL_SHM_LETTER_RUN;
        case Variant::kStop:
            return QAL_SHM_LETTER_STOP;
        case Variant::kBreak:
            return QAL_SHM_LETTER_BREAK;
    }
    return QAL_SHM_LETTER_RUN;
}

// Connection states before and with the lock.
void states_of(Variant v, uint32_t* before, uint32_t* locked) {
    switch (v) {
        case Variant::kConnect:
            *before = QAL_SLOT_ATTACHING, *locked = QAL_SLOT_CONNECT_LOCKED;
            return;
        case Variant::kRun:
            *before = QAL_SLOT_RUN, *locked = QAL_SLOT_RUN_LOCKED;
            return;
        case Variant::kStop:
        case Variant::kBreak:
            *before = QAL_SLOT_STOP, *locked = QAL_SLOT_STOP_LOCKED;
            return;
    }
}

template <typename T>
void store(T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

// Whether the semaphore of desc is no more: a wait on it failed because the server removed it or
// died, which the wait tells only by its failure. Looked at on a failure path only.
bool semaphore_gone(const QalShmSemDesc* desc) {
    char name[32] = "Global\\";
    const size_t n = strnlen(desc->name, sizeof desc->name);
    memcpy(name + 7, desc->name, n);
    name[7 + n] = '\0';
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
    if (h == nullptr) return GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(h);
    return false;
}

// A failed step: the error numbers, and whether the entry's server is gone. desc is the
// semaphore a failed wait waited on, if any.
Outcome failed(Step step, const QalShmSemDesc* desc = nullptr) {
    Outcome o;
    o.win = GetLastError();  // first, before anything else can change it
    o.err = errno;
    o.step = step;
    o.gone =
        port::wait_guard_gone() || (desc != nullptr && o.err == EACCES && semaphore_gone(desc));
    SetLastError(o.win);
    return o;
}

// Whether a published request can still be answered: its letter waits for the server to take
// it, or the server has taken it ('T') and is awake. A client word the requester never wrote, a
// 'T' beside a sleeping server, and an 'E' whose reply never came are not; the area's writers
// left them.
bool answerable(const QalShmConnBlock* b) {
    const uint32_t w = __atomic_load_n(&b->client_word, __ATOMIC_RELAXED);
    if (w == QAL_SHM_LETTER_TAKEN)
        return __atomic_load_n(&b->server_word, __ATOMIC_RELAXED) != QAL_SHM_SERVER_SLEEPS;
    return w == QAL_SHM_LETTER_RUN || w == QAL_SHM_LETTER_STOP || w == QAL_SHM_LETTER_BREAK;
}

int64_t coarse_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What a sleeping wait looks at: whether the block still shows that the wait can end by itself.
// Once it has said no for `bound_ms` without a break, the wait is given up.
struct Going {
    const QalShmConnBlock* b;
    bool (*can_end)(const QalShmConnBlock* b);
    int64_t bound_ms;
    int64_t since = 0;  // first look that said no, since the last that said yes
    bool gave_up = false;

    static bool stop(void* arg) {
        auto* g = static_cast<Going*>(arg);
        if (g->can_end(g->b)) {
            g->since = 0;
            return false;
        }
        const int64_t now = coarse_ms();
        if (g->since == 0) g->since = now;
        g->gave_up = now - g->since >= g->bound_ms;
        return g->gave_up;
    }
};

// Waits through the primitive wait(desc, companion) with going's check on the thread: 0 with the
// count; -1 as the primitive fails; 1 given up, with errno 22 and ERROR_INVALID_DATA. An
// uncontended wait never sleeps and never looks.
int32_t wait_going(int32_t (*wait)(void*, const void*), QalShmSemDesc* desc, const void* companion,
                   Going* going) {
    port::set_wait_check(&Going::stop, going);
    int32_t r = wait(desc, companion);
    port::set_wait_check(nullptr, nullptr);
    if (r == 0 || !going->gave_up) return r;
    errno = EINVAL;
    SetLastError(ERROR_INVALID_DATA);
    return 1;
}

bool lock_held(const QalShmConnBlock* b) {
    return static_cast<int32_t>(__atomic_load_n(&b->lock.holder, __ATOMIC_RELAXED)) > 0;
}

void fill(QalShmConnBlock* b, Variant v, const Request& rq) {
    switch (v) {
        case Variant::kConnect:
        case Variant::kRun:
            b->requester_pid = g_state.own_pid;
            b->word1 = rq.word1;
            if (rq.data != nullptr) {
                memcpy(b->request, rq.data, sizeof b->request);
            } else {
                memset(b->request, 0, sizeof b->request);
            }
            b->word2 = rq.word2;
            b->word3 = rq.word3;
            b->word4 = rq.word4;
            if (v == Variant::kConnect) b->connect_zero = 0;
            return;
        case Variant::kStop:
            b->run_ids[0] = rq.count > 0 ? rq.run_ids[0] : 0;
            return;
        case Variant::kBreak: {
            uint32_t n = rq.count < QAL_SHM_RUN_IDS ? rq.count : QAL_SHM_RUN_IDS;
            for (uint32_t k = 0; k < n; ++k) {
                b->run_ids[k] = rq.run_ids[k];
                if (k > 0) b->break_flags[k] = 1;
            }
            return;
        }
    }
}

}  // namespace

int32_t await_reply(QalShmConnBlock* b) {
    Going going{b, answerable, kStrayMs};
    return wait_going(CcrSemaphorWaitNT, &b->reply, b->reply_companion, &going);
}

int32_t take_lock(QalShmConnBlock* b) {
    Going going{b, lock_held, kOrphanMs};
    return wait_going(CcrSemaphorLockNT, &b->lock, b->lock_companion, &going);
}

QalShmConnBlock* conn_block(const CcrSysEntry* entry) {
    if (entry->slot == nullptr || entry->view == nullptr) return nullptr;
    auto* slot = reinterpret_cast<const QalShmSlot*>(entry->slot);
    uint64_t off = __atomic_load_n(&slot->conn_block, __ATOMIC_RELAXED);
    return view_at<QalShmConnBlock>(entry->view, entry->view_size, off);
}

Outcome exchange(CcrSysEntry* entry, Variant variant, const Request& request, Reply* reply) {
    auto* slot = reinterpret_cast<QalShmSlot*>(entry->slot);
    QalShmConnBlock* b = conn_block(entry);
    if (b == nullptr) {
        Outcome o;
        o.step = Step::kBlock;
        return o;
    }
    uint32_t before = 0, locked = 0;
    states_of(variant, &before, &locked);
    // Every wait of the exchange ends with the server this entry registered with: a successor
    // that made the semaphores anew under the same names must not keep it (a failed wait).
    port::WaitGuard guard(entry->view);

    store(&slot->state, before);
    if (take_lock(b) != 0) return failed(Step::kLock, &b->lock);
    store(&b->client_word, static_cast<uint32_t>(QAL_SHM_LETTER_FILLING));
    store(&slot->state, locked);
    fill(b, variant, request);

    // A break goes on whatever the drain and the wake-up give, and keeps the lock after a failed
    // wait (the break worker then clears the slot and leaves); the others give the lock back.
    const bool brk = variant == Variant::kBreak;
    auto give_up = [&](Step step, const QalShmSemDesc* desc = nullptr) {
        Outcome o = failed(step, desc);
        if (!brk || o.gone) CcrSemaphorUnLockNT(&b->lock);
        return o;
    };
    if (CcrSemaphorPrepareNT(&b->reply) != 0 && !brk) return give_up(Step::kDrain);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->client_word),
                        static_cast<LONG>(letter_of(variant)));
    if (__atomic_load_n(&b->server_word, __ATOMIC_RELAXED) == QAL_SHM_SERVER_SLEEPS &&
        CcrSemaphorPostNT(&b->wake) != 0 && !brk)
        return give_up(Step::kPost);
    if (int32_t w = await_reply(b); w != 0) {
        if (w < 0) return give_up(Step::kWait, &b->reply);
        // The server will not answer this request: nothing of it holds the lock any longer, also
        // for a break.
        Outcome o = failed(Step::kWait);
        CcrSemaphorUnLockNT(&b->lock);
        return o;
    }

    // The server's result is 0 or negative; a positive one is not the server's but what a writer
    // of the area left there. It is taken as an answer that cannot be read: no read-back.
    bool answers = variant == Variant::kConnect || variant == Variant::kRun;
    bool stray_result = false;
    if (answers) {
        int32_t result = __atomic_load_n(&b->result, __ATOMIC_ACQUIRE);
        stray_result = result > 0;
        if (reply != nullptr && !stray_result) reply->result = result;
        if (result == 0 && reply != nullptr) {
            memcpy(reply->data, b->reply_data, sizeof reply->data);
            reply->run_id = b->run_ids[0];
            reply->read_back = true;
        }
    }
    if (CcrSemaphorUnLockNT(&b->lock) != 0) {
        Outcome o = failed(Step::kUnlock);
        if (!brk) CcrSemaphorUnLockNT(&b->lock);  // once more; the failure stands either way
        return o;
    }
    if (stray_result) {
        SetLastError(ERROR_INVALID_DATA);
        errno = EINVAL;
        return failed(Step::kWait);
    }
    return Outcome{};
}

void panic_at(const char* file, int line, const char* call, int32_t err) {
    CcrExtSetErrEx(file, line, call, err);
    CcrExtSysCrashF();
    __builtin_unreachable();
}

int32_t classify(const Outcome& o, const char* file, int32_t line) {
    if (o.step == Step::kNone) return 0;
    if (o.step == Step::kBlock) return -203;
    const bool wait_failed = o.err == EACCES;
    const char* call = nullptr;
    switch (o.step) {
        case Step::kLock:
        case Step::kWait:
            call = wait_failed ? "WaitForMultipleObjects" : "OpenEvent or OpenSemaphore";
            break;
        case Step::kDrain:
            call = wait_failed ? "WaitForSingleObjects" : "OpenSemaphore";
            break;
        default:
            call = "OpenSemaphore";
            break;
    }
    if (wait_failed || o.win != ERROR_FILE_NOT_FOUND)
        CcrUmsgOutputSysErrorF(call, static_cast<int32_t>(o.win), file, line);
    return wait_failed ? -202 : -203;
}

}  // namespace ccr::ext
