#include "platform/wirelay/net/udp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wirelay/net_exception.h"

namespace wirelay {

udp::udp(const std::string& address, int port) : address_(address), port_(port) {
    if (port < 0 || port > 65535) throw NetException("udp: port " + std::to_string(port) + " is out of range");
}

udp::~udp() { close(); }

void udp::bind() {
    const std::string where = address_ + ":" + std::to_string(port_) + "/udp";
    if (fd_ >= 0) throw NetException("udp::bind: " + where + " is already bound");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    int rc = ::getaddrinfo(address_.empty() ? nullptr : address_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw NetException("cannot resolve listen address " + where + ": " + (rc ? gai_strerror(rc) : "no address"));
    int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int err = errno;
        ::freeaddrinfo(found);
        throw NetException("cannot create UDP socket for " + where + ": " + std::strerror(err));
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        const int err = errno;
        ::freeaddrinfo(found);
        ::close(fd);
        throw NetException("cannot bind " + where + ": " + std::strerror(err));
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        if (bound.ss_family == AF_INET6)
            boundPort_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        else
            boundPort_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    fd_ = fd;
}

bool udp::isBound() const { return fd_ >= 0; }
const std::string& udp::address() const { return address_; }
int udp::localPort() const { return fd_ >= 0 ? boundPort_ : 0; }

void udp::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    boundPort_ = 0;
}

bool udp::isOpen() const { return fd_ >= 0; }
int udp::nativeHandle() const { return fd_; }

}  // namespace wirelay
