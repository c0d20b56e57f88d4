// The reference server's set-up, monitor and stop.
//
//   identity and names      read through the library's own identity call and object names
//   create / fill_area      the shared area (ready flag last), semaphores, stop event, pipe
//   run                     the monitor: stop event, signals, timers, dead clients, a lost lock
//   destroy                 ready flag cleared, pending requests answered, every object removed
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "formats/objname.h"
#include "internal.h"
#include "teskcli.h"

namespace qalrefd {

namespace {

bool parse_number(const std::string& text, uint32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Reads a small file whole (a /proc entry); empty when it cannot be read.
std::string read_small(const char* path) {
    std::string out;
    FILE* f = fopen(path, "re");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 65536) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

int parse_faults(const std::string& plan, Faults* out, std::string* err) {
    Faults f;
    size_t pos = 0;
    while (pos <= plan.size() && !plan.empty()) {
        size_t comma = plan.find(',', pos);
        std::string item = plan.substr(pos, comma == std::string::npos ? comma : comma - pos);
        pos = comma == std::string::npos ? plan.size() + 1 : comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool flag = eq == std::string::npos;
        uint32_t n = 0;
        bool ok = true;
        if (flag && key == "short-reply")
            f.short_reply = true;
        else if (flag && key == "die-at-register")
            f.die_at_register = true;
        else if (flag && key == "not-ready")
            f.not_ready = true;
        else if (flag && key == "no-reply")
            f.no_reply = true;
        else if (flag && key == "extra-reply")
            f.extra_reply = true;
        else if (flag && key == "drop-reply")
            f.drop_reply = true;
        else if (flag && key == "die-in-request")
            f.die_in_request = true;
        else if (flag && key == "states")
            f.states = true;
        else if (!flag && (ok = parse_number(value, &n))) {
            if (key == "refuse" && n != 0)
                f.refuse = n;
            else if (key == "kind")
                f.has_kind = true, f.kind = n;
            else if (key == "mode")
                f.mode = n;
            else if (key == "optcheck")
                f.option_check = n;
            else if (key == "base" && n % 4096 == 0)
                f.base = n;
            else
                ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            *err = "unknown or malformed --fault item \"" + item + "\"";
            return -1;
        }
    }
    *out = f;
    return 0;
}

uint64_t process_start_time(pid_t pid) {
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string stat = read_small(path);
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    const char* p = stat.c_str() + close + 2;  // field 3, the state
    if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr) return 0;
        ++p;
    }
    uint64_t start = strtoull(p, nullptr, 10);
    return start == 0 ? 1 : start;
}

bool peer_permitted(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::string status = read_small(path);
    auto field = [&](const char* name) -> std::string {
        size_t at = status.find(name);
        if (at == std::string::npos) return {};
        size_t end = status.find('\n', at);
        return status.substr(at + strlen(name),
                             end == std::string::npos ? end : end - at - strlen(name));
    };
    unsigned ruid = 0, euid = 0;
    if (sscanf(field("\nUid:").c_str(), "%u %u", &ruid, &euid) != 2) return false;
    if (euid == 0 || euid == geteuid()) return true;
    unsigned rgid = 0, egid = 0;
    if (sscanf(field("\nGid:").c_str(), "%u %u", &rgid, &egid) == 2 && egid == getegid())
        return true;
    std::string groups = field("\nGroups:");
    const char* p = groups.c_str();
    char* end = nullptr;
    for (;;) {
        unsigned long g = strtoul(p, &end, 10);
        if (end == p) break;
        if (g == getegid()) return true;
        p = end;
    }
    return false;
}

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// ------------------------------------------------------------------------------------------------
// Slots

int Server::Impl::find_slot(uint32_t pid) const {
    if (pid == 0) return -1;
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].used && slots[i].pid == pid) return static_cast<int>(i);
    return -1;
}

void Server::Impl::publish_slot(uint32_t index) {
    const SlotState& s = slots[index];
    owners[index].store(static_cast<uint64_t>(s.epoch) << 32 | s.pid, std::memory_order_release);
    owners_changed.fetch_add(1, std::memory_order_release);
}

void Server::Impl::free_slot(uint32_t index) {
    SlotState& s = slots[index];
    s.used = false;
    s.pid = 0;
    s.start = 0;
    ++s.epoch;
    publish_slot(index);
    memset(slot_at(index), 0, sizeof(QalShmSlot));
    counters[kClients].fetch_sub(1, std::memory_order_relaxed);
    store_word(&probe->clients, counters[kClients].load());
}

