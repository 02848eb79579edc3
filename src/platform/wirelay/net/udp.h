#pragma once
// wirelay::udp — a bound UDP socket that an event loop serves datagram by
// datagram (see event.h and eventapi::DatagramEvent).
//
// udp(address, port) only records its arguments; bind() resolves the
// address, creates the socket (SO_REUSEADDR, close-on-exec, non-blocking) and
// binds it (port 0 picks a free port); it throws NetException naming the
// address, the port and the system's reason, also when called twice.
// localPort() gives the bound port, 0 before. close() is idempotent.
//
// One object is used by one thread at a time; the loop serves a duplicate of
// its descriptor, so closing it later does not end the loop.

#include <string>

#include "platform/wirelay/net/socket.h"

namespace wirelay {

class udp : public socket {
public:
    // Throws NetException for a port outside 0..65535.
    udp(const std::string& address, int port);
    ~udp() override;

    void bind();
    bool isBound() const;
    const std::string& address() const;
    int localPort() const;

    void close() override;
    bool isOpen() const override;
    int nativeHandle() const override;

private:
    std::string address_;
    int port_;
    int fd_ = -1;
    int boundPort_ = 0;
};

}  // namespace wirelay
