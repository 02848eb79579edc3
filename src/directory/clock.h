#pragma once
// ExpiryClock — the time source of everything that expires (client
// connections, sessions): the monotonic steady clock plus an offset that only
// tests move forward. Production code never calls advance(), so now() is the
// steady clock. Thread-safe.

#include <chrono>

#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API ExpiryClock {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;

    static time_point now();
    // Moves now() forward by `by` for every reader of this clock.
    static void advance(clock::duration by);
    // Back to the plain steady clock.
    static void reset();
};

}  // namespace ombrel
