// Attach and connect: the checks that make a registered process slot usable for requests, and
// the connect request through the connection block.
#include <string.h>
#include <strings.h>

#include "exchange/exchange.h"
#include "formats/shmlayout.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "teskcli.h"

namespace ccr::ext {

namespace {

// The mode check of the database server: 0, -601, -602 or -612 (the error detail then holds the
// server's mode word).
int32_t check_mode(const QalShmHeader* h, int32_t access) {
    const uint32_t mode = static_cast<uint32_t>(access);
    const uint32_t w = __atomic_load_n(&h->mode, __ATOMIC_RELAXED);
    const uint32_t m = mode & 0xF;
    if ((m & 1) == 0 && (m & w) == 0) {
        if (m == 0) return -601;
        g_state.detail = static_cast<int32_t>(w);
        return -602;
    }
    if ((mode & 0x700) != 0) {
        bool on = (__atomic_load_n(&h->option_check, __ATOMIC_RELAXED) & 1) != 0;
        bool fits = on ? ((mode & 0x300) & w) != 0 : (mode & 0x400) != 0;
        if (!fits) {
            g_state.detail = static_cast<int32_t>(w);
            return -612;
        }
    }
    return 0;
}

// The name check: the header's eight name bytes against the given name, NUL-padded, without
// regard to letter case.
bool name_fits(const QalShmHeader* h, const char* sysname) {
    char want[8] = {};
    if (sysname != nullptr) memcpy(want, sysname, strnlen(sysname, sizeof want));
    for (size_t i = 0; i < sizeof want; ++i) {
        unsigned char a = static_cast<unsigned char>(want[i]);
        unsigned char b = static_cast<unsigned char>(h->system_name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The common beginning of attach and connect; 0 with the slot in state 8, or a code.
int32_t begin(const char* sysname, CcrSysEntry** out, int32_t access, uint32_t kind, int line,
              CcrSysEntry** found) {
    CcrSysEntry* e = entry_find(kind, sysname);
    if (e == nullptr || e->slot == nullptr) {
        CcrExtSetErrEx(CCR_SRC, line, "No-SetProcExit", 0);
        return -9999;
    }
    if (out != nullptr) *out = e;
    *found = e;
    if (__atomic_load_n(&slot_of(e)->state, __ATOMIC_RELAXED) != QAL_SLOT_REGISTERED) return -201;
    set_state(e, QAL_SLOT_ATTACHING);
    const auto* h = reinterpret_cast<const QalShmHeader*>(e->view);
    if (kind == 0) {
        if (int32_t r = check_mode(h, access)) {
            set_state(e, QAL_SLOT_REGISTERED);
            return r;
        }
    }
    if (!name_fits(h, sysname)) {
        set_state(e, QAL_SLOT_REGISTERED);
        return -9;
    }
    return 0;
}

int32_t attach_sv(const char* sysname, CcrSysEntry** entry, int32_t access, uint32_t kind) {
    CcrSysEntry* e = nullptr;
    if (int32_t r = begin(sysname, entry, access, kind, __LINE__, &e)) return r;
    set_state(e, QAL_SLOT_ATTACHED);
    return 0;
}

int32_t connect_sv(const char* sysname, int32_t word1, const void* data, int32_t word2,
                   int32_t word3, void* reply, CcrSysEntry** entry, int32_t word4, int32_t access,
                   uint32_t kind) {
    CcrSysEntry* e = nullptr;
    if (int32_t r = begin(sysname, entry, access, kind, __LINE__, &e)) return r;
    Request rq = words_request(word1, data, word2, word3, word4);
    Reply rp;
    Outcome o = exchange(e, Variant::kConnect, rq, &rp);
    if (o.step == Step::kNone && rp.result != 0) {
        set_state(e, QAL_SLOT_REGISTERED);
        return rp.result;
    }
    if (o.step == Step::kNone || o.step == Step::kUnlock) keep_run(slot_of(e), 0, rp, reply);
    if (o.step != Step::kNone) {
        int32_t r = classify(o, CCR_SRC, __LINE__);
        set_state(e, QAL_SLOT_REGISTERED);
        return r;
    }
    set_state(e, QAL_SLOT_ATTACHED);
    return 0;
}

}  // namespace

}  // namespace ccr::ext

using namespace ccr::ext;

extern "C" {

CCR_API int32_t CcrAttachSv(const char* sysname, CcrSysEntry** entry, int32_t access,
                            uint32_t kind) {
    if (!ccr::trace::on()) return attach_sv(sysname, entry, access, kind);
    ccr::trace::Line t(ccr::trace::Call::kAttach, sysname);
    t.mask("access", static_cast<uint32_t>(access));
    return t.end(attach_sv(sysname, entry, access, kind));
}

CCR_API int32_t CcrConnectSv(const char* sysname, int32_t word1, const void* data, int32_t word2,
                             int32_t word3, void* reply, CcrSysEntry** entry, int32_t word4,
                             int32_t access, uint32_t kind) {
    if (!ccr::trace::on())
        return connect_sv(sysname, word1, data, word2, word3, reply, entry, word4, access, kind);
    ccr::trace::Line t(ccr::trace::Call::kConnect, sysname);
    t.mask("access", static_cast<uint32_t>(access));
    t.words(word1, word2, word3, word4, data);
    int32_t r = connect_sv(sysname, word1, data, word2, word3, reply, entry, word4, access, kind);
    return t.end(r, r == 0 ? 0 : -1);  // a connect's run is run id 0
}

}  // extern "C"