bool Server::Impl::reclaim_dead_slots() {
    bool freed = false;
    std::lock_guard<std::mutex> g(mu);
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].used) continue;
        if (process_start_time(static_cast<pid_t>(slots[i].pid)) == slots[i].start) continue;
        free_slot(i);
        bump(kSlotsReclaimed);
        store_word(&probe->reclaimed, counters[kSlotsReclaimed].load());
        freed = true;
    }
    return freed;
}

// Looks at the lock on every turn of the monitor and gives it back (holder -1, one post) when
// nobody can be waiting for it to come back by itself:
//   - held for half a second by a holder that is gone (its pid no longer names the process that
//     registered, or no process), or without a recorded holder while a client died meanwhile;
//   - held for kLockBoundMs with no request under way and none taken (a client that took it and
//     went quiet, or whose unlock failed and left it at count 0 with holder -1);
//   - held for kLockBoundMs by a process that is not a registered client (or by nobody recorded).
// Never while the request thread serves a request: its reply must not reach the next requester,
// and a live client keeps the lock as long as its request is served.
void Server::Impl::watch_lock(uint64_t now, LockWatch* w) {
    DWORD r = WaitForSingleObject(lock, 0);
    if (r == WAIT_OBJECT_0) {
        ReleaseSemaphore(lock, 1, nullptr);
        *w = LockWatch{};
        return;
    }
    if (r != WAIT_TIMEOUT) return;
    const int32_t holder = static_cast<int32_t>(load_word(&block->lock.holder));
    const uint32_t word = load_word(&block->client_word);
    const uint32_t taken = counters[kRequests].load(std::memory_order_relaxed);
    const bool serving = busy.load(std::memory_order_relaxed);
    const bool in_request = serving || is_request_letter(word) || word == QAL_SHM_LETTER_TAKEN;
    bool client = false;
    if (holder > 0) {
        std::lock_guard<std::mutex> g(mu);
        client = find_slot(static_cast<uint32_t>(holder)) >= 0;
    }
    if (w->held_since == 0) {
        w->held_since = w->quiet_since = now;
    } else if (in_request || taken != w->taken || holder != w->holder) {
        w->quiet_since = now;
    }
    if (client || serving) {
        w->stranger_since = 0;
    } else if (w->stranger_since == 0) {
        w->stranger_since = now;
    }
    w->holder = holder;
    w->taken = taken;

    bool give_back = false;
    if (now - w->held_since >= 500) {
        if (reclaim_dead_slots()) w->died_since = true;
        if (holder > 0) {
            std::lock_guard<std::mutex> g(mu);
            int i = find_slot(static_cast<uint32_t>(holder));
            uint64_t start = process_start_time(holder);
            give_back = start == 0 || (i >= 0 && slots[static_cast<size_t>(i)].start != start);
        } else {
            give_back = w->died_since;
        }
    }
    give_back = give_back || now - w->quiet_since >= kLockBoundMs ||
                (w->stranger_since != 0 && now - w->stranger_since >= kLockBoundMs);
    if (!give_back || busy.load()) return;
    // Looked at once more: a holder that moved on since is left alone.
    if (static_cast<int32_t>(load_word(&block->lock.holder)) != holder ||
        load_word(&block->client_word) != word)
        return;
    store_word(&block->lock.holder, static_cast<uint32_t>(-1));
    bump(kLocksReclaimed);  // before the post: the next holder's counters request sees it
    ReleaseSemaphore(lock, 1, nullptr);
    *w = LockWatch{};
}

// A request thread asleep ('S') beside a published request missed its wake-up (the client's
// post failed, or the client died between its publish and its post): once that has lasted
// kSleepBoundMs the monitor posts the wake semaphore. A post that comes as the thread wakes
// anyway only makes its next sleep return at once.
void Server::Impl::nudge_sleeper(uint64_t now, uint64_t* since) {
    const bool missed = load_word(&block->server_word) == QAL_SHM_SERVER_SLEEPS &&
                        is_request_letter(load_word(&block->client_word));
    if (!missed) {
        *since = 0;
    } else if (*since == 0) {
        *since = now;
    } else if (now - *since >= kSleepBoundMs) {
        ReleaseSemaphore(wake, 1, nullptr);
        *since = 0;
    }
}

