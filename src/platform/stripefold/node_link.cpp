#include "platform/stripefold/node_link.h"

#include "platform/wirelay/crypto/secure.h"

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
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    wirelay::secure_zero(cred_.secret);
}

std::future<void> node_link::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto fut = task.get_future();
    {
        std::lock_guard lock(queue_mutex_);
        jobs_.push_back(std::move(task));
        if (jobs_.size() > idle_workers_ && workers_.size() < MAX_WORKERS)
            workers_.emplace_back([this] { worker_loop(); });
    }
    queue_cv_.notify_one();
    return fut;
}

void node_link::worker_loop() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        ++idle_workers_;
        queue_cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        --idle_workers_;
        if (jobs_.empty()) return;
        auto task = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void node_link::disconnect() {
    std::vector<std::unique_ptr<channel>> drop;
    std::lock_guard lock(pool_mutex_);
    drop.swap(idle_);
}

std::unique_ptr<channel> node_link::open(const link_options& opt) {
    if (port_ <= 0 || port_ > 65535) throw NetException("stripefold: node " + name_ + " has an invalid port");
    auto ch = std::make_unique<channel>(
        net::connect_tcp(host_, static_cast<std::uint16_t>(port_), opt.connect_timeout));
    client_handshake(*ch, cred_, name_, opt.io_timeout);
    return ch;
}

std::vector<std::uint8_t> node_link::call(std::span<const std::span<const std::uint8_t>> request,
                                          const link_options& opt, bool probe, const channel::send_gate& gate) {
    std::vector<std::uint8_t> reply;
    call(request, opt, reply, probe, gate);
    return reply;
}

void node_link::call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
                     std::vector<std::uint8_t>& reply, bool probe, const channel::send_gate& gate) {
    call(request, opt, [&](channel& ch, const link_options& o) { read_reply(ch, o, reply); }, probe, gate);
}

void node_link::call(std::span<const std::span<const std::uint8_t>> request, const link_options& opt,
                     const reply_reader& read, bool probe, const channel::send_gate& gate) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<channel> ch;
        {
            // One connection of this link is opened at a time (a node limits
            // the handshakes it runs per peer): others wait for it, or for a
            // connection given back.
            std::unique_lock lock(pool_mutex_);
            pool_cv_.wait(lock, [&] { return !idle_.empty() || !opening_; });
            if (!idle_.empty()) {
                ch = std::move(idle_.back());
                idle_.pop_back();
            } else if (failed_ && !probe && std::chrono::steady_clock::now() - failed_at_ < opt.reconnect_backoff) {
                throw NetException(last_error_);
            } else {
                opening_ = true;
            }
        }
        const bool fresh = !ch;
        if (fresh) {
            struct opened {
                node_link& self;
                ~opened() {
                    {
                        std::lock_guard lock(self.pool_mutex_);
                        self.opening_ = false;
                    }
                    self.pool_cv_.notify_all();
                }
            } done{*this};
            try {
                ch = open(opt);
            } catch (const NetException& e) {
                std::lock_guard lock(pool_mutex_);
                failed_ = true;
                failed_at_ = std::chrono::steady_clock::now();
                last_error_ = e.what();
                throw;
            }
            std::lock_guard lock(pool_mutex_);
            failed_ = false;
        }
        try {
            ch->send(request, opt.io_timeout, gate);
            read(*ch, opt);
            keep(ch);
            return;
        } catch (const NetException& e) {
            ch.reset();
            if (fresh || attempt > 0) throw NetException(std::string(e.what()) + " (node " + name_ + ")");
            // A kept connection may have been closed by the node meanwhile
            // (restart, idle limit), and then so were the other idle ones:
            // drop them and try once more on a new one.
            disconnect();
        }
    }
}

void node_link::receive_reply(std::unique_ptr<channel>& ch, const link_options& opt,
                              std::vector<std::uint8_t>& reply) {
    read_reply(*ch, opt, reply);
    keep(ch);
}

void node_link::read_reply(channel& ch, const link_options& opt, std::vector<std::uint8_t>& reply) {
    if (!ch.receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(opt.io_timeout), opt.io_timeout))
        throw NetException("stripefold: node " + name_ + " closed the connection");
    if (reply.empty()) throw NetException("stripefold: node " + name_ + " sent an empty reply");
}

void node_link::keep(std::unique_ptr<channel>& ch) {
    {
        std::lock_guard lock(pool_mutex_);
        if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(ch));
    }
    pool_cv_.notify_one();
}

std::unique_ptr<channel> node_link::start(std::span<const std::span<const std::uint8_t>> request,
                                          const link_options& opt) {
    std::unique_ptr<channel> ch;
    {
        std::lock_guard lock(pool_mutex_);
        if (idle_.empty()) return nullptr;
        ch = std::move(idle_.back());
        idle_.pop_back();
    }
    try {
        ch->send(request, opt.io_timeout);
    } catch (const NetException&) {
        // Closed by the node meanwhile, and so were the other idle ones.
        ch.reset();
        disconnect();
        return nullptr;
    }
    return ch;
}

void node_link::finish(std::unique_ptr<channel> ch, std::span<const std::span<const std::uint8_t>> request,
                       const link_options& opt, std::vector<std::uint8_t>& reply) {
    try {
        receive_reply(ch, opt, reply);
        return;
    } catch (const NetException&) {
        ch.reset();
        disconnect();
    }
    call(request, opt, reply);
}

}  // namespace stripefold
