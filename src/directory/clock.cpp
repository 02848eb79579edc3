#include "directory/clock.h"

#include <atomic>
#include <cstdint>

namespace ombrel {

namespace {
std::atomic<std::int64_t> g_offsetNs{0};
}

ExpiryClock::time_point ExpiryClock::now() {
    return clock::now() + std::chrono::nanoseconds(g_offsetNs.load(std::memory_order_relaxed));
}

void ExpiryClock::advance(clock::duration by) {
    g_offsetNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(), std::memory_order_relaxed);
}

void ExpiryClock::reset() { g_offsetNs.store(0, std::memory_order_relaxed); }

}  // namespace ombrel