// What the monitor thread renews for tools that watch the area: since when the lock's present
// holder has held it (a new holder seen at a later look starts its time then), and the counters.
void Server::Impl::publish(uint64_t now, uint64_t held_since) {
    if (held_since == 0) {
        lock_since = 0;
    } else {
        int32_t holder = static_cast<int32_t>(load_word(&block->lock.holder));
        if (lock_since == 0) {
            lock_since = held_since;
        } else if (holder != lock_holder_seen) {
            lock_since = now;
        }
        lock_holder_seen = holder;
    }
    __atomic_store_n(&probe->lock_since, lock_since, __ATOMIC_RELAXED);
    auto* table = reinterpret_cast<QalShmCounter*>(base + kCountersOffset);
    for (size_t i = 0; i < kNamedCounterCount; ++i) {
        uint64_t v = counters[kNamedCounters[i].counter].load(std::memory_order_relaxed);
        __atomic_store_n(&table[i].value, v, __ATOMIC_RELAXED);
    }
}

// ------------------------------------------------------------------------------------------------
// Creation

void Server::Impl::fill_area() {
    memset(base, 0, size);
    QalShmHeader* h = header;
    memcpy(h->magic, QAL_SHM_MAGIC, 4);
    h->version = 1;
    h->base_address = faults.base;
    h->area_size = size;
    h->slot_count = options.max_clients;
    h->slot_table = kSlotsOffset;
    h->slot_size = kSlotStride;
    h->server_pid = static_cast<uint32_t>(getpid());
    h->user_id = static_cast<uint32_t>(geteuid());
    h->identity3 = static_cast<uint32_t>(getegid());
    memcpy(h->system_name, options.system.data(), std::min<size_t>(options.system.size(), 8));
    h->generation = generation;
    h->mode = faults.mode;
    h->option_check = faults.option_check;
    h->status = QAL_SHM_STATUS_STARTING;
    h->kind = faults.has_kind ? faults.kind : kind;
    h->probe = kProbeOffset;
    h->postwait = kPostWaitOffset;
    h->conn_dir = kConnDirOffset;

    auto* dir = reinterpret_cast<QalShmConnDir*>(base + kConnDirOffset);
    dir->count = 1;
    dir->block = kBlockOffset;

    auto name = [&](char* out, size_t n, const char* what) {
        snprintf(out, n, "%s%s", sem_prefix.c_str(), what);
    };
    name(block->lock.name, sizeof block->lock.name, "lock");
    name(block->wake.name, sizeof block->wake.name, "wake");
    name(block->reply.name, sizeof block->reply.name, "rply");
    name(block->lock_companion, sizeof block->lock_companion, "lkcp");
    name(block->reply_companion, sizeof block->reply_companion, "rpcp");
    block->lock.holder = block->wake.holder = block->reply.holder = -1;

    memcpy(probe->tag, "PROB", 4);
    probe->status = QAL_SHM_STATUS_STARTING;
    probe->started = static_cast<uint64_t>(time(nullptr));
    probe->heartbeat = monotonic_ms();
    probe->counter_count = kNamedCounterCount;
    probe->counter_table = kCountersOffset;
    auto* table = reinterpret_cast<QalShmCounter*>(base + kCountersOffset);
    for (size_t i = 0; i < kNamedCounterCount; ++i) {
        memcpy(table[i].name, kNamedCounters[i].name, strlen(kNamedCounters[i].name));
        table[i].kind =
            kNamedCounters[i].counter == kClients ? QAL_SHM_FIGURE_GAUGE : QAL_SHM_FIGURE_COUNTER;
    }

    auto* pw = reinterpret_cast<QalShmPostWaitDir*>(base + kPostWaitOffset);
    pw->channel_count = kChannelCount;
    pw->channels = kChannelsOffset;
    pw->record_count = kRecordCount;
    pw->records = kRecordsOffset;
    pw->group_count = kGroupCount;
    pw->groups = kGroupsOffset;
    pw->node_count = kNodeCount;
    pw->nodes = kNodesOffset;
    auto* ch = reinterpret_cast<QalShmWaitChannel*>(base + kChannelsOffset);
    for (uint32_t i = 0; i < kChannelCount; ++i) {
        snprintf(ch[i].name, sizeof ch[i].name, "%swch%u", sem_prefix.c_str(), i);
        ch[i].tag = QAL_SHM_TAG_USABLE;
    }
    // Records 0-3 walk a chain of two nodes; records 4-7 start in a node group's array (groups
    // 0 and 2 active, 1 and 3 not).
    auto node_off = [](uint32_t i) { return kNodesOffset + i * 64; };
    auto* nodes = reinterpret_cast<QalShmFlagNode*>(base + kNodesOffset);
    auto* groups = reinterpret_cast<QalShmNodeGroup*>(base + kGroupsOffset);
    auto* rec = reinterpret_cast<QalShmPostRecord*>(base + kRecordsOffset);
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        rec[i].tag = QAL_SHM_TAG_USABLE;
        rec[i].conn_block = kBlockOffset;
        rec[i].waiter = 1;
        armed[i] = true;
        if (i < 4) {
            rec[i].first_node = node_off(2 * i);
            rec[i].first_flag = static_cast<int8_t>(i);
            nodes[2 * i].next = node_off(2 * i + 1);
            nodes[2 * i].next_flag = static_cast<int8_t>(i + 4);
        } else {
            uint32_t g = i - 4, first = 16 + 4 * g;
            groups[g].active = g % 2 == 0 ? 1 : 0;
            groups[g].nodes = node_off(first);
            rec[i].group = kGroupsOffset + g * sizeof(QalShmNodeGroup);
            rec[i].group_first = 1;
            rec[i].group_flag = 2;
            nodes[first + 1].next = node_off(first + 2);
            nodes[first + 1].next_flag = 5;
        }
    }
}

