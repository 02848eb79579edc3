/*
 * Accepts TCP connections for a storage node and answers framed requests on pieces, leases and
 * node status. run() owns the listener and starts one thread per connection; serve() takes that
 * thread through the handshake, a connection slot and then a loop of receive, dispatch and send.
 * mutex_ guards the connection list, the store table and the listening state, while
 * failures_mutex_ guards the folded log lines. stop() sets the flag, wakes the poll and shuts the
 * channels down; reap() then joins the threads.
 */
#include "platform/stripefold/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/diag/diag.h"
#include "platform/stripefold/channel.h"
#include "platform/stripefold/crypto.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/handshake.h"
#include "platform/stripefold/socket_io.h"
#include "platform/wirelay/bytes.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::byte_reader;
using wirelay::byte_writer;
using wirelay::NetException;

// Held by unique_ptr, so its address stays the same while the pointer moves from connections_ to
// reap()'s list. The connection's thread keeps a reference to it, so it may be destroyed only
// after that thread is joined.
struct server::connection {
    std::unique_ptr<channel> ch;
    std::string peer;     // address and port
    // Ports are left out, so several connections from one host count together towards the limit
    // per address and can fill the same piece in parts.
    std::string address;  // address only
    std::thread thread;
    // Set by the connection's own thread as its last step; reap() takes it as the sign that a join
    // will not wait long.
    std::atomic<bool> done{false};
    // Set under mutex_ once the handshake is accepted and a slot is free. Until then the
    // connection counts against the unauthenticated limits in run().
    std::atomic<bool> authenticated{false};
};

