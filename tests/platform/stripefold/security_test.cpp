// Authentication, sealing, and what a server does with hostile input.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/stripefold/channel.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/handshake.h"
#include "platform/wirelay/net_exception.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::pattern;
using test::test_cluster;
using namespace std::chrono_literals;

credentials cred(const std::string& id, const std::string& secret) {
    return {id, std::vector<std::uint8_t>(secret.begin(), secret.end())};
}

std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const wirelay::NetException& e) {
        return e.what();
    }
    return "";
}

// A connection to a node with the handshake done.
std::unique_ptr<channel> connect(int port, const credentials& c = {}) {
    auto ch = std::make_unique<channel>(net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 1000ms));
    client_handshake(*ch, c, "test", 2000ms);
    return ch;
}

std::vector<std::uint8_t> status_request() {
    return {static_cast<std::uint8_t>(wire::kind::status), 0};
}

// True when the server closed the connection (rather than answering).
bool closed_by_server(channel& ch) {
    std::vector<std::uint8_t> reply;
    try {
        return !ch.receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(3000ms), 3000ms);
    } catch (const wirelay::NetException&) {
        return true;
    }
}

TEST(Security, RightCredentialsWorkAndWrongOrMissingOnesAreRefusedAndLoggedOnce) {
    testing::internal::CaptureStderr();
    std::string log;
    {
        test_cluster cluster(3, {}, true);
        cluster.auth().add_client("node-a", "s3cret");
        auto good = cluster.make_client(2, 1, cred("node-a", "s3cret"));
        auto object = pattern(std::size_t{2} << 20, 1);
        good->store(1, object);
        EXPECT_EQ(good->retrieve(1), object);
        EXPECT_TRUE(good->try_scrub_lock(300));

        auto wrong = cluster.make_client(2, 1, cred("node-a", "guess"));
        wrong->set_options({200ms, 1000ms, 0ms});
        std::string why = failure_text([&] { wrong->store(2, pattern(10, 1)); });
        EXPECT_NE(why.find("authentication failed"), std::string::npos) << why;
        std::string why_get = failure_text([&] { wrong->retrieve(1); });
        EXPECT_NE(why_get.find("no node reachable"), std::string::npos) << why_get;

        auto none = cluster.make_client(2, 1);
        why = failure_text([&] { none->retrieve(1); });
        EXPECT_FALSE(why.empty());
        auto direct = std::make_unique<channel>(net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(cluster.node(0).port), 1000ms));
        why = failure_text([&] { client_handshake(*direct, {}, "node0", 2000ms); });
        EXPECT_NE(why.find("requires authentication and no credentials are set"), std::string::npos) << why;

        auto unknown = cluster.make_client(2, 1, cred("intruder", "s3cret"));
        EXPECT_THROW(unknown->store(3, pattern(10, 1)), wirelay::NetException);
    }
    log = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
        return n;
    };
    // The wrong client tried each of 3 nodes for its version query, then for
    // its read: each node logs the first failure, and folds the second and
    // the intruder's into the count line it writes when it stops.
    EXPECT_EQ(count("authentication failed for client 'node-a'"), 3u) << log;
    EXPECT_GE(count("no credentials presented"), 1u) << log;
    EXPECT_EQ(count("authentication failed for client 'intruder'"), 0u) << log;
    EXPECT_EQ(count(" more of: 127.0.0.1 authentication failed (in the last "), 3u) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("guess"), std::string::npos);
}

