// stripefold frame parsing without a network: the fuzz input is what the
// peer wrote on a socket pair, and this side reads it as frames, as a
// handshake, or as sealed frames. Modes, by the first byte:
//   0  plain frames: receive() until the stream ends or a frame is refused;
//   1  sealed frames (fixed keys): every received body must have passed
//      authentication, which the fuzzer cannot forge;
//   2  the rest is cut into bodies (u16 length each) that a sealing channel
//      sends; one fuzzer-chosen wire octet may be flipped. Every frame before
//      the flipped one must arrive intact, the flipped one must be refused;
//   3  the rest is the server's side of a handshake; the client side runs
//      against it with credentials, then without;
//   4  the rest is a client's side of a handshake; the server side runs.
// receive() and the handshakes may throw wirelay::NetException; nothing
// else may escape, and nothing may crash or hang (all waits are bounded).

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>

#include "fuzz_support.h"
#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/channel.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/handshake.h"
#include "platform/wirelay/net_exception.h"

using namespace stripefold;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::array<std::uint8_t, 32> KEY_A = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> KEY_B = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                               7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        int big = 1 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
};

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader went away
        done += static_cast<std::size_t>(n);
    }
}

// Reads frames until the stream ends or a frame is refused; returns the bodies.
std::vector<Bytes> drain(channel& ch, std::size_t maxBody) {
    std::vector<Bytes> got;
    try {
        Bytes body;
        while (ch.receive(body, maxBody, net::deadline_after(2000ms), 2000ms)) got.push_back(body);
    } catch (const wirelay::NetException&) {
    }
    return got;
}

void peerWrote(std::span<const std::uint8_t> bytes, const std::function<void(channel&)>& reader) {
    Pair p;
    net::fd_handle writer(p.fds[0]);
    channel ch{net::fd_handle(p.fds[1])};
    writeAll(writer.get(), bytes);
    ::shutdown(writer.get(), SHUT_WR);
    reader(ch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 5;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (mode) {
        case 0:
            peerWrote(rest, [](channel& ch) { drain(ch, 4096); });
            break;
        case 1:
            peerWrote(rest, [](channel& ch) {
                ch.seal_with(KEY_A, wire::NONCE_SERVER_TO_CLIENT, KEY_B, wire::NONCE_CLIENT_TO_SERVER);
                FUZZ_CHECK(drain(ch, 4096).empty(), "a forged sealed frame passed authentication");
            });
            break;
        case 2: {
            ombrel::fuzz::Input in(rest.data(), rest.size());
            std::uint16_t flip = in.u16();
            std::vector<Bytes> bodies;
            while (!in.empty()) {
                auto piece = in.take(in.u8());
                bodies.emplace_back(piece.begin(), piece.end());
            }
            Pair p;
            channel sender{net::fd_handle(p.fds[0])};
            channel receiver{net::fd_handle(p.fds[1])};
            sender.seal_with(KEY_B, wire::NONCE_CLIENT_TO_SERVER, KEY_A, wire::NONCE_SERVER_TO_CLIENT);
            receiver.seal_with(KEY_A, wire::NONCE_SERVER_TO_CLIENT, KEY_B, wire::NONCE_CLIENT_TO_SERVER);
            Bytes wireBytes;
            std::vector<std::size_t> frameEnds;
            for (const Bytes& b : bodies) {
                Bytes f = sender.frame_bytes(b);
                wireBytes.insert(wireBytes.end(), f.begin(), f.end());
                frameEnds.push_back(wireBytes.size());
            }
            std::size_t flipped = wireBytes.size();
            if (!wireBytes.empty() && (flip & 0x8000)) {
                flipped = flip % wireBytes.size();
                wireBytes[flipped] ^= static_cast<std::uint8_t>(1u << (flip >> 12 & 7));
            }
            sender.send_raw(wireBytes, 1000ms);
            ::shutdown(sender.fd(), SHUT_WR);
            std::vector<Bytes> got = drain(receiver, 4096);
            std::size_t intact = 0;
            while (intact < frameEnds.size() && frameEnds[intact] <= flipped) ++intact;
            FUZZ_CHECK(got.size() == intact, "sealed frames: " + std::to_string(got.size()) + " received, " +
                                                 std::to_string(intact) + " intact");
            for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == bodies[i], "sealed body changed");
            break;
        }
        case 3:
            for (bool withCredentials : {true, false}) {
                peerWrote(rest, [&](channel& ch) {
                    credentials cred;
                    if (withCredentials) cred = {"node-a", Bytes{'s', '3', 'c', 'r', 'e', 't'}};
                    try {
                        client_handshake(ch, cred, "fuzz", 1000ms);
                        if (withCredentials)
                            FUZZ_CHECK(ch.sealed(), "a handshake with credentials ended unsealed");
                        drain(ch, 4096);
                    } catch (const wirelay::NetException&) {
                    }
                });
            }
            break;
        case 4: {
            static auth_store auth;
            static const bool registered = (auth.add_client("node-a", std::string_view("s3cret")), true);
            (void)registered;
            for (bool require : {true, false}) {
                peerWrote(rest, [&](channel& ch) {
                    try {
                        handshake_outcome out = server_handshake(ch, &auth, require, 1000ms);
                        if (out.accepted && require) FUZZ_CHECK(false, "a forged hello was accepted");
                        if (out.accepted) drain(ch, 4096);
                    } catch (const wirelay::NetException&) {
                    }
                });
            }
            break;
        }
    }
    return 0;
}
