// Registration of this process with a server instance through its pipe, and unregistration.
//
// Registration finds the instance's project code and system id, maps the shared area, connects
// to the registration pipe, sends "REGP" and receives the offset of a process slot, which it
// fills. Every failure undoes what the call made (view, mapping, pipe, new entry) in reverse
// order, so a failed call leaves the process as it found it.
#include <string.h>

#include "base/viewat.h"
#include "formats/objname.h"
#include "formats/shmlayout.h"
#include "port/port.h"
#include "port/win.h"
#include "report/syserr.h"
#include "state/procstate.h"
#include "state/trace.h"
#include "teskcli.h"

namespace ccr::ext {

namespace {

struct KindNames {
    const char* prj_key;
    const char* sid_key;
    int32_t default_prj;
};

const KindNames kQal = {"QALPRJCODE", "QALSYSTEMID", 219};
const KindNames kYrn = {"YRNPRJCODE", "YRNSYSTEMID", 172};

const KindNames& names_of(uint32_t kind) { return kind == 0 ? kQal : kYrn; }

constexpr int32_t kSystemFailure = -9999;
constexpr int32_t kNotThere = -203;

// A system failure: error record under record, report under report, -9999.
int32_t system_failure(const char* record, const char* report, DWORD err, int line) {
    CcrExtSetErrEx(CCR_SRC, line, record, static_cast<int32_t>(err));
    CcrUmsgOutputSysErrorF(report, static_cast<int32_t>(err), CCR_SRC, line);
    return kSystemFailure;
}

bool pipe_gone(DWORD err) {
    return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

// One value of a server-environment key as a number from 0 to max; dflt when the key is absent.
bool env_number(CcrSysEntry* entry, const char* key, int32_t max, int32_t dflt, int32_t* out) {
    const CcrEnvKey* k = CcrExtGetQalEnv(key, entry);
    if (k == nullptr) {
        *out = dflt;
        return true;
    }
    int32_t v = 0;
    if (k->count != 1 || CcrNtol2(k->values[0], &v) != 0 || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// Everything one registration or unregistration holds; released in reverse order unless kept.
struct Undo {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    void* view = nullptr;
    CcrSysEntry* created = nullptr;

    ~Undo() {
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (created != nullptr) {
            memcpy(created->tag, "facs", 4);
            entry_free(created);
        }
    }
};

// Connects to the pipe, waiting while its instances are busy. 0 with *pipe, or a code:
// kNotThere when it does not exist, -9999 for another failure (quiet: no record or report).
int32_t connect_pipe(const char* name, SECURITY_ATTRIBUTES* sa, HANDLE* pipe, bool registering) {
    // The pipe is tried at once and waited for only while its instances are busy: a free
    // instance is the common case, and the wait's look at the server costs more than the
    // connection itself.
    for (;;) {
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *pipe = h;
            return 0;
        }
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return kNotThere;
        if (err != ERROR_PIPE_BUSY)
            return system_failure("CreateFile", "CreateFile", err, __LINE__);
        while (!WaitNamedPipeA(name, NMPWAIT_USE_DEFAULT_WAIT)) {
            err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND) return kNotThere;
            if (err != ERROR_SEM_TIMEOUT)
                return system_failure(registering ? "WaitNamedPipe 3.2" : "WaitNamedPipe",
                                      "WaitNamedPipe", err, __LINE__);
        }
    }
}

// The pipe's security: a descriptor that grants the product's accounts access.
int32_t make_security(SECURITY_DESCRIPTOR* sd, SECURITY_ATTRIBUTES* sa) {
    if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) {
        DWORD err = GetLastError();
        return system_failure("InitializeSecurityDescriptor", "InitializeSecurityDescriptor", err,
                              __LINE__);
    }
    if (!SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE)) {
        DWORD err = GetLastError();
        return system_failure("SetSecurityDescriptorDacl", "SetSecurityDescriptorDacl", err,
                              __LINE__);
    }
    sa->nLength = sizeof *sa;
    sa->lpSecurityDescriptor = sd;
    sa->bInheritHandle = TRUE;
    return 0;
}

void fill_message(QalRegMessage* m, const char* command, uint32_t pid) {
    memset(m, 0, sizeof *m);
    m->version = 1;
    memcpy(m->product, "QAL2", 4);
    memcpy(m->command, command, 4);
    bool reg = memcmp(command, "REGP", 4) == 0;
    m->word24 = reg ? 100 : 0;
    m->word28 = reg ? 1 : 0;
    m->pid = pid;
    memcpy(m->trailer, "2LAQ", 4);
}

// The size of the view at base: every offset read from the area is checked against it.
uint64_t view_size_of(const void* base) { return port::view_length(base); }

// Whether the header of a mapped area fits the requested kind and is ready, and its connection
// directory and block lie inside it; the block's offset into *block.
bool area_usable(const uint8_t* view, uint64_t size, uint32_t kind, uint32_t* block) {
    if (size < sizeof(QalShmHeader)) return false;
    const auto* h = reinterpret_cast<const QalShmHeader*>(view);
    if (h->kind != kind || __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) == 0) return false;
    const auto* dir = view_at<const QalShmConnDir>(view, size, h->conn_dir);
    if (dir == nullptr) return false;
    uint64_t b = dir->block;
    if (view_at<const QalShmConnBlock>(view, size, b) == nullptr) return false;
    *block = static_cast<uint32_t>(b);
    return true;
}

