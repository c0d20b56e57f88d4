#include "stress/common.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "port/win.h"
#include "qalrefd.h"
#include "support/process.h"
#include "teskcli.h"

namespace stress {

namespace {
int g_failures = 0;
}

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void* shared_bytes(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        abort();
    }
    return p;
}

uint64_t Rng::next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Instance::Instance() { install.write("qal/ETC/DB01.cfg", "QALPRJCODE=219\nQALSYSTEMID=1\n"); }

bool Instance::start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--system", "DB01"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server.start(args, area);
}

AreaReader::~AreaReader() { close(); }

bool AreaReader::open(const std::string& name) {
    close();
    mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping_ == nullptr) return false;
    base_ = static_cast<const unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (base_ == nullptr) {
        close();
        return false;
    }
    size_ = header()->area_size;
    if (size_ < sizeof(QalShmHeader)) {
        close();
        return false;
    }
    return true;
}

void AreaReader::close() {
    if (base_ != nullptr) UnmapViewOfFile(const_cast<unsigned char*>(base_));
    if (mapping_ != nullptr) CloseHandle(mapping_);
    base_ = nullptr;
    mapping_ = nullptr;
    size_ = 0;
}

const void* AreaReader::at(uint32_t offset, size_t size) const {
    if (base_ == nullptr || offset == 0 || offset > size_ || size > size_ - offset ||
        offset % 8 != 0)
        return nullptr;
    return base_ + offset;
}

const QalShmConnBlock* AreaReader::block() const {
    auto* dir = static_cast<const QalShmConnDir*>(at(header()->conn_dir, sizeof(QalShmConnDir)));
    if (dir == nullptr) return nullptr;
    return static_cast<const QalShmConnBlock*>(at(dir->block, sizeof(QalShmConnBlock)));
}

const QalShmProbe* AreaReader::probe() const {
    return static_cast<const QalShmProbe*>(at(header()->probe, sizeof(QalShmProbe)));
}

const QalShmSlot* AreaReader::slot(uint32_t index) const {
    const QalShmHeader* h = header();
    if (base_ == nullptr || index >= h->slot_count) return nullptr;
    uint64_t off = uint64_t{h->slot_table} + uint64_t{h->slot_size} * index;
    if (off > UINT32_MAX) return nullptr;
    return static_cast<const QalShmSlot*>(at(static_cast<uint32_t>(off), sizeof(QalShmSlot)));
}

Tables read_tables(const AreaReader& area) {
    Tables t;
    const QalShmConnBlock* b = area.block();
    const QalShmProbe* p = area.probe();
    if (b == nullptr || p == nullptr) return t;
    t.holder = __atomic_load_n(&b->lock.holder, __ATOMIC_ACQUIRE);
    t.client_word = __atomic_load_n(&b->client_word, __ATOMIC_ACQUIRE);
    t.clients = __atomic_load_n(&p->clients, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < area.header()->slot_count; ++i) {
        const QalShmSlot* s = area.slot(i);
        if (s == nullptr) return t;
        uint32_t pid = __atomic_load_n(&s->pid, __ATOMIC_ACQUIRE);
        if (pid != 0) t.pids.push_back(pid);
    }
    t.ok = true;
    return t;
}

std::string describe(const Tables& t) {
    if (!t.ok) return "area unreadable";
    std::string s = "holder " + std::to_string(t.holder) + ", client word ";
    s += t.client_word >= 0x20 && t.client_word < 0x7f ? std::string(1, char(t.client_word))
                                                       : std::to_string(t.client_word);
    s += ", clients " + std::to_string(t.clients) + ", slots of";
    if (t.pids.empty()) s += " none";
    for (uint32_t p : t.pids) s += " " + std::to_string(p);
    return s;
}

bool lock_count_is_one(const AreaReader& area) {
    const QalShmConnBlock* b = area.block();
    if (b == nullptr) return false;
    char name[sizeof b->lock.name + 1] = {};
    memcpy(name, b->lock.name, sizeof b->lock.name);
    HANDLE h =
        OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (std::string("Global\\") + name).c_str());
    if (h == nullptr) return false;
    bool one = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (one) ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return one;
}

std::string wait_quiet(const AreaReader& area, int ms) {
    std::string seen;
    for (uint64_t end = now_ns() + uint64_t(ms) * 1000000u;;) {
        Tables t = read_tables(area);
        if (t.ok && t.pids.empty() && t.clients == 0 && t.holder == -1) {
            if (lock_count_is_one(area)) return "";
            seen = describe(t) + ", lock count 0";
        } else {
            seen = describe(t);
        }
        if (now_ns() >= end) return seen;
        usleep(10000);
    }
}

