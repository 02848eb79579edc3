#pragma once
// A cluster of block-store servers on 127.0.0.1 for tests: one thread and one
// piece store per node, each on a port of its own. Nodes can be stopped and
// started again on the same port, with the same store (a file store keeps
// its pieces across the restart).

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/client.h"
#include "platform/stripefold/file_block_store.h"
#include "platform/stripefold/memory_block_store.h"
#include "support/ports.h"
#include "platform/stripefold/server.h"

namespace stripefold::test {

struct test_node {
    std::shared_ptr<block_store> store;
    std::shared_ptr<block_store> session_store = std::make_shared<memory_block_store>();
    std::unique_ptr<server> srv;
    std::thread thread;
    int port = 0;
    bool serve_stripes = true;  // false: answers RANGE and PUT_PART as a node of an earlier release

    bool running() const { return srv != nullptr; }
};

class test_cluster {
public:
    // n nodes with memory stores, or file stores under dir when not empty.
    explicit test_cluster(std::size_t n, std::string dir = {}, bool require_auth = false)
        : dir_(std::move(dir)), require_auth_(require_auth), auth_(std::make_shared<auth_store>()) {
        nodes_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (dir_.empty()) nodes_[i].store = std::make_shared<memory_block_store>();
            else nodes_[i].store = std::make_shared<file_block_store>(dir_ + "/node" + std::to_string(i), 0);
            start(i);
        }
    }
    ~test_cluster() {
        for (std::size_t i = 0; i < nodes_.size(); ++i) stop(i);
    }

    auth_store& auth() { return *auth_; }
    test_node& node(std::size_t i) { return nodes_[i]; }
    std::size_t size() const { return nodes_.size(); }

    // The first start picks a free port below the kernel's ephemeral range
    // and reserves it for this process (reservePort), so that while the node
    // is down neither an outgoing connection nor a server of a parallel test
    // can take its port and keep it from starting again.
    void start(std::size_t i) {
        auto& n = nodes_[i];
        if (n.srv) return;
        if (n.port != 0) {
            if (!launch(i, n.port)) throw std::runtime_error("test node could not restart on its port");
            return;
        }
        static std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 32000);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(rng);
            if (ombrel::test::reservePort(port) && launch(i, port)) return;
        }
        throw std::runtime_error("no free port for a test node");
    }

    void stop(std::size_t i) {
        auto& n = nodes_[i];
        if (!n.srv) return;
        n.srv->stop();
        n.thread.join();
        n.srv.reset();
    }

    // Stops node i and gives it a new, empty store (a replaced machine).
    void wipe(std::size_t i) {
        stop(i);
        nodes_[i].store = std::make_shared<memory_block_store>();
    }

    // Reopens the file store of node i (as a restarted process would).
    void reopen_store(std::size_t i) {
        nodes_[i].store.reset();
        nodes_[i].store = std::make_shared<file_block_store>(dir_ + "/node" + std::to_string(i), 0);
    }

    std::vector<node_info> node_list() const {
        std::vector<node_info> out;
        for (const auto& n : nodes_) out.push_back({"127.0.0.1", n.port});
        return out;
    }

    // A client with short time-outs, so dead nodes cost little.
    std::unique_ptr<client> make_client(std::size_t k, std::size_t m, credentials cred = {}) const {
        auto c = std::make_unique<client>(k, m, node_list(), std::move(cred));
        client::options opt;
        opt.connect_timeout = std::chrono::milliseconds(500);
        opt.io_timeout = std::chrono::milliseconds(5000);
        opt.reconnect_backoff = std::chrono::milliseconds(0);
        c->set_options(opt);
        return c;
    }

private:
    bool launch(std::size_t i, int port) {
        auto& n = nodes_[i];
        server::config cfg;
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.node_name = "node" + std::to_string(i);
        cfg.require_auth = require_auth_;
        cfg.serve_stripes = n.serve_stripes;
        cfg.io_timeout = std::chrono::milliseconds(2000);
        if (!dir_.empty()) cfg.state_path = dir_ + "/node" + std::to_string(i) + ".leases";
        n.srv = std::make_unique<server>(cfg, n.store, auth_);
        n.srv->add_store(1, n.session_store);
        n.srv->set_peer_status_callback([this] {
            auto c = static_cast<std::uint32_t>(nodes_.size());
            return std::pair{c, c};
        });
        server* s = n.srv.get();
        n.thread = std::thread([s] {
            try {
                s->run();
            } catch (const std::exception&) {
            }
        });
        const bool up = s->wait_listening(std::chrono::seconds(5));
        if (!up) {
            n.thread.join();
            n.srv.reset();
            return false;
        }
        n.port = s->port();
        return true;
    }

    std::string dir_;
    bool require_auth_;
    std::shared_ptr<auth_store> auth_;
    std::vector<test_node> nodes_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

}  // namespace stripefold::test
