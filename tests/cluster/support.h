#pragma once
// Helpers of the cluster tests: standard error captured into a file that can
// be read at any time, free ports below the ephemeral range, and polling for
// a condition with a generous deadline (background work, never timing).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ports.h"
#include "support/stderr_file.h"
#include "support/temp_dir.h"

namespace ombrel::test {

// Occurrences of `needle` in `hay`.
inline std::size_t countOf(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Polls `done` until it holds or `limit` passes; the result of the last poll.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ombrel::test