bool alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
           line[paren + 2] != 'X';
}

std::string session(int runs) {
    CcrSysEntry* e = nullptr;
    unsigned char data[QAL_SHM_DATA_SIZE] = {}, reply[QAL_SHM_DATA_SIZE] = {};
    int32_t r = CcrSetProcExitF("DB01", 0, nullptr, 0);
    if (r != 0) return "register " + std::to_string(r);
    r = CcrConnectSv("DB01", 0, data, 0, 0, reply, &e, 0, 1, 0);
    if (r != 0) {
        CcrExtBreak(reinterpret_cast<CcrSysEntry*>(1));
        return "connect " + std::to_string(r);
    }
    uint32_t me = static_cast<uint32_t>(getpid());
    int32_t id = -1;
    for (int k = 0; k < runs; ++k) {
        fill_request(data, me, static_cast<uint32_t>(k));
        r = CcrExtRunIdt(e, qalrefd::kOpEcho, data, 0, 0, reply, &id, 0);
        if (r != 0) {
            CcrExtBreak(e);
            return "run " + std::to_string(r);
        }
        if (what_reply(reply, me, static_cast<uint32_t>(k)) != ReplyKind::kSame) {
            CcrExtBreak(e);
            return "run: a wrong reply";
        }
        if (k + 1 < runs) CcrExtFreeIdt(e, id);
    }
    if (id >= 0 && (r = CcrExtStopIdt(e, id)) != 0) {
        CcrExtBreak(e);
        return "stop " + std::to_string(r);
    }
    CcrExtBreak(e);
    return "";
}

std::vector<std::string> mappings_under(const std::string& dir, const std::string& part) {
    std::vector<std::string> out;
    std::ifstream f("/proc/self/maps");
    for (std::string line; std::getline(f, line);) {
        size_t at = line.find(dir + "/");
        if (at != std::string::npos && line.find(part, at + dir.size()) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

bool maps_object_data(const std::string& line) {
    unsigned long long lo = 0, hi = 0, offset = 0;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx", &lo, &hi, perms, &offset) != 4) return true;
    return offset != 0 || hi - lo > 4096;
}

std::vector<std::string> descriptors_under(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    while (struct dirent* de = readdir(d)) {
        char link[512];
        std::string path = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (strncmp(link, (dir + "/").c_str(), dir.size() + 1) == 0) out.push_back(link);
    }
    closedir(d);
    return out;
}

void fill_request(unsigned char* data, uint32_t client, uint32_t seq) {
    memcpy(data, &client, 4);
    memcpy(data + 4, &seq, 4);
    Rng g((uint64_t{client} << 32) | seq);
    for (size_t i = 8; i < QAL_SHM_DATA_SIZE; i += 8) {
        uint64_t v = g.next();
        memcpy(data + i, &v, 8);
    }
}

ReplyKind what_reply(const unsigned char* reply, uint32_t client, uint32_t seq) {
    unsigned char want[QAL_SHM_DATA_SIZE];
    fill_request(want, client, seq);
    if (memcmp(want, reply, sizeof want) == 0) return ReplyKind::kSame;
    uint32_t c, s;
    memcpy(&c, reply, 4);
    memcpy(&s, reply + 4, 4);
    fill_request(want, c, s);
    if (memcmp(want, reply, sizeof want) != 0) return ReplyKind::kGarbage;
    return c == client && s < seq ? ReplyKind::kEarlier : ReplyKind::kOtherClient;
}

pid_t fork_child(int (*fn)(void*), void* arg) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    return pid;
}

int wait_child(pid_t pid, int ms, bool kill_late) {
    for (uint64_t end = now_ns() + uint64_t(ms) * 1000000u;;) {
        int st = 0;
        pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (got < 0) return -2;
        if (now_ns() >= end) {
            if (kill_late) testing_support::kill_child(pid);
            return -1;
        }
        usleep(1000);
    }
}

void fail(const char* campaign, const std::string& what) {
    ++g_failures;
    printf("%s: FAILED: %s\n", campaign, what.c_str());
    fflush(stdout);
}

int failures() { return g_failures; }

void report(const char* campaign, const std::string& text) {
    printf("%s: %s\n", campaign, text.c_str());
    fflush(stdout);
}

bool start_watched(const char* campaign, Instance* inst, AreaReader* area,
                   const std::vector<std::string>& extra) {
    if (!inst->start(extra)) {
        fail(campaign, "qalrefd did not start: " + inst->output());
        return false;
    }
    if (!area->open(inst->area)) {
        fail(campaign, "the area cannot be read");
        return false;
    }
    return true;
}

}  // namespace stress