// Opens and maps the shared area under name into undo (at the server's own address when the
// header asks for one) and checks it: 0 with *size and *block, or the registration's code;
// *report gets an error of the open that is reported (one other than a missing area).
int32_t map_area(const char* name, uint32_t kind, Undo* undo, uint64_t* size, uint32_t* block,
                 DWORD* report) {
    undo->mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (undo->mapping == nullptr) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) *report = err;
        return kNotThere;
    }
    undo->view = MapViewOfFile(undo->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (undo->view == nullptr) return -101;
    *size = view_size_of(undo->view);
    if (!area_usable(static_cast<uint8_t*>(undo->view), *size, kind, block)) return kNotThere;
    uint32_t base = reinterpret_cast<const QalShmHeader*>(undo->view)->base_address;
    if (base != 0) {
        // Mapped again at exactly the server's address; an address that is taken in this process
        // fails, and nothing that lives there is replaced.
        UnmapViewOfFile(undo->view);
        undo->view = MapViewOfFileEx(undo->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
        if (undo->view == nullptr) return -101;
        *size = view_size_of(undo->view);
        if (!area_usable(static_cast<uint8_t*>(undo->view), *size, kind, block)) return kNotThere;
    }
    return 0;
}

}  // namespace

int32_t set_proc_exit(const char* sysname, int32_t flags, void** part, uint32_t kind) {
    const KindNames& kn = names_of(kind);
    g_state.own_pid = GetCurrentProcessId();
    if (g_state.head == nullptr) memcpy(g_state.list_tag, "FACR", 4);

    CcrSysEntry* entry = entry_find(kind, sysname);
    if (entry != nullptr && entry->slot != nullptr) {
        auto* slot = reinterpret_cast<QalShmSlot*>(entry->slot);
        __atomic_fetch_or(&slot->flags, static_cast<uint32_t>(flags), __ATOMIC_RELAXED);
        if (part != nullptr) *part = entry->slot + offsetof(QalShmSlot, caller38);
        return 0;
    }

    int32_t prj = 0, sid = 0;
    if (entry != nullptr && entry->env_loaded != 0) {
        if (!env_number(entry, kn.prj_key, 255, kn.default_prj, &prj) ||
            !env_number(entry, kn.sid_key, 31, 0, &sid))
            return -5;
    } else if (int32_t r = CcrReadEnvFileForCl(sysname, &prj, &sid, nullptr,
                                               static_cast<int32_t>(kind), 0)) {
        return r;
    }

    Undo undo;
    if (entry == nullptr) {
        entry = entry_create(kind, sysname);
        if (entry == nullptr) return -351;
        undo.created = entry;
    }

    QalRegMessage msg;
    QalRegReply reply;
    memset(&msg, 0, sizeof msg);
    memset(&reply, 0, sizeof reply);
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    if (int32_t r = make_security(&sd, &sa)) return r;

    // The area is mapped before the pipe is connected: the server's worker then finds the
    // message as soon as it takes the connection, and does not sleep again waiting for it. A
    // failure of the area counts once the pipe connected, so that a pipe that fails too gives
    // its own code, as it would if it came first.
    char name[64];
    env::object_name(name, sizeof name, env::shared_area_of(kind), prj, sid);
    uint64_t size = 0;
    uint32_t block = 0;
    DWORD area_err = ERROR_SUCCESS;
    int32_t area = map_area(name, kind, &undo, &size, &block, &area_err);
    env::object_name(name, sizeof name, env::registration_pipe_of(kind), prj, sid);
    if (int32_t r = connect_pipe(name, &sa, &undo.pipe, true)) return r;
    if (area != 0) {
        if (area_err != ERROR_SUCCESS)
            CcrUmsgOutputSysErrorF("OpenFileMapping", static_cast<int32_t>(area_err), CCR_SRC,
                                   __LINE__);
        return area;
    }
    fill_message(&msg, "REGP", g_state.own_pid);

    DWORD moved = 0;
    if (!WriteFile(undo.pipe, &msg, sizeof msg, &moved, nullptr)) {
        DWORD err = GetLastError();
        if (pipe_gone(err)) return kNotThere;
        return system_failure("WriteFile 4.1", "WriteFile", err, __LINE__);
    }
    FlushFileBuffers(undo.pipe);
    moved = 0;
    if (!ReadFile(undo.pipe, &reply, sizeof reply, &moved, nullptr)) {
        DWORD err = GetLastError();
        if (pipe_gone(err)) return kNotThere;
        return system_failure("ReadFile 4.2", "ReadFile", err, __LINE__);
    }
    // A short reply is not a reply: its missing words would read as slot offset 0.
    if (moved < sizeof reply) return system_failure("ReadFile 4.2", "ReadFile", moved, __LINE__);

    if (reply.slot == QAL_REG_REFUSED) {
        switch (reply.reason) {
            case 1:
                return -207;
            case 2:
                return -403;
            case 3:
                return -404;
            default:
                return system_failure("regist", "regist", reply.reason, __LINE__);
        }
    }
    // The slot must lie whole inside the area, aligned and clear of the header.
    if (reply.slot < sizeof(QalShmHeader) ||
        view_at<QalShmSlot>(static_cast<uint8_t*>(undo.view), size, reply.slot) == nullptr)
        return system_failure("regist", "regist", reply.slot, __LINE__);

    entry->slot_offset = reply.slot;
    CloseHandle(undo.pipe);
    undo.pipe = INVALID_HANDLE_VALUE;
    entry->view = static_cast<uint8_t*>(undo.view);
    entry->view_size = size;
    entry->mapping = undo.mapping;
    entry->prjcode = prj;
    entry->sysid = sid;
    if (sysname != nullptr) {
        memset(entry->sysname, 0, sizeof entry->sysname);
        memcpy(entry->sysname, sysname, strnlen(sysname, sizeof entry->sysname - 1));
    }
    entry->slot = entry->view + reply.slot;
    auto* slot = reinterpret_cast<QalShmSlot*>(entry->slot);
    slot->word14 = -1;
    slot->word18 = 0;
    memset(slot->in_use, 0, sizeof slot->in_use);
    slot->conn_block = block;
    slot->view_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry->view));
    slot->self_offset = reply.slot;
    slot->word1c = 1;
    slot->pid = g_state.own_pid;
    __atomic_store_n(&slot->state, QAL_SLOT_REGISTERED, __ATOMIC_RELEASE);

    // Kept: the view and mapping now belong to the entry.
    undo.view = nullptr;
    undo.mapping = nullptr;
    if (undo.created != nullptr) {
        entry_link(entry);
        undo.created = nullptr;
    }
    entry->kind = kind;
    __atomic_fetch_or(&slot->flags, static_cast<uint32_t>(flags), __ATOMIC_RELAXED);
    if (part != nullptr) *part = entry->slot + offsetof(QalShmSlot, caller38);
    return 0;
}

