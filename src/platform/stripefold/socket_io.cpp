/*
 * Makes TCP connections and listeners and moves whole buffers over them, with a caller's deadline
 * on each wait. Reads and writes try the system call first and go to poll only when it would
 * block, then try again. Deadlines are absolute points in time, so one deadline spans the retries,
 * the addresses tried and the partial transfers of a call. Sockets under construction sit in an
 * fd_handle, so a failed attempt or a throw closes them.
 */
#include "platform/stripefold/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wirelay/net_exception.h"

namespace stripefold::net {

using wirelay::NetException;

void fd_handle::reset() {
    // Setting -1 afterwards makes a second reset, or the destructor after it, do nothing; the
    // number may by then belong to another descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Turns a deadline into poll's time-out: -1 waits without limit, 0 only checks. Fractions are cut
// off, so 0.9 ms left gives 0. The cap keeps the value within int.
int remaining_ms(clock::time_point deadline) {
    if (deadline == NO_DEADLINE) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls for the events; false on time-out. Retries EINTR.
bool wait_for(int fd, short events, clock::time_point deadline) {
    // The time left is worked out anew on each pass, so repeated signals cannot stretch the wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Errors and hang-ups count as ready too; the caller's next socket call or SO_ERROR tells
        // which it was.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) throw NetException(std::string("stripefold: poll: ") + std::strerror(errno));
    }
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Frees the resolver's list on every way out, throws included; head stays null when nothing was
// resolved.
struct addrinfo_list {
    addrinfo* head = nullptr;
    ~addrinfo_list() {
        if (head) ::freeaddrinfo(head);
    }
};

}  // namespace

fd_handle connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // One deadline for all addresses together; a timeout of zero or less means none.
    const auto deadline = deadline_after(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo_list res;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res.head);
    if (rc != 0) throw NetException("stripefold: cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* ai = res.head; ai; ai = ai->ai_next) {
        fd_handle fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last = std::strerror(errno);
            continue;
        }
        set_nonblocking(fd.get());
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error rules out
        // this address and the next is tried.
        if (errno != EINPROGRESS) {
            last = std::strerror(errno);
            continue;
        }
        if (!wait_for(fd.get(), POLLOUT, deadline)) {
            last = "connect timed out";
            // No time is left for further addresses, so the loop ends here.
            break;
        }
        // A failed connect makes the socket writable as well, so only SO_ERROR tells success (0)
        // from failure.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return fd;
        last = std::strerror(err);
    }
    throw NetException("stripefold: cannot connect to " + host + ":" + service + ": " + last);
}

fd_handle listen_tcp(const std::string& host, std::uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo_list res;
    std::string service = std::to_string(port);
    // A null host with AI_PASSIVE yields the wildcard address, so an empty host listens on all
    // interfaces.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res.head);
    if (rc != 0) throw NetException("stripefold: cannot resolve listen address " + host + ": " + ::gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* ai = res.head; ai; ai = ai->ai_next) {
        fd_handle fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last = std::strerror(errno);
            continue;
        }
        // Lets a restarted process bind while connections of the previous run linger in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The first address that both binds and listens wins; the rest are not tried.
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
            last = std::strerror(errno);
            continue;
        }
        set_nonblocking(fd.get());
        return fd;
    }
    throw NetException("stripefold: cannot listen on " + host + ":" + service + ": " + last);
}

// Gives the port the system chose when the socket was bound to port 0; 0 means it could not be
// found.
std::uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string peer_name(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    // IPv6 addresses get no brackets: ::1 with port 4433 becomes "::1:4433", so the port follows
    // the last colon.
    return std::string(host) + ":" + std::to_string(port);
}

bool wait_readable(int fd, clock::time_point deadline) { return wait_for(fd, POLLIN, deadline); }

std::size_t read_some(int fd, std::uint8_t* p, std::size_t n, clock::time_point deadline) {
    for (;;) {
        // Trying before waiting returns bytes already received even when the deadline has passed.
        // MSG_DONTWAIT keeps a blocking socket from outlasting the deadline.
        ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw NetException(std::string("stripefold: receive failed: ") + std::strerror(errno));
        if (!wait_for(fd, POLLIN, deadline)) throw NetException("stripefold: receive timed out");
    }
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n, clock::time_point deadline, bool eof_ok) {
    std::size_t done = 0;
    while (done < n) {
        std::size_t got = read_some(fd, p + done, n - done, deadline);
        if (got == 0) {
            // Only an end before the first byte can be a clean close; after that the data is cut
            // short. With n of 0 nothing is read and the result is true.
            if (done == 0 && eof_ok) return false;
            throw NetException("stripefold: connection closed by peer");
        }
        done += got;
    }
    return true;
}

// Advances the caller's iovec entries in place, so they cannot be reused for a second send; the
// bytes they point to are untouched.
void write_all(int fd, iovec* iov, int count, clock::time_point deadline) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        // The system refuses more than IOV_MAX buffers per call; the rest go in later rounds.
        msg.msg_iovlen = static_cast<std::size_t>(std::min(count, IOV_MAX));
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw NetException(std::string("stripefold: send failed: ") + std::strerror(errno));
            if (!wait_for(fd, POLLOUT, deadline)) throw NetException("stripefold: send timed out");
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        // Drops the buffers sent in full, empty ones too. With buffers of 10 and 20 bytes and 15
        // sent, the first goes, left becomes 5, and the second resumes 5 bytes in with 15 to send.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

}  // namespace stripefold::net
