#include "platform/stripefold/node_link.h"

#include "platform/stripefold/frame_format.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::NetException;

node_link::node_link(std::string host, int port, credentials cred)
    : host_(std::move(host)), port_(port), name_(host_ + ":" + std::to_string(port)), cred_(std::move(cred)) {}

node_link::~node_link() {
    {
        std::lock_guard lock(queue_mutex_);
        quit_ = true;
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::future<void> node_link::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto fut = task.get_future();
    {
        std::lock_guard lock(queue_mutex_);
        jobs_.push_back(std::move(task));
        if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
    }
    queue_cv_.notify_one();
    return fut;
}

void node_link::worker_loop() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        task();
    }
}

void node_link::disconnect() {
    std::lock_guard lock(call_mutex_);
    ch_.reset();
}

std::unique_ptr<channel> node_link::open(const link_options& opt) {
    if (port_ <= 0 || port_ > 65535) throw NetException("stripefold: node " + name_ + " has an invalid port");
    auto ch = std::make_unique<channel>(
        net::connect_tcp(host_, static_cast<std::uint16_t>(port_), opt.connect_timeout));
    client_handshake(*ch, cred_, name_, opt.io_timeout);
    return ch;
}

std::vector<std::uint8_t> node_link::call(std::span<const std::span<const std::uint8_t>> request,
                                          const link_options& opt, bool probe) {
    std::lock_guard lock(call_mutex_);
    for (int attempt = 0;; ++attempt) {
        const bool fresh = !ch_;
        if (fresh) {
            if (failed_ && !probe && std::chrono::steady_clock::now() - failed_at_ < opt.reconnect_backoff)
                throw NetException(last_error_);
            try {
                ch_ = open(opt);
                failed_ = false;
            } catch (const NetException& e) {
                failed_ = true;
                failed_at_ = std::chrono::steady_clock::now();
                last_error_ = e.what();
                throw;
            }
        }
        try {
            ch_->send(request, opt.io_timeout);
            std::vector<std::uint8_t> reply;
            if (!ch_->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(opt.io_timeout), opt.io_timeout))
                throw NetException("stripefold: node " + name_ + " closed the connection");
            if (reply.empty()) throw NetException("stripefold: node " + name_ + " sent an empty reply");
            return reply;
        } catch (const NetException& e) {
            ch_.reset();
            // A kept connection may have been closed by the node meanwhile
            // (restart, idle limit): try once more on a new one.
            if (fresh || attempt > 0) throw NetException(std::string(e.what()) + " (node " + name_ + ")");
        }
    }
}

}  // namespace stripefold