// A socket from another loopback address, as a peer on another machine.
int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Security, SilentUnauthenticatedConnectionsNeverTakeAnAuthenticatedPeersSlot) {
    testing::internal::CaptureStderr();
    {
        test_cluster cluster(1, {}, true);
        cluster.auth().add_client("node-a", "s3cret");
        const int port = cluster.node(0).port;
        // 64 connections from one address that never say hello.
        std::vector<int> silent;
        for (int i = 0; i < 64; ++i) {
            const int fd = connect_from("127.0.0.2", port);
            ASSERT_GE(fd, 0);
            silent.push_back(fd);
        }
        // A real peer still gets in and is served at once.
        auto good = cluster.make_client(1, 0, cred("node-a", "s3cret"));
        const auto object = pattern(1000, 3);
        good->store(5, object);
        EXPECT_EQ(good->retrieve(5), object);
        // The silent ones are dropped by the handshake deadline (2 s).
        // (after the server's greeting)
        char b[256];
        const auto start = std::chrono::steady_clock::now();
        ssize_t n = 0;
        while ((n = ::read(silent[0], b, sizeof b)) > 0) {
        }
        EXPECT_EQ(n, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        for (int fd : silent) ::close(fd);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
        return n;
    };
    // Refused beyond the per-address cap: one line, then one count line.
    EXPECT_EQ(count("too many unauthenticated connections"), 1u) << log;
    EXPECT_EQ(count("more of: 127.0.0.2 connections refused before authentication"), 1u) << log;
}

TEST(Security, CredentialsAreNeverSentToAServerThatCannotCheckThem) {
    test_cluster cluster(3);  // no authentication required
    auto c = cluster.make_client(2, 1, cred("node-a", "s3cret"));
    c->set_options({200ms, 1000ms, 0ms});
    // The server does not know the id, so it cannot seal: the client refuses.
    EXPECT_THROW(c->store(1, pattern(10, 1)), wirelay::NetException);
    cluster.auth().add_client("node-a", "s3cret");
    c->store(1, pattern(10, 1));
    EXPECT_EQ(c->retrieve(1), pattern(10, 1));
}

TEST(Security, AServerThatCannotProveTheSecretIsRefused) {
    auto listener = net::listen_tcp("127.0.0.1", 0, 4);
    const auto port = net::local_port(listener.get());
    std::thread impostor([&] {
        if (!net::wait_readable(listener.get(), net::deadline_after(5000ms))) return;
        channel ch(net::fd_handle(::accept(listener.get(), nullptr, nullptr)));
        std::vector<std::uint8_t> greeting{'S', 'F', 'L', 'D', wire::PROTOCOL_VERSION, wire::FLAG_AUTH_REQUIRED};
        greeting.resize(wire::GREETING_SIZE, 7);
        ch.send({greeting}, 1000ms);
        std::vector<std::uint8_t> hello;
        ch.receive(hello, wire::HANDSHAKE_MAX_BODY, net::deadline_after(2000ms), 2000ms);
        std::vector<std::uint8_t> answer(1 + wire::PROOF_SIZE, 0);  // "ok", with a made-up proof
        ch.send({answer}, 1000ms);
        ch.receive(hello, wire::HANDSHAKE_MAX_BODY, net::deadline_after(2000ms), 2000ms);
    });
    channel ch(net::connect_tcp("127.0.0.1", port, 1000ms));
    std::string why = failure_text([&] { client_handshake(ch, cred("node-a", "s3cret"), "impostor", 2000ms); });
    EXPECT_NE(why.find("failed to prove the shared secret"), std::string::npos) << why;
    ch.shutdown();
    impostor.join();
}

TEST(Security, SealedFramesCannotBeReplayedOrAltered) {
    test_cluster cluster(1, {}, true);
    cluster.auth().add_client("node-a", "s3cret");
    const int port = cluster.node(0).port;

    auto ch = connect(port, cred("node-a", "s3cret"));
    ASSERT_TRUE(ch->sealed());
    auto req = status_request();
    auto wire_bytes = ch->frame_bytes(req);
    ch->send_raw(wire_bytes, 1000ms);
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(2000ms), 2000ms));
    EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::status::ok));
    // The same bytes again: the server expects the next counter and closes.
    ch->send_raw(wire_bytes, 1000ms);
    EXPECT_TRUE(closed_by_server(*ch));

    // A frame from one connection is no good on another either.
    auto other = connect(port, cred("node-a", "s3cret"));
    other->send_raw(wire_bytes, 1000ms);
    EXPECT_TRUE(closed_by_server(*other));

    // One flipped bit in a fresh frame.
    auto third = connect(port, cred("node-a", "s3cret"));
    auto altered = third->frame_bytes(req);
    altered[6] ^= 0x01;
    third->send_raw(altered, 1000ms);
    EXPECT_TRUE(closed_by_server(*third));

    // A plain frame to a sealed channel.
    auto fourth = connect(port, cred("node-a", "s3cret"));
    std::vector<std::uint8_t> plain{2, 0, 0, 0, 7, 0};
    fourth->send_raw(plain, 1000ms);
    EXPECT_TRUE(closed_by_server(*fourth));

    // The node still serves honest clients.
    auto c = cluster.make_client(1, 0, cred("node-a", "s3cret"));
    c->store(5, pattern(10, 5));
    EXPECT_EQ(c->retrieve(5), pattern(10, 5));
}

