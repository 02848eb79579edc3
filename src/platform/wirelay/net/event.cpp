// The event loop over standalone Asio.
//
// One io_context per loop, run by every I/O thread. Three kinds of work live
// on it:
//  - the control strand: the accept loops of the listeners, the housekeeping
//    timer and the shutdown; it owns the acceptors and the timers;
//  - one strand per connection (Session): readiness waits, reads, writes and
//    every callback of that connection, so a connection never runs on two
//    threads at once;
//  - nothing else: callbacks run inline on the strand that delivered the I/O.
//
// Reads are reactor-style: the session waits for readability, then reads what
// the kernel holds straight into the con's receive buffer with non-blocking
// read_some calls. No read buffer is in flight while callbacks run, so a
// callback may reshape the receive buffer freely. Writes copy the send buffer
// into the session's own outgoing block and push it with async_write_some
// until all of it is out; output appended meanwhile waits in the send buffer
// for the next round.
//
// A session's life: Open (requests are delivered) → Draining (close
// requested after the output, or the peer ended its stream: no further
// requests, output still written) → Lingering (output written and our side
// shut down; input is read and dropped until the peer closes, so the kernel
// does not reset the connection under a reply the peer has not read yet) →
// Closed. closeNow() may jump to Closed from anywhere and is the only place
// that calls DisconnectEvent.
//
// Time-outs are kept without a timer per connection: a session publishes, in
// atomics, since when it has waited on the peer (partial input, unmoving
// output, lingering); the housekeeping timer compares those with the clock
// every tick and posts a close to the sessions that have waited too long,
// which check again on their own strand before closing.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "platform/wirelay/net/event.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/diag/diag.h"
#include "platform/wirelay/net/con.h"
#include "platform/wirelay/net/tcp.h"
#include "platform/wirelay/net_exception.h"

namespace wirelay {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Bytes read from one connection per readiness turn before others get a go.
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t READ_TURN_LIMIT = 256 * 1024;
// While this much output waits for the peer, no further input is read from it.
constexpr std::size_t OUTPUT_HIGH_WATER = 256 * 1024;
// An outgoing block that grew past this is released once written.
constexpr std::size_t KEEP_OUTGOING = 64 * 1024;
// A connection that has written its last reply waits at most this long for
// the peer to close before it is closed anyway.
constexpr long LINGER_LIMIT_MS = 5000;
constexpr long DEFAULT_TICK_MS = 1000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report(const std::string& line) {
    ombrel::diag::emit("wirelay", "wirelay: " + line);
}

// The loop whose I/O thread this is, to catch a loop being stopped and waited
// for (or destroyed) from its own callbacks, which could never finish.
thread_local const void* tl_servingLoop = nullptr;

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    const std::string host = ep.address().to_string();
    if (ep.address().is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
    return host + ":" + std::to_string(ep.port());
}

}  // namespace

// One listening socket as the loop serves it: a duplicate of the tcp's
// descriptor, so ending the loop leaves the tcp object listening.
struct event::Listener {
    Listener(asio::io_context& io, const asio::ip::tcp& protocol, int fd, int maxConnections, std::string name)
        : acceptor(io, protocol, fd), retry(io), maxConnections(maxConnections), name(std::move(name)) {}

    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;  // back-off after a failed accept (descriptors exhausted, ...)
    const int maxConnections;  // <= 0: no limit
    std::atomic<int> active{0};
    const std::string name;
};

struct event::Loop {
    Loop(event& owner, std::vector<socket*> sockets, int tickMs)
        : owner(owner),
          sockets(std::move(sockets)),
          tick(tickMs > 0 ? tickMs : DEFAULT_TICK_MS),
          control(asio::make_strand(io)),
          sweepTimer(io) {}

    void setup();
    void accept(Listener& listener);
    void onAccepted(Listener& listener, const asio::error_code& ec, asio::ip::tcp::socket sock);
    void scheduleSweep();
    void sweep();
    void shutdown();
    void forget(Session& session);

    event& owner;
    std::vector<socket*> sockets;
    const std::chrono::milliseconds tick;
    std::atomic<long> idleMs{DEFAULT_IDLE_TIMEOUT_MS};
    std::atomic<long> quietMs{0};

    asio::io_context io;
    Strand control;
    asio::steady_timer sweepTimer;
    std::vector<std::unique_ptr<Listener>> listeners;

    // Run state, guarded by stateMutex.
    mutable std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool running = false;
    bool stopRequested = false;

