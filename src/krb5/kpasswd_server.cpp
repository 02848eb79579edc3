// KpasswdServer: one poll loop over the UDP socket, the TCP listener and the
// open TCP connections.

#include "krb5/kpasswd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "krb5/kpasswd.h"
#include "platform/diag/diag.h"

namespace ombrel {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t LENGTH_SIZE = 4;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("kpasswd: " + what + ": " + std::strerror(errno));
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The IP address octets of a socket's local end (4 or 16), empty if unknown.
Bytes localAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
        return Bytes(p, p + 4);
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
        return Bytes(p, p + 16);
    }
    return {};
}

struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    Bytes in;
    Bytes out;
    std::size_t sent = 0;
};

}  // namespace

KpasswdServer::KpasswdServer(Krb5Kpasswd& handler, const std::string& bind, int port) : handler_(handler) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(bind.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        throw std::runtime_error("kpasswd: not a numeric address: " + bind);
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    const socklen_t addressLen = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    try {
        tcp_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp_ < 0) fail("socket");
        const int one = 1;
        ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), addressLen) != 0)
            fail("cannot listen on " + bind + ":" + service + "/tcp");
        if (::listen(tcp_, 64) != 0) fail("listen");
        // The UDP socket takes the port the TCP one got (port 0 picks one).
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof bound;
        ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ < 0) fail("socket");
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&bound), boundLen) != 0)
            fail("cannot listen on " + bind + ":" + std::to_string(port_) + "/udp");
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
        nonBlocking(tcp_);
        nonBlocking(udp_);
    } catch (...) {
        for (int fd : {tcp_, udp_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        throw;
    }
}

KpasswdServer::~KpasswdServer() {
    stop();
    for (int fd : {tcp_, udp_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void KpasswdServer::start() {
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { serve(); });
}

void KpasswdServer::stop() {
    stopping_ = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
}

void KpasswdServer::serve() {
    std::vector<Connection> connections;
    std::vector<std::uint8_t> datagram(MAX_MESSAGE);
    const Bytes udpLocal = localAddress(udp_);
    auto close = [](Connection& c) {
        ::close(c.fd);
        c.fd = -1;
    };

    while (!stopping_) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        const auto now = Clock::now();
        int timeout = static_cast<int>(REQUEST_DEADLINE_MS);
        for (const Connection& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            diag::emit("kdc", std::string("KDC: kpasswd: poll failed: ") + std::strerror(errno));
            return;
        }
        if (stopping_) break;

        if (fds[1].revents & POLLIN) {
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            const ssize_t n = ::recvfrom(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLen);
            if (n > 0) {
                const Bytes reply = handler_.handle({datagram.data(), static_cast<std::size_t>(n)}, udpLocal);
                // An unauthenticated request (answered with an AP-REP length
                // of 0) gets no reply larger than itself.
                const bool refusal = reply.size() >= 6 && reply[4] == 0 && reply[5] == 0;
                if (!refusal || reply.size() <= static_cast<std::size_t>(n))
                    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
            }
        }
        if (fds[2].revents & POLLIN) {
            const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (connections.size() >= static_cast<std::size_t>(MAX_CONNECTIONS)) {
                    ::close(fd);
                } else {
                    Connection c;
                    c.fd = fd;
                    c.deadline = Clock::now() + std::chrono::milliseconds(REQUEST_DEADLINE_MS);
                    connections.push_back(std::move(c));
                }
            }
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const short events = i + 3 < fds.size() && fds[i + 3].fd == c.fd ? fds[i + 3].revents : 0;
            if (events & (POLLERR | POLLHUP | POLLNVAL) && !(events & POLLIN)) {
                close(c);
                continue;
            }
            if (c.out.empty() && (events & POLLIN)) {
                std::uint8_t buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(c);
                    continue;
                }
                c.in.insert(c.in.end(), buffer, buffer + n);
                if (c.in.size() >= LENGTH_SIZE) {
                    const std::size_t length = (std::size_t{c.in[0]} << 24) | (std::size_t{c.in[1]} << 16) |
                                               (std::size_t{c.in[2]} << 8) | c.in[3];
                    if (length > MAX_MESSAGE || c.in.size() > LENGTH_SIZE + length) {
                        close(c);
                        continue;
                    }
                    if (c.in.size() == LENGTH_SIZE + length) {
                        const Bytes reply = handler_.handle({c.in.data() + LENGTH_SIZE, length}, localAddress(c.fd));
                        const std::size_t m = reply.size();
                        c.out = {static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16),
                                 static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
                        c.out.insert(c.out.end(), reply.begin(), reply.end());
                    }
                }
            }
            if (!c.out.empty() && c.sent < c.out.size()) {
                const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    close(c);
                    continue;
                }
                if (n > 0) c.sent += static_cast<std::size_t>(n);
                if (c.sent == c.out.size()) {
                    close(c);
                    continue;
                }
            }
            if (Clock::now() >= c.deadline) close(c);
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (Connection& c : connections)
        if (c.fd >= 0) ::close(c.fd);
}

}  // namespace ombrel
