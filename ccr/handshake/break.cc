// The break: CcrExtBreak and its worker, which settles what this process has pending with one
// server, tells the server to drop every run identifier still in use, clears the slot and
// unregisters. It never reports a failure to its caller; a lock or unlock that fails while it holds the server's lock ends the
// process through the panic, since the other clients would wait on that lock for ever.
#include <errno.h>
#include <string.h>

#include "exchange/exchange.h"
#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "teskcli.h"

namespace ccr::ext {

namespace {

bool in_operation(uint32_t s) {
    return s == QAL_SLOT_ATTACHING || s == QAL_SLOT_CONNECT_LOCKED || s == QAL_SLOT_RUN ||
           s == QAL_SLOT_RUN_LOCKED || s == QAL_SLOT_STOP || s == QAL_SLOT_STOP_LOCKED;
}

// Steps that settle the slot; the slot is cleared afterwards in every case.
void settle(CcrSysEntry* e, QalShmSlot* slot, QalShmConnBlock* b) {
    auto state = [&] { return __atomic_load_n(&slot->state, __ATOMIC_RELAXED); };
    auto set = [&](uint32_t s) { __atomic_store_n(&slot->state, s, __ATOMIC_RELAXED); };
    const int32_t me = static_cast<int32_t>(g_state.own_pid);

    uint32_t s = state();
    if (in_operation(s)) {
        const uint32_t client = __atomic_load_n(&b->client_word, __ATOMIC_RELAXED);
        if (__atomic_load_n(&b->lock.holder, __ATOMIC_RELAXED) != me) {
            set(QAL_SLOT_ATTACHED);
        } else if (s == QAL_SLOT_ATTACHING || s == QAL_SLOT_RUN || s == QAL_SLOT_STOP ||
                   client == QAL_SHM_LETTER_FILLING) {
            CcrSemaphorUnLockNT(&b->lock);
            set(QAL_SLOT_ATTACHED);
        }
    }
    s = state();
    if (s != QAL_SLOT_ATTACHED) {
        // A request of this process was published and its reply not yet taken.
        if (__atomic_load_n(&b->server_word, __ATOMIC_RELAXED) == QAL_SHM_SERVER_SLEEPS)
            CcrSemaphorPostNT(&b->wake);
        if (__atomic_load_n(&b->client_word, __ATOMIC_RELAXED) != QAL_SHM_LETTER_ENDED) {
            if (int32_t w = await_reply(b); w != 0) {
                // A request the server will not answer holds the lock no longer.
                if (w > 0) CcrSemaphorUnLockNT(&b->lock);
                return;
            }
        }
        if (s == QAL_SLOT_CONNECT_LOCKED || s == QAL_SLOT_RUN_LOCKED) {
            for (int k = 0; k < QAL_SHM_RUN_IDS; ++k) {
                if (slot->in_use[k] == 0) {
                    slot->run_ids[k] = b->run_ids[0];
                    slot->in_use[k] = 1;
                    break;
                }
            }
        }
        if (CcrSemaphorUnLockNT(&b->lock) != 0)
            panic_at(CCR_SRC, __LINE__, "CcrSemaphorUnLockNT", errno);
        set(QAL_SLOT_ATTACHED);
    }

    uint64_t ids[QAL_SHM_RUN_IDS];
    uint32_t n = 0;
    for (int k = 0; k < QAL_SHM_RUN_IDS; ++k) {
        if (slot->in_use[k] != 0) ids[n++] = slot->run_ids[k];
    }
    if (n == 0) return;
    Request rq;
    rq.run_ids = ids;
    rq.count = n;
    Outcome o = exchange(e, Variant::kBreak, rq, nullptr);
    // A lock that could not be had because the server is gone is no reason to panic.
    if (o.step == Step::kLock && o.err != EINVAL && !o.gone)
        panic_at(CCR_SRC, __LINE__, "CcrSemaphorLockNT", o.err);
    if (o.step == Step::kUnlock) panic_at(CCR_SRC, __LINE__, "CcrSemaphorUnLockNT", o.err);
}

}  // namespace

int32_t break_entry(CcrSysEntry* e) {
    if (!entry_listed(e)) return 0;
    if (e->slot != nullptr) {
        auto* slot = reinterpret_cast<QalShmSlot*>(e->slot);
        if (__atomic_load_n(&slot->state, __ATOMIC_RELAXED) != QAL_SLOT_REGISTERED) {
            port::WaitGuard guard(e->view);  // no wait outlives the entry's server
            if (QalShmConnBlock* b = conn_block(e)) settle(e, slot, b);
            __atomic_store_n(&slot->state, QAL_SLOT_REGISTERED, __ATOMIC_RELAXED);
            memset(slot->in_use, 0, sizeof slot->in_use);
        }
    }
    CcrUnsetProcExit(e);
    return 0;
}

namespace {

// The break of every entry, the newest first; the first non-zero result ends it.
int32_t break_all() {
    int32_t r = 0;
    while (g_state.head != nullptr) {
        r = break_entry(g_state.head);
        if (r != 0) break;
    }
    return r;
}

}  // namespace

}  // namespace ccr::ext

using namespace ccr::ext;

extern "C" {

CCR_API int32_t CcrExtBreak(CcrSysEntry* entry) {
    if (entry == nullptr) panic_at(CCR_SRC, __LINE__, "param: NULL", 0);
    const bool all = entry == reinterpret_cast<CcrSysEntry*>(1);
    if (!ccr::trace::on()) return all ? break_all() : break_entry(entry);
    ccr::trace::Line t(ccr::trace::Call::kBreak, entry);
    if (all) t.all_systems();
    return t.end(all ? break_all() : break_entry(entry));
}

CCR_API int32_t CcrExtBreakForRcv(void) { return 0; }

}  // extern "C"
