#pragma once
// wirelay::socket — the common base of the library's sockets.
//
// Owners keep sockets behind this base (for example a list of listeners
// handed to an event loop) and destroy them through it; destruction closes
// the socket. close() is idempotent and never throws.

namespace wirelay {

class socket {
public:
    virtual ~socket();

    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;

    // Closes the underlying descriptor; further I/O on the object fails.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The operating system's descriptor, -1 when closed.
    virtual int nativeHandle() const = 0;

protected:
    socket() = default;
};

}  // namespace wirelay
