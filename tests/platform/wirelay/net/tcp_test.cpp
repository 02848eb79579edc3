#include "platform/wirelay/net/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/wirelay/net/buffer.h"
#include "platform/wirelay/net_exception.h"

namespace {

using wirelay::buffer;
using wirelay::NetException;
using wirelay::tcp;

std::unique_ptr<tcp> listening(int backlog = 0) {
    auto l = std::make_unique<tcp>("127.0.0.1", 0, 16, backlog);
    l->open();
    l->bind();
    l->listen();
    return l;
}

// Runs f and returns the NetException's message ("" when nothing was thrown).
template <typename F>
std::string failure(F f) {
    try {
        f();
    } catch (const NetException& e) {
        return e.what();
    }
    return "";
}

TEST(Buffer, OwnedViewAndCopyShapes) {
    buffer owned(8);
    EXPECT_TRUE(owned.owned());
    EXPECT_EQ(owned.size(), 8u);
    EXPECT_EQ(std::string(owned.data(), 8), std::string(8, '\0'));

    char raw[4] = {'a', 'b', 'c', 'd'};
    buffer view(4, false, raw);
    EXPECT_FALSE(view.owned());
    EXPECT_EQ(view.data(), raw);

    buffer copy(4, true, raw);
    raw[0] = 'z';
    EXPECT_TRUE(copy.owned());
    EXPECT_EQ(std::string(copy.data(), 4), "abcd");

    const char text[] = "xyz";
    buffer readOnly(3, false, static_cast<const char*>(text));
    EXPECT_FALSE(readOnly.writable());
    buffer moved = std::move(copy);
    EXPECT_EQ(std::string(moved.data(), 4), "abcd");
    EXPECT_EQ(copy.size(), 0u);
}

TEST(TcpListener, PreparedListenerAcceptsOnTheReportedPort) {
    auto l = listening();
    EXPECT_TRUE(l->isListening());
    const int port = l->localPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(l->port(), 0);  // asked for any port

    tcp client;
    client.connect("127.0.0.1", port, false);
    EXPECT_TRUE(client.isConnected());
    EXPECT_GT(client.localPort(), 0);

    l->close();
    EXPECT_FALSE(l->isOpen());
    EXPECT_EQ(l->nativeHandle(), -1);
}

TEST(TcpListener, PreparationCallsMustComeInOrder) {
    tcp l("127.0.0.1", 0, 4, 0);
    EXPECT_NE(failure([&] { l.bind(); }), "");
    EXPECT_NE(failure([&] { l.listen(); }), "");
    l.open();
    EXPECT_NE(failure([&] { l.open(); }), "");
    EXPECT_NE(failure([&] { l.listen(); }), "");
    l.bind();
    l.listen();
    EXPECT_NE(failure([&] { l.listen(); }), "");
    // After close the three calls start over.
    l.close();
    l.open();
    l.bind();
    l.listen();
    EXPECT_TRUE(l.isListening());

    tcp client;
    EXPECT_NE(failure([&] { client.open(); }), "");
}

TEST(TcpListener, BindFailuresNameTheAddressPortAndReason) {
    auto first = listening();
    const int port = first->localPort();
    tcp second("127.0.0.1", port, 4, 0);
    second.open();
    const std::string inUse = failure([&] { second.bind(); });
    EXPECT_NE(inUse.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << inUse;
    EXPECT_NE(inUse.find("in use"), std::string::npos) << inUse;

    // An address no local interface carries (TEST-NET-1).
    tcp foreign("192.0.2.1", 0, 4, 0);
    foreign.open();
    const std::string notLocal = failure([&] { foreign.bind(); });
    EXPECT_NE(notLocal.find("192.0.2.1:0"), std::string::npos) << notLocal;

    EXPECT_NE(failure([] { tcp bad("127.0.0.1", 65536, 4, 0); }), "");
    EXPECT_NE(failure([] { tcp bad("127.0.0.1", -1, 4, 0); }), "");
}

TEST(TcpClient, ConnectToAClosedPortThrows) {
    int port;
    {
        auto l = listening();
        port = l->localPort();
    }
    tcp client;
    const std::string what = failure([&] { client.connect("127.0.0.1", port, false); });
    EXPECT_NE(what.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << what;
    EXPECT_NE(what.find("refused"), std::string::npos) << what;
    EXPECT_FALSE(client.isConnected());
}

TEST(TcpClient, ReceiveFromASilentServerTimesOut) {
    auto l = listening();  // the kernel completes the handshake; nobody ever answers
    tcp client;
    client.setTimeouts(5000, 50);
    client.connect("127.0.0.1", l->localPort(), false);
    buffer b(4096);
    const std::string what = failure([&] { client.recvData(b, 0); });
    EXPECT_NE(what.find("timed out"), std::string::npos) << what;
    // The socket stays usable after a time-out.
    EXPECT_EQ(client.sendData(buffer(3, false, "abc"), 0), 3);
}

TEST(TcpClient, ConnectToAServerThatNeverAcceptsTimesOut) {
    // A listener whose accept queue is full drops further handshakes, so the
    // connect can only end by its time-out.
    auto l = listening(1);
    std::vector<std::unique_ptr<tcp>> queued;
    std::string what;
    for (int i = 0; i < 16 && what.empty(); ++i) {
        auto c = std::make_unique<tcp>();
        c->setTimeouts(100, 100);
        what = failure([&] { c->connect("127.0.0.1", l->localPort(), false); });
        queued.push_back(std::move(c));
    }
    EXPECT_NE(what.find("timed out"), std::string::npos) << what;
}

TEST(TcpClient, NonBlockingReceiveReturnsInsteadOfWaiting) {
    auto l = listening();
    tcp client;
    client.connect("127.0.0.1", l->localPort(), true);
    buffer b(16);
    EXPECT_EQ(client.recvData(b, 0), -1);
    EXPECT_EQ(client.sendData(buffer(2, false, "hi"), 0), 2);
}

TEST(TcpClient, MisuseIsReportedNotIgnored) {
    tcp client;
    buffer b(16);
    EXPECT_NE(failure([&] { client.recvData(b, 0); }), "");
    EXPECT_NE(failure([&] { client.sendData(buffer(1, false, "x"), 0); }), "");
    EXPECT_NE(failure([&] { client.setTimeouts(-1, 10); }), "");

    auto l = listening();
    client.connect("127.0.0.1", l->localPort(), false);
    EXPECT_NE(failure([&] { client.connect("127.0.0.1", l->localPort(), false); }), "");
    buffer readOnly(3, false, static_cast<const char*>("abc"));
    EXPECT_NE(failure([&] { client.recvData(readOnly, 0); }), "");
    EXPECT_NE(failure([&] { l->connect("127.0.0.1", 1, false); }), "");

    client.close();
    EXPECT_FALSE(client.isConnected());
    EXPECT_NE(failure([&] { client.recvData(b, 0); }), "");
}

TEST(TcpClient, EndOfStreamReadsAsZero) {
    auto l = listening();
    tcp client;
    client.connect("127.0.0.1", l->localPort(), false);
    // Take the connection from the kernel queue and close it.
    const int accepted = ::accept(l->nativeHandle(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::send(accepted, "xy", 2, 0), 2);
    ::close(accepted);
    buffer b(16);
    EXPECT_EQ(client.recvData(b, MSG_PEEK), 2);  // flags reach recv(2)
    EXPECT_EQ(client.recvData(b, 0), 2);
    EXPECT_EQ(std::string(b.data(), 2), "xy");
    EXPECT_EQ(client.recvData(b, 0), 0);
}

}  // namespace
