#pragma once
// wirelay::eventapi — the callbacks through which an event loop reports a
// connection's life to the code that serves it.
//
// For one connection the callbacks never run at the same time (they are
// serialised on the connection's strand), but different connections' callbacks
// run in parallel on the loop's I/O threads, so an implementation shared by
// all connections must guard its own shared state.
//
//   ConnectEvent(c, handle, id)        once, after the connection was accepted
//   RequestEvent(c, handle, buffered)  after bytes arrived; c.recvBuffer()
//                                      holds `buffered` unconsumed bytes
//   ResponseEvent(c, handle, written)  after `written` bytes of output reached
//                                      the kernel
//   DisconnectEvent(c, handle, id)     once, after the connection was closed
//                                      (by the peer, an error, a close request,
//                                      an idle time-out or the loop stopping)
//
// `handle` is the connection's descriptor number (already closed in
// DisconnectEvent), `id` the connection's number within its loop (also
// c.id()). A callback serves the connection by consuming bytes from
// c.recvBuffer() and appending to c.sendBuffer(); whatever it appends is
// written to the peer after it returns. RequestEvent is called again as long
// as the previous call consumed bytes and bytes remain, so a callback may
// handle one request per call. A negative result from any callback closes
// the connection at once (pending output is dropped); c.closeAfterSend()
// closes it once its output is written. An exception escaping a callback is
// reported on standard error and closes the connection.
//
// DatagramEvent(data, size, peer, reply) is called for each datagram that
// arrives on a UDP socket the loop serves (peer as "host:port"); whatever it
// leaves in `reply` is sent back to the peer as one datagram (nothing when
// empty). Datagrams are handled in parallel on the loop's threads.
//
// CreateConnection(out) is called for every accepted connection before
// ConnectEvent; it sets `out` to a new con whose eventapi receives that
// connection's callbacks (leaving it null refuses the connection). The
// default makes a plain con served by this object.
//
// The defaults do nothing and return 0.

#include <cstddef>
#include <memory>
#include <string>

namespace wirelay {

class con;

class eventapi {
public:
    virtual int RequestEvent(con& c, int handle, unsigned long buffered);
    virtual int ResponseEvent(con& c, int handle, unsigned long written);
    virtual int ConnectEvent(con& c, int handle, unsigned long id);
    virtual int DisconnectEvent(con& c, int handle, unsigned long id);
    virtual void CreateConnection(std::shared_ptr<con>& out);
    virtual ~eventapi();
    // Declared after the destructor so the earlier slots keep their places.
    virtual void DatagramEvent(const char* data, std::size_t size, const std::string& peer, std::string& reply);

protected:
    eventapi() = default;
    eventapi(const eventapi&) = default;
    eventapi& operator=(const eventapi&) = default;
};

}  // namespace wirelay
