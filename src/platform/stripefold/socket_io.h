#pragma once
// TCP sockets for the block store: an owning descriptor, connect with a
// time-out, a listener, and whole-buffer reads and writes bounded by a
// deadline (poll before every system call). Failures throw
// wirelay::NetException with a text naming what failed; a peer closing the
// stream mid-buffer is a failure too. SIGPIPE is never raised (MSG_NOSIGNAL).

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stripefold::net {

using clock = std::chrono::steady_clock;
inline constexpr clock::time_point NO_DEADLINE = clock::time_point::max();

inline clock::time_point deadline_after(std::chrono::milliseconds ms) {
    return ms.count() <= 0 ? NO_DEADLINE : clock::now() + ms;
}

class fd_handle {
public:
    fd_handle() = default;
    explicit fd_handle(int fd) : fd_(fd) {}
    ~fd_handle() { reset(); }
    fd_handle(fd_handle&& o) noexcept : fd_(o.release()) {}
    fd_handle& operator=(fd_handle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    fd_handle(const fd_handle&) = delete;
    fd_handle& operator=(const fd_handle&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// Connects to host:port (name or numeric address, IPv4 or IPv6), trying each
// address in turn within the overall time-out.
fd_handle connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
// A non-blocking listening socket with SO_REUSEADDR; port 0 picks a free port.
fd_handle listen_tcp(const std::string& host, std::uint16_t port, int backlog);
std::uint16_t local_port(int fd);
// "address:port" of the peer, or "?" when unknown.
std::string peer_name(int fd);

// Reads exactly n bytes. When eof_ok is set and the stream ends before the
// first byte, returns false instead of throwing.
bool read_exact(int fd, std::uint8_t* p, std::size_t n, clock::time_point deadline, bool eof_ok = false);
// Reads up to n bytes that are available now or arrive before the deadline;
// returns the count (0 at end of stream).
std::size_t read_some(int fd, std::uint8_t* p, std::size_t n, clock::time_point deadline);
// Writes every byte of the buffers.
void write_all(int fd, iovec* iov, int count, clock::time_point deadline);
// Waits until fd is readable (or closed); false on time-out.
bool wait_readable(int fd, clock::time_point deadline);

}  // namespace stripefold::net