int32_t unset_proc_exit(CcrSysEntry* entry) {
    CcrExtCloseEnvFile(entry);
    if (!entry_listed(entry)) return 0;
    entry_unlink(entry);
    if (entry->slot == nullptr) {
        entry_free(entry);
        return 0;
    }
    // Only the view this process mapped is unmapped (the slot's record of it is shared memory).
    // It goes while the server reads the message, or with the entry when no message is sent.
    Undo undo;
    undo.created = entry;  // released in every case
    undo.view = entry->view;
    undo.mapping = entry->mapping;
    entry->slot = nullptr;
    entry->view = nullptr;
    entry->mapping = nullptr;
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    if (make_security(&sd, &sa) != 0) return 0;
    char name[64];
    env::object_name(name, sizeof name, env::registration_pipe_of(entry->kind), entry->prjcode,
                     entry->sysid);
    if (connect_pipe(name, &sa, &undo.pipe, false) != 0) return 0;
    QalRegMessage msg;
    fill_message(&msg, "UNRE", g_state.own_pid);
    DWORD moved = 0;
    if (!WriteFile(undo.pipe, &msg, sizeof msg, &moved, nullptr)) {
        DWORD err = GetLastError();
        if (!pipe_gone(err)) system_failure("WriteFile", "WriteFile", err, __LINE__);
        return 0;
    }
    FlushFileBuffers(undo.pipe);
    UnmapViewOfFile(undo.view);
    undo.view = nullptr;
    CloseHandle(undo.mapping);
    undo.mapping = nullptr;
    QalRegReply reply;
    if (!ReadFile(undo.pipe, &reply, sizeof reply, &moved, nullptr)) {
        DWORD err = GetLastError();
        if (!pipe_gone(err)) system_failure("ReadFile", "ReadFile", err, __LINE__);
    }
    return 0;
}

}  // namespace ccr::ext

