#pragma once
// stripefold::server — one node of the block store: serves its piece stores
// and its votes in the named leases to clients over TCP.
//
// run() listens on config.host:config.port and blocks until stop(); each
// connection is served on a thread of its own. A connection first passes
// the handshake (handshake.h) within handshake_timeout; until then it counts
// against the unauthenticated limits (per address and in all), afterwards
// against max_connections, so peers that never authenticate cannot keep
// authenticated ones out. Then every request frame gets one reply frame.
// Malformed requests get an error reply; oversized, truncated or
// unauthentic frames close the connection, and the refusal is logged once
// on standard error. Nothing a peer sends ends the server.
//
// The stores and the auth store are shared and must stay usable for the
// server's life. stop() and the accessors are thread-safe; add_store and
// set_peer_status_callback must be called before run(). A server runs once;
// the caller joins the thread that called run() before destroying it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ombrel_export.h"
#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/block_store.h"
#include "platform/stripefold/lease_table.h"
#include "platform/stripefold/piece_assembly.h"

namespace stripefold {

class channel;

class OMBREL_API server {
public:
    struct config {
        std::string host = "0.0.0.0";   // listen address
        int port = 4433;                // listen port; 0 picks a free one (see port())
        std::string node_name;          // this node's label in log lines and status replies
        std::string site;               // free text reported in status replies (location, build)
        std::size_t max_connections = 128;  // authenticated connections at once
        // Connections that have not passed the handshake yet count apart, so
        // silent or failing peers never take an authenticated peer's slot:
        // at most this many in all, and this many from one address (a
        // client opens up to node_link::MAX_WORKERS at once per node).
        std::size_t max_unauthenticated = 128;
        std::size_t max_unauthenticated_per_address = 32;
        // Time the whole handshake may take from the accept on.
        std::chrono::milliseconds handshake_timeout{2000};
        // Repeated failures of one kind from one address are logged once,
        // then as one count line per period.
        std::chrono::milliseconds failure_log_period{60000};
        bool require_auth = false;      // clients must authenticate; traffic is sealed
        unsigned idle_timeout_seconds = 0;  // close connections idle this long; 0: never
        // Time a started frame or the handshake may take before the connection is dropped.
        std::chrono::milliseconds io_timeout{10000};
        // File that keeps the lease grants and fencing numbers across
        // restarts (lease_table::set_state_file); empty: memory only.
        std::string state_path;
        // Answers RANGE and PUT_PART requests; false makes the node answer
        // them as a node of an earlier release does (unknown request kind),
        // for tests.
        bool serve_stripes = true;
    };
    using peer_status_fn = std::function<std::pair<std::uint32_t, std::uint32_t>()>;

    server(config cfg, std::shared_ptr<block_store> store, std::shared_ptr<auth_store> auth);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Registers store `selector` (store 0 is the one given to the constructor).
    void add_store(std::uint8_t selector, std::shared_ptr<block_store> store);
    // Its answer is sent in every status reply.
    void set_peer_status_callback(peer_status_fn fn);

    // Serves until stop(). Throws wirelay::NetException when it cannot listen.
    void run();
    void stop();
    // Waits until run() listens (true) or has ended / the time-out passed (false).
    bool wait_listening(std::chrono::milliseconds timeout);
    // The bound port once listening, else the configured one.
    std::uint16_t port() const;
    // Pieces being put together from parts now (for tests).
    std::size_t pieces_arriving_in_parts() const { return assembly_.pieces(); }

    // Raised by the node while a scrub or rebalance runs; reported in status.
    std::atomic<bool> maintenance{false};
    // Drawn at construction; reported in status so peers notice a restart.
    std::uint64_t boot_id() const { return boot_id_; }
    // The node_list_digest of this node's configured list, reported in
    // status so a client or peer with another list notices; 0: none.
    void set_node_list_digest(std::uint64_t digest) { node_list_digest_ = digest; }

private:
    struct connection;
    void serve(connection& c);
    // Logs a failure of `kind` from `address` (folded, see config).
    void log_failure(const std::string& address, const std::string& kind, const std::string& line);
    // Emits the count lines of folded failures whose period has passed.
    void flush_failures(bool all);
    void reap(bool all);
    std::string label() const;
    void log(const std::string& line) const;

    config cfg_;
    std::shared_ptr<auth_store> auth_;
    std::map<std::uint8_t, std::shared_ptr<block_store>> stores_;
    peer_status_fn peer_status_;
    lease_table leases_;
    piece_assembly assembly_;
    std::uint64_t boot_id_ = 0;
    std::atomic<std::uint64_t> node_list_digest_{0};

    mutable std::mutex mutex_;
    std::condition_variable state_changed_;
    bool stopping_ = false;
    bool listening_ = false;
    bool ended_ = false;
    std::uint16_t bound_port_ = 0;
    int wake_fd_[2] = {-1, -1};
    std::list<std::unique_ptr<connection>> connections_;

    struct folded {
        std::chrono::steady_clock::time_point since;
        std::size_t more = 0;  // failures not logged since `since`
    };
    std::mutex failures_mutex_;
    std::map<std::string, folded> failures_;  // address + kind
};

}  // namespace stripefold
