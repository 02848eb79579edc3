#include "krb5/key_warmer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace ombrel {

namespace {
void lowestPriority() {
    sched_param param{};
    param.sched_priority = 0;
    // Not fatal: without SCHED_IDLE the threads still run, just not last.
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}
}  // namespace

unsigned KeyWarmer::availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

KeyWarmer::KeyWarmer(Lister list, Done done, unsigned threads)
    : list_(std::move(list)), done_(std::move(done)), threads_(std::max(1u, threads)) {
    running_ = threads_;
    try {
        for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this, i] { run(i); });
    } catch (...) {
        // Fewer threads than asked: the ones started do the work.
        running_ -= threads_ - static_cast<unsigned>(pool_.size());
        if (pool_.empty()) throw;
    }
}

KeyWarmer::~KeyWarmer() {
    stop();
    join();
}

void KeyWarmer::join() {
    for (auto& t : pool_)
        if (t.joinable()) t.join();
}

void KeyWarmer::run(unsigned index) {
    lowestPriority();
    const auto start = std::chrono::steady_clock::now();
    if (index == 0) {
        try {
            jobs_ = list_(stop_);
        } catch (...) {
            jobs_.clear();
        }
        listed_.store(1, std::memory_order_release);
        listed_.notify_all();
    } else {
        listed_.wait(0, std::memory_order_acquire);
    }
    for (std::size_t i; !stop_ && (i = next_++) < jobs_.size();) {
        try {
            jobs_[i]();
        } catch (...) {
            // A record that cannot be read now is derived on its first request.
        }
    }
    if (running_.fetch_sub(1) == 1 && done_)
        done_(std::min(jobs_.size(), next_.load()),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), stop_.load());
}

}  // namespace ombrel