TEST(Security, MalformedFramesNeverBringTheServerDown) {
    test_cluster cluster(3);
    const int port = cluster.node(0).port;
    auto raw = [&](std::vector<std::uint8_t> bytes) {
        auto fd = net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 1000ms);
        iovec iov{bytes.data(), bytes.size()};
        try {
            net::write_all(fd.get(), &iov, 1, net::deadline_after(1000ms));
        } catch (const wirelay::NetException&) {
        }
        ::shutdown(fd.get(), SHUT_WR);
        std::uint8_t buf[256];
        try {  // drain until the server closes
            while (net::read_some(fd.get(), buf, sizeof buf, net::deadline_after(3000ms)) > 0) {
            }
        } catch (const wirelay::NetException&) {
        }
    };
    raw(pattern(5000, 1));                                   // noise instead of a hello
    raw({0xFF, 0xFF, 0xFF, 0xFF});                           // 4 GiB hello announced
    raw({10, 0, 0, 0, 1, 2});                                // hello cut short
    raw({40, 0, 0, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0});  // id length past the end

    struct bad_request {
        std::vector<std::uint8_t> body;
        wire::status expect;
    };
    std::vector<bad_request> table = {
        {{}, wire::status::bad_request},                     // empty body
        {{99, 0}, wire::status::bad_request},                // unknown kind
        {{1, 0, 1, 2, 3}, wire::status::bad_request},        // put cut inside the group id
        {{2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, wire::status::bad_request},  // get with trailing bytes
        {{2, 9, 1, 0, 0, 0, 0, 0, 0, 0}, wire::status::no_such_store},
        {{9, 0, 0, 0}, wire::status::bad_request},           // lease with an empty name
        {{9, 0, 200, 0, 'x'}, wire::status::bad_request},    // lease name past the end
        {{13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0}, wire::status::bad_request},  // range cut inside the offset
        {{13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1}, wire::status::bad_request},  // trailing byte
        {{14, 0, 1, 2, 3}, wire::status::bad_request},       // put part cut inside the group id
    };
    // Put parts that claim nothing: no bytes after the fields, a piece of
    // no bytes, a part past its piece, a piece over the node's limit.
    for (auto [size, offset, bytes] : {std::tuple{100u, 0u, 0u}, std::tuple{0u, 0u, 10u}, std::tuple{100u, 95u, 10u},
                                       std::tuple{0xFFFFFFFFu, 0u, 10u}}) {
        std::vector<std::uint8_t> body{14, 0};
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        le(1, 8);
        le(0, 4);
        le(1 << 24, 8);
        le(size, 4);
        le(offset, 4);
        le(0, 8);
        if (bytes > 0) le(0, 8);  // the fence, then the bytes
        body.resize(body.size() + bytes, 0x5A);
        table.push_back({body, wire::status::failed});
    }
    auto ch = connect(port);
    for (const auto& t : table) {
        ch->send({t.body}, 1000ms);
        std::vector<std::uint8_t> reply;
        ASSERT_TRUE(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(2000ms), 2000ms));
        EXPECT_EQ(reply[0], static_cast<std::uint8_t>(t.expect));
    }
    // Over the frame limit: refused before anything is allocated.
    std::vector<std::uint8_t> huge{0xFF, 0xFF, 0xFF, 0x7F};
    ch->send_raw(huge, 1000ms);
    EXPECT_TRUE(closed_by_server(*ch));

    auto c = cluster.make_client(2, 1);
    c->store(1, pattern(1000, 1));
    EXPECT_EQ(c->retrieve(1), pattern(1000, 1));
}

// This process's resident memory, in MiB (the nodes run in it).
long resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