extern "C" {

CCR_API int32_t CcrSetProcExitF(const char* sysname, int32_t flags, void** part, uint32_t kind) {
    if (!ccr::trace::on()) return ccr::ext::set_proc_exit(sysname, flags, part, kind);
    ccr::trace::Line t(ccr::trace::Call::kRegister, sysname);
    t.mask("flags", static_cast<uint32_t>(flags));
    return t.end(ccr::ext::set_proc_exit(sysname, flags, part, kind));
}

CCR_API int32_t CcrUnsetProcExit(CcrSysEntry* entry) {
    if (!ccr::trace::on()) return entry == nullptr ? 0 : ccr::ext::unset_proc_exit(entry);
    ccr::trace::Line t(ccr::trace::Call::kUnregister, entry);  // the name, before entry goes
    return t.end(entry == nullptr ? 0 : ccr::ext::unset_proc_exit(entry));
}

CCR_API void CcrGetProjectCodeAndSystemId(CcrSysEntry* entry, int32_t* prjcode, int32_t* sysid) {
    if (entry == nullptr) {
        CcrExtSetErrEx(CCR_SRC, __LINE__, "param: NULL", 0);
        CcrExtSysCrashF();
    }
    bool listed = ccr::ext::entry_listed(entry);
    if (prjcode != nullptr) *prjcode = listed ? entry->prjcode : -1;
    if (sysid != nullptr) *sysid = listed ? entry->sysid : -1;
}

CCR_API int32_t CcrSetProcExitForSecure(void) { return -202; }

}  // extern "C"
