#pragma once
// KpasswdServer — serves a Krb5Kpasswd handler on one port over UDP and TCP
// (RFC 3244: a UDP datagram per request and reply; on TCP each message is
// preceded by its 4-octet big-endian length).
//
// One thread polls both sockets and every open TCP connection. Limits, so a
// peer cannot hold the service: at most MAX_CONNECTIONS TCP connections at
// once (more are closed at accept), a TCP request must be complete within
// REQUEST_DEADLINE_MS of the connection and at most MAX_MESSAGE octets, and
// each connection answers one request and closes. Over UDP a request that
// cannot be authenticated never draws a reply larger than itself (no
// amplification); such requests are dropped instead.
//
// Life: the constructor binds both sockets (throws std::runtime_error with
// the reason when it cannot), start() runs the thread, stop() (also from the
// destructor) ends it and closes everything. The handler must outlive it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace ombrel {

class Krb5Kpasswd;

class KpasswdServer {
public:
    static constexpr int MAX_CONNECTIONS = 64;
    static constexpr long REQUEST_DEADLINE_MS = 10000;
    static constexpr std::size_t MAX_MESSAGE = 65535;

    // `bind` is a numeric IPv4 or IPv6 address ("0.0.0.0" for all); `port`
    // 0 picks a free port (both sockets get the same one).
    KpasswdServer(Krb5Kpasswd& handler, const std::string& bind, int port);
    ~KpasswdServer();
    KpasswdServer(const KpasswdServer&) = delete;
    KpasswdServer& operator=(const KpasswdServer&) = delete;

    void start();
    void stop();
    int port() const { return port_; }

private:
    void serve();

    Krb5Kpasswd& handler_;
    int tcp_ = -1;
    int udp_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace ombrel