    // Open connections, guarded by sessionsMutex. `stopping` is set once the
    // shutdown has begun; no session is added after that.
    mutable std::mutex sessionsMutex;
    std::unordered_map<unsigned long, std::shared_ptr<Session>> sessions;
    bool stopping = false;
    unsigned long nextId = 0;  // control strand only
};

struct event::Session : std::enable_shared_from_this<Session> {
    enum class State { Open, Draining, Lingering, Closed };

    Session(Loop& loop, Listener& listener, asio::ip::tcp::socket sock, std::shared_ptr<con> c, unsigned long id)
        : loop(loop),
          listener(listener),
          sock(std::move(sock)),
          strand(asio::make_strand(loop.io)),
          conn(std::move(c)),
          api(conn->api() ? conn->api() : &loop.owner),
          id(id),
          handle(this->sock.native_handle()) {}

    void start();
    void startRead();
    void onReadable(const asio::error_code& ec);
    void dispatchRequests();
    void afterCallback(int result);
    void flush();
    void writeSome();
    void onWritten(const asio::error_code& ec, std::size_t n);
    void finishDrain();
    void closeNow();
    void onIdle();
    bool expired(std::int64_t now, long idleMs, long quietMs) const;

    std::size_t pendingOutput() const { return (outgoing.size() - outgoingDone) + conn->sendBuffer().size(); }

    template <typename F>
    int call(const char* what, F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            report("connection " + std::to_string(id) + ": " + what + " failed: " + e.what());
        } catch (...) {
            report("connection " + std::to_string(id) + ": " + what + " failed with an unknown exception");
        }
        return -1;
    }

    Loop& loop;
    Listener& listener;
    asio::ip::tcp::socket sock;
    Strand strand;
    std::shared_ptr<con> conn;
    eventapi* api;
    const unsigned long id;
    const int handle;

    // Strand-only state.
    State state = State::Open;
    bool peerEof = false;
    bool waitingRead = false;
    bool writing = false;
    std::vector<char> outgoing;
    std::size_t outgoingDone = 0;

    // Since when the session waits on the peer (0: not waiting); written on
    // the strand, read by the housekeeping round.
    std::atomic<std::int64_t> partialSince{0};  // unconsumed input, nothing new arriving
    std::atomic<std::int64_t> quietSince{0};    // open, nothing received, nothing to write
    std::atomic<std::int64_t> stalledSince{0};  // output written, the peer not taking it
    std::atomic<std::int64_t> lingerSince{0};   // last reply out, waiting for the peer's close
};

// ---- Session -------------------------------------------------------------

void event::Session::start() {
    int r = call("ConnectEvent", [&] { return api->ConnectEvent(*conn, handle, id); });
    afterCallback(r);
    startRead();
}

void event::Session::startRead() {
    // Open with nothing received and nothing to write: the quiet limit runs.
    if (state == State::Open && conn->recvBuffer().empty() && !writing && pendingOutput() == 0 &&
        quietSince.load(std::memory_order_relaxed) == 0)
        quietSince.store(nowNs(), std::memory_order_relaxed);
    if (state == State::Closed || waitingRead || peerEof) return;
    if (state == State::Open && pendingOutput() > OUTPUT_HIGH_WATER) {
        // Backpressure: the peer is not reading our replies, so its requests
        // wait in the kernel. The output stall timer covers this state.
        partialSince.store(0, std::memory_order_relaxed);
        return;
    }
    if (state == State::Open && !conn->recvBuffer().empty() && partialSince.load(std::memory_order_relaxed) == 0)
        partialSince.store(nowNs(), std::memory_order_relaxed);
    waitingRead = true;
    sock.async_wait(asio::socket_base::wait_read,
                    asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec) {
                        self->onReadable(ec);
                    }));
}