int Server::Impl::create() {
    char key[16] = {};
    const char* sys = options.system.empty() ? nullptr : options.system.c_str();
    int32_t rc = CcrGetPidSidNTSys(sys, &prjcode, &sysid, key, options.yrn ? 1 : 0);
    if (rc != 0) {
        char path[260] = {};
        if (options.yrn)
            CcrGetSysConfigPathYrn(sys, path);
        else
            CcrGetSysConfigPath(sys, path);
        switch (rc) {
            case -1:
                error = "invalid system name or unreadable configuration file " + std::string(path);
                break;
            case 1:
                error = "no configuration file " + std::string(path);
                break;
            case 2:
                error = "cannot open the configuration file " + std::string(path);
                break;
            case 3:
                error = "key " + std::string(key) + " occurs twice in " + path;
                break;
            default:
                error = "key " + std::string(key) + " has an invalid value in " + path;
                break;
        }
        return -1;
    }
    if (pm.configure(options.system, options.yrn, options.pm_interval_s, &error) != 0) return -1;
    ccr::env::object_name(area_name, sizeof area_name, ccr::env::shared_area_of(kind), prjcode,
                          sysid);
    ccr::env::object_name(pipe_name, sizeof pipe_name, ccr::env::registration_pipe_of(kind),
                          prjcode, sysid);
    ccr::env::object_name(stop_name, sizeof stop_name, ccr::env::stop_event_of(kind), prjcode,
                          sysid);
    char prefix[ccr::env::kObjNameSize];
    qal_semaphore_prefix(prefix, sizeof prefix, kind, prjcode, sysid);
    sem_prefix = prefix;

    // The mapping decides who serves the names: a live server's is opened, not made (a killed
    // server's is replaced by the create).
    size = kSlotsOffset + options.max_clients * kSlotStride;
    size = (size + 4095) & ~4095u;
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, area_name);
    if (mapping == nullptr) {
        const DWORD e = GetLastError();
        error = std::string("cannot create the shared area ") + area_name + " (Windows error " +
                std::to_string(e) + ")";
        char why[600];
        if (e == ERROR_ACCESS_DENIED && CcrGetIpcFolderProblem(why, sizeof why) == 1)
            error += ": the IPC folder is refused: " + std::string(why);
        return -1;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        std::string who;
        if (void* v = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
            who = " by process " +
                  std::to_string(load_word(&static_cast<QalShmHeader*>(v)->server_pid));
            UnmapViewOfFile(v);
        }
        CloseHandle(mapping);
        mapping = nullptr;
        error = "already served" + who + " (" + area_name + " exists)";
        return -1;
    }
    base = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (base == nullptr) {
        error = "cannot map the shared area (Windows error " + std::to_string(GetLastError()) + ")";
        return -1;
    }
    header = reinterpret_cast<QalShmHeader*>(base);
    block = reinterpret_cast<QalShmConnBlock*>(base + kBlockOffset);
    probe = reinterpret_cast<QalShmProbe*>(base + kProbeOffset);
    generation =
        static_cast<uint32_t>(monotonic_ms() * 2654435761u) ^ static_cast<uint32_t>(getpid());
    slots.assign(options.max_clients, SlotState{});
    owners.reset(new std::atomic<uint64_t>[options.max_clients]);
    for (uint32_t i = 0; i < options.max_clients; ++i) owners[i].store(0);
    rt.runs.assign(options.max_clients, RequestThread::Runs{});
    fill_area();

    auto make_sem = [&](const char* name, LONG initial, LONG maximum, HANDLE* out) {
        std::string full = std::string("Global\\") + name;
        *out = CreateSemaphoreA(nullptr, initial, maximum, full.c_str());
        if (*out == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
            error = "cannot create the semaphore " + full + " (Windows error " +
                    std::to_string(*out == nullptr ? GetLastError() : ERROR_ALREADY_EXISTS) + ")";
            return false;
        }
        return true;
    };
    if (!make_sem(block->lock.name, 1, 1, &lock) || !make_sem(block->wake.name, 0, 1, &wake) ||
        !make_sem(block->reply.name, 0, 2, &reply))
        return -1;
    auto* ch = reinterpret_cast<QalShmWaitChannel*>(base + kChannelsOffset);
    for (uint32_t i = 0; i < kChannelCount; ++i)
        if (!make_sem(ch[i].name, 0, 0x7FFF, &channels[i])) return -1;

    stop_event = CreateEventA(nullptr, FALSE, FALSE, stop_name);
    if (stop_event == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        error = std::string("cannot create the stop event ") + stop_name;
        return -1;
    }
    for (int i = 0; i < kPipeWorkers; ++i) {
        pipes[i] =
            CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, kPipeWorkers,
                             QAL_REG_REPLY_SIZE, QAL_REG_MESSAGE_SIZE, 0, nullptr);
        if (pipes[i] == INVALID_HANDLE_VALUE) {
            pipes[i] = nullptr;
            error = std::string("cannot create the registration pipe ") + pipe_name +
                    " (Windows error " + std::to_string(GetLastError()) + ")";
            return -1;
        }
    }
    pm.start(counters);
    request_thread = std::thread([this] { request_loop(); });
    for (int i = 0; i < kPipeWorkers; ++i)
        pipe_threads[i] = std::thread([this, i] { pipe_worker(i); });

    store_word(&header->status, QAL_SHM_STATUS_RUNNING);
    store_word(&probe->status, QAL_SHM_STATUS_RUNNING);
    if (!faults.not_ready) store_word(&header->ready, 1);
    return 0;
}