namespace {

// Bytes of pieces arriving in parts that a node holds at once, at most.
constexpr std::size_t MAX_ASSEMBLING_BYTES = std::size_t{256} << 20;

// serve() receives the same number of leading bytes for both kinds. A PUT has group 8, index 4,
// version 8, fence key 8 and fence 8, which is 36; a PUT_PART has group 8, index 4, version 8,
// size 4, offset 4 and fence key 8, also 36, and its fence follows as the first 8 bytes of the
// rest.
static_assert(wire::PUT_PART_HEAD_SIZE == wire::PUT_FIXED_SIZE, "a PUT_PART's fixed fields are read as a PUT's");

// A reply: a small head plus piece bytes sent without copying.
struct reply {
    // Starts with the status byte; the fields of the answer are appended after it.
    std::vector<std::uint8_t> head;
    // Piece bytes to send, each after its head: views into memory that
    // `keep` holds.
    std::vector<std::span<const std::uint8_t>> piece_bytes;
    // Entry i belongs to piece_bytes[i], so the two must grow together, as add_piece() makes them
    // do.
    std::vector<std::vector<std::uint8_t>> piece_heads;
    std::vector<std::shared_ptr<const bytes>> keep;
};

// The text follows the status byte without a length, so it runs to the end of the frame:
// "malformed request" has 17 characters and makes a head of 18 bytes.
reply error_reply(wire::status st, std::string_view text) {
    reply r;
    r.head.resize(1 + text.size());
    r.head[0] = static_cast<std::uint8_t>(st);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(r.head.data() + 1, text.data(), text.size());
    return r;
}

// One piece of a GET or RANGE reply: its index, version, tombstone flag and
// sizes (u32 each), then its bytes, sent from the memory `owner` keeps.
void add_piece(reply& r, std::uint32_t index, std::uint64_t version, bool tombstone,
               std::initializer_list<std::size_t> sizes, std::span<const std::uint8_t> piece,
               std::shared_ptr<const bytes> owner) {
    // The writer appends to the new element through a reference, so this head must be finished
    // before another emplace_back can move the elements.
    byte_writer h(r.piece_heads.emplace_back());
    h.u32(index);
    h.u64(version);
    h.u8(tombstone ? 1 : 0);
    for (std::size_t n : sizes) h.u32(static_cast<std::uint32_t>(n));
    r.piece_bytes.push_back(piece);
    // Without this the view pushed above would dangle once the caller's list of pieces goes out of
    // scope, which happens before the reply is sent.
    r.keep.push_back(std::move(owner));
}

reply ok_reply() {
    reply r;
    r.head = {static_cast<std::uint8_t>(wire::status::ok)};
    return r;
}

lease_table::holder_id read_holder(byte_reader& r) {
    lease_table::holder_id h{};
    auto b = r.raw(h.size());
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

// Throws out_of_range for an empty or overlong name, the exception serve() answers as a malformed
// request.
std::string read_lease_name(byte_reader& r) {
    std::string name = r.short_text();
    if (name.empty() || name.size() > wire::MAX_LEASE_NAME) throw std::out_of_range("bad lease name");
    return name;
}

}  // namespace

server::server(config cfg, std::shared_ptr<block_store> store, std::shared_ptr<auth_store> auth)
    : cfg_(std::move(cfg)), auth_(std::move(auth)), assembly_(cfg_.io_timeout, MAX_ASSEMBLING_BYTES) {
    if (!store) throw std::invalid_argument("stripefold: server needs a piece store");
    // The store given here answers selector 0; add_store() fills the other selectors, or replaces
    // this one.
    stores_[0] = std::move(store);
    if (::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) throw NetException("stripefold: cannot create wake pipe");
    while (boot_id_ == 0) boot_id_ = wirelay::random_u64();
    // A constructor that throws gets no destructor call, so the pipe opened above has to be closed
    // by hand if the state file cannot be used.
    if (!cfg_.state_path.empty()) {
        try {
            leases_.set_state_file(cfg_.state_path);
        } catch (...) {
            ::close(wake_fd_[0]);
            ::close(wake_fd_[1]);
            throw;
        }
    }
}

// The order matters: stop() shuts the channels down so that the joins in reap() can finish, and it
// writes to the wake pipe, which is therefore closed last. run() must have returned before this,
// as it uses the members too.
server::~server() {
    stop();
    reap(true);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

void server::add_store(std::uint8_t selector, std::shared_ptr<block_store> store) {
    if (!store) throw std::invalid_argument("stripefold: add_store needs a store");
    std::lock_guard lock(mutex_);
    // A request already running holds its own shared_ptr to the store it looked up, so replacing
    // an entry does not pull the store from under it.
    stores_[selector] = std::move(store);
}

void server::set_peer_status_callback(peer_status_fn fn) {
    std::lock_guard lock(mutex_);
    peer_status_ = std::move(fn);
}

// Must not lock mutex_: run() and serve() log while holding it, and log() comes through here. With
// a configured port of 0 the label shows the real port once the listener is bound.
std::string server::label() const {
    if (!cfg_.node_name.empty()) return cfg_.node_name;
    return cfg_.host + ":" + std::to_string(bound_port_ ? bound_port_ : cfg_.port);
}

void server::log(const std::string& line) const {
    ombrel::diag::emit("stripefold", "stripefold[" + label() + "]: " + line);
}

// Folds repeats by address and kind. The first failure is logged at once and opens a period, later
// ones are just counted: five of one kind within a period give one full line and then "4 more of".
// The kind must not contain text that varies per attempt, or nothing would fold.
void server::log_failure(const std::string& address, const std::string& kind, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(failures_mutex_);
        auto [it, fresh] = failures_.try_emplace(address + " " + kind, folded{now, 0});
        if (!fresh) {
            ++it->second.more;  // told in the period's count line
            return;
        }
    }
    log(ombrel::diag::visible(line));
}

// Closes the periods that have run out, or every one when `all` is set. Erasing the entry means
// the next failure of that kind is logged in full again. run() calls this on each pass of its loop
// and once at the end.
void server::flush_failures(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    {
        std::lock_guard lock(failures_mutex_);
        for (auto it = failures_.begin(); it != failures_.end();) {
            if (!all && now - it->second.since < cfg_.failure_log_period) {
                ++it;
                continue;
            }
            if (it->second.more > 0) {
                // Taken through milliseconds so the seconds keep their fraction until printing,
                // where they are rounded: 59700 ms shows as 60.
                const auto seconds =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.since).count() / 1000.0;
                char span[32];
                std::snprintf(span, sizeof span, "%.0f", seconds);
                lines.push_back(std::to_string(it->second.more) + " more of: " + it->first + " (in the last " + span +
                                " s)");
            }
            it = failures_.erase(it);
        }
    }
    // Logged after the lock is released, so connection threads reporting failures do not wait for
    // the log.
    for (const auto& l : lines) log(ombrel::diag::visible(l));
}

std::uint16_t server::port() const {
    std::lock_guard lock(mutex_);
    return bound_port_ ? bound_port_ : static_cast<std::uint16_t>(cfg_.port);
}

