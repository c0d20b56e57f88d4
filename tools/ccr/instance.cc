// The read-only look at a server instance that ccr top and ccr metrics share. The library copies
// the area (mapped for reading only; registering would change what is looked at), and the copy
// is read word by word with every offset checked, since the server wrote it.
#include "instance.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "commands.h"
#include "formats/objname.h"
#include "formats/shmlayout.h"
#include "teskcli.h"

namespace ccr_tool {

namespace {

// Bounds on what the area may claim: far above what a server uses, low enough that a word
// gone wild cannot make the tool walk gigabytes.
constexpr uint32_t kMaxSlots = 4096;
constexpr uint32_t kMaxPid = 4194304;  // the kernel's PID_MAX_LIMIT

// A view of the area with offsets checked against its length.
class View {
  public:
    View(const uint8_t* base, uint64_t size) : base_(base), size_(size) {}
    uint64_t size() const { return size_; }
    // Whether len bytes at off lie inside the view and off is a multiple of align.
    bool fits(uint64_t off, uint64_t len, uint64_t align) const {
        return off % align == 0 && off <= size_ && len <= size_ - off;
    }
    uint32_t u32(uint64_t off) const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(base_ + off), __ATOMIC_RELAXED);
    }
    uint64_t u64(uint64_t off) const {
        return __atomic_load_n(reinterpret_cast<const uint64_t*>(base_ + off), __ATOMIC_RELAXED);
    }
    void bytes(uint64_t off, void* out, size_t len) const {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < len; ++i) o[i] = __atomic_load_n(base_ + off + i, __ATOMIC_RELAXED);
    }

  private:
    const uint8_t* base_;
    uint64_t size_;
};

bool process_exists(uint32_t pid) {
    if (pid == 0 || pid > kMaxPid) return false;
    char path[32];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    return stat(path, &st) == 0;
}

