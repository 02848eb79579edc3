#include "platform/wirelay/net/event.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_server.h"
#include "platform/wirelay/net_exception.h"

namespace {

using namespace wirelay;
using namespace wirelay::test;
using namespace std::chrono_literals;

std::string expectedPattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = patternByte(i);
    return s;
}

TEST(EventLoop, AnswersAFrameThatArrivesInPieces) {
    FrameServer server;
    const std::string whole = frame("echo:split across writes");
    // Cut inside the length prefix, right after it, and inside the payload.
    const std::vector<std::vector<std::size_t>> cuts = {{1}, {2, 4}, {4}, {9}, {3, 5, 11}};
    for (const auto& cut : cuts) {
        auto client = connectTo(server.port(), 30);
        std::size_t at = 0;
        for (std::size_t c : cut) {
            sendAll(*client, std::string_view(whole).substr(at, c - at));
            at = c;
            // Nothing is answered before the frame is complete.
            buffer b(64);
            EXPECT_THROW(client->recvData(b, 0), NetException);
        }
        sendAll(*client, std::string_view(whole).substr(at));
        client->setTimeouts(20000, 20000);
        EXPECT_EQ(readFrame(*client), "split across writes");
    }
}

TEST(EventLoop, AnswersEveryFrameOfOneWrite) {
    FrameServer server;
    auto client = connectTo(server.port());
    // Two, then three requests in one segment each; no further bytes are sent
    // until all answers are in.
    sendAll(*client, frame("echo:one") + frame("echo:two"));
    EXPECT_EQ(readFrame(*client), "one");
    EXPECT_EQ(readFrame(*client), "two");
    sendAll(*client, frame("echo:a") + frame("echo:") + frame("echo:c"));
    EXPECT_EQ(readFrame(*client), "a");
    EXPECT_EQ(readFrame(*client), "");
    EXPECT_EQ(readFrame(*client), "c");
}

TEST(EventLoop, WritesALargeReplyOutCompletely) {
    FrameServer server;
    auto client = connectTo(server.port());
    const std::size_t size = 4u << 20;
    sendAll(*client, frame("big:" + std::to_string(size)) + frame("echo:after"));
    const std::string reply = readFrame(*client);
    ASSERT_EQ(reply.size(), size);
    EXPECT_TRUE(reply == expectedPattern(size));
    EXPECT_EQ(readFrame(*client), "after");  // order kept behind the large reply
}

// A client that sends a long run of requests from one thread while another
// reads the answers: the server reads a bounded amount per turn and stops
// reading while its answers wait for the peer, so the rest of the requests
// sit in the kernel with nothing new arriving to announce them; all of them
// must still be answered, in order.
TEST(EventLoop, AnswersALongPipelineSentWhileTheAnswersAreRead) {
    FrameServer server;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A hang shows as a failed read, not as a test that never ends.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    constexpr int kRequests = 3000;
    auto text = [](int i) { return std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26)); };
    std::thread sender([&] {
        std::string all;
        for (int i = 0; i < kRequests; ++i) all += frame("echo:" + text(i));
        for (std::size_t at = 0; at < all.size();) {
            const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    });
    auto readBytes = [&](std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t at = 0; at < n;) {
            const ssize_t got = ::recv(fd, out.data() + at, n - at, 0);
            if (got <= 0) return std::string();
            at += static_cast<std::size_t>(got);
        }
        return out;
    };
    int answered = 0;
    for (; answered < kRequests; ++answered) {
        const std::string length = readBytes(4);
        if (length.size() != 4) break;
        const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(length[0])) << 24) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(length[1])) << 16) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(length[2])) << 8) |
                              static_cast<unsigned char>(length[3]);
        if (readBytes(n) != text(answered)) break;
    }
    EXPECT_EQ(answered, kRequests);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
}

