// The fault-injection seam: a plan of "Op@N=E" items that makes the Nth call of an operation fail
// with error E ("Op@N+=E": the Nth and every later call). Calls are counted per operation name
// from the moment the plan is set. With no plan the check (inline, in port.h) is one relaxed atomic
// load; everything here runs only before the environment was read or while a plan is armed.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "port/port.h"

namespace {

struct Item {
    std::string op;
    uint64_t nth;
    bool persistent;
    uint32_t err;
};

struct Plan {
    std::mutex mu;
    std::vector<Item> items;
    std::vector<std::pair<std::string, uint64_t>> counts;  // calls seen per planned operation
};

Plan& plan() {
    static port::Forever<Plan> p;  // checks may run from exit handlers
    return p.get();
}

std::once_flag g_env_once;

// Parses "Op@N=E[,Op@N+=E...]"; malformed items are ignored.
std::vector<Item> parse(const char* text) {
    std::vector<Item> out;
    if (text == nullptr) return out;
    std::string s(text);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        pos = end + 1;
        size_t at = item.find('@');
        size_t eq = item.find('=');
        if (at == std::string::npos || eq == std::string::npos || at == 0 || eq < at) continue;
        std::string count = item.substr(at + 1, eq - at - 1);
        bool persistent = !count.empty() && count.back() == '+';
        if (persistent) count.pop_back();
        char* e1 = nullptr;
        char* e2 = nullptr;
        unsigned long long nth = strtoull(count.c_str(), &e1, 10);
        unsigned long err = strtoul(item.c_str() + eq + 1, &e2, 10);
        if (count.empty() || *e1 != '\0' || *e2 != '\0' || nth == 0) continue;
        out.push_back(Item{item.substr(0, at), nth, persistent, static_cast<uint32_t>(err)});
    }
    return out;
}

void install(std::vector<Item> items) {
    Plan& p = plan();
    std::lock_guard<std::mutex> lock(p.mu);
    p.items = std::move(items);
    p.counts.clear();
    for (const Item& it : p.items) {
        bool seen = false;
        for (auto& c : p.counts) seen = seen || c.first == it.op;
        if (!seen) p.counts.emplace_back(it.op, 0);
    }
    port::g_fault_mode.store(p.items.empty() ? port::FaultMode::kOff : port::FaultMode::kArmed,
                             std::memory_order_release);
}

}  // namespace

namespace port {

std::atomic<FaultMode> g_fault_mode{FaultMode::kUnread};

uint32_t fault_check_slow(const char* op) {
    if (g_fault_mode.load(std::memory_order_acquire) == FaultMode::kUnread)
        std::call_once(g_env_once, [] {
            // The check runs inside calls entered from C: a plan that finds no memory is none.
            try {
                install(parse(getenv("QALPORT_FAULTS")));
            } catch (...) {
                g_fault_mode.store(FaultMode::kOff, std::memory_order_release);
            }
        });
    if (g_fault_mode.load(std::memory_order_acquire) != FaultMode::kArmed) return 0;
    Plan& p = plan();
    std::lock_guard<std::mutex> lock(p.mu);
    uint64_t n = 0;
    bool planned = false;
    for (auto& c : p.counts) {
        if (c.first == op) {
            n = ++c.second;
            planned = true;
        }
    }
    if (!planned) return 0;
    for (const Item& it : p.items) {
        if (it.op == op && (n == it.nth || (it.persistent && n > it.nth))) return it.err;
    }
    return 0;
}

uint64_t fault_calls(const char* op) {
    if (g_fault_mode.load(std::memory_order_acquire) != FaultMode::kArmed) return 0;
    Plan& p = plan();
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto& c : p.counts)
        if (c.first == op) return c.second;
    return 0;
}

void fault_set(const char* text) {
    std::call_once(g_env_once, [] {});  // an explicit plan wins over the environment
    install(parse(text));
}

}  // namespace port
