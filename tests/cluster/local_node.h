#pragma once
// The set-up the cluster tests share for a node on 127.0.0.1: its
// configuration, timing with health rounds only when a test runs them, and
// short block-store time-outs.

#include <chrono>
#include <vector>

#include "cluster/cluster.h"
#include "platform/stripefold/client.h"

namespace ombrel::test {

// This node on 127.0.0.1:port first, then the given peers.
inline ClusterConfig localConfig(int port, const std::vector<int>& peerPorts) {
    ClusterConfig cfg;
    cfg.bindAddress = "127.0.0.1";
    cfg.port = port;
    cfg.nodes.push_back({"127.0.0.1", port});
    for (int p : peerPorts) cfg.nodes.push_back({"127.0.0.1", p});
    return cfg;
}

inline ClusterConfig localConfig(int port, const std::vector<stripefold::node_info>& peers) {
    std::vector<int> ports;
    for (const auto& p : peers) ports.push_back(p.port);
    return localConfig(port, ports);
}

// Health and degraded rounds only when a test runs them: not even the one a
// node runs when it starts, which would otherwise come whenever its thread
// gets to it, in the middle of what the test does.
inline Cluster::Timing manualHealthTiming() {
    Cluster::Timing t;
    t.healthPeriod = std::chrono::hours(1);
    t.degradedPeriod = std::chrono::hours(1);
    t.roundAtStart = false;
    return t;
}

// Block-store clients that give up quickly on a dead node and retry at once.
inline stripefold::client::options shortTimeouts(std::chrono::milliseconds connect = std::chrono::milliseconds(300)) {
    stripefold::client::options o;
    o.connect_timeout = connect;
    o.io_timeout = std::chrono::milliseconds(3000);
    o.reconnect_backoff = std::chrono::milliseconds(0);
    return o;
}

}  // namespace ombrel::test
