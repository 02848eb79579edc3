#pragma once
// Helpers of the cluster backend and maintenance tests:
//  - LocalCluster: this process's node (g_Cluster, node 0) plus two plain
//    block-store servers (nodes 1 and 2) on 127.0.0.1, with short time-outs;
//    the tests reach every node's piece store directly.
//  - HostNode: this test binary run again as one node of its own, driven
//    line by line (NodeProcess, command_loop.h).
//  - CapturedStderr: standard error into a file while it lives.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "platform/stripefold/test_cluster.h"
#include "cluster/command_loop.h"
#include "cluster/local_node.h"
#include "cluster/node_process.h"
#include "cluster/support.h"
#include "support/stderr_file.h"
#include "support/temp_dir.h"

namespace ombrel::test {

// A port on 127.0.0.1 that could be bound just now, below the ephemeral range.
inline int pickFreePort() { return freePort(); }


// Domain names unique per test and process, so the process-wide domain
// caches of two tests never meet.
inline std::string uniqueDomain(const std::string& base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Test timing of the backend: a cache that is stale at once, short waits.
inline ClusterBackend::Timing quickBackendTiming() {
    ClusterBackend::Timing t;
    t.cacheMaxAge = std::chrono::milliseconds(0);
    t.initialTimeout = std::chrono::milliseconds(5000);
    t.lockWait = std::chrono::milliseconds(10000);
    t.leaseTtl = std::chrono::milliseconds(10000);
    t.repairLeaseWait = std::chrono::milliseconds(200);
    return t;
}

class LocalCluster {
public:
    LocalCluster() : peers_(2) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const ClusterConfig cfg = localConfig(pickFreePort(), {peers_.node(0).port, peers_.node(1).port});
            auto node = std::make_unique<Cluster>();
            node->setTiming(manualHealthTiming());
            node->init(cfg);
            node->setClientOptions(shortTimeouts());
            node->start();
            if (node->server->wait_listening(std::chrono::seconds(5)) && node->running) {
                node_ = std::move(node);
                break;
            }
            node->stop();
        }
        if (!node_) throw std::runtime_error("test node could not listen");
        g_Cluster = node_.get();
    }
    ~LocalCluster() {
        ClusterBackend::waitForBackgroundReads();
        node_->stop();
        ClusterBackend::waitForBackgroundReads();
        g_Cluster = nullptr;
        ClusterBackend::setTiming(ClusterBackend::Timing{});
    }

    Cluster& node() { return *node_; }
    // The piece store of node i (0 is this process's node).
    stripefold::block_store& store(std::size_t i) {
        return i == 0 ? *node_->localStore : *peers_.node(i - 1).store;
    }
    // A client of its own, as another node would have.
    std::unique_ptr<stripefold::client> outsideClient() {
        std::vector<stripefold::node_info> nodes;
        for (const auto& n : node_->config.nodes) nodes.push_back({n.host, n.port});
        auto c = std::make_unique<stripefold::client>(2, 1, nodes, stripefold::credentials{});
        c->set_options(shortTimeouts());
        return c;
    }
    void stopPeer(std::size_t i) { peers_.stop(i - 1); }
    void startPeer(std::size_t i) { peers_.start(i - 1); }

private:
    stripefold::test::test_cluster peers_;
    std::unique_ptr<Cluster> node_;
};

// Standard error captured into a file of its own temporary directory.
class CapturedStderr {
public:
    std::string text() const { return file_.text(); }

private:
    TempDir dir_;
    StderrFile file_{dir_.file("stderr")};
};

// ---- tests that rerun their own binary as node processes ----

// Replies of a host-mode child carry this prefix, so gtest's own output on
// its stdout is ignored.
inline constexpr const char* HOST_REPLY = "@@ ";

inline std::string selfExe() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// In a host-mode child: starts this process's Cluster on 127.0.0.1:port with
// the comma-separated peer ports, health rounds only on command and short
// block-store time-outs, and publishes it as g_Cluster. False when its block
// server cannot listen.
inline bool startHostCluster(Cluster& node, int port, const std::string& peerPorts) {
    ClusterConfig cfg;
    cfg.bindAddress = "127.0.0.1";
    cfg.port = port;
    // The list names every node, this one included, in the cluster's order.
    const std::string& list = peerPorts;
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) cfg.nodes.push_back({"127.0.0.1", std::stoi(list.substr(start, comma - start))});
        start = comma + 1;
    }
    node.setTiming(manualHealthTiming());
    node.init(cfg);
    node.setClientOptions(shortTimeouts());
    node.start();
    if (!node.server->wait_listening(std::chrono::seconds(5))) return false;
    g_Cluster = &node;
    return true;
}

// The driver side: this binary started again with only `hostTest` enabled
// and `settings` in the environment variable `env`; it answers "ready" once
// its node runs, then one reply line per command.
class HostNode {
public:
    HostNode(const std::string& hostTest, const char* env, const std::string& settings) {
        ::setenv(env, settings.c_str(), 1);
        proc_ = std::make_unique<NodeProcess>(
            std::vector<std::string>{selfExe(), "--gtest_filter=" + hostTest, "--gtest_also_run_disabled_tests"}, "");
        ::unsetenv(env);
        ready_ = reply() == "ready";
    }
    bool ready() const { return ready_; }
    std::string command(const std::string& line) {
        proc_->send(line);
        return reply();
    }
    void stop() {
        if (proc_) proc_->stop(std::chrono::seconds(5));
        proc_.reset();
    }
    ~HostNode() { stop(); }
    HostNode(const HostNode&) = delete;
    HostNode& operator=(const HostNode&) = delete;

private:
    std::string reply() {
        while (true) {
            const std::string line = proc_->readLine(std::chrono::minutes(5));
            if (line.empty()) return "";
            if (line.rfind(HOST_REPLY, 0) == 0) return line.substr(3);
        }
    }
    std::unique_ptr<NodeProcess> proc_;
    bool ready_ = false;
};

}  // namespace ombrel::test
