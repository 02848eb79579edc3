// The event loop over standalone Asio.
//
// One io_context per loop, run by every I/O thread. Three kinds of work live
// on it:
//  - the control strand: the housekeeping timer and the shutdown;
//  - one strand per listener: its readiness waits and accepts; it owns the
//    acceptor and its retry timer;
//  - one strand per connection (Session): readiness waits, reads, writes and
//    every callback of that connection, so a connection never runs on two
//    threads at once;
//  - nothing else: callbacks run inline on the strand that delivered the I/O.
//
// A connection is served first on the thread that accepted it: the listener
// takes what is waiting, arms its next accept (which any other thread may then
// complete), and the last connection taken starts on this same thread once
// the listener's handler has returned, without waking another thread for it;
// any others taken in the same turn are posted, so idle threads share them.
// Waits are armed with operations that try at once (an accept, a receive)
// rather than bare readiness waits: the reactor reports readiness once per
// change and keeps no report for a socket nothing waits on, so a bare wait
// armed just after the socket was found empty could miss what arrived in
// between.
//
// Reads are reactor-style: the session waits for readability, then reads what
// the kernel holds straight into the con's receive buffer with non-blocking
// read_some calls. No read buffer is in flight while callbacks run, so a
// callback may reshape the receive buffer freely. Writes first send the send
// buffer from where it is with one non-blocking write (a reply usually goes
// out whole that way); what the kernel does not take then is copied into the
// session's own outgoing block and pushed with async_write_some until all of
// it is out; output appended meanwhile waits in the send buffer for the next
// round.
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
#include <sched.h>
#include <netdb.h>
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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/diag/diag.h"
#include "platform/wirelay/net/con.h"
#include "platform/wirelay/net/tcp.h"
#include "platform/wirelay/net/udp.h"
#include "platform/wirelay/net_exception.h"

namespace wirelay {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Bytes read from one connection per readiness turn before others get a go.
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t READ_TURN_LIMIT = 256 * 1024;
// Requests handled from one connection per turn before others get a go; the
// rest of its buffered input is handled in a later turn.
constexpr int REQUESTS_PER_TURN = 32;
// While this much output waits for the peer, no further input is read from it.
constexpr std::size_t OUTPUT_HIGH_WATER = 256 * 1024;
// An outgoing block that grew past this is released once written.
constexpr std::size_t KEEP_OUTGOING = 64 * 1024;
// A connection that has written its last reply waits at most this long for
// the peer to close before it is closed anyway.
constexpr long LINGER_LIMIT_MS = 5000;
constexpr long DEFAULT_TICK_MS = 1000;
// Waiting connections accepted in one turn of a listener.
constexpr int ACCEPT_BURST = 16;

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
        : acceptor(io, protocol, fd),
          retry(io),
          strand(asio::make_strand(io)),
          maxConnections(maxConnections),
          name(std::move(name)) {
        // accept() takes waiting connections itself only when that cannot block.
        asio::error_code ec;
        acceptor.non_blocking(true, ec);
        canBurst = !ec;
    }

    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;  // back-off after a failed accept (descriptors exhausted, ...)
    Strand strand;             // its waits, accepts and the closing at the shutdown
    const int maxConnections;  // <= 0: no limit
    std::atomic<int> active{0};
    const std::string name;
    // accept() takes the waiting connections itself (a non-blocking acceptor).
    bool canBurst = false;
};

// One UDP socket as the loop serves it (a duplicate of the udp's descriptor).
struct event::Datagrams {
    Datagrams(asio::io_context& io, const asio::ip::udp& protocol, int fd, std::string name)
        : sock(io, protocol, fd), strand(asio::make_strand(io)), name(std::move(name)) {}

    asio::ip::udp::socket sock;
    Strand strand;  // the readiness waits and the reads
    const std::string name;
    std::atomic<int> inFlight{0};
    std::mutex countMutex;
    std::unordered_map<std::string, int> perAddress;  // datagrams being handled, under countMutex
    std::vector<char> buffer = std::vector<char>(65536);  // strand only
    char peek[1] = {0};                                   // strand only: receive()'s look at the next datagram
};