void event::Session::onReadable(const asio::error_code& ec) {
    waitingRead = false;
    if (state == State::Closed) return;
    if (ec) {
        closeNow();
        return;
    }

    std::size_t total = 0;
    bool gotEof = false;
    condata<char>& in = conn->recvBuffer();
    while (total < READ_TURN_LIMIT) {
        asio::error_code rec;
        std::size_t n;
        if (state == State::Open) {
            char* room = in.prepare(READ_CHUNK);
            n = sock.read_some(asio::buffer(room, READ_CHUNK), rec);
            if (!rec) in.commit(n);
        } else {
            // No further requests are taken: read and drop.
            char scratch[4096];
            n = sock.read_some(asio::buffer(scratch), rec);
        }
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec == asio::error::eof) {
            gotEof = true;
            break;
        }
        if (rec) {
            closeNow();
            return;
        }
        total += n;
        if (n < READ_CHUNK) break;  // the kernel had no more just now
    }

    if (total > 0) quietSince.store(0, std::memory_order_relaxed);
    if (state == State::Open && total > 0) {
        dispatchRequests();
        if (state == State::Closed) return;
        if (state == State::Open)
            partialSince.store(conn->recvBuffer().empty() ? 0 : nowNs(), std::memory_order_relaxed);
    }

    if (gotEof) {
        // The peer sends nothing more; finish what it asked for, then close.
        peerEof = true;
        partialSince.store(0, std::memory_order_relaxed);
        if (state == State::Open) state = State::Draining;
        if (state == State::Lingering || (!writing && conn->sendBuffer().empty())) {
            closeNow();
            return;
        }
        flush();
        return;
    }
    startRead();
}

void event::Session::dispatchRequests() {
    condata<char>& in = conn->recvBuffer();
    while (state == State::Open && !in.empty()) {
        const std::size_t before = in.size();
        int r = call("RequestEvent", [&] { return api->RequestEvent(*conn, handle, before); });
        afterCallback(r);
        // One request per call: go on while the callback made progress.
        if (state != State::Open || in.size() >= before) break;
    }
}

void event::Session::afterCallback(int result) {
    if (state == State::Closed) return;
    const con::CloseMode mode = conn->closeMode();
    if (result < 0 || mode == con::CloseMode::Now) {
        closeNow();
        return;
    }
    if (mode == con::CloseMode::AfterSend && state == State::Open) {
        state = State::Draining;
        partialSince.store(0, std::memory_order_relaxed);
        conn->recvBuffer().clear();
    }
    flush();
}

void event::Session::flush() {
    if (state == State::Closed || writing) return;
    condata<char>& out = conn->sendBuffer();
    if (out.empty()) {
        if (state == State::Draining) finishDrain();
        return;
    }
    outgoing.assign(out.begin(), out.end());
    outgoingDone = 0;
    out.clear();
    writeSome();
}

void event::Session::writeSome() {
    writing = true;
    quietSince.store(0, std::memory_order_relaxed);
    stalledSince.store(nowNs(), std::memory_order_relaxed);
    sock.async_write_some(
        asio::buffer(outgoing.data() + outgoingDone, outgoing.size() - outgoingDone),
        asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            self->onWritten(ec, n);
        }));
}

void event::Session::onWritten(const asio::error_code& ec, std::size_t n) {
    writing = false;
    if (state == State::Closed) return;
    if (ec) {
        closeNow();
        return;
    }
    outgoingDone += n;
    if (outgoingDone < outgoing.size()) {
        writeSome();
        return;
    }
    stalledSince.store(0, std::memory_order_relaxed);
    const std::size_t written = outgoing.size();
    if (outgoing.capacity() > KEEP_OUTGOING)
        std::vector<char>().swap(outgoing);
    else
        outgoing.clear();
    outgoingDone = 0;

    int r = call("ResponseEvent", [&] { return api->ResponseEvent(*conn, handle, written); });
    afterCallback(r);
    startRead();  // reading may have paused for backpressure
}

void event::Session::finishDrain() {
    if (peerEof) {
        closeNow();
        return;
    }
    state = State::Lingering;
    asio::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    conn->recvBuffer().clear();
    lingerSince.store(nowNs(), std::memory_order_relaxed);
    startRead();
}

void event::Session::closeNow() {
    if (state == State::Closed) return;
    state = State::Closed;
    partialSince.store(0, std::memory_order_relaxed);
    quietSince.store(0, std::memory_order_relaxed);
    stalledSince.store(0, std::memory_order_relaxed);
    lingerSince.store(0, std::memory_order_relaxed);
    asio::error_code ignored;
    sock.close(ignored);  // pending waits and writes complete as aborted
    loop.forget(*this);
    call("DisconnectEvent", [&] { return api->DisconnectEvent(*conn, handle, id); });
    // The con goes with the session once the aborted completions holding it have run.
}

