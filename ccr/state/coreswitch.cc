#include "state/coreswitch.h"

#include <atomic>

namespace ccr::crash {

namespace {
// Read by the exception filter, possibly inside a signal handler: one lock-free word.
std::atomic<int32_t> g_core_switch{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);
}  // namespace

int32_t core_switch() { return g_core_switch.load(std::memory_order_relaxed); }
void set_core_switch(int32_t value) { g_core_switch.store(value, std::memory_order_relaxed); }

}  // namespace ccr::crash
