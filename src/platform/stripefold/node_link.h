#pragma once
// stripefold::node_link — a client's connection to one node, with a worker
// thread of its own so that a client can talk to all nodes in parallel.
//
// call() sends one request frame and returns the reply body (its status
// byte first). It connects and runs the handshake on first use, keeps the
// connection for later calls, and when a kept connection turns out to be
// broken retries once on a fresh one (every request kind is idempotent).
// After a failed connect, further calls fail at once for the reconnect
// back-off, unless `probe` is set. Connect and I/O each have their
// time-out, so a dead node costs a bounded delay. Throws
// wirelay::NetException. call() may run on any thread (it is serialised by
// a mutex); submit() runs a job on the worker, in submission order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/stripefold/handshake.h"

namespace stripefold {

struct link_options {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds io_timeout{10000};
    std::chrono::milliseconds reconnect_backoff{1000};
};

class node_link {
public:
    node_link(std::string host, int port, credentials cred);
    ~node_link();
    node_link(const node_link&) = delete;
    node_link& operator=(const node_link&) = delete;

    const std::string& name() const { return name_; }

    std::vector<std::uint8_t> call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
                                   bool probe = false);
    std::future<void> submit(std::function<void()> job);
    // Drops the connection (the next call reconnects).
    void disconnect();

private:
    void worker_loop();
    std::unique_ptr<channel> open(const link_options& opt);

    std::string host_;
    int port_;
    std::string name_;
    credentials cred_;

    std::mutex call_mutex_;
    std::unique_ptr<channel> ch_;
    std::chrono::steady_clock::time_point failed_at_{};
    bool failed_ = false;
    std::string last_error_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool quit_ = false;
    std::thread worker_;
};

}  // namespace stripefold