// The command name of a process from /proc/PID/comm (at most 15 bytes), made printable.
std::string command_of(uint32_t pid) {
    if (pid == 0 || pid > kMaxPid) return "";
    char path[40];
    snprintf(path, sizeof path, "/proc/%u/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return printable(s);
}

// A metric name's part: a lower-case ASCII letter, then letters, digits and '_' (no locale).
bool good_counter_name(const char* name, size_t n) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (n == 0 || !lower(name[0])) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        if (!(lower(c) || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

void read_probe(const View& v, const QalShmHeader& h, InstanceInfo* info) {
    const uint64_t p = h.probe;
    if (p == 0 || !v.fits(p, sizeof(QalShmProbe), 8)) return;
    char tag[4];
    v.bytes(p, tag, 4);
    if (memcmp(tag, "PROB", 4) != 0) return;
    info->probe = true;
    info->clients = v.u32(p + offsetof(QalShmProbe, clients));
    info->requests = v.u32(p + offsetof(QalShmProbe, requests));
    info->reclaimed = v.u32(p + offsetof(QalShmProbe, reclaimed));
    info->heartbeat_ms = v.u64(p + offsetof(QalShmProbe, heartbeat));
    info->heartbeat_known = info->heartbeat_ms != 0 && info->heartbeat_ms <= info->now_ms;
    info->started = v.u64(p + offsetof(QalShmProbe, started));
    const uint64_t since = v.u64(p + offsetof(QalShmProbe, lock_since));
    if (since != 0 && since <= info->now_ms) info->lock_held_ms = info->now_ms - since;

    const uint32_t count = v.u32(p + offsetof(QalShmProbe, counter_count));
    const uint64_t table = v.u32(p + offsetof(QalShmProbe, counter_table));
    if (table == 0 || count == 0 || count > QAL_SHM_COUNTERS_MAX ||
        !v.fits(table, uint64_t{count} * sizeof(QalShmCounter), 8))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = table + uint64_t{i} * sizeof(QalShmCounter);
        char name[sizeof(QalShmCounter::name)];
        v.bytes(e, name, sizeof name);
        const size_t n = strnlen(name, sizeof name);
        if (n == sizeof name || !good_counter_name(name, n)) continue;
        const uint32_t kind = v.u32(e + offsetof(QalShmCounter, kind));
        if (kind != QAL_SHM_FIGURE_COUNTER && kind != QAL_SHM_FIGURE_GAUGE) continue;
        bool seen = false;
        for (const CounterInfo& c : info->counters) seen = seen || c.name == name;
        if (seen) continue;
        info->counters.push_back({std::string(name, n), kind == QAL_SHM_FIGURE_GAUGE,
                                  v.u64(e + offsetof(QalShmCounter, value))});
    }
}

void read_lock(const View& v, const QalShmHeader& h, InstanceInfo* info) {
    const uint64_t d = h.conn_dir;
    if (d == 0 || !v.fits(d, sizeof(QalShmConnDir), 4)) return;
    const uint64_t b = v.u32(d + offsetof(QalShmConnDir, block));
    if (b == 0 || !v.fits(b, sizeof(QalShmConnBlock), 8)) return;
    const auto holder = static_cast<int32_t>(
        v.u32(b + offsetof(QalShmConnBlock, lock) + offsetof(QalShmSemDesc, holder)));
    info->lock_holder = holder > 0 && static_cast<uint32_t>(holder) <= kMaxPid ? holder : -1;
    if (info->lock_holder < 0) info->lock_held_ms = 0;
}

void read_slots(const View& v, const QalShmHeader& h, InstanceInfo* info) {
    const uint64_t count = h.slot_count, first = h.slot_table, stride = h.slot_size;
    if (count == 0) return;
    if (count > kMaxSlots || stride < sizeof(QalShmSlot) || stride % 8 != 0 ||
        !v.fits(first, (count - 1) * stride + sizeof(QalShmSlot), 8)) {
        info->problem = "its process slots do not lie inside the area";
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t s = first + i * stride;
        const uint32_t pid = v.u32(s + offsetof(QalShmSlot, pid));
        if (pid == 0) continue;  // a free slot is zero-filled
        ClientInfo c;
        c.pid = pid;
        c.slot = i;
        c.state = v.u32(s + offsetof(QalShmSlot, state));
        for (uint32_t k = 0; k < QAL_SHM_RUN_IDS; ++k) {
            if (v.u32(s + offsetof(QalShmSlot, in_use) + 4 * k) == 0) continue;
            c.runs.push_back({k, v.u64(s + offsetof(QalShmSlot, run_ids) + 8 * k)});
        }
        c.alive = process_exists(pid);
        c.command = command_of(pid);
        info->processes.push_back(std::move(c));
    }
}

void read_area(const View& v, const char* sysname, uint64_t stale_ms, InstanceInfo* info) {
    QalShmHeader h;
    v.bytes(0, &h, sizeof h);
    // The words that change while the server runs, each read whole.
    h.ready = v.u32(offsetof(QalShmHeader, ready));
    h.status = v.u32(offsetof(QalShmHeader, status));
    char want[sizeof h.system_name] = {};
    if (sysname != nullptr) memcpy(want, sysname, strnlen(sysname, sizeof want));
    if (memcmp(h.magic, QAL_SHM_MAGIC, 4) != 0) {
        info->presence = Presence::kForeign;
        info->problem = "its shared area does not begin with \"FSHM\"";
        return;
    }
    if (h.kind != QAL_SHM_KIND_QAL) {
        info->presence = Presence::kForeign;
        info->problem = "its shared area is of kind " + std::to_string(h.kind);
        return;
    }
    if (strncasecmp(h.system_name, want, sizeof want) != 0) {
        info->presence = Presence::kForeign;
        info->problem = "its shared area serves system '" +
                        printable(std::string(h.system_name, strnlen(h.system_name, 8))) + "'";
        return;
    }
    info->server_pid = h.server_pid <= kMaxPid ? h.server_pid : 0;
    info->server_alive = process_exists(info->server_pid);
    info->status = h.status;
    info->generation = h.generation;
    info->slot_count = h.slot_count;
    read_probe(v, h, info);
    read_lock(v, h, info);
    read_slots(v, h, info);

    const bool fresh = info->heartbeat_known && info->now_ms - info->heartbeat_ms <= stale_ms;
    if (h.status == QAL_SHM_STATUS_STOPPING) {
        info->presence = Presence::kStopping;
    } else if (h.ready == 0 || h.status == QAL_SHM_STATUS_STARTING) {
        // Not ready: starting, unless its process is gone or hangs.
        info->presence = fresh ? Presence::kStarting : Presence::kUnresponsive;
    } else {
        info->presence = fresh ? Presence::kRunning : Presence::kUnresponsive;
    }
}

}  // namespace

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

const char* presence_word(Presence p) {
    switch (p) {
        case Presence::kNoArea:
            return "not running";
        case Presence::kForeign:
            return "not a server's area";
        case Presence::kStarting:
            return "starting";
        case Presence::kRunning:
            return "running";
        case Presence::kStopping:
            return "stopping";
        case Presence::kUnresponsive:
            return "not responding";
    }
    return "?";
}

std::string state_words(uint32_t state) {
    switch (state) {
        case QAL_SLOT_REGISTERED:
            return "registered";
        case QAL_SLOT_ATTACHING:
            return "connecting";
        case QAL_SLOT_CONNECT_LOCKED:
            return "connecting (lock held)";
        case QAL_SLOT_ATTACHED:
            return "attached";
        case QAL_SLOT_RUN:
            return "run (waiting for lock)";
        case QAL_SLOT_RUN_LOCKED:
            return "run (lock held)";
        case QAL_SLOT_STOP:
            return "stop (waiting for lock)";
        case QAL_SLOT_STOP_LOCKED:
            return "stop (lock held)";
        default:
            return "state " + std::to_string(state);
    }
}

int32_t look_at_instance(const char* sysname, InstanceInfo* info, uint64_t stale_ms) {
    *info = InstanceInfo();
    int32_t prj = 0, sid = 0;
    if (int32_t r = CcrReadEnvFileForCl(sysname, &prj, &sid, nullptr, 0, 1)) return r;
    char name[QAL_OBJ_NAME_SIZE];
    if (qal_object_name(name, sizeof name, QAL_OBJ_SHARED_AREA, prj, sid) < 0) return -1;
    // The area's size first, then a copy of it; an area made anew in between may differ in
    // size, and the copy then holds what fits. The time is taken after the copy: a heartbeat
    // renewed during it is then not later than now.
    uint64_t size = 0;
    int32_t r = CcrExtCopySharedArea(sysname, nullptr, 0, &size);
    std::vector<uint8_t> copy;
    if (r == 0) {
        copy.resize(size);
        r = CcrExtCopySharedArea(sysname, copy.data(), copy.size(), &size);
        if (size < copy.size()) copy.resize(size);
    }
    info->now_ms = monotonic_ms();
    info->wall = static_cast<int64_t>(time(nullptr));
    if (r == -203) return 0;  // kNoArea, also when it went between the two calls
    if (r != 0) {
        info->problem = "its shared area " + std::string(name) + " cannot be mapped (" +
                        std::to_string(r) + ")";
        return -101;
    }
    if (copy.size() < sizeof(QalShmHeader)) {
        info->presence = Presence::kForeign;
        info->problem = "its shared area is smaller than a header";
    } else {
        read_area(View(copy.data(), copy.size()), sysname, stale_ms, info);
    }
    return 0;
}

}  // namespace ccr_tool
