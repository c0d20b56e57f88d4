// The request exchange through the connection block: one routine for connect, run, stop and
// break, and the classification of its failures into the connection's codes and reports.
#pragma once

#include <stdint.h>
#include <string.h>

#include "formats/shmlayout.h"
#include "state/sysentry.h"

namespace ccr::ext {

enum class Variant : uint8_t { kConnect, kRun, kStop, kBreak };

// The step of the exchange that failed.
enum class Step : uint8_t { kNone, kBlock, kLock, kDrain, kPost, kWait, kUnlock };

// What a request carries. Connect and run fill the words and data; stop sends run_ids[0]; a
// break sends run_ids[0 .. count-1], each further one flagged.
struct Request {
    int32_t word1 = 0, word2 = 0, word3 = 0, word4 = 0;
    const uint8_t* data = nullptr;  // QAL_SHM_DATA_SIZE bytes, or none (zeros)
    const uint64_t* run_ids = nullptr;
    uint32_t count = 0;
};

// The entry's process slot, and its state.
inline QalShmSlot* slot_of(CcrSysEntry* e) { return reinterpret_cast<QalShmSlot*>(e->slot); }
inline uint32_t state_of(CcrSysEntry* e) {
    return __atomic_load_n(&slot_of(e)->state, __ATOMIC_RELAXED);
}
inline void set_state(CcrSysEntry* e, uint32_t state) {
    __atomic_store_n(&slot_of(e)->state, state, __ATOMIC_RELAXED);
}

// The request of a connect or run: its four words and its data.
inline Request words_request(int32_t word1, const void* data, int32_t word2, int32_t word3,
                             int32_t word4) {
    Request rq;
    rq.word1 = word1;
    rq.word2 = word2;
    rq.word3 = word3;
    rq.word4 = word4;
    rq.data = static_cast<const uint8_t*>(data);
    return rq;
}

// What came back. result is the server's result code (connect and run); the data and the run id
// are read back only when it is 0, and read_back says they were.
struct Reply {
    int32_t result = 0;
    bool read_back = false;
    uint8_t data[QAL_SHM_DATA_SIZE];  // set only with read_back: not cleared on every request
    uint64_t run_id = 0;
};

// A connect or run whose reply was read back (also when the unlock after it failed): the reply
// data to the caller's buffer, if any, and run id k of the slot in use under the server's id.
// A reply that was not read back (a non-zero result, a failure before it) leaves both alone.
inline void keep_run(QalShmSlot* slot, int32_t k, const Reply& rp, void* reply) {
    if (!rp.read_back) return;
    if (reply != nullptr) memcpy(reply, rp.data, sizeof rp.data);
    slot->run_ids[k] = rp.run_id;
    __atomic_store_n(&slot->in_use[k], 1u, __ATOMIC_RELAXED);
}

// How the exchange ended: step kNone when the request was answered; otherwise the failed step,
// the primitive's errno (22 or 13) and the Windows error right after it.
struct Outcome {
    Step step = Step::kNone;
    int err = 0;
    uint32_t win = 0;
    bool gone = false;  // the entry's server is gone (its area removed or its process dead)
};

// The entry's connection block, or null when its offset (slot 0x28) does not leave a whole block
// inside the entry's view.
QalShmConnBlock* conn_block(const CcrSysEntry* entry);

// Passes one request through the connection block of a registered entry: the connection state
// before the lock, the lock, 'N', the request fields, the drain of the reply semaphore, the
// letter published by atomic exchange, the server woken when it sleeps, the reply awaited, the
// result (connect and run: a non-zero result ends the exchange after the unlock), the read-back
// and the unlock (tried once more when it fails). The caller sets the state after it. A break
// ignores failures of the drain and the wake-up, keeps the lock after a failed wait and does not
// retry a failed unlock: the break worker decides. Every wait ends with the entry's server: when
// it is gone (also when a successor made the semaphores anew under the same names) the wait
// fails, gone is set, and what the exchange took of the successor (its lock) is given back.
Outcome exchange(CcrSysEntry* entry, Variant variant, const Request& request, Reply* reply);

// Records an impossible state in the error record (the caller's source file and line, the reason
// as the call name, its error number) and ends the process through the panic.
[[noreturn]] void panic_at(const char* file, int line, const char* call, int32_t err);

// The code of a failed exchange, for connect, run and stop: the system-error report under the
// step's call name (none for a semaphore that does not exist), then -202 for a failed wait or
// -203 for a semaphore that could not be opened. file and line are the caller's.
int32_t classify(const Outcome& outcome, const char* file, int32_t line);

}  // namespace ccr::ext