struct event::Loop {
    Loop(event& owner, std::vector<socket*> sockets, int tickMs)
        : owner(owner),
          sockets(std::move(sockets)),
          tick(tickMs > 0 ? tickMs : DEFAULT_TICK_MS),
          control(asio::make_strand(io)),
          sweepTimer(io) {}

    void setup();
    // Takes the connections waiting (after `taken`, already accepted), arms
    // the listener's next accept and starts the sessions.
    void accept(Listener& listener, std::vector<std::shared_ptr<Session>> taken = {});
    void awaitConnection(Listener& listener);
    void retryLater(Listener& listener);
    // Registers the session of an accepted connection in `out` (Taken),
    // refuses it (Refused), or tells the listener to take no more now
    // (Stop: stopping, or a failed accept, after which it retries later).
    enum class Accepted { Taken, Refused, Stop };
    Accepted onAccepted(Listener& listener, const asio::error_code& ec, asio::ip::tcp::socket sock,
                        std::shared_ptr<Session>& out);
    // Starts accepted sessions: the last on this thread, the others wherever
    // a thread is free.
    void startSessions(std::vector<std::shared_ptr<Session>>& taken);
    void scheduleSweep();
    void sweep();
    void shutdown();
    void forget(Session& session);

    event& owner;
    std::vector<socket*> sockets;
    const std::chrono::milliseconds tick;
    std::atomic<long> idleMs{DEFAULT_IDLE_TIMEOUT_MS};
    std::atomic<long> quietMs{0};
    std::atomic<long> frameMs{0};  // 0: the idle limit
    std::atomic<long> writeMs{0};  // 0: the idle limit
    std::atomic<int> maxPerAddress{0};
    std::atomic<bool> evictAtLimit{false};

    struct Limits {
        long partial, stalled, linger, quiet;
    };
    Limits limits() const {
        const long idle = idleMs.load(std::memory_order_relaxed);
        const long frame = frameMs.load(std::memory_order_relaxed);
        const long write = writeMs.load(std::memory_order_relaxed);
        return Limits{frame > 0 ? frame : idle, write > 0 ? write : idle,
                      idle > 0 ? std::min(idle, LINGER_LIMIT_MS) : LINGER_LIMIT_MS,
                      quietMs.load(std::memory_order_relaxed)};
    }
    // A connection to close so that a newcomer can be served: the oldest
    // open one that is doing nothing useful (idle, a partial request, done
    // and lingering), else the oldest whose output the peer does not take;
    // only connections from `address` when it is not empty. Caller holds
    // sessionsMutex.
    std::shared_ptr<Session> evictionVictim(const std::string& address);
    std::unordered_map<std::string, int> perAddress;  // open connections per peer address, under sessionsMutex

    asio::io_context io;
    Strand control;
    asio::steady_timer sweepTimer;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<Datagrams>> datagrams;
    void receive(Datagrams& d);
    // One turn of a UDP socket: what it holds is read and handed out.
    void takeDatagrams(Datagrams& d);
    // Reads a batch into `handlers`; false when the batch was full (more may wait).
    bool drain(Datagrams& d, std::vector<std::function<void()>>& handlers);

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
    std::atomic<unsigned long> nextId{0};
};

struct event::Session : std::enable_shared_from_this<Session> {
    enum class State { Open, Draining, Lingering, Closed };

    Session(Loop& loop, Listener& listener, asio::ip::tcp::socket sock, std::shared_ptr<con> c, unsigned long id,
            std::string address)
        : loop(loop),
          listener(listener),
          sock(std::move(sock)),
          strand(asio::make_strand(loop.io)),
          conn(std::move(c)),
          api(conn->api() ? conn->api() : &loop.owner),
          id(id),
          handle(this->sock.native_handle()),
          address(std::move(address)) {}