bool event::Session::expired(std::int64_t now, long idleMs, long quietMs) const {
    auto waitedTooLong = [now](const std::atomic<std::int64_t>& since, long limitMs) {
        const std::int64_t t = since.load(std::memory_order_relaxed);
        return t != 0 && limitMs > 0 && now - t >= static_cast<std::int64_t>(limitMs) * 1000000;
    };
    const long lingerMs = idleMs > 0 ? std::min(idleMs, LINGER_LIMIT_MS) : LINGER_LIMIT_MS;
    return waitedTooLong(partialSince, idleMs) || waitedTooLong(stalledSince, idleMs) ||
           waitedTooLong(lingerSince, lingerMs) || waitedTooLong(quietSince, quietMs);
}

void event::Session::onIdle() {
    if (state == State::Closed) return;
    if (expired(nowNs(), loop.idleMs.load(std::memory_order_relaxed), loop.quietMs.load(std::memory_order_relaxed)))
        closeNow();
}

// ---- Loop ----------------------------------------------------------------

void event::Loop::setup() {
    for (socket* s : sockets) {
        auto* t = dynamic_cast<tcp*>(s);
        if (t == nullptr || !t->isListening())
            throw NetException("event: a socket handed to the loop is not a listening tcp socket");
        const std::string name = t->address() + ":" + std::to_string(t->localPort());
        int fd = ::fcntl(t->nativeHandle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw NetException("event: cannot duplicate the listener " + name + ": " + std::strerror(errno));
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            const int err = errno;
            ::close(fd);
            throw NetException("event: cannot read the address of listener " + name + ": " + std::strerror(err));
        }
        const asio::ip::tcp protocol = addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
        try {
            listeners.push_back(std::make_unique<Listener>(io, protocol, fd, t->maxConnections(), name));
        } catch (const std::exception& e) {
            ::close(fd);
            throw NetException("event: cannot serve listener " + name + ": " + e.what());
        }
    }
    for (auto& l : listeners) {
        Listener* listener = l.get();
        asio::post(control, [this, listener] { accept(*listener); });
    }
    asio::post(control, [this] { scheduleSweep(); });
}

void event::Loop::accept(Listener& listener) {
    listener.acceptor.async_accept(
        io, asio::bind_executor(control, [this, &listener](const asio::error_code& ec, asio::ip::tcp::socket sock) {
            onAccepted(listener, ec, std::move(sock));
        }));
}

void event::Loop::onAccepted(Listener& listener, const asio::error_code& ec, asio::ip::tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return;
    }
    asio::error_code ignored;
    if (ec) {
        // Usually out of descriptors: wait a tick rather than spin.
        report("accept on " + listener.name + " failed: " + ec.message());
        listener.retry.expires_after(tick);
        listener.retry.async_wait(asio::bind_executor(control, [this, &listener](const asio::error_code& e) {
            if (!e) accept(listener);
        }));
        return;
    }
    if (listener.maxConnections > 0 && listener.active.load() >= listener.maxConnections) {
        sock.close(ignored);
        accept(listener);
        return;
    }

    std::shared_ptr<con> c;
    try {
        owner.CreateConnection(c);
    } catch (const std::exception& e) {
        report("CreateConnection failed: " + std::string(e.what()));
        c.reset();
    } catch (...) {
        report("CreateConnection failed with an unknown exception");
        c.reset();
    }
    if (!c) {
        sock.close(ignored);
        accept(listener);
        return;
    }

    sock.non_blocking(true, ignored);
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::error_code peerEc;
    const auto remote = sock.remote_endpoint(peerEc);
    const unsigned long id = ++nextId;
    event::attach(*c, id, sock.native_handle(), peerEc ? std::string("unknown") : endpointText(remote));

    auto session = std::make_shared<Session>(*this, listener, std::move(sock), std::move(c), id);
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) {
            session->sock.close(ignored);
            return;
        }
        sessions.emplace(id, session);
        listener.active.fetch_add(1);
    }
    asio::post(session->strand, [session] { session->start(); });
    accept(listener);
}

void event::Loop::scheduleSweep() {
    sweepTimer.expires_after(tick);
    sweepTimer.async_wait(asio::bind_executor(control, [this](const asio::error_code& ec) {
        if (!ec) sweep();
    }));
}

void event::Loop::sweep() {
    const std::int64_t now = nowNs();
    const long idle = idleMs.load(std::memory_order_relaxed);
    const long quiet = quietMs.load(std::memory_order_relaxed);
    std::vector<std::shared_ptr<Session>> due;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return;
        for (auto& [id, s] : sessions)
            if (s->expired(now, idle, quiet)) due.push_back(s);
    }
    for (auto& s : due) asio::post(s->strand, [s] { s->onIdle(); });
    scheduleSweep();
}

