// A running stripefold server (real TCP on 127.0.0.1) fed with fuzzed
// connections: open, or requiring authentication, started for each input
// with empty piece stores and stopped at its end. Modes, by the first byte:
//   0  open server: handshake done here, then the rest as raw wire bytes;
//   1  open server: the rest as raw bytes from the first byte (the server's
//      handshake parser);
//   2  authenticating server: the same;
//   3  authenticating server: handshake with credentials done here, the rest
//      cut into request bodies (u8 length each) sent as sealed frames;
//   4  open server: handshake done here, the rest cut into request bodies
//      sent as plain frames.
// In modes 3 and 4 every request frame must get exactly one reply frame with
// a known status. The server must survive everything (checked by a status
// request on a fresh connection after each input).

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "fuzz_support.h"
#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/block_store.h"
#include "platform/stripefold/channel.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/handshake.h"
#include "platform/stripefold/memory_block_store.h"
#include "platform/stripefold/server.h"
#include "platform/stripefold/socket_io.h"
#include "platform/wirelay/net_exception.h"

using namespace stripefold;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

const credentials CRED{"node-a", Bytes{'s', '3', 'c', 'r', 'e', 't'}};

struct Node {
    std::shared_ptr<memory_block_store> store = std::make_shared<memory_block_store>();
    std::shared_ptr<memory_block_store> sessions = std::make_shared<memory_block_store>();
    std::unique_ptr<server> srv;
    std::thread thread;
    std::uint16_t port = 0;

    explicit Node(bool requireAuth) {
        auto auth = std::make_shared<auth_store>();
        auth->add_client(CRED.id, std::span<const std::uint8_t>(CRED.secret));
        server::config cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.node_name = requireAuth ? "fuzz-auth" : "fuzz-open";
        cfg.require_auth = requireAuth;
        cfg.io_timeout = 2000ms;
        srv = std::make_unique<server>(cfg, store, auth);
        srv->add_store(1, sessions);
        thread = std::thread([this] { srv->run(); });
        if (!srv->wait_listening(5000ms)) std::abort();
        port = srv->port();
    }
    ~Node() {
        srv->stop();
        thread.join();
    }
    // Closed with a reset, so the thousands of connections a run makes leave
    // no TIME_WAIT entries behind to run out of ports.
    std::unique_ptr<channel> connect() {
        auto ch = std::make_unique<channel>(net::connect_tcp("127.0.0.1", port, 2000ms));
        linger abort{1, 0};
        ::setsockopt(ch->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return ch;
    }
};

void sendRaw(channel& ch, std::span<const std::uint8_t> bytes) {
    try {
        if (!bytes.empty()) ch.send_raw(bytes, 2000ms);
    } catch (const wirelay::NetException&) {
        // The server may close first (a refused handshake or frame).
    }
    ::shutdown(ch.fd(), SHUT_WR);
}

// Reads until the server closes the connection.
void drainRaw(channel& ch) {
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(ch.fd(), buf, sizeof buf, 0);
        if (n <= 0) return;
    }
}

void requests(channel& ch, ombrel::fuzz::Input& in) {
    std::vector<Bytes> bodies;
    while (!in.empty()) {
        auto piece = in.take(in.u8());
        bodies.emplace_back(piece.begin(), piece.end());
    }
    std::size_t sent = 0;
    try {
        for (const Bytes& b : bodies) {
            ch.send({std::span<const std::uint8_t>(b)}, 2000ms);
            ++sent;
        }
    } catch (const wirelay::NetException&) {
        FUZZ_CHECK(false, "the server closed a connection that sent only well-formed frames");
    }
    ::shutdown(ch.fd(), SHUT_WR);
    std::size_t replies = 0;
    Bytes reply;
    try {
        while (ch.receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(5000ms), 5000ms)) {
            FUZZ_CHECK(!reply.empty() && reply[0] <= static_cast<std::uint8_t>(wire::status::failed),
                       "a reply without a known status");
            ++replies;
        }
    } catch (const wirelay::NetException& e) {
        FUZZ_CHECK(false, std::string("reading replies: ") + e.what());
    }
    FUZZ_CHECK(replies == sent, std::to_string(sent) + " requests got " + std::to_string(replies) + " replies");
}

void stillServing(Node& node, const credentials& cred) {
    auto ch = node.connect();
    client_handshake(*ch, cred, "fuzz", 2000ms);
    Bytes status{static_cast<std::uint8_t>(wire::kind::status), 0};
    ch->send({std::span<const std::uint8_t>(status)}, 2000ms);
    Bytes reply;
    FUZZ_CHECK(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(5000ms), 5000ms) && !reply.empty() &&
                   reply[0] == static_cast<std::uint8_t>(wire::status::ok),
               "the server stopped answering");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 5;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    // A server of its own per input: when the input returns, every thread
    // it started has ended, so nothing runs on between inputs (and the leak
    // check after an input sees only what that input left behind).
    Node node(mode == 2 || mode == 3);
    try {
        auto ch = node.connect();
        switch (mode) {
            case 0:
                client_handshake(*ch, {}, "fuzz", 2000ms);
                sendRaw(*ch, rest);
                drainRaw(*ch);
                break;
            case 1:
            case 2:
                sendRaw(*ch, rest);
                drainRaw(*ch);
                break;
            case 3:
            case 4: {
                client_handshake(*ch, mode == 3 ? CRED : credentials{}, "fuzz", 2000ms);
                ombrel::fuzz::Input in(rest.data(), rest.size());
                requests(*ch, in);
                break;
            }
        }
    } catch (const wirelay::NetException& e) {
        FUZZ_CHECK(false, std::string("connection set-up failed: ") + e.what());
    }
    stillServing(node, mode == 2 || mode == 3 ? CRED : credentials{});
    return 0;
}