    void start();
    void startRead();
    void onReadable(const asio::error_code& ec);
    bool dispatchRequests();  // true when a callback consumed input
    void notePartial(bool progress);
    void pump();
    void afterCallback(int result);
    void flush();
    // Sends what the send buffer holds with one non-blocking write; true
    // when that settled it: all of it went out (the ResponseEvent has been
    // called) or the connection failed and is closed.
    bool writeAtOnce();
    void writeSome();
    void onWritten(const asio::error_code& ec, std::size_t n);
    void finishDrain();
    void closeNow();
    void onIdle();
    bool expired(std::int64_t now, const Loop::Limits& limits) const;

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
    const std::string address;  // the peer's address without its port
    std::atomic<bool> evicting{false};

    // Strand-only state.
    State state = State::Open;
    bool peerEof = false;
    bool waitingRead = false;
    bool writing = false;
    std::vector<char> outgoing;
    std::size_t outgoingDone = 0;
    std::size_t writtenEarly = 0;  // of the output being written, sent by writeAtOnce
    char peekByte[1] = {0};        // startRead's look at what is waiting

    // Since when the session waits on the peer (0: not waiting); written on
    // the strand, read by the housekeeping round.
    std::atomic<std::int64_t> partialSince{0};  // unconsumed input, nothing new arriving
    // Quiet from the accept on: a connection not yet started, whose bytes no
    // read has taken, is doing nothing useful yet, and a newcomer at a limit
    // may take its place (else, with a burst of accepts still to start, none
    // of them could be chosen and the newcomer was refused).
    std::atomic<std::int64_t> quietSince{nowNs()};  // open, nothing received, nothing to write
    std::atomic<std::int64_t> stalledSince{0};  // output written, the peer not taking it
    std::atomic<std::int64_t> lingerSince{0};   // last reply out, waiting for the peer's close
};

// ---- Session -------------------------------------------------------------