TEST(EventLoop, ServesManyClientsWhileOthersStall) {
    // Descriptors: every client carries a few of its own besides the socket.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    FrameServer server({.threads = 4});

    // Stalled peers: a partial frame and then silence, and one that asks for
    // a large reply and never reads it.
    std::vector<std::unique_ptr<tcp>> stalled;
    for (int i = 0; i < 120; ++i) {
        stalled.push_back(connectTo(server.port()));
        sendAll(*stalled.back(), frame("echo:never finished").substr(0, 1 + i % 8));
    }
    auto nonReader = connectTo(server.port());
    sendAll(*nonReader, frame("big:" + std::to_string(16u << 20)));

    // Active clients, all connected at once, served from four threads.
    constexpr int kClients = 100;
    std::vector<std::unique_ptr<tcp>> active;
    for (int i = 0; i < kClients; ++i) active.push_back(connectTo(server.port()));
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round)
                for (int i = w; i < kClients; i += 4) {
                    const std::string text = "client " + std::to_string(i) + " round " + std::to_string(round);
                    if (request(*active[i], "echo:" + text) == text) ++answered[i];
                }
        });
    }
    for (auto& t : workers) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], 3) << "client " << i;

    // The stalled peers are still connected and can still finish.
    EXPECT_GE(server.loop().connectionCount(), stalled.size() + 1 + active.size());
    auto& late = *stalled[5];
    sendAll(late, frame("echo:never finished").substr(1 + 5 % 8));
    EXPECT_EQ(readFrame(late), "never finished");
    EXPECT_EQ(server.service().overlaps.load(), 0);
}

TEST(EventLoop, CallbacksOfOneConnectionAreSerialButConnectionsRunInParallel) {
    FrameServer server({.threads = 4});
    // Two connections meet inside RequestEvent: only possible when their
    // callbacks run at the same time.
    auto a = connectTo(server.port());
    auto b = connectTo(server.port());
    sendAll(*a, frame("meet:2"));
    sendAll(*b, frame("meet:2"));
    EXPECT_EQ(readFrame(*a), "met");
    EXPECT_EQ(readFrame(*b), "met");

    // Pipelined requests on many connections: no connection ever sees two of
    // its callbacks at once (the service counts overlaps).
    std::vector<std::unique_ptr<tcp>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connectTo(server.port()));
    std::string burst;
    for (int j = 0; j < 50; ++j) burst += frame("echo:" + std::to_string(j));
    for (auto& c : clients) sendAll(*c, burst);
    for (auto& c : clients)
        for (int j = 0; j < 50; ++j) EXPECT_EQ(readFrame(*c), std::to_string(j));
    EXPECT_EQ(server.service().overlaps.load(), 0);
}

TEST(EventLoop, PeerCloseDisconnectsOnceAndFreesTheConnection) {
    FrameServer server;
    {
        auto client = connectTo(server.port());
        EXPECT_EQ(request(*client, "echo:hi"), "hi");
        ASSERT_TRUE(server.service().waitForConnects(1));
    }  // the client closes
    ASSERT_TRUE(server.service().waitForDisconnects(1));
    EXPECT_TRUE(server.service().waitForAllFreed());
    EXPECT_EQ(server.loop().connectionCount(), 0u);

    // The half-closing peer: request, end of its stream, and the reply still comes.
    auto half = connectTo(server.port());
    sendAll(*half, frame("echo:last words"));
    ASSERT_EQ(::shutdown(half->nativeHandle(), SHUT_WR), 0);
    EXPECT_EQ(readFrame(*half), "last words");
    EXPECT_TRUE(serverClosed(*half));
    ASSERT_TRUE(server.service().waitForDisconnects(2));

    server.stop();
    const auto ids = server.service().connectedIds();
    ASSERT_EQ(ids.size(), 2u);
    for (unsigned long id : ids) EXPECT_EQ(server.service().disconnectsOf(id), 1) << "connection " << id;
    EXPECT_EQ(server.service().disconnects(), 2u);
}

TEST(EventLoop, CloseRequestsFromCallbacks) {
    FrameServer server;
    server.service().maxFrame = 1000;

    struct Case {
        std::string sent;
        std::string reply;  // "" when none is expected
    };
    const std::vector<Case> cases = {
        {frame("bye") + frame("echo:ignored"), "bye"},  // close after the reply; later requests dropped
        {frame(std::string(5000, 'x')).substr(0, 2000), "too big"},  // oversize frame, answered then closed
        {frame("drop"), ""},                                          // negative result: closed at once
        {frame("throw"), ""},                                         // exception: closed, loop carries on
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto client = connectTo(server.port());
        sendAll(*client, c.sent);
        if (!c.reply.empty()) {
            EXPECT_EQ(readFrame(*client), c.reply);
        }
        EXPECT_TRUE(serverClosed(*client)) << c.reply;
        client.reset();  // a connection closed after its reply waits for the peer's close
        ASSERT_TRUE(server.service().waitForDisconnects(++n));
    }
    auto after = connectTo(server.port());
    EXPECT_EQ(request(*after, "echo:still serving"), "still serving");
}

