// Requests on an attached process slot: run, stop and free under run ids 0 to 511. The break
// that ends everything the process has with a server is in handshake/break.cc, above this.
#include "conn/request.h"

#include <string.h>

#include "exchange/exchange.h"
#include "formats/shmlayout.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "teskcli.h"

namespace ccr::ext {

namespace {

bool registered(CcrSysEntry* e) { return entry_listed(e) && e->slot != nullptr; }

bool attached(CcrSysEntry* e) { return registered(e) && state_of(e) == QAL_SLOT_ATTACHED; }

void check_run_id(int32_t runid, int line) {
    if (runid < 0 || runid >= QAL_SHM_RUN_IDS) panic_at(CCR_SRC, line, "Illegal run_id", runid);
}

}  // namespace

int32_t run_idt(CcrSysEntry* entry, int32_t word1, const void* data, int32_t word2, int32_t word3,
                void* reply, int32_t* runid, int32_t word4) {
    if (entry == nullptr) panic_at(CCR_SRC, __LINE__, "param: NULL", 0);
    if (!attached(entry)) return -212;
    QalShmSlot* slot = slot_of(entry);
    int32_t id = -1;
    for (int32_t k = 0; k < QAL_SHM_RUN_IDS; ++k) {
        if (__atomic_load_n(&slot->in_use[k], __ATOMIC_RELAXED) == 0) {
            id = k;
            break;
        }
    }
    if (id < 0) return -213;
    Request rq = words_request(word1, data, word2, word3, word4);
    Reply rp;
    Outcome o = exchange(entry, Variant::kRun, rq, &rp);
    if (o.step == Step::kNone && rp.result != 0) {
        set_state(entry, QAL_SLOT_ATTACHED);
        return rp.result;
    }
    if (o.step == Step::kNone || o.step == Step::kUnlock) keep_run(slot, id, rp, reply);
    if (o.step != Step::kNone) {
        int32_t r = classify(o, CCR_SRC, __LINE__);
        set_state(entry, QAL_SLOT_ATTACHED);
        return r;
    }
    set_state(entry, QAL_SLOT_ATTACHED);
    if (runid != nullptr) *runid = id;
    return 0;
}

int32_t stop_idt(CcrSysEntry* entry, int32_t runid) {
    if (entry == nullptr) panic_at(CCR_SRC, __LINE__, "param: NULL", 0);
    if (!registered(entry)) return -212;
    check_run_id(runid, __LINE__);
    if (state_of(entry) != QAL_SLOT_ATTACHED) return -212;
    QalShmSlot* slot = slot_of(entry);
    if (__atomic_load_n(&slot->in_use[runid], __ATOMIC_RELAXED) == 0) return 0;
    Request rq;
    uint64_t id = slot->run_ids[runid];
    rq.run_ids = &id;
    rq.count = 1;
    Outcome o = exchange(entry, Variant::kStop, rq, nullptr);
    if (o.step != Step::kNone) {
        int32_t r = classify(o, CCR_SRC, __LINE__);
        // A failed lock gives the slot back; a failure after it leaves state 21 until a break.
        if (o.step == Step::kLock || o.step == Step::kBlock) set_state(entry, QAL_SLOT_ATTACHED);
        return r;
    }
    __atomic_store_n(&slot->in_use[runid], 0u, __ATOMIC_RELAXED);
    set_state(entry, QAL_SLOT_ATTACHED);
    return 0;
}

int32_t free_idt(CcrSysEntry* entry, int32_t runid) {
    if (entry == nullptr) panic_at(CCR_SRC, __LINE__, "param: NULL", 0);
    if (!attached(entry)) return -212;
    // A run id outside the table is the caller's error, as for a stop: never a write outside it.
    check_run_id(runid, __LINE__);
    __atomic_store_n(&slot_of(entry)->in_use[runid], 0u, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace ccr::ext

namespace {

// The traced calls, out of line: the exported functions keep to one load and a compare (and the
// call of the untraced body) while tracing is off.
[[gnu::noinline]] int32_t run_traced(CcrSysEntry* entry, int32_t word1, const void* data,
                                     int32_t word2, int32_t word3, void* reply, int32_t* runid,
                                     int32_t word4) {
    ccr::trace::Line t(ccr::trace::Call::kRun, entry);
    t.words(word1, word2, word3, word4, data);
    int32_t id = -1;
    int32_t r = ccr::ext::run_idt(entry, word1, data, word2, word3, reply, &id, word4);
    if (r == 0 && runid != nullptr) *runid = id;
    return t.end(r, r == 0 ? id : -1);
}

[[gnu::noinline]] int32_t stop_traced(CcrSysEntry* entry, int32_t runid) {
    ccr::trace::Line t(ccr::trace::Call::kStop, entry);
    t.number("runid", runid);
    return t.end(ccr::ext::stop_idt(entry, runid));
}

[[gnu::noinline]] int32_t free_traced(CcrSysEntry* entry, int32_t runid) {
    ccr::trace::Line t(ccr::trace::Call::kFree, entry);
    t.number("runid", runid);
    return t.end(ccr::ext::free_idt(entry, runid));
}

}  // namespace

using namespace ccr::ext;

extern "C" {

CCR_API int32_t CcrExtRunIdt(CcrSysEntry* entry, int32_t word1, const void* data, int32_t word2,
                             int32_t word3, void* reply, int32_t* runid, int32_t word4) {
    if (!ccr::trace::on()) return run_idt(entry, word1, data, word2, word3, reply, runid, word4);
    return run_traced(entry, word1, data, word2, word3, reply, runid, word4);
}

CCR_API int32_t CcrExtStopIdt(CcrSysEntry* entry, int32_t runid) {
    if (!ccr::trace::on()) return stop_idt(entry, runid);
    return stop_traced(entry, runid);
}

CCR_API int32_t CcrExtFreeIdt(CcrSysEntry* entry, int32_t runid) {
    if (!ccr::trace::on()) return free_idt(entry, runid);
    return free_traced(entry, runid);
}

}  // extern "C"