void event::Session::start() {
    int r = call("ConnectEvent", [&] { return api->ConnectEvent(*conn, handle, id); });
    afterCallback(r);
    // A client usually sends its request right after connecting, so read
    // what is there now instead of first waiting for the reactor to report
    // it (a wake-up of another thread saved per connection); with nothing
    // there yet, this ends in the wait.
    if (state == State::Open)
        onReadable(asio::error_code());
    else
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
    // A peek rather than a readiness wait (see the top): it tries at once, so
    // bytes that came since the last read are never missed; they stay queued
    // for onReadable to read.
    sock.async_receive(asio::buffer(peekByte), asio::socket_base::message_peek,
                       asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                           // The end of the stream is read, and handled, by onReadable.
                           self->onReadable(ec == asio::error::eof ? asio::error_code() : ec);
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
        const bool progress = dispatchRequests();
        if (state == State::Closed) return;
        notePartial(progress);
        if (progress && state == State::Open && !conn->recvBuffer().empty())
            asio::post(strand, [self = shared_from_this()] { self->pump(); });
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

void event::Session::notePartial(bool progress) {
    // The partial-request timer runs from the first byte of the request
    // still incomplete: more bytes of the same request do not restart it, so
    // a peer cannot hold a connection by trickling.
    if (state != State::Open) return;
    if (conn->recvBuffer().empty())
        partialSince.store(0, std::memory_order_relaxed);
    else if (progress || partialSince.load(std::memory_order_relaxed) == 0)
        partialSince.store(nowNs(), std::memory_order_relaxed);
}

// Handles requests already buffered (after a turn's cap, or once output the
// peer was slow to take has gone out).
void event::Session::pump() {
    if (state != State::Open || conn->recvBuffer().empty() || pendingOutput() > OUTPUT_HIGH_WATER) return;
    const bool progress = dispatchRequests();
    if (state == State::Closed) return;
    notePartial(progress);
    if (progress && state == State::Open && !conn->recvBuffer().empty())
        asio::post(strand, [self = shared_from_this()] { self->pump(); });
}

bool event::Session::dispatchRequests() {
    condata<char>& in = conn->recvBuffer();
    bool progress = false;
    for (int handled = 0; state == State::Open && !in.empty() && handled < REQUESTS_PER_TURN; ++handled) {
        if (pendingOutput() > OUTPUT_HIGH_WATER) break;  // the peer is not reading: wait for it
        const std::size_t before = in.size();
        int r = call("RequestEvent", [&] { return api->RequestEvent(*conn, handle, before); });
        afterCallback(r);
        // One request per call: go on while the callback made progress.
        if (state != State::Open || in.size() >= before) break;
        progress = true;
    }
    return progress;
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
    if (writeAtOnce()) return;
    outgoing.assign(out.begin(), out.end());
    outgoingDone = 0;
    out.clear();
    writeSome();
}

bool event::Session::writeAtOnce() {
    condata<char>& out = conn->sendBuffer();
    asio::error_code ec;
    const std::size_t n = sock.write_some(asio::buffer(out.begin(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
        closeNow();
        return true;
    }
    quietSince.store(0, std::memory_order_relaxed);
    if (n < out.size()) {
        // The rest goes out as the peer takes it.
        out.consume(n);
        writtenEarly += n;
        return false;
    }
    out.clear();
    const std::size_t written = writtenEarly + n;
    writtenEarly = 0;
    int r = call("ResponseEvent", [&] { return api->ResponseEvent(*conn, handle, written); });
    afterCallback(r);
    return true;
}

void event::Session::writeSome() {
    writing = true;
    quietSince.store(0, std::memory_order_relaxed);
    // The write deadline covers the whole pending output, not each piece.
    if (stalledSince.load(std::memory_order_relaxed) == 0) stalledSince.store(nowNs(), std::memory_order_relaxed);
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
    const std::size_t written = writtenEarly + outgoing.size();
    writtenEarly = 0;
    if (outgoing.capacity() > KEEP_OUTGOING)
        std::vector<char>().swap(outgoing);
    else
        outgoing.clear();
    outgoingDone = 0;

    int r = call("ResponseEvent", [&] { return api->ResponseEvent(*conn, handle, written); });
    afterCallback(r);
    pump();       // requests buffered while output waited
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

bool event::Session::expired(std::int64_t now, const Loop::Limits& limits) const {
    auto waitedTooLong = [now](const std::atomic<std::int64_t>& since, long limitMs) {
        const std::int64_t t = since.load(std::memory_order_relaxed);
        return t != 0 && limitMs > 0 && now - t >= static_cast<std::int64_t>(limitMs) * 1000000;
    };
    return waitedTooLong(partialSince, limits.partial) || waitedTooLong(stalledSince, limits.stalled) ||
           waitedTooLong(lingerSince, limits.linger) || waitedTooLong(quietSince, limits.quiet);
}

void event::Session::onIdle() {
    if (state == State::Closed) return;
    if (evicting.load(std::memory_order_relaxed) || expired(nowNs(), loop.limits())) closeNow();
}

// ---- Loop ----------------------------------------------------------------

void event::Loop::setup() {
    for (socket* s : sockets) {
        if (auto* u = dynamic_cast<udp*>(s)) {
            const std::string name = u->address() + ":" + std::to_string(u->localPort()) + "/udp";
            if (!u->isBound()) throw NetException("event: the UDP socket " + name + " is not bound");
            int fd = ::fcntl(u->nativeHandle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw NetException("event: cannot duplicate " + name + ": " + std::strerror(errno));
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            const asio::ip::udp protocol = addr.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
            try {
                datagrams.push_back(std::make_unique<Datagrams>(io, protocol, fd, name));
            } catch (const std::exception& e) {
                ::close(fd);
                throw NetException("event: cannot serve " + name + ": " + e.what());
            }
            continue;
        }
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
        asio::post(listener->strand, [this, listener] { accept(*listener); });
    }
    for (auto& d : datagrams) {
        Datagrams* served = d.get();
        asio::post(served->strand, [this, served] { receive(*served); });
    }
    asio::post(control, [this] { scheduleSweep(); });
}

void event::Loop::accept(Listener& listener, std::vector<std::shared_ptr<Session>> taken) {
    // Connections already waiting are taken at once, a few per turn, rather
    // than one per reactor round (clients that connect for every request
    // arrive faster than one round each).
    bool drained = !listener.canBurst;
    bool stop = false;
    for (int i = 0; listener.canBurst && i < ACCEPT_BURST; ++i) {
        asio::error_code ec;
        asio::ip::tcp::socket sock(io);
        listener.acceptor.accept(sock, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            drained = true;
            break;
        }
        std::shared_ptr<Session> session;
        if (onAccepted(listener, ec, std::move(sock), session) == Accepted::Stop) {
            stop = true;  // stopping, or backing off after a failure
            break;
        }
        if (session) taken.push_back(std::move(session));
    }
    if (!stop) {
        if (drained)
            awaitConnection(listener);
        else  // a full turn may have left some waiting, which no readiness report announces
            asio::post(listener.strand, [this, &listener] { accept(listener); });
    }
    // The listener is not touched from here on: its next turn may run on
    // another thread already.
    startSessions(taken);
}

void event::Loop::startSessions(std::vector<std::shared_ptr<Session>>& taken) {
    if (taken.empty()) return;
    for (std::size_t i = 0; i + 1 < taken.size(); ++i)
        asio::post(taken[i]->strand, [session = taken[i]] { session->start(); });
    // The last runs on this thread as soon as the current handler returns.
    asio::defer(taken.back()->strand, [session = taken.back()] { session->start(); });
}

void event::Loop::awaitConnection(Listener& listener) {
    // An accept rather than a readiness wait: it first tries at once, under
    // the reactor's lock for the socket, so a connection that arrived since
    // the last attempt is never missed (a readiness report that comes while
    // nothing waits is not kept).
    listener.acceptor.async_accept(
        io, asio::bind_executor(listener.strand, [this, &listener](const asio::error_code& ec,
                                                                    asio::ip::tcp::socket sock) {
            std::vector<std::shared_ptr<Session>> taken(1);
            if (onAccepted(listener, ec, std::move(sock), taken.front()) == Accepted::Stop) return;
            if (!taken.front()) taken.clear();
            accept(listener, std::move(taken));
        }));
}

void event::Loop::retryLater(Listener& listener) {
    listener.retry.expires_after(tick);
    listener.retry.async_wait(asio::bind_executor(listener.strand, [this, &listener](const asio::error_code& e) {
        if (!e) accept(listener);
    }));
}

event::Loop::Accepted event::Loop::onAccepted(Listener& listener, const asio::error_code& ec,
                                              asio::ip::tcp::socket sock, std::shared_ptr<Session>& out) {
    if (ec == asio::error::operation_aborted) return Accepted::Stop;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return Accepted::Stop;
    }
    asio::error_code ignored;
    if (ec) {
        // Usually out of descriptors: wait a tick rather than spin.
        report("accept on " + listener.name + " failed: " + ec.message());
        retryLater(listener);
        return Accepted::Stop;
    }
    asio::error_code peerEc;
    const auto remote = sock.remote_endpoint(peerEc);
    const std::string address = peerEc ? std::string("unknown") : remote.address().to_string();
    {
        // At a limit a newcomer either takes the place of a connection that
        // does nothing useful (when eviction is on) or is closed at once.
        std::lock_guard<std::mutex> lock(sessionsMutex);
        const int perAddressLimit = maxPerAddress.load(std::memory_order_relaxed);
        auto counted = perAddress.find(address);
        const bool addressFull =
            perAddressLimit > 0 && counted != perAddress.end() && counted->second >= perAddressLimit;
        const bool listenerFull = listener.maxConnections > 0 && listener.active.load() >= listener.maxConnections;
        if (addressFull || listenerFull) {
            std::shared_ptr<Session> victim;
            if (evictAtLimit.load(std::memory_order_relaxed)) victim = evictionVictim(addressFull ? address : "");
            if (!victim) {
                sock.close(ignored);
                return Accepted::Refused;
            }
            victim->evicting.store(true, std::memory_order_relaxed);
            asio::post(victim->strand, [victim] { victim->onIdle(); });
        }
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
        return Accepted::Refused;
    }

    sock.non_blocking(true, ignored);
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    const unsigned long id = ++nextId;
    event::attach(*c, id, sock.native_handle(), peerEc ? std::string("unknown") : endpointText(remote));

    auto session = std::make_shared<Session>(*this, listener, std::move(sock), std::move(c), id, address);
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) {
            session->sock.close(ignored);
            return Accepted::Stop;
        }
        sessions.emplace(id, session);
        ++perAddress[address];
        listener.active.fetch_add(1);
    }
    out = std::move(session);
    return Accepted::Taken;
}

void event::Loop::receive(Datagrams& d) {
    // A peek at the next datagram rather than a readiness wait (see the
    // top): it tries at once, so one that came since the last read is
    // never missed. The datagram stays queued for drain to read.
    d.sock.async_receive(asio::buffer(d.peek), asio::socket_base::message_peek,
                         asio::bind_executor(d.strand, [this, &d](const asio::error_code& ec, std::size_t) {
                             if (ec == asio::error::operation_aborted) return;  // the shutdown
                             // Any other error (an ICMP report of an earlier
                             // reply) is taken by drain's read as well.
                             takeDatagrams(d);
                         }));
}

void event::Loop::takeDatagrams(Datagrams& d) {
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return;
    }
    std::vector<std::function<void()>> handlers;
    if (drain(d, handlers))
        receive(d);
    else  // a full batch may have left datagrams waiting, which no readiness report announces
        asio::post(d.strand, [this, &d] { takeDatagrams(d); });
    // The socket is not touched from here on: its next turn may run on
    // another thread already. As with connections, the last datagram is
    // handled on this thread once the current handler returns, the others
    // wherever a thread is free.
    for (std::size_t i = 0; i + 1 < handlers.size(); ++i) asio::post(io, std::move(handlers[i]));
    if (!handlers.empty()) asio::defer(io, std::move(handlers.back()));
}

bool event::Loop::drain(Datagrams& d, std::vector<std::function<void()>>& handlers) {
    const int fd = d.sock.native_handle();
    // A bounded batch per turn, so one busy socket does not starve the rest.
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, d.buffer.data(), d.buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return true;  // nothing more now (or an error the next wait reports)
        if (static_cast<std::size_t>(n) > d.buffer.size()) continue;  // truncated: no request is that long
        std::string address = "unknown";
        std::string peer = "unknown";
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLen, host, sizeof host, port, sizeof port,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            address = host;
            peer = from.ss_family == AF_INET6 ? "[" + address + "]:" + port : address + ":" + port;
        }
        if (d.inFlight.load() >= MAX_DATAGRAMS_IN_FLIGHT) continue;
        const int perAddressLimit = maxPerAddress.load(std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(d.countMutex);
            int& count = d.perAddress[address];
            if (perAddressLimit > 0 && count >= perAddressLimit) continue;
            ++count;
        }
        d.inFlight.fetch_add(1);
        std::string data(d.buffer.data(), static_cast<std::size_t>(n));
        handlers.push_back([this, &d, data = std::move(data), from, fromLen, address = std::move(address),
                            peer = std::move(peer)]() mutable {
            std::string reply;
            try {
                owner.DatagramEvent(data.data(), data.size(), peer, reply);
            } catch (const std::exception& e) {
                report("datagram from " + peer + " on " + d.name + ": handling failed: " + e.what());
                reply.clear();
            } catch (...) {
                report("datagram from " + peer + " on " + d.name + ": handling failed with an unknown exception");
                reply.clear();
            }
            if (!reply.empty())
                ::sendto(d.sock.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&from), fromLen);
            {
                std::lock_guard<std::mutex> lock(d.countMutex);
                auto it = d.perAddress.find(address);
                if (it != d.perAddress.end() && --it->second <= 0) d.perAddress.erase(it);
            }
            d.inFlight.fetch_sub(1);
        });
    }
    return false;
}