TEST(EventLoop, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    FrameServer server({.maxConnections = 2});
    auto a = connectTo(server.port());
    auto b = connectTo(server.port());
    EXPECT_EQ(request(*a, "echo:a"), "a");
    EXPECT_EQ(request(*b, "echo:b"), "b");

    auto refused = connectTo(server.port());
    EXPECT_TRUE(serverClosed(*refused));
    EXPECT_EQ(server.service().connects(), 2u);  // no callback for the refused one

    a.reset();
    ASSERT_TRUE(server.service().waitForDisconnects(1));
    auto c = connectTo(server.port());
    EXPECT_EQ(request(*c, "echo:c"), "c");
    EXPECT_EQ(request(*b, "echo:b again"), "b again");
}

TEST(EventLoop, AtALimitTheOldestConnectionDoingNothingMakesRoom) {
    for (bool perAddress : {false, true}) {
        FrameServer server(perAddress ? ServerOptions{.maxPerAddress = 3, .evict = true}
                                      : ServerOptions{.maxConnections = 3, .evict = true});
        auto idle = connectTo(server.port());
        EXPECT_EQ(request(*idle, "echo:first"), "first");  // served, then idle: the oldest
        auto partial = connectTo(server.port());
        sendAll(*partial, frame("echo:never finished").substr(0, 6));
        auto third = connectTo(server.port());
        EXPECT_EQ(request(*third, "echo:third"), "third");
        ASSERT_TRUE(server.service().waitForConnects(3));

        // A fourth is served; the oldest idle one goes in its place.
        auto fourth = connectTo(server.port());
        EXPECT_EQ(request(*fourth, "echo:fourth"), "fourth") << (perAddress ? "per address" : "in all");
        EXPECT_TRUE(serverClosed(*idle));
        // The next newcomer takes the partial request's place.
        auto fifth = connectTo(server.port());
        EXPECT_EQ(request(*fifth, "echo:fifth"), "fifth");
        EXPECT_TRUE(serverClosed(*partial));
        EXPECT_EQ(request(*third, "echo:still served"), "still served");
        // A peer sees its socket closed a moment before the loop lets the
        // connection go (its DisconnectEvent comes after that).
        ASSERT_TRUE(server.service().waitForDisconnects(2));
        EXPECT_EQ(server.loop().connectionCount(), 3u);
    }
}

