#include "platform/wirelay/net/con.h"

namespace wirelay {

con::con(eventapi* api) : api_(api) {}

con::~con() = default;

void con::closeAfterSend() noexcept {
    // An earlier close() wins: it already dropped the output.
    CloseMode expected = CloseMode::None;
    closeMode_.compare_exchange_strong(expected, CloseMode::AfterSend, std::memory_order_relaxed);
}

void con::close() noexcept { closeMode_.store(CloseMode::Now, std::memory_order_relaxed); }

}  // namespace wirelay