TEST(Security, LengthsAnnouncedAndNeverSentMakeTheNodeAllocateNothing) {
    test_cluster cluster(1);
    const int port = cluster.node(0).port;
    const long before = resident_mib();
    ASSERT_GT(before, 0);
    // Frames announcing 64 MiB after their fields, of which 4 KiB come: a
    // GET, and a put part of a piece past the node's limit (refused, so its
    // bytes would land beside the fields).
    auto announce = [](std::vector<std::uint8_t> fields) {
        const std::size_t body = fields.size() + (std::size_t{64} << 20);
        std::vector<std::uint8_t> frame;
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(body >> (8 * i)));
        frame.insert(frame.end(), fields.begin(), fields.end());
        frame.resize(frame.size() + 4096, 0x33);
        return frame;
    };
    std::vector<std::uint8_t> get{2, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> part{14, 0};
    part.resize(part.size() + 8 + 4 + 8, 0);      // group, index, version
    part.insert(part.end(), {0xFF, 0xFF, 0xFF, 0xFF});  // piece size: 4 GiB - 1
    part.resize(part.size() + 4 + 8 + 8, 0);      // offset, fence key, fence
    std::vector<std::unique_ptr<channel>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(connect(port));
        silent.back()->send_raw(announce(i % 2 ? part : get), 1000ms);
    }
    // Allocating on the announcement alone would take 512 MiB at once.
    long most = before;
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
        most = std::max(most, resident_mib());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(most - before, 128) << "resident MiB went from " << before << " to " << most;
    silent.clear();
    auto c = cluster.make_client(1, 0);
    c->store(1, pattern(1000, 1));
    EXPECT_EQ(c->retrieve(1), pattern(1000, 1));
}

TEST(Security, APieceNeverCarriesBytesOfAnEarlierRequestOnItsConnection) {
    test_cluster cluster(1);
    auto ch = connect(cluster.node(0).port);
    auto put = [&](std::uint64_t group, std::uint64_t sequence, const std::vector<std::uint8_t>& piece) {
        std::vector<std::uint8_t> body{static_cast<std::uint8_t>(wire::kind::put), 0};
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        le(group, 8);
        le(0, 4);  // index
        le(sequence << 24, 8);  // version
        le(0, 8);  // fence key: unfenced
        le(0, 8);
        body.insert(body.end(), piece.begin(), piece.end());
        ch->send({body}, 1000ms);
        std::vector<std::uint8_t> reply;
        ASSERT_TRUE(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(2000ms), 2000ms));
        EXPECT_EQ(reply, (std::vector<std::uint8_t>{0, wire::PUT_STORED}));
    };
    // The second write of group 1 leaves the first one's buffer to the
    // connection for its next piece.
    put(1, 1, pattern(std::size_t{2} << 20, 2));
    put(1, 2, pattern(std::size_t{2} << 20, 1));
    // A request with bytes past a PUT's fixed fields, then a PUT of no bytes.
    std::vector<std::uint8_t> long_get{static_cast<std::uint8_t>(wire::kind::get), 0};
    long_get.resize(200, 7);
    ch->send({long_get}, 1000ms);
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(2000ms), 2000ms));
    EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::status::bad_request));
    put(2, 1, {});
    put(3, 1, pattern(10, 3));
    auto& store = *cluster.node(0).store;
    EXPECT_TRUE(store.get(1)[0].data == pattern(std::size_t{2} << 20, 1));
    EXPECT_TRUE(store.get(2)[0].data.empty());
    EXPECT_EQ(store.get(3)[0].data, pattern(10, 3));
}

TEST(Security, AStalledPeerCostsABoundedDelay) {
    // A server that gives half-sent frames a short time only.
    auto store = std::make_shared<memory_block_store>();
    server::config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.io_timeout = 200ms;
    server srv(cfg, store, nullptr);
    std::thread t([&] { srv.run(); });
    ASSERT_TRUE(srv.wait_listening(5s));
    auto ch = connect(srv.port());
    ch->send_raw(std::vector<std::uint8_t>{100, 0, 0, 0, 1, 2}, 1000ms);
    EXPECT_TRUE(closed_by_server(*ch));
    srv.stop();
    t.join();

    // A node that accepts connections but never speaks: the client gives up
    // on it after its I/O time-out and the store lands on the other two.
    test_cluster cluster(2);
    auto mute = net::listen_tcp("127.0.0.1", 0, 4);
    auto nodes = cluster.node_list();
    nodes.push_back({"127.0.0.1", net::local_port(mute.get())});
    client c(2, 1, nodes, {});
    c.set_options({200ms, 300ms, 0ms});
    c.store(1, pattern(5000, 1));
    EXPECT_EQ(c.retrieve(1), pattern(5000, 1));
    EXPECT_EQ(c.get_cluster_status().online, 2u);
}

}  // namespace
}  // namespace stripefold
