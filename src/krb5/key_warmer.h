#pragma once
// KeyWarmer — background threads that run a list of jobs once, at the
// lowest scheduling priority, until the list is done or stop() is called.
//
// The KDC gives it the derivation of every key its look-ups would have to
// derive (principals without a stored key), so that after a start the key
// cache fills on otherwise idle CPU instead of on the first request of each
// principal. The threads run under SCHED_IDLE: they take only CPU time no
// request wants. `list` runs on the first thread and returns the jobs; the
// jobs are then shared out among all threads. A job that throws is skipped.
//
// stop() may be called from any thread and returns at once; the destructor
// stops and joins.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace ombrel {

class KeyWarmer {
public:
    using Job = std::function<void()>;
    // `list` is called once with the stop flag, which it should poll.
    using Lister = std::function<std::vector<Job>(const std::atomic<bool>& stop)>;
    // Called on the last thread to finish, with the jobs run and the seconds taken.
    using Done = std::function<void(std::size_t jobs, double seconds, bool stopped)>;

    KeyWarmer(Lister list, Done done, unsigned threads);
    ~KeyWarmer();
    KeyWarmer(const KeyWarmer&) = delete;
    KeyWarmer& operator=(const KeyWarmer&) = delete;

    void stop() { stop_ = true; }
    // Blocks until every thread has ended (after the work or a stop).
    void join();

    // CPUs this process may run on (its affinity mask), at least 1.
    static unsigned availableCpus();

private:
    void run(unsigned index);

    Lister list_;
    Done done_;
    const unsigned threads_;
    std::atomic<bool> stop_{false};
    std::vector<Job> jobs_;
    std::atomic<std::size_t> next_{0};
    std::atomic<unsigned> listed_{0};  // 1 once jobs_ is filled
    std::atomic<unsigned> running_{0};
    std::vector<std::thread> pool_;
};

}  // namespace ombrel
