#pragma once
// wirelay::tcp — a TCP socket: either a listener or a client connection.
//
// Listener. tcp(address, port, maxConnections, backlog) only records its
// arguments; nothing is opened yet. Three preparation calls, in this order,
// make it accept connections:
//     open()    resolve the address and create the socket (SO_REUSEADDR set)
//     bind()    bind it to address:port (port 0 picks a free port)
//     listen()  start listening; the kernel queue holds `backlog` pending
//               connections (0: the system maximum)
// Each throws NetException naming the address, the port and the system's
// reason; calling one out of order throws too. localPort() gives the bound
// port (useful after binding port 0). A listening tcp is served by handing it
// to a wirelay::event, which enforces maxConnections (<= 0: no limit): a
// connection beyond the limit is closed as soon as it is accepted.
// close() ends listening; the three calls may then be made again.
//
// Client. tcp() makes an unconnected socket; connect(host, port, nonBlocking)
// resolves the host and connects to the first address that answers. In
// blocking mode (nonBlocking false) connect, sendData and recvData wait at
// most the time-outs set with setTimeouts (10 s each by default; 0 waits
// without limit) and throw NetException when the time is up, so a dead or
// silent peer costs a bounded delay. In non-blocking mode connect still waits
// (bounded), but sendData returns 0 and recvData returns -1 instead of
// waiting. sendData may send fewer bytes than asked (callers loop);
// recvData returns the count received, 0 at the end of the stream. Refused
// connections, resets and other socket errors throw NetException.
//
// The flags argument of sendData/recvData is passed to send(2)/recv(2)
// (MSG_PEEK and the like); 0 for plain I/O. SIGPIPE is never raised.
//
// One object is used by one thread at a time.

#include <memory>
#include <string>

#include "platform/wirelay/net/buffer.h"
#include "platform/wirelay/net/socket.h"

namespace wirelay {

class tcp : public socket {
public:
    static constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 10000;
    static constexpr long DEFAULT_IO_TIMEOUT_MS = 10000;

    // A client socket, not yet connected.
    tcp();
    // A listener for address:port; throws NetException for a port outside 0..65535.
    tcp(const std::string& address, int port, int maxConnections, int backlog);
    ~tcp() override;

    // Listener preparation, in this order.
    void open();
    void bind();
    void listen();
    bool isListening() const;

    bool isListener() const;
    const std::string& address() const;
    int port() const;             // the port asked for
    int localPort() const;        // the port actually bound, 0 when not bound
    int maxConnections() const;

    // Client side.
    void setTimeouts(long connectMs, long ioMs);
    void connect(const std::string& host, int port, bool nonBlocking);
    long sendData(const buffer& data, int flags);
    long recvData(buffer& into, int flags);
    bool isConnected() const;

    void close() override;
    bool isOpen() const override;
    int nativeHandle() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wirelay
