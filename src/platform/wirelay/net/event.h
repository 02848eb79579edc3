#pragma once
// wirelay::event — the event loop that serves listening tcp sockets.
//
// event(listeners, tickMs) takes a list of listening tcp sockets (not owned;
// they must be listening and alive when runEventloop starts, which serves a
// duplicate of each descriptor, so closing a tcp later does not end the
// loop: stop() does) and the loop's housekeeping interval in milliseconds
// (how often idle connections are looked for; <= 0 means 1000).
// runEventloop(n) serves them on n I/O threads (the calling thread plus n - 1
// started for the run; 0: one per CPU the process may run on, at most 8; at
// most 64 in any case)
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
// (backpressure). A listener's maxConnections is enforced, and so is a cap
// per peer address (setMaxConnectionsPerAddress, default 0: none): a
// connection beyond either is closed as soon as it is accepted, before any
// callback — unless eviction is on (setEvictAtLimit): then the newcomer is
// served and the oldest connection (of that address, when the address cap
// was hit) that does nothing useful is closed instead: first one that is
// idle, holds a partial request or lingers after its last reply, else one
// whose peer does not take its output. A connection whose request is being
// answered is never chosen; when none qualifies the newcomer is closed.
//
// Time limits (checked every housekeeping round, so they hold to within one
// tick): a partial request must be complete within the frame limit counted
// from its first byte (setFrameTimeout; further bytes of the same request do
// not restart it); pending output must be written within the write limit
// counted from when it began to wait (setWriteTimeout); both default to the
// idle limit (setIdleTimeout, default 30 s; 0 disables a limit). A
// connection with nothing pending stays open until the peer closes it,
// unless a quiet limit is set (setQuietTimeout, default 0: none): then a
// connection that has sent nothing and has nothing to write for that long is
// closed, so peers that connect and stay silent cannot fill the connection
// limit.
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
// UDP: a bound udp socket in the list is served datagram by datagram through
// DatagramEvent (see eventapi.h), on any of the loop's threads. At most
// MAX_DATAGRAMS_IN_FLIGHT datagrams of one socket are being handled at once,
// and no more per peer address than the per-address cap (when set); further
// datagrams are dropped, as a full socket buffer would drop them, and the
// peer retries. A reply that cannot be sent at once is dropped likewise.
//
// runEventloop throws NetException when a socket in the list is neither a
// listening tcp socket nor a bound udp socket, or the loop is already
// running on another thread.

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
    static constexpr int MAX_DATAGRAMS_IN_FLIGHT = 256;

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
    // 0: the idle limit. Take effect from the next housekeeping round on.
    void setFrameTimeout(long ms);
    void setWriteTimeout(long ms);
    // <= 0: no cap. Take effect for the next connection accepted.
    void setMaxConnectionsPerAddress(int n);
    void setEvictAtLimit(bool evict);

    // Connections currently open.
    std::size_t connectionCount() const;
    bool isRunning() const;

private:
    struct Loop;
    struct Session;
    struct Listener;
    struct Datagrams;

    // Fills in what a con learns about itself when it is accepted.
    static void attach(con& c, unsigned long id, int handle, std::string peer);

    std::unique_ptr<Loop> loop_;
};

}  // namespace wirelay