bool server::wait_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Waits for ended_ as well, so a run() that failed to bind or was stopped early releases the
    // caller at once, with false, instead of after the whole timeout.
    state_changed_.wait_for(lock, timeout, [&] { return listening_ || ended_; });
    return listening_;
}

// Only signals and does not join, so it returns without waiting for requests in progress. It may
// come before run(), which then ends without listening; a second call does nothing.
void server::stop() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    char b = 1;
    // Nothing reads this byte back, so the pipe stays readable and a poll that starts after this
    // point returns at once too.
    [[maybe_unused]] auto n = ::write(wake_fd_[1], &b, 1);
    for (auto& c : connections_) c->ch->shutdown();
}

// With `all`, the channels must have been shut down first, otherwise the join lasts as long as the
// peers keep their connections open. Both callers that pass true come after stop().
void server::reap(bool all) {
    std::list<std::unique_ptr<connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock, because a connection's thread takes mutex_ itself and would
    // otherwise wait for the thread that is joining it.
    for (auto& c : finished)
        if (c->thread.joinable()) c->thread.join();
}

// Blocks until stop() is called, or throws when the port is out of range or cannot be bound. On
// return the connection threads have been joined.
void server::run() {
    if (cfg_.port < 0 || cfg_.port > 65535) throw NetException("stripefold: invalid listen port");
    net::fd_handle listener;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ended_ = true;
            state_changed_.notify_all();
            return;
        }
    }
    try {
        listener = net::listen_tcp(cfg_.host, static_cast<std::uint16_t>(cfg_.port), 128);
    } catch (...) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        state_changed_.notify_all();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // With a configured port of 0 the system picks one, so the real number has to be read back
        // from the socket.
        bound_port_ = net::local_port(listener.get());
        listening_ = true;
        state_changed_.notify_all();
    }
    if (!cfg_.require_auth) log("serving without authentication (no cluster credentials configured)");

    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        // The one-second limit lets finished threads be joined and failure periods be closed even
        // when no connection comes in.
        int rc = ::poll(fds, 2, 1000);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        reap(false);
        flush_failures(false);
        // Covers the timeout and an interrupted poll as well; the upkeep above has been done by
        // then.
        if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
        for (;;) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            // Owns the descriptor from here on, so leaving the loop or refusing the connection
            // closes it.
            net::fd_handle h(fd);
            // Replies go out as soon as they are written: a reply's last
            // small segment must not wait for the peer's delayed ACK.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Held to the end of the loop body: the counts still hold when the connection is
            // added, stop() sees each listed connection, and none is added after stop() has gone
            // through the list.
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            const std::string peer = net::peer_name(fd);
            const std::string address = peer.substr(0, peer.rfind(':'));
            std::size_t unauthenticated = 0, fromAddress = 0;
            for (const auto& c : connections_) {
                if (c->done || c->authenticated) continue;
                ++unauthenticated;
                if (c->address == address) ++fromAddress;
            }
            // The counts leave out the new connection, so a limit of 4 admits a fourth while three
            // are pending and refuses a fifth.
            if (fromAddress >= cfg_.max_unauthenticated_per_address || unauthenticated >= cfg_.max_unauthenticated) {
                log_failure(address, "connections refused before authentication (limit reached)",
                            "closing a connection from " + peer + ": too many unauthenticated connections (" +
                                std::to_string(fromAddress) + " from its address, " + std::to_string(unauthenticated) +
                                " in all)");
                continue;
            }
            auto c = std::make_unique<connection>();
            c->peer = peer;
            c->address = address;
            c->ch = std::make_unique<channel>(std::move(h));
            connection& ref = *c;
            connections_.push_back(std::move(c));
            ref.thread = std::thread([this, &ref] {
                try {
                    serve(ref);
                } catch (...) {
                    // serve() logs what it refuses and why a connection
                    // closes; what else escapes (out of memory) ends just
                    // this connection.
                }
                ref.ch->shutdown();  // the peer sees the end now, not when the thread is reaped
                ref.done = true;
            });
        }
    }
    // Closed before the joins, so no further peers queue up on a port that nobody will accept
    // from.
    listener.reset();
    reap(true);
    // Comes after the joins, so failures the last threads reported are counted as well.
    flush_failures(true);
    std::lock_guard lock(mutex_);
    listening_ = false;
    ended_ = true;
    state_changed_.notify_all();
}