void event::Loop::scheduleSweep() {
    sweepTimer.expires_after(tick);
    sweepTimer.async_wait(asio::bind_executor(control, [this](const asio::error_code& ec) {
        if (!ec) sweep();
    }));
}

void event::Loop::sweep() {
    const std::int64_t now = nowNs();
    const Limits l = limits();
    std::vector<std::shared_ptr<Session>> due;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        if (stopping) return;
        for (auto& [id, s] : sessions)
            if (s->expired(now, l)) due.push_back(s);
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
    sweepTimer.cancel();
    for (auto& l : listeners) {
        Listener* listener = l.get();
        asio::post(listener->strand, [listener] {
            asio::error_code e;
            listener->acceptor.close(e);
            listener->retry.cancel();
        });
    }
    // The UDP sockets stay open until the loop has returned (handlers still
    // running may send on them); only their waits end now.
    for (auto& d : datagrams) {
        Datagrams* served = d.get();
        asio::post(served->strand, [served] {
            asio::error_code e;
            served->sock.cancel(e);
        });
    }
    for (auto& s : open) asio::post(s->strand, [s] { s->closeNow(); });
}

void event::Loop::forget(Session& session) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    if (sessions.erase(session.id) == 0) return;
    session.listener.active.fetch_sub(1);
    auto counted = perAddress.find(session.address);
    if (counted != perAddress.end() && --counted->second <= 0) perAddress.erase(counted);
}

