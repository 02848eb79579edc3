#pragma once
// Fixtures for the Kerberos client tests: our KDC serving on a real TCP port
// of 127.0.0.1, and a small scripted TCP peer that stands in for a KDC (to
// count connections, record requests, forward them to the real KDC or send
// broken replies).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <mutex>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/client.h"
#include "krb5/kdc_frame.h"

namespace client_test {

using namespace kdc_test;

// ---- raw socket helpers ----------------------------------------------------------

inline bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool readExactly(int fd, std::size_t count, Bytes& out) {
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, out.data() + done, count - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One length-prefixed message, without its prefix.
inline bool readFrame(int fd, Bytes& message) {
    Bytes prefix;
    if (!readExactly(fd, kdcframe::LENGTH_SIZE, prefix)) return false;
    return readExactly(fd, kdcframe::readLength(prefix.data()), message);
}

inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- scripted peer -------------------------------------------------------------

// Listens on 127.0.0.1 (a free port) and runs `handler` for every accepted
// connection, one at a time, on its own thread; the connection is closed
// when the handler returns. Counts connections.
class ScriptedPeer {
public:
    using Handler = std::function<void(int fd)>;

    explicit ScriptedPeer(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
            throw std::runtime_error("ScriptedPeer: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

    // A handler that forwards each request to a KDC on `kdcPort` and records
    // the requests (unframed) in `log`.
    static Handler forwardTo(int kdcPort, std::vector<Bytes>* log = nullptr, std::mutex* logMutex = nullptr) {
        return [=](int fd) {
            Bytes request;
            if (!readFrame(fd, request)) return;
            if (log) {
                std::lock_guard lock(*logMutex);
                log->push_back(request);
            }
            const int up = connectLoopback(kdcPort);
            if (up < 0) return;
            Bytes reply;
            if (writeAll(up, kdcframe::frame(request)) && readFrame(up, reply)) writeAll(fd, kdcframe::frame(reply));
            ::close(up);
        };
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            handler_(fd);
            ::close(fd);
        }
    }

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The lines of captured standard error that come from the client ("Krb5Client: "
// and "KDC Error: "); the in-process KDC and the directory write their own.
inline std::string clientLines(const std::string& captured) {
    std::string out;
    std::size_t pos = 0;
    while (pos < captured.size()) {
        std::size_t end = captured.find('\n', pos);
        end = end == std::string::npos ? captured.size() : end + 1;
        const std::string line = captured.substr(pos, end - pos);
        if (line.rfind("Krb5Client: ", 0) == 0 || line.rfind("KDC Error: ", 0) == 0) out += line;
        pos = end;
    }
    return out;
}

// ---- our KDC on the network ------------------------------------------------------

// KdcTest's KDC (clock pinned to `clock`), listening on a free port of
// 127.0.0.1 and served on a thread until the test ends.
class NetKdcTest : public KdcTest {
protected:
    void serve() {
        startKdcQuietly();
        kdc->init();
        port = kdc->boundPort();
        loop = std::thread([this] { kdc->run(); });
    }
    void TearDown() override {
        if (kdc) kdc->stop();
        if (loop.joinable()) loop.join();
    }

    // A client of the KDC whose clock is the test's clock.
    Krb5Client client(int kdcPort = 0) {
        Krb5Client c("127.0.0.1", kdcPort ? kdcPort : port);
        c.setTimeSource([this] { return clock; });
        return c;
    }

    int port = 0;
    std::thread loop;
};

}  // namespace client_test