// Ends the threads and removes every object; safe on a half-made server.
void Server::Impl::destroy() {
    if (header != nullptr) {
        store_word(&header->ready, 0);
        store_word(&header->status, QAL_SHM_STATUS_STOPPING);
        store_word(&probe->status, QAL_SHM_STATUS_STOPPING);
    }
    stopping.store(true);
    if (request_thread.joinable()) {
        if (wake != nullptr) ReleaseSemaphore(wake, 1, nullptr);
        request_thread.join();
    }
    // The workers wait in slices and see the stop within one: no connection to our own pipe
    // (whose socket file a cleaner may have removed) and no client is needed to end them.
    for (auto& t : pipe_threads)
        if (t.joinable()) t.join();
    pm.finish();  // after the last request: the final entries hold every count
    for (HANDLE& p : pipes) {
        if (p != nullptr) CloseHandle(p);
        p = nullptr;
    }
    for (HANDLE* h : {&lock, &wake, &reply, &stop_event}) {
        if (*h != nullptr) CloseHandle(*h);
        *h = nullptr;
    }
    for (HANDLE& c : channels) {
        if (c != nullptr) CloseHandle(c);
        c = nullptr;
    }
    if (base != nullptr) UnmapViewOfFile(base);
    base = nullptr;
    header = nullptr;
    if (mapping != nullptr) CloseHandle(mapping);
    mapping = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Server

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (impl_->started || impl_->mapping != nullptr) impl_->destroy();
}