std::shared_ptr<event::Session> event::Loop::evictionVictim(const std::string& address) {
    // Tier 0: idle, a partial request, or lingering after the last reply.
    // Tier 1: output the peer has not taken (a peer that does not read).
    std::shared_ptr<Session> best;
    int bestTier = 2;
    for (auto& [id, s] : sessions) {
        if (s->evicting.load(std::memory_order_relaxed)) continue;
        if (!address.empty() && s->address != address) continue;
        int tier;
        if (s->quietSince.load(std::memory_order_relaxed) != 0 || s->partialSince.load(std::memory_order_relaxed) != 0 ||
            s->lingerSince.load(std::memory_order_relaxed) != 0)
            tier = 0;
        else if (s->stalledSince.load(std::memory_order_relaxed) != 0)
            tier = 1;
        else
            continue;  // serving a request right now
        if (tier < bestTier || (tier == bestTier && s->id < best->id)) {
            best = s;
            bestTier = tier;
        }
    }
    return best;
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
            loop.datagrams.clear();
            throw;
        }
        loop.running = true;
    }

    if (threads == 0) {
        // The CPUs this process may run on (taskset, cpusets), not all the
        // machine has: more threads than those only take turns.
        unsigned long cores = std::thread::hardware_concurrency();
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned long>(CPU_COUNT(&allowed));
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
    loop.datagrams.clear();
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

void event::setFrameTimeout(long ms) {
    if (ms < 0) throw NetException("event: negative frame time-out");
    loop_->frameMs.store(ms, std::memory_order_relaxed);
}

void event::setWriteTimeout(long ms) {
    if (ms < 0) throw NetException("event: negative write time-out");
    loop_->writeMs.store(ms, std::memory_order_relaxed);
}

void event::setMaxConnectionsPerAddress(int n) { loop_->maxPerAddress.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void event::setEvictAtLimit(bool evict) { loop_->evictAtLimit.store(evict, std::memory_order_relaxed); }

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
