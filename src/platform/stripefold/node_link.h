#pragma once
// stripefold::node_link — a client's connections to one node, with worker
// threads of its own so that a client can talk to all nodes in parallel and
// several threads can use one client at once.
//
// call() sends one request frame and returns the reply body (its status
// byte first). It takes an idle connection (connecting and running the
// handshake when none is idle; one connect at a time per link, since nodes
// bound the handshakes they run per peer), gives it back afterwards (up to MAX_IDLE are
// kept), and when a kept connection turns out to be broken drops every idle
// one and retries once on a fresh one (every request kind is idempotent).
// After a failed connect, further calls fail at once for the reconnect
// back-off, unless `probe` is set. Connect and I/O each have their
// time-out, so a dead node costs a bounded delay. Throws
// wirelay::NetException. call() may run on any number of threads at once;
// submit() runs a job on a worker (a new one is started, up to MAX_WORKERS,
// when every worker is busy), jobs start in submission order.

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
    static constexpr std::size_t MAX_IDLE = 16;
    static constexpr std::size_t MAX_WORKERS = 16;

    node_link(std::string host, int port, credentials cred);
    ~node_link();
    node_link(const node_link&) = delete;
    node_link& operator=(const node_link&) = delete;

    const std::string& name() const { return name_; }

    // A gate is passed on to channel::send (for a request whose last bytes
    // are still being written).
    std::vector<std::uint8_t> call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
                                   bool probe = false, const channel::send_gate& gate = {});
    // The same, the reply received into `reply` (a buffer kept between
    // calls takes a reply of its size without fresh memory).
    void call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
              std::vector<std::uint8_t>& reply, bool probe = false, const channel::send_gate& gate = {});
    // The same, the reply read by `read` (which throws wirelay::NetException
    // when it is not a sound reply): for a caller that places a reply's
    // bytes itself (channel::placer).
    using reply_reader = std::function<void(channel&, const link_options&)>;
    void call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
              const reply_reader& read, bool probe = false, const channel::send_gate& gate = {});
    // call() in two halves, for a caller that talks to several nodes from
    // one thread: start() sends the request on an idle connection and
    // returns it (null when no connection is idle or the send failed: then
    // use call()); finish() reads its reply into `reply`, and when the kept
    // connection turns out broken, makes the whole call again as call()
    // would.
    std::unique_ptr<channel> start(std::span<const std::span<const std::uint8_t>> request, const link_options& opt);
    void finish(std::unique_ptr<channel> ch, std::span<const std::span<const std::uint8_t>> request,
                const link_options& opt, std::vector<std::uint8_t>& reply);
    std::future<void> submit(std::function<void()> job);
    // Drops the idle connections (the next call reconnects).
    void disconnect();

private:
    void worker_loop();
    // Reads a reply on ch and keeps ch for later calls.
    void receive_reply(std::unique_ptr<channel>& ch, const link_options& opt, std::vector<std::uint8_t>& reply);
    void read_reply(channel& ch, const link_options& opt, std::vector<std::uint8_t>& reply);
    void keep(std::unique_ptr<channel>& ch);
    std::unique_ptr<channel> open(const link_options& opt);

    std::string host_;
    int port_;
    std::string name_;
    credentials cred_;

    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;  // a connection given back, or opening_ cleared
    std::vector<std::unique_ptr<channel>> idle_;
    bool opening_ = false;  // a call is connecting now
    std::chrono::steady_clock::time_point failed_at_{};
    bool failed_ = false;
    std::string last_error_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::packaged_task<void()>> jobs_;
    std::size_t idle_workers_ = 0;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace stripefold