int Server::start(const Options& options) {
    Impl& s = *impl_;
    if (s.started) {
        s.error = "already started";
        return -1;
    }
    s.options = options;
    s.stopping.store(false);
    s.stop_asked.store(false);
    s.reply_dropped.store(false);
    if (options.max_clients < 1 || options.max_clients > kMaxClients) {
        s.error = "--max-clients must be 1 to " + std::to_string(kMaxClients);
        return -1;
    }
    if (options.pm_interval_s < 1 || options.pm_interval_s > 3600) {
        s.error = "--pm-interval must be 1 to 3600 seconds";
        return -1;
    }
    if (options.system.size() > 8) {
        s.error = "invalid system name \"" + options.system + "\"";
        return -1;
    }
    if (parse_faults(options.faults, &s.faults, &s.error) != 0) return -1;
    s.kind = options.yrn ? 1 : 0;
    if (s.create() != 0) {
        s.destroy();
        return -1;
    }
    s.started = true;
    return 0;
}

int Server::run() {
    Impl& s = *impl_;
    if (!s.started) return -1;
    uint64_t last_scan = monotonic_ms();
    Impl::LockWatch watch;
    uint64_t asleep_beside = 0;  // since when the request thread sleeps beside a request
    while (!s.stop_asked.load()) {
        uint64_t now = monotonic_ms();
        DWORD timeout = 50;
        {
            std::lock_guard<std::mutex> g(s.mu);
            for (const auto& t : s.timers)
                timeout = std::min<DWORD>(timeout, t.due_ms > now ? t.due_ms - now : 0);
        }
        DWORD r = WaitForSingleObject(s.stop_event, timeout);
        if (r == WAIT_OBJECT_0) break;
        now = monotonic_ms();
        __atomic_store_n(&s.probe->heartbeat, now, __ATOMIC_RELAXED);
        store_word(&s.probe->requests, s.counters[kRequests].load(std::memory_order_relaxed));
        {
            std::lock_guard<std::mutex> g(s.mu);
            for (size_t i = 0; i < s.timers.size();) {
                if (s.timers[i].due_ms <= now) {
                    ReleaseSemaphore(s.channels[s.timers[i].channel], 1, nullptr);
                    s.bump(kChannelPosts);
                    s.timers.erase(s.timers.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        s.nudge_sleeper(now, &asleep_beside);
        s.watch_lock(now, &watch);
        s.publish(now, watch.held_since);
        if (now - last_scan >= 1000) {
            last_scan = now;
            if (s.reclaim_dead_slots() && watch.held_since != 0) watch.died_since = true;
        }
    }
    s.destroy();
    s.started = false;
    return 0;
}

void Server::request_stop() { impl_->stop_asked.store(true); }

void Server::set_hook(std::function<void(const Taken&)> hook) { impl_->hook = std::move(hook); }

const std::string& Server::error() const { return impl_->error; }

std::string Server::area_name() const { return impl_->area_name; }

uint32_t Server::counter(Counter which) const {
    return which >= 0 && which < kCounterCount ? impl_->counters[which].load() : 0;
}

int stop_server(const Options& options, int wait_ms, std::string* message) {
    int32_t prj = 0, sid = 0;
    char key[16] = {};
    const char* sys = options.system.empty() ? nullptr : options.system.c_str();
    if (CcrGetPidSidNTSys(sys, &prj, &sid, key, options.yrn ? 1 : 0) != 0) {
        *message = "cannot read the identity of system " +
                   (sys == nullptr ? std::string("(default)") : options.system);
        return -1;
    }
    char stop[64], area[64];
    uint32_t kind = options.yrn ? 1 : 0;
    ccr::env::object_name(stop, sizeof stop, ccr::env::stop_event_of(kind), prj, sid);
    ccr::env::object_name(area, sizeof area, ccr::env::shared_area_of(kind), prj, sid);
    HANDLE ev = OpenEventA(EVENT_ALL_ACCESS, FALSE, stop);
    if (ev == nullptr) {
        *message = std::string("no server is running for this system (no ") + stop + ")";
        return 1;
    }
    SetEvent(ev);
    CloseHandle(ev);
    for (int waited = 0; waited <= wait_ms; waited += 10) {
        HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, area);
        if (m == nullptr) {
            *message = "stopped";
            return 0;
        }
        CloseHandle(m);
        usleep(10000);
    }
    *message = std::string("the server was asked to stop but ") + area + " is still there";
    return 2;
}

}  // namespace qalrefd
