#pragma once
// wirelay::event — the event loop that serves listening tcp sockets.
//
// event(listeners, tickMs) takes a list of listening tcp sockets (not owned;
// they must be listening and alive when runEventloop starts, which serves a
// duplicate of each descriptor, so closing a tcp later does not end the
// loop: stop() does) and the loop's housekeeping interval in milliseconds
// (how often idle connections are looked for; <= 0 means 1000).
// runEventloop(n) serves them on n I/O threads (the calling thread plus n - 1
// started for the run; 0: one per core, at most 8; at most 64 in any case)
// and returns once stop() has been called and every connection is closed.
//
// Every accepted connection gets a con from CreateConnection (called on this
// object; a derived loop may override it) and is then served through that
// con's eventapi, or through this object when the con has none. Sockets are
// non-blocking; a connection's callbacks run on its own strand, so they are
// serialised per connection while different connections run in parallel,
// and a slow or silent peer holds up nobody else. Output a callback appends
// is written out completely, in order; while more than a set amount of output
// is waiting for a peer that does not read, no further input is read from it
// (backpressure). A listener's maxConnections is enforced: a connection
// beyond it is closed as soon as it is accepted, before any callback.
//
// Idle limit (setIdleTimeout, default 30 s, 0: none): a connection is closed
// when it holds unconsumed received bytes (a partial request) and nothing has
// arrived for that long, or when its output has not moved for that long. A
// connection with nothing pending stays open until the peer closes it, unless
// a quiet limit is set (setQuietTimeout, default 0: none): then a connection
// that has sent nothing and has nothing to write for that long is closed, so
// peers that connect and stay silent cannot fill the connection limit.
//
// stop() may be called from any thread, also before runEventloop and from a
// callback: it stops accepting, closes every connection (each gets its
// DisconnectEvent) and makes runEventloop return. Stopping is final: a later
// runEventloop returns at once. stopAndWait() also waits until runEventloop
// has returned. The destructor does the same; neither may run on one of the
// loop's own threads (stopAndWait throws NetException there, the destructor
// terminates the process with a message rather than hang). An owner should
// call stopAndWait() before destroying a derived loop, so that no callback
// reaches the derived object while it is being torn down.
//
// runEventloop throws NetException when a socket in the list is not a
// listening tcp socket or the loop is already running on another thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/wirelay/net/eventapi.h"
#include "platform/wirelay/net/socket.h"

namespace wirelay {

class event : public eventapi {
public:
    static constexpr long DEFAULT_IDLE_TIMEOUT_MS = 30000;
    static constexpr unsigned long MAX_AUTO_THREADS = 8;
    static constexpr unsigned long MAX_THREADS = 64;

    event(std::vector<socket*> listeners, int tickMs);
    ~event() override;
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void runEventloop(unsigned long threads);
    void stop();
    void stopAndWait();

    // Takes effect for connections from the next housekeeping round on.
    void setIdleTimeout(long ms);
    long idleTimeout() const;
    // Takes effect for connections from the next housekeeping round on.
    void setQuietTimeout(long ms);
    long quietTimeout() const;

    // Connections currently open.
    std::size_t connectionCount() const;
    bool isRunning() const;

private:
    struct Loop;
    struct Session;
    struct Listener;

    // Fills in what a con learns about itself when it is accepted.
    static void attach(con& c, unsigned long id, int handle, std::string peer);

    std::unique_ptr<Loop> loop_;
};

}  // namespace wirelay
