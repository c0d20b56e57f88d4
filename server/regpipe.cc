// Registration and unregistration through the pipe, on the pipe workers.
//
// Each worker serves one connection at a time: one 40-byte message in, one 56-byte reply out.
// Anything else (a short, long or malformed message) is refused as a bad message and never
// touches a slot. The process id in the message must be the sender's own, as the socket's
// credentials give it, so no process can register or unregister another.
//
// No wait of a worker is without a bound: it waits for a connection and for the message in
// slices of kPipeSliceMs, looking at the stop in between, so the stop depends neither on a
// client nor on the socket file; a connection whose message has not come within
// kMessageTimeoutMs is closed unanswered.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"
#include "port/port.h"

namespace qalrefd {

namespace {

bool well_formed(const QalRegMessage& m, bool* registering) {
    if (m.version != 1 || memcmp(m.product, "QAL2", 4) != 0 || memcmp(m.trailer, "2LAQ", 4) != 0)
        return false;
    if (memcmp(m.command, "REGP", 4) == 0 && m.word24 == 100 && m.word28 == 1) {
        *registering = true;
        return true;
    }
    if (memcmp(m.command, "UNRE", 4) == 0 && m.word24 == 0 && m.word28 == 0) {
        *registering = false;
        return true;
    }
    return false;
}

}  // namespace

void Server::Impl::pipe_worker(int index) {
    HANDLE pipe = pipes[index];
    port::pipe_wait_limit(pipe, kPipeSliceMs);
    while (!stopping.load()) {
        if (!ConnectNamedPipe(pipe, nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_SEM_TIMEOUT) continue;  // no client in this slice
            if (e != ERROR_PIPE_CONNECTED) {
                usleep(10000);
                continue;
            }
        }
        if (!stopping.load()) serve_registration(pipe);
        DisconnectNamedPipe(pipe);
    }
}

void Server::Impl::serve_registration(HANDLE pipe) {
    DWORD peer = 0;
    if (!GetNamedPipeClientProcessId(pipe, &peer)) return;
    unsigned char buf[QAL_REG_MESSAGE_SIZE + 8];
    DWORD got = 0;
    BOOL ok = FALSE;
    for (const uint64_t end = monotonic_ms() + kMessageTimeoutMs;;) {
        ok = ReadFile(pipe, buf, sizeof buf, &got, nullptr);
        if (ok || GetLastError() != ERROR_SEM_TIMEOUT) break;
        if (stopping.load() || monotonic_ms() >= end) return;  // silent: closed unanswered
    }
    if (!ok && GetLastError() != ERROR_MORE_DATA) return;  // the client went away

    QalRegReply reply = {};
    reply.version = 1;
    memcpy(reply.product, "QAL2", 4);
    reply.slot = QAL_REG_REFUSED;
    QalRegMessage m = {};
    bool registering = false;
    bool good = ok && got == QAL_REG_MESSAGE_SIZE;
    if (good) {
        memcpy(&m, buf, sizeof m);
        good = well_formed(m, &registering);
    }
    if (good) memcpy(reply.command, m.command, 4);
    if (!good) {
        reply.reason = QAL_REG_BAD_MESSAGE;
        bump(kBadPipeMessages);
    } else if (m.pid != peer) {
        reply.reason = QAL_REG_PID_MISMATCH;
    } else if (!peer_permitted(static_cast<pid_t>(peer))) {
        reply.reason = QAL_REG_NOT_PERMITTED;
    } else if (registering) {
        if (faults.die_at_register) kill(getpid(), SIGKILL);
        uint64_t start = process_start_time(static_cast<pid_t>(peer));
        std::lock_guard<std::mutex> g(mu);
        int i = find_slot(peer);
        if (i >= 0 && slots[static_cast<size_t>(i)].start != start) {
            free_slot(static_cast<uint32_t>(i));  // an earlier process under the same id
            bump(kSlotsReclaimed);
            i = -1;
        }
        if (faults.refuse != 0) {
            reply.reason = faults.refuse;
        } else if (i >= 0) {
            reply.slot = slot_offset(static_cast<uint32_t>(i));  // registered again
        } else if (start != 0) {
            for (uint32_t k = 0; k < slots.size(); ++k) {
                if (slots[k].used) continue;
                slots[k].used = true;
                slots[k].pid = peer;
                slots[k].start = start;
                ++slots[k].epoch;
                memset(slot_at(k), 0, sizeof(QalShmSlot));
                publish_slot(k);
                reply.slot = slot_offset(k);
                bump(kRegistrations);
                bump(kClients);
                store_word(&probe->clients, counters[kClients].load());
                break;
            }
            if (reply.slot == QAL_REG_REFUSED) reply.reason = QAL_REG_NO_SLOT;
        } else {
            reply.reason = QAL_REG_NO_SLOT;
        }
    } else {
        std::lock_guard<std::mutex> g(mu);
        int i = find_slot(peer);
        if (i >= 0) {
            reply.slot = slot_offset(static_cast<uint32_t>(i));
            free_slot(static_cast<uint32_t>(i));
            bump(kUnregistrations);
        } else {
            reply.reason = QAL_REG_NO_SLOT;
        }
    }
    if (reply.slot == QAL_REG_REFUSED && (registering || reply.reason != QAL_REG_NO_SLOT))
        bump(kRefusals);
    DWORD put = 0;
    WriteFile(pipe, &reply, faults.short_reply ? 28 : sizeof reply, &put, nullptr);
}

}  // namespace qalrefd