void event::Loop::shutdown() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return;
        stopping = true;
        open.reserve(sessions.size());
        for (auto& [id, s] : sessions) open.push_back(s);
    }
    asio::error_code ignored;
    sweepTimer.cancel();
    for (auto& l : listeners) {
        l->acceptor.close(ignored);
        l->retry.cancel();
    }
    for (auto& s : open) asio::post(s->strand, [s] { s->closeNow(); });
}

void event::Loop::forget(Session& session) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    if (sessions.erase(session.id) != 0) session.listener.active.fetch_sub(1);
}

// ---- event ---------------------------------------------------------------

event::event(std::vector<socket*> listeners, int tickMs)
    : loop_(std::make_unique<Loop>(*this, std::move(listeners), tickMs)) {}

event::~event() {
    if (tl_servingLoop == loop_.get()) {
        report("event loop destroyed from one of its own I/O threads; it can never stop");
        std::terminate();
    }
    stop();
    std::unique_lock<std::mutex> lock(loop_->stateMutex);
    loop_->stateChanged.wait(lock, [this] { return !loop_->running; });
}

void event::stopAndWait() {
    if (tl_servingLoop == loop_.get())
        throw NetException("event: stopAndWait called from one of the loop's own I/O threads");
    stop();
    std::unique_lock<std::mutex> lock(loop_->stateMutex);
    loop_->stateChanged.wait(lock, [this] { return !loop_->running; });
}

void event::runEventloop(unsigned long threads) {
    Loop& loop = *loop_;
    {
        std::lock_guard<std::mutex> lock(loop.stateMutex);
        if (loop.running) throw NetException("event: the loop is already running");
        if (loop.stopRequested) return;
        try {
            loop.setup();  // a stop() from now on finds the accept loops to end
        } catch (...) {
            loop.listeners.clear();
            throw;
        }
        loop.running = true;
    }

    if (threads == 0) {
        const unsigned long cores = std::thread::hardware_concurrency();
        threads = std::clamp<unsigned long>(cores, 1, MAX_AUTO_THREADS);
    }
    threads = std::min(threads, MAX_THREADS);

    auto serve = [&loop] {
        tl_servingLoop = &loop;
        struct Reset {
            ~Reset() { tl_servingLoop = nullptr; }
        } reset;
        for (;;) {
            try {
                loop.io.run();
                return;
            } catch (const std::exception& e) {
                report(std::string("event loop handler failed: ") + e.what());
            } catch (...) {
                report("event loop handler failed with an unknown exception");
            }
        }
    };

    std::vector<std::thread> pool;
    try {
        for (unsigned long i = 1; i < threads; ++i) pool.emplace_back(serve);
    } catch (const std::exception& e) {
        report(std::string("cannot start I/O thread: ") + e.what() + "; serving on fewer threads");
    }
    serve();
    for (auto& t : pool) t.join();

    {
        std::lock_guard<std::mutex> lock(loop.sessionsMutex);
        loop.sessions.clear();
    }
    loop.listeners.clear();
    {
        std::lock_guard<std::mutex> lock(loop.stateMutex);
        loop.running = false;
    }
    loop.stateChanged.notify_all();
}

void event::stop() {
    {
        std::lock_guard<std::mutex> lock(loop_->stateMutex);
        if (loop_->stopRequested) return;
        loop_->stopRequested = true;
    }
    asio::post(loop_->control, [loop = loop_.get()] { loop->shutdown(); });
}

void event::setIdleTimeout(long ms) {
    if (ms < 0) throw NetException("event: negative idle time-out");
    loop_->idleMs.store(ms, std::memory_order_relaxed);
}

long event::idleTimeout() const { return loop_->idleMs.load(std::memory_order_relaxed); }

void event::setQuietTimeout(long ms) {
    if (ms < 0) throw NetException("event: negative quiet time-out");
    loop_->quietMs.store(ms, std::memory_order_relaxed);
}

long event::quietTimeout() const { return loop_->quietMs.load(std::memory_order_relaxed); }

std::size_t event::connectionCount() const {
    std::lock_guard<std::mutex> lock(loop_->sessionsMutex);
    return loop_->sessions.size();
}

bool event::isRunning() const {
    std::lock_guard<std::mutex> lock(loop_->stateMutex);
    return loop_->running;
}

void event::attach(con& c, unsigned long id, int handle, std::string peer) {
    c.id_ = id;
    c.handle_ = handle;
    c.peer_ = std::move(peer);
}

}  // namespace wirelay