// Runs on the connection's own thread, and returning from it closes the connection. A request that
// is refused or fails gets an error reply and the loop goes on; a failed handshake, receive or
// send ends it.
void server::serve(connection& c) {
    channel& ch = *c.ch;
    handshake_outcome hs;
    try {
        // The shorter of the two limits applies, so raising io_timeout for large pieces does not
        // let a handshake take longer.
        hs = server_handshake(ch, auth_.get(), cfg_.require_auth, std::min(cfg_.io_timeout, cfg_.handshake_timeout));
    } catch (const std::exception& e) {
        log_failure(c.address, "handshakes dropped",
                    "connection from " + c.peer + " dropped during handshake: " + e.what());
        return;
    }
    if (!hs.accepted) {
        // The kind leaves out the id a peer gave, so varying it folds too.
        const std::string kind = hs.refusal.substr(0, hs.refusal.find(" for client '"));
        log_failure(c.address, kind, "refused connection from " + c.peer + ": " + hs.refusal);
        return;
    }
    {
        // Authenticated: now it takes one of the max_connections slots.
        std::lock_guard lock(mutex_);
        // Counting and marking happen under one lock, so two handshakes that finish together
        // cannot both take the last slot. This connection is not marked yet and so is not in the
        // count.
        std::size_t active = 0;
        for (const auto& other : connections_)
            if (other->authenticated && !other->done) ++active;
        if (active >= cfg_.max_connections) {
            log("connection limit of " + std::to_string(cfg_.max_connections) + " reached; closing " + c.peer);
            return;
        }
        c.authenticated = true;
    }

    // A request's fixed fields land in body, a PUT's piece bytes in a
    // buffer of their own that the store may keep (see put_taking). The
    // other requests' bytes past those fields land in `more`, so piece
    // keeps its size between PUTs and takes the next one without a fill.
    // `more` is sized to the rest of the frame only up to MORE_BYTES (every
    // such request is small): beyond that, the bytes go on into piece, which
    // grows only as they arrive, so a length a peer announces and never
    // sends makes the node allocate nothing.
    constexpr std::size_t FIXED = wire::REQUEST_HEADER_SIZE + wire::PUT_FIXED_SIZE;
    constexpr std::size_t MORE_BYTES = std::size_t{64} << 10;
    std::vector<std::uint8_t> body, piece, more;
    bool into_piece = false, spilled = false;
    // A PUT_PART's bytes go straight into its piece's buffer (see
    // piece_assembly), its fence token beside them; a refused part's bytes
    // land in `more`.
    std::optional<piece_assembly::claim> part;
    std::string part_refused;
    std::uint8_t part_fence[8];
    // Called during receive() with the fixed fields in `head` and `rest` bytes still to come; it
    // returns where those bytes go, and what exceeds the returned spans lands in piece. An empty
    // list therefore sends a PUT's bytes to piece in full.
    const channel::placer place = [&](const std::vector<std::uint8_t>& head, std::size_t rest) {
        const auto kind = static_cast<wire::kind>(head[0]);
        into_piece = kind == wire::kind::put;
        if (into_piece) return std::vector<std::span<std::uint8_t>>{};
        // `rest` must exceed the 8 fence bytes, since a part without piece bytes has nothing to
        // claim. Such a request falls through to `more` and is answered as a malformed part.
        if (kind == wire::kind::put_part && cfg_.serve_stripes && head.size() == FIXED && rest > sizeof part_fence) {
            byte_reader in(std::span<const std::uint8_t>(head).subspan(wire::REQUEST_HEADER_SIZE));
            piece_assembly::key of;
            // Taken from the connection and not from the request, so a request cannot name another
            // writer's piece.
            of.writer = c.address;
            of.selector = head[1];
            of.group = in.u64();
            of.index = in.u32();
            of.version = in.u64();
            // Initialised left to right, in the order of the fields on the wire; swapping the two
            // names would swap the values.
            const std::size_t size = in.u32(), offset = in.u32();
            // The first 8 bytes of the rest are the fence, so a rest of 1008 claims 1000 bytes
            // from `offset`. The claim shares ownership of the buffer, so the memory stays valid
            // while bytes arrive even if the assembly drops the piece meanwhile.
            part = assembly_.take(of, size, offset, rest - sizeof part_fence, piece_assembly::clock::now(),
                                  &part_refused);
            if (part) return std::vector<std::span<std::uint8_t>>{std::span<std::uint8_t>(part_fence), part->to};
        }
        // A rest of 100000 bytes puts 65536 here and leaves 34464 to land in piece, with `spilled`
        // set so they are joined to the body later.
        more.resize(std::min(rest, MORE_BYTES));
        spilled = rest > more.size();
        return std::vector<std::span<std::uint8_t>>{std::span<std::uint8_t>(more)};
    };
    for (;;) {
        // An idle timeout of 0 means a connection may wait for its next request without a
        // deadline.
        auto idle = cfg_.idle_timeout_seconds ? net::deadline_after(std::chrono::seconds(cfg_.idle_timeout_seconds))
                                              : net::NO_DEADLINE;
        try {
            // Reset before each receive, because a frame with nothing beyond the fixed fields does
            // not set them and would otherwise be read with the previous request's values.
            into_piece = spilled = false;
            more.clear();
            part.reset();
            part_refused.clear();
            if (!ch.receive(body, FIXED, place, piece, wire::MAX_FRAME_BODY, idle, cfg_.io_timeout)) return;
            // Joins the fixed fields and the rest into one run of bytes for the reader. For a PUT
            // and an accepted part `more` is empty, so their piece bytes are not copied here.
            body.insert(body.end(), more.begin(), more.end());
            if (spilled) body.insert(body.end(), piece.begin(), piece.end());
        } catch (const std::exception& e) {
            if (part) assembly_.abandon(*part);  // its bytes will never all come
            bool quiet;
            {
                std::lock_guard lock(mutex_);
                // An error after stop() is just the channel having been shut down, so it is not
                // logged.
                quiet = stopping_;
            }
            if (!quiet) log("closing connection from " + c.peer + ": " + e.what());
            return;
        }

        reply r;
        try {
            byte_reader in(body);
            auto k = static_cast<wire::kind>(in.u8());
            std::uint8_t selector = in.u8();
            // The store and the callback are copied under the lock and used without it, so a slow
            // disk operation does not hold up other connections.
            std::shared_ptr<block_store> store;
            peer_status_fn status_fn;
            {
                std::lock_guard lock(mutex_);
                auto it = stores_.find(selector);
                if (it != stores_.end()) store = it->second;
                status_fn = peer_status_;
            }
            // An unknown kind counts as needing a store, so with an unused selector it is answered
            // as no_such_store and not as an unknown kind.
            const bool needs_store = k != wire::kind::status && k != wire::kind::lock && k != wire::kind::unlock &&
                                     k != wire::kind::leases;
            if (needs_store && !store) {
                r = error_reply(wire::status::no_such_store, "no store " + std::to_string(selector));
            } else {
                // Must come before the writer is made, as the writer appends to this very head
                // after the status byte.
                r = ok_reply();
                byte_writer out(r.head);
                // A piece is stored only under a fence the node admits; the
                // reply says which (a refusal names the lowest it admits).
                auto put_fenced = [&](byte_writer& reply, std::uint64_t group, std::uint32_t index,
                                      std::uint64_t version, std::uint64_t fence_key, std::uint64_t fence,
                                      bytes& whole_piece) {
                    std::uint64_t floor = 0;
                    if (!leases_.admit(fence_key, group, fence, &floor)) {
                        reply.u8(wire::PUT_FENCED);
                        reply.u64(floor);
                    } else {
                        reply.u8(store->put_taking(group, index, version, whole_piece) ? wire::PUT_STORED
                                                                                   : wire::PUT_SUPERSEDED);
                    }
                };
                switch (k) {
                case wire::kind::put: {
                    auto group = in.u64();
                    auto index = in.u32();
                    auto version = in.u64();
                    auto fence_key = in.u64();
                    auto fence = in.u64();
                    if (!into_piece) piece.clear();  // a PUT of no piece bytes stores an empty piece
                    // Passed by reference so that the store can keep the memory itself instead of
                    // copying it; whatever it leaves in `piece` serves the next receive.
                    put_fenced(out, group, index, version, fence_key, fence, piece);
                    break;
                }
                case wire::kind::get: {
                    auto group = in.u64();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    const auto pieces = store->get_shared(group);
                    out.u32(static_cast<std::uint32_t>(pieces.size()));
                    for (const auto& p : pieces)
                        add_piece(r, p.index, p.version, p.tombstone, {p.data->size()}, *p.data, p.data);
                    break;
                }
                case wire::kind::put_part: {
                    // Answered with the same status and text as an unknown kind, so to a client
                    // this node looks like one that does not have the request.
                    if (!cfg_.serve_stripes) {
                        r = error_reply(wire::status::bad_request, wire::UNKNOWN_KIND_TEXT);
                        break;
                    }
                    auto group = in.u64();
                    auto index = in.u32();
                    auto version = in.u64();
                    in.u32();  // the piece's size and the part's offset: taken when its bytes came
                    in.u32();
                    auto fence_key = in.u64();
                    // Either the assembly refused the claim and gave a reason, or the request was
                    // too short to make one. The frame has been read in full, so the connection
                    // can go on.
                    if (!part) {
                        r = error_reply(wire::status::failed, part_refused.empty() ? "malformed part" : part_refused);
                        break;
                    }
                    const std::uint64_t fence = byte_reader(std::span<const std::uint8_t>(part_fence)).u64();
                    bool dropped = false;
                    // For a piece of 3000 bytes sent in three parts of 1000, the first two to land
                    // are answered PUT_HELD; the third brings the count to 3000, gets the whole
                    // piece and stores it under its own fence.
                    auto whole = assembly_.landed(*part, piece_assembly::clock::now(), &dropped);
                    // The claim is settled by now, so it is cleared to keep the check after the
                    // dispatch from abandoning it.
                    part.reset();
                    if (dropped) {
                        r = error_reply(wire::status::failed, "the piece's other parts did not all come");
                    } else if (!whole) {
                        out.u8(wire::PUT_HELD);
                    } else {
                        put_fenced(out, group, index, version, fence_key, fence, *whole);
                        assembly_.give_back(std::move(*whole));  // what the store handed back, if anything
                    }
                    break;
                }
                case wire::kind::range: {
                    if (!cfg_.serve_stripes) {
                        r = error_reply(wire::status::bad_request, wire::UNKNOWN_KIND_TEXT);
                        break;
                    }
                    auto group = in.u64();
                    auto offset = in.u32();
                    auto length = in.u32();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    const auto pieces = store->get_range(group, offset, length);
                    out.u32(static_cast<std::uint32_t>(pieces.size()));
                    // Sends two sizes, the whole piece's and that of the stretch sent, so the
                    // client learns the full size from a partial read.
                    for (const auto& p : pieces)
                        add_piece(r, p.index, p.version, p.tombstone, {p.size, p.part.size()}, p.part, p.owner);
                    break;
                }
                case wire::kind::heads: {
                    auto group = in.u64();
                    auto head_bytes = in.u32();
                    auto first_bytes = in.u32();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    // Unlike GET and RANGE, the prefixes are copied into the reply's head, so
                    // nothing has to be kept alive for them.
                    auto heads = store->get_heads(group, head_bytes, first_bytes);
                    out.u32(static_cast<std::uint32_t>(heads.size()));
                    for (const auto& h : heads) {
                        out.u32(h.index);
                        out.u64(h.version);
                        out.u8(h.tombstone ? 1 : 0);
                        out.u32(static_cast<std::uint32_t>(h.size));
                        out.u32(static_cast<std::uint32_t>(h.prefix.size()));
                        out.raw(h.prefix);
                    }
                    break;
                }
                case wire::kind::version: {
                    auto group = in.u64();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    out.u64(store->version(group));
                    break;
                }
                case wire::kind::remove: {
                    auto group = in.u64();
                    auto version = in.u64();
                    auto fence_key = in.u64();
                    auto fence = in.u64();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    std::uint64_t floor = 0;
                    // A removal passes the same fence check as a PUT, so a holder whose fence is
                    // no longer admitted cannot delete what a later one wrote.
                    if (!leases_.admit(fence_key, group, fence, &floor)) {
                        out.u8(wire::PUT_FENCED);
                        out.u64(floor);
                    } else {
                        out.u8(store->put_tombstone(group, version) ? wire::PUT_STORED : wire::PUT_SUPERSEDED);
                    }
                    break;
                }
                case wire::kind::purge: {
                    auto group = in.u64();
                    auto version = in.u64();
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    store->purge(group, version);
                    break;
                }
                case wire::kind::list: {
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    auto entries = store->entries();
                    out.u32(static_cast<std::uint32_t>(entries.size()));
                    for (const auto& e : entries) {
                        out.u64(e.group);
                        out.u32(e.index);
                        out.u64(e.version);
                        out.u8(e.tombstone ? 1 : 0);
                    }
                    break;
                }
                case wire::kind::status: {
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    std::pair<std::uint32_t, std::uint32_t> peers{0, 0};
                    if (status_fn) peers = status_fn();
                    out.u32(peers.first);
                    out.u32(peers.second);
                    out.u8(maintenance.load() ? 1 : 0);
                    out.short_text(label());
                    out.short_text(cfg_.site);
                    out.u64(boot_id_);
                    out.u64(node_list_digest_.load());
                    break;
                }
                case wire::kind::compact:
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    out.u8(store->vacuum() ? 1 : 0);
                    break;
                case wire::kind::lock: {
                    auto name = read_lease_name(in);
                    auto holder = read_holder(in);
                    auto ttl = std::chrono::milliseconds(in.u32());
                    auto min_fence = in.u64();
                    // The list digest is an optional last field: a request that ends before it
                    // counts as 0, which skips the comparison below. With 1 to 7 bytes left it is
                    // also 0, but those bytes then fail the trailing check.
                    const std::uint64_t list = in.remaining() >= 8 ? in.u64() : 0;
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    const std::uint64_t own = node_list_digest_.load();
                    // Compared only when both sides have a digest; 0 stands for none on either
                    // side.
                    if (list != 0 && own != 0 && list != own) {
                        r = error_reply(wire::status::failed,
                                        "this node has a different node list than the client; no lease is granted");
                        break;
                    }
                    const auto g = leases_.acquire(name, holder, ttl, min_fence);
                    out.u8(g.granted ? 1 : 0);
                    out.u64(g.fence);
                    break;
                }
                case wire::kind::leases: {
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    const auto grants = leases_.live();
                    out.u32(static_cast<std::uint32_t>(grants.size()));
                    for (const auto& g : grants) {
                        out.short_text(g.name);
                        out.raw(g.holder);
                        // Clamped to fit the u32 field: a lease that ran out meanwhile would be
                        // negative and is sent as 0, and a count above 4294967295 is sent as that
                        // maximum.
                        out.u32(static_cast<std::uint32_t>(std::clamp<long long>(g.left.count(), 0, UINT32_MAX)));
                        out.u64(g.fence);
                    }
                    break;
                }
                case wire::kind::unlock: {
                    auto name = read_lease_name(in);
                    auto holder = read_holder(in);
                    if (!in.done()) throw std::out_of_range("trailing bytes");
                    out.u8(leases_.release(name, holder) ? 1 : 0);
                    break;
                }
                default:
                    r = error_reply(wire::status::bad_request, wire::UNKNOWN_KIND_TEXT);
                }
            }
        } catch (const std::out_of_range&) {
            r = error_reply(wire::status::bad_request, "malformed request");
        } catch (const std::exception& e) {
            // Replaces the whole reply, so fields and piece views written before the failure are
            // not sent along with the error.
            r = error_reply(wire::status::failed, e.what());
        }
        // This happens, for instance, when no store exists for the selector: the claim is made
        // while the bytes arrive, before the store is looked up. Left alone, it would hold its
        // bytes in the assembly until the timeout.
        if (part) {
            assembly_.abandon(*part);  // claimed, but the request was refused before its bytes counted
            part.reset();
        }

        // Just views into r, which has to stay unchanged until the send is over. Three pieces make
        // 1 + 2 * 3 = 7 spans: the head, then each piece's head followed by its bytes.
        std::vector<std::span<const std::uint8_t>> parts;
        parts.reserve(1 + 2 * r.piece_bytes.size());
        parts.emplace_back(r.head);
        for (std::size_t i = 0; i < r.piece_bytes.size(); ++i) {
            parts.emplace_back(r.piece_heads[i]);
            parts.emplace_back(r.piece_bytes[i]);
        }
        try {
            ch.send(parts, cfg_.io_timeout);
        } catch (const std::exception&) {
            // Part of the frame may already be out, so no error reply could follow it; the
            // connection ends here.
            return;
        }
    }
}

}  // namespace stripefold
