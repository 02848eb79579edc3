// The tcp socket over standalone Asio. Each object carries a private
// io_context: a listener uses it only to own its acceptor (the event loop
// serves a duplicate of the descriptor on its own context), a client runs it
// for one operation at a time with run_for(), which is how the connect and
// I/O time-outs are kept without blocking system calls.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "platform/wirelay/net/tcp.h"

#include <chrono>
#include <optional>

#include "platform/wirelay/net_exception.h"

namespace wirelay {

namespace {

std::string endpointText(const std::string& host, int port) {
    // IPv6 literals are written in brackets so the port stays readable.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace

struct tcp::Impl {
    enum class Stage { Created, Opened, Bound, Listening };

    bool listener = false;
    std::string address;
    int port = 0;
    int maxConnections = 0;
    int backlog = 0;
    Stage stage = Stage::Created;
    std::optional<asio::ip::tcp::endpoint> bindEndpoint;

    long connectTimeoutMs = DEFAULT_CONNECT_TIMEOUT_MS;
    long ioTimeoutMs = DEFAULT_IO_TIMEOUT_MS;
    bool nonBlocking = false;
    std::string peer;  // "host:port" of the connected peer, for messages

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::tcp::socket sock{io};

    std::string where() const { return endpointText(address, port); }

    // Runs the asynchronous operation that `start` begins for at most
    // timeoutMs (0: no limit). When the time is up, `cancel` aborts it and the
    // aborted completion is delivered; returns false then. The operation may
    // still have completed just before the cancel, so callers look at the
    // completion's result as well.
    template <typename Start, typename Cancel>
    bool runTimed(long timeoutMs, bool& done, Start start, Cancel cancel) {
        io.restart();
        start();
        if (timeoutMs > 0)
            io.run_for(std::chrono::milliseconds(timeoutMs));
        else
            io.run();
        if (done) return true;
        cancel();
        io.restart();
        io.run();  // delivers the aborted completion
        return false;
    }

    // One blocking send or receive under ioTimeoutMs: `start(handler)` starts
    // the asynchronous operation that completes through `handler`. A timeout
    // is thrown as "<what> <peer> timed out after N ms"; otherwise the
    // operation's error goes to `result` (the caller knows which ones are
    // failures) and the bytes moved are returned.
    template <typename Start>
    std::size_t timedTransfer(const char* what, asio::error_code& result, Start start) {
        bool done = false;
        std::size_t moved = 0;
        bool finished = runTimed(
            ioTimeoutMs, done,
            [&] {
                start([&](const asio::error_code& e, std::size_t n) {
                    result = e;
                    moved = n;
                    done = true;
                });
            },
            [&] {
                asio::error_code ignored;
                sock.cancel(ignored);
            });
        if (!finished && (result == asio::error::operation_aborted || !done))
            throw NetException(std::string(what) + " " + peer + " timed out after " + std::to_string(ioTimeoutMs) +
                               " ms");
        return moved;
    }
};

tcp::tcp() : impl_(std::make_unique<Impl>()) {}

tcp::tcp(const std::string& address, int port, int maxConnections, int backlog) : impl_(std::make_unique<Impl>()) {
    if (port < 0 || port > 65535)
        throw NetException("tcp listener " + endpointText(address, port) + ": port out of range 0..65535");
    if (backlog < 0) throw NetException("tcp listener " + endpointText(address, port) + ": negative backlog");
    impl_->listener = true;
    impl_->address = address;
    impl_->port = port;
    impl_->maxConnections = maxConnections;
    impl_->backlog = backlog;
}

tcp::~tcp() { close(); }

void tcp::open() {
    Impl& im = *impl_;
    if (!im.listener) throw NetException("tcp::open: not a listener");
    if (im.stage != Impl::Stage::Created) throw NetException("tcp::open: listener " + im.where() + " is already open");

    asio::error_code ec;
    asio::ip::address addr = asio::ip::make_address(im.address, ec);
    asio::ip::tcp::endpoint ep;
    if (!ec) {
        ep = asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(im.port));
    } else {
        // Not a literal address: a host name, or empty for the wildcard.
        asio::ip::tcp::resolver resolver(im.io);
        auto results = resolver.resolve(im.address, std::to_string(im.port),
                                        asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service,
                                        ec);
        if (ec || results.empty())
            throw NetException("cannot resolve listen address " + im.where() + ": " +
                               (ec ? ec.message() : std::string("no address")));
        ep = results.begin()->endpoint();
    }

    im.acceptor.open(ep.protocol(), ec);
    if (ec) throw NetException("cannot create listener for " + im.where() + ": " + ec.message());
    im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
        im.acceptor.close();
        throw NetException("cannot set SO_REUSEADDR on listener " + im.where() + ": " + ec.message());
    }
    im.bindEndpoint = ep;
    im.stage = Impl::Stage::Opened;
}

void tcp::bind() {
    Impl& im = *impl_;
    if (!im.listener) throw NetException("tcp::bind: not a listener");
    if (im.stage != Impl::Stage::Opened)
        throw NetException("tcp::bind: listener " + im.where() + " must be opened first and bound once");
    asio::error_code ec;
    im.acceptor.bind(*im.bindEndpoint, ec);
    if (ec) throw NetException("cannot bind " + im.where() + ": " + ec.message());
    im.stage = Impl::Stage::Bound;
}

void tcp::listen() {
    Impl& im = *impl_;
    if (!im.listener) throw NetException("tcp::listen: not a listener");
    if (im.stage != Impl::Stage::Bound)
        throw NetException("tcp::listen: listener " + im.where() + " must be bound first and listen once");
    asio::error_code ec;
    int backlog = im.backlog > 0 ? im.backlog : asio::socket_base::max_listen_connections;
    im.acceptor.listen(backlog, ec);
    if (ec) throw NetException("cannot listen on " + im.where() + ": " + ec.message());
    im.stage = Impl::Stage::Listening;
}

bool tcp::isListening() const { return impl_->listener && impl_->stage == Impl::Stage::Listening; }
bool tcp::isListener() const { return impl_->listener; }
const std::string& tcp::address() const { return impl_->address; }
int tcp::port() const { return impl_->port; }
int tcp::maxConnections() const { return impl_->maxConnections; }

int tcp::localPort() const {
    asio::error_code ec;
    if (impl_->acceptor.is_open()) {
        auto ep = impl_->acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }
    if (impl_->sock.is_open()) {
        auto ep = impl_->sock.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }
    return 0;
}

void tcp::setTimeouts(long connectMs, long ioMs) {
    if (connectMs < 0 || ioMs < 0) throw NetException("tcp::setTimeouts: negative time-out");
    impl_->connectTimeoutMs = connectMs;
    impl_->ioTimeoutMs = ioMs;
}

void tcp::connect(const std::string& host, int port, bool nonBlocking) {
    Impl& im = *impl_;
    const std::string target = endpointText(host, port);
    if (im.listener) throw NetException("tcp::connect: " + target + ": socket is a listener");
    if (im.sock.is_open()) throw NetException("tcp::connect: " + target + ": socket is already connected");
    if (port < 0 || port > 65535) throw NetException("cannot connect to " + target + ": port out of range 0..65535");

    asio::error_code ec;
    asio::ip::tcp::resolver resolver(im.io);
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw NetException("cannot resolve " + target + ": " + (ec ? ec.message() : std::string("no address")));

    bool done = false;
    asio::error_code result;
    bool finished = im.runTimed(
        im.connectTimeoutMs, done,
        [&] {
            asio::async_connect(im.sock, results, [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                result = e;
                done = true;
            });
        },
        [&] {
            // The ranged connect stops trying further addresses once the socket is closed.
            asio::error_code ignored;
            im.sock.close(ignored);
        });
    if (!finished) {
        asio::error_code ignored;
        im.sock.close(ignored);
        throw NetException("connect to " + target + " timed out after " + std::to_string(im.connectTimeoutMs) + " ms");
    }
    if (result) {
        asio::error_code ignored;
        im.sock.close(ignored);
        throw NetException("cannot connect to " + target + ": " + result.message());
    }
    im.sock.set_option(asio::ip::tcp::no_delay(true), ec);  // small request/reply exchanges
    im.nonBlocking = nonBlocking;
    if (nonBlocking) {
        im.sock.non_blocking(true, ec);
        if (ec) {
            asio::error_code ignored;
            im.sock.close(ignored);
            throw NetException("cannot make the socket to " + target + " non-blocking: " + ec.message());
        }
    }
    im.peer = target;
}

long tcp::sendData(const buffer& data, int flags) {
    Impl& im = *impl_;
    if (!im.sock.is_open()) throw NetException("tcp::sendData: socket is not connected");
    if (data.size() == 0) return 0;
    auto buf = asio::buffer(data.data(), data.size());
    const auto mflags = static_cast<asio::socket_base::message_flags>(flags);

    if (im.nonBlocking) {
        asio::error_code ec;
        std::size_t n = im.sock.send(buf, mflags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
        if (ec) throw NetException("send to " + im.peer + " failed: " + ec.message());
        return static_cast<long>(n);
    }

    asio::error_code result;
    const std::size_t sent =
        im.timedTransfer("send to", result, [&](auto handler) { im.sock.async_send(buf, mflags, handler); });
    if (result) throw NetException("send to " + im.peer + " failed: " + result.message());
    return static_cast<long>(sent);
}

long tcp::recvData(buffer& into, int flags) {
    Impl& im = *impl_;
    if (!im.sock.is_open()) throw NetException("tcp::recvData: socket is not connected");
    if (!into.writable()) throw NetException("tcp::recvData: the buffer is a read-only view");
    if (into.size() == 0) return 0;
    auto buf = asio::buffer(into.data(), into.size());
    const auto mflags = static_cast<asio::socket_base::message_flags>(flags);

    if (im.nonBlocking) {
        asio::error_code ec;
        std::size_t n = im.sock.receive(buf, mflags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
        if (ec == asio::error::eof) return 0;
        if (ec) throw NetException("receive from " + im.peer + " failed: " + ec.message());
        return static_cast<long>(n);
    }

    asio::error_code result;
    const std::size_t got =
        im.timedTransfer("receive from", result, [&](auto handler) { im.sock.async_receive(buf, mflags, handler); });
    if (result == asio::error::eof) return 0;
    if (result) throw NetException("receive from " + im.peer + " failed: " + result.message());
    return static_cast<long>(got);
}

bool tcp::isConnected() const { return !impl_->listener && impl_->sock.is_open(); }

void tcp::close() {
    if (!impl_) return;
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->sock.close(ignored);
    impl_->stage = Impl::Stage::Created;
    impl_->bindEndpoint.reset();
    impl_->nonBlocking = false;
}

bool tcp::isOpen() const { return impl_->acceptor.is_open() || impl_->sock.is_open(); }

int tcp::nativeHandle() const {
    if (impl_->acceptor.is_open()) return impl_->acceptor.native_handle();
    if (impl_->sock.is_open()) return impl_->sock.native_handle();
    return -1;
}

}  // namespace wirelay