// Connections the loop has accepted but not started yet (a burst taken in
// one turn) have done nothing: at a limit, the oldest of them makes room for
// the next newcomer, which is never refused for want of a connection to
// close.
TEST(EventLoop, AtALimitAConnectionNotStartedYetMakesRoom) {
    FrameServer server({.threads = 1, .maxPerAddress = 2, .evict = true});
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    server.service().onHook = [&]() -> std::string {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return "released";
    };
    auto holder = connectTo(server.port());
    sendAll(*holder, frame("hook"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
    }
    // The loop's one thread is held: these three wait in the kernel's queue
    // and are accepted in one turn once it is free.
    auto first = connectTo(server.port());
    auto second = connectTo(server.port());
    auto newcomer = connectTo(server.port());
    sendAll(*newcomer, frame("echo:served"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(readFrame(*holder), "released");
    std::string reply;
    try {
        reply = readFrame(*newcomer);
    } catch (const std::exception& e) {
        reply = std::string("<") + e.what() + ">";
    }
    EXPECT_EQ(reply, "served") << "the newcomer was refused";
    EXPECT_TRUE(serverClosed(*first)) << "the oldest connection doing nothing made room";
}

TEST(EventLoop, IdleConnectionWithAPartialFrameIsClosed) {
    FrameServer server({.idleMs = 100, .tickMs = 10});
    auto quiet = connectTo(server.port());
    EXPECT_EQ(request(*quiet, "echo:done"), "done");  // nothing pending afterwards

    auto partial = connectTo(server.port());
    sendAll(*partial, frame("echo:unfinished").substr(0, 6));
    EXPECT_TRUE(serverClosed(*partial));
    ASSERT_TRUE(server.service().waitForDisconnects(1));

    // The connection with nothing pending has been idle at least as long and
    // is still served.
    EXPECT_EQ(request(*quiet, "echo:still here"), "still here");
    EXPECT_EQ(server.service().disconnects(), 1u);
}

TEST(EventLoop, SilentConnectionsAreClosedWhenAQuietLimitIsSet) {
    // The quiet limit is well above the busy peer's pauses below (40 ms plus
    // a request), so a slow turn of a loaded machine does not close it.
    FrameServer server({.idleMs = 5000, .quietMs = 500, .tickMs = 10});
    auto silent = connectTo(server.port());            // never sends a byte
    auto served = connectTo(server.port());
    EXPECT_EQ(request(*served, "echo:one"), "one");  // silent afterwards too
    EXPECT_TRUE(serverClosed(*silent));
    EXPECT_TRUE(serverClosed(*served));
    ASSERT_TRUE(server.service().waitForDisconnects(2));

    // A connection that keeps talking is never quiet for long enough.
    auto busy = connectTo(server.port());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(request(*busy, "echo:" + std::to_string(i)), std::to_string(i));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(server.loop().connectionCount(), 1u);
}

TEST(EventLoop, PeerThatStopsReadingItsReplyIsClosedAfterTheIdleTime) {
    FrameServer server({.idleMs = 100, .tickMs = 10});
    auto reader = connectTo(server.port());
    auto nonReader = connectTo(server.port());
    // Far more than the kernel buffers of both ends hold, so the output stalls.
    sendAll(*nonReader, frame("big:" + std::to_string(32u << 20)));
    ASSERT_TRUE(server.service().waitForDisconnects(1));
    EXPECT_EQ(server.loop().connectionCount(), 1u);
    EXPECT_EQ(request(*reader, "echo:unaffected"), "unaffected");
}

TEST(EventLoop, StopFromAnotherThreadEndsTheLoop) {
    FrameServer server({.threads = 0});  // one thread per core
    auto client = connectTo(server.port());
    EXPECT_EQ(request(*client, "echo:x"), "x");
    EXPECT_TRUE(server.loop().isRunning());

    // Waiting for the stop from a callback could never end, so it is refused.
    server.service().onHook = [&]() -> std::string {
        try {
            server.loop().stopAndWait();
            return "waited";
        } catch (const NetException&) {
            return "refused";
        }
    };
    EXPECT_EQ(request(*client, "hook"), "refused");
    EXPECT_TRUE(server.loop().isRunning());

    bool stoppedWhenWaitReturned = false;
    std::thread stopper([&] {
        server.loop().stopAndWait();
        stoppedWhenWaitReturned = !server.loop().isRunning();
    });
    stopper.join();
    EXPECT_TRUE(stoppedWhenWaitReturned);
    server.stop();  // joins the loop's thread
    EXPECT_EQ(server.service().disconnects(), 1u);  // open connections are closed
    EXPECT_TRUE(serverClosed(*client));
    EXPECT_TRUE(server.service().waitForAllFreed());

    // Stopping is final: a later run returns at once.
    server.loop().runEventloop(1);
}

TEST(EventLoop, StopBeforeRunMakesRunReturnAtOnce) {
    tcp listener("127.0.0.1", 0, 0, 0);
    listener.open();
    listener.bind();
    listener.listen();
    FrameService service;
    ServiceEvent loop(service, {&listener}, 1000);
    loop.stop();
    loop.runEventloop(2);
    EXPECT_FALSE(loop.isRunning());
}

TEST(EventLoop, RefusesSocketsThatDoNotListen) {
    tcp notListening("127.0.0.1", 0, 0, 0);
    tcp client;
    for (wirelay::socket* s : std::vector<wirelay::socket*>{&notListening, &client}) {
        event loop({s}, 1000);
        EXPECT_THROW(loop.runEventloop(1), NetException);
        EXPECT_FALSE(loop.isRunning());
    }
    event loop({}, 1000);
    EXPECT_THROW(loop.setIdleTimeout(-1), NetException);
}

}  // namespace
