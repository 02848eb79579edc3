// The KDC on a real TCP listener: framing, dispatch of short and unknown
// messages, the frame size cap, and the idle and frame limits.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/kdc_frame.h"
#include "platform/wirelay/net/buffer.h"
#include "platform/wirelay/net/tcp.h"
#include "platform/wirelay/net_exception.h"

namespace kdc_test {
namespace {

class KdcTransport : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& a = addDomain("a.test");
        addUser(a, "alice", "alice-pw");
        ClientData keyless(uuid::uuid::generate());
        keyless.setName("keyless");
        Client::create(a, &keyless);
        startKdcQuietly();
        kdc->setTimeSource({});  // the real clock
        kdc->setIdleTimeout(300);
        // Well above the pauses the split-frame test makes between its parts.
        kdc->setFrameTimeout(2000);
        kdc->init();
        loop = std::thread([this] { kdc->runKdc(2); });
    }
    void TearDown() override {
        kdc->stop();
        loop.join();
    }

    std::unique_ptr<wirelay::tcp> connect(long ioMs = 20000) {
        auto c = std::make_unique<wirelay::tcp>();
        c->setTimeouts(10000, ioMs);
        c->connect("127.0.0.1", kdc->boundPort(), false);
        return c;
    }
    static void sendAll(wirelay::tcp& c, const Bytes& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            wirelay::buffer b(bytes.size() - at, false, static_cast<const void*>(bytes.data() + at));
            at += static_cast<std::size_t>(c.sendData(b, 0));
        }
    }
    // Reads exactly n bytes; fewer when the stream ends.
    static Bytes readExactly(wirelay::tcp& c, std::size_t n) {
        Bytes out;
        while (out.size() < n) {
            wirelay::buffer b(n - out.size());
            long got = c.recvData(b, 0);
            if (got <= 0) break;
            out.insert(out.end(), b.data(), b.data() + got);
        }
        return out;
    }
    static Reply readFramedReply(wirelay::tcp& c) {
        Bytes head = readExactly(c, kdcframe::LENGTH_SIZE);
        if (head.size() != kdcframe::LENGTH_SIZE) return {};
        return readReply(readExactly(c, kdcframe::readLength(head.data())));
    }
    static bool streamEnded(wirelay::tcp& c) {
        wirelay::buffer b(16);
        return c.recvData(b, 0) == 0;
    }
    Bytes asReqBytes() { return Asn1Der::encodeKdcReq(asRequest("A.TEST", principal("alice"))); }

    std::thread loop;
};

TEST_F(KdcTransport, SplitFrameIsAnsweredAfterItsLastByte) {
    const Bytes whole = kdcframe::frame(asReqBytes());
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{20}, whole.size() - 1}) {
        auto client = connect(50);
        sendAll(*client, Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        wirelay::buffer b(16);
        EXPECT_THROW(client->recvData(b, 0), wirelay::NetException) << "answered after " << cut << " bytes";
        client->setTimeouts(10000, 20000);
        sendAll(*client, Bytes(whole.begin() + static_cast<long>(cut), whole.end()));
        EXPECT_EQ(readFramedReply(*client).code(), 25) << cut;
    }
}

TEST_F(KdcTransport, TwoFramesInOneWriteGetTwoReplies) {
    auto client = connect();
    Bytes two = kdcframe::frame(asReqBytes());
    Bytes unknown = kdcframe::frame(Bytes{0x6B, 0x00});
    two.insert(two.end(), unknown.begin(), unknown.end());
    sendAll(*client, two);
    EXPECT_EQ(readFramedReply(*client).code(), 25);
    Reply second = readFramedReply(*client);
    EXPECT_EQ(second.code(), 60);
    EXPECT_EQ(second.text(), "Unknown message type");
}

TEST_F(KdcTransport, ShortAndUnknownMessages) {
    struct Case {
        Bytes message;
        const char* text;
    } cases[] = {
        {{}, "Message too short"},
        {{0x6A}, "Message too short"},
        {{0x6B, 0x00}, "Unknown message type"},
        {{0x30, 0x00, 0x00}, "Unknown message type"},
        {{0x6C, 0x01}, "Malformed TGS-REQ"},
    };
    auto client = connect();
    for (const Case& c : cases) {
        sendAll(*client, kdcframe::frame(c.message));
        Reply r = readFramedReply(*client);
        ASSERT_TRUE(r.error) << c.text;
        EXPECT_EQ(r.code(), 60);
        EXPECT_EQ(r.text(), c.text);
        EXPECT_EQ(r.error->sname.toString(), "krbtgt@A.TEST");
    }
}

TEST_F(KdcTransport, StoreErrorBecomesAGenericErrorAndTheConnectionCarriesOn) {
    auto client = connect();
    sendAll(*client, kdcframe::frame(Asn1Der::encodeKdcReq(asRequest("A.TEST", principal("keyless")))));
    Reply r = readFramedReply(*client);
    EXPECT_EQ(r.code(), 60);
    EXPECT_EQ(r.text(), "clientkey data not found !");
    sendAll(*client, kdcframe::frame(asReqBytes()));
    EXPECT_EQ(readFramedReply(*client).code(), 25);
}

TEST_F(KdcTransport, OversizeFrameIsRefusedAndTheConnectionClosed) {
    auto client = connect();
    Bytes head;
    kdcframe::appendLength(head, kdcframe::MAX_FRAME_SIZE + 1);
    head.insert(head.end(), 100, 0x6A);
    sendAll(*client, head);
    Reply r = readFramedReply(*client);
    EXPECT_EQ(r.code(), 60);
    EXPECT_EQ(r.text(), "Message too long");
    EXPECT_TRUE(streamEnded(*client));

    // A frame of exactly the cap is still read (and found malformed).
    auto other = connect();
    Bytes big(kdcframe::MAX_FRAME_SIZE, 0);
    big[0] = 0x6A;
    sendAll(*other, kdcframe::frame(big));
    EXPECT_EQ(readFramedReply(*other).text(), "Malformed AS-REQ");
}

TEST_F(KdcTransport, IdlePartialFrameIsClosed) {
    auto client = connect();
    Bytes whole = kdcframe::frame(asReqBytes());
    sendAll(*client, Bytes(whole.begin(), whole.begin() + 10));
    EXPECT_TRUE(streamEnded(*client));  // after the 2 s frame limit, well within the read time-out
}

// A peer that connects and never sends would hold a connection slot for
// good; the same limit closes it, while a peer that asks is still served.
TEST_F(KdcTransport, SilentConnectionIsClosed) {
    auto silent = connect();
    EXPECT_TRUE(streamEnded(*silent));
    auto asking = connect();
    sendAll(*asking, kdcframe::frame(asReqBytes()));
    EXPECT_EQ(readFramedReply(*asking).code(), 25);  // pre-authentication required: served
}

// Connections are served through the KDC's event loop: each callback a
// connection gets arrives at the KDC through the loop's forwarders.
class RecordingKdc : public Krb5KDC {
public:
    using Krb5KDC::Krb5KDC;
    std::atomic<int> connects{0}, requests{0}, unforwarded{0};

    int ConnectEvent(wirelay::con& c, int handle, unsigned long id) override {
        note(c);
        ++connects;
        return Krb5KDC::ConnectEvent(c, handle, id);
    }
    int RequestEvent(wirelay::con& c, int handle, unsigned long buffered) override {
        note(c);
        ++requests;
        return Krb5KDC::RequestEvent(c, handle, buffered);
    }

private:
    void note(wirelay::con& c) {
        auto* loop = dynamic_cast<KdcEvent*>(c.api());
        if (loop == nullptr || loop->kdc != this) ++unforwarded;
    }
};

TEST_F(KdcTest, ConnectionsAreServedThroughTheEventLoopsForwarders) {
    addUser(addDomain("a.test"), "alice", "alice-pw");
    std::unique_ptr<RecordingKdc> recording;
    captureStderr([&] { recording = std::make_unique<RecordingKdc>(*admin, "127.0.0.1", 0, 16); });
    recording->init();
    std::thread loop([&] { recording->runKdc(2); });

    for (int i = 0; i < 2; ++i) {
        wirelay::tcp client;
        client.setTimeouts(10000, 20000);
        client.connect("127.0.0.1", recording->boundPort(), false);
        const Bytes frame = kdcframe::frame(Asn1Der::encodeKdcReq(asRequest("A.TEST", principal("alice"))));
        wirelay::buffer out(frame.size(), false, static_cast<const void*>(frame.data()));
        ASSERT_EQ(client.sendData(out, 0), static_cast<long>(frame.size()));
        Bytes reply;
        while (reply.size() < kdcframe::LENGTH_SIZE ||
               reply.size() < kdcframe::LENGTH_SIZE + kdcframe::readLength(reply.data())) {
            wirelay::buffer in(4096);
            const long got = client.recvData(in, 0);
            ASSERT_GT(got, 0);
            reply.insert(reply.end(), in.data(), in.data() + got);
        }
        EXPECT_EQ(readReply(Bytes(reply.begin() + kdcframe::LENGTH_SIZE, reply.end())).code(), 25);
    }
    recording->stop();
    loop.join();

    EXPECT_EQ(recording->connects.load(), 2);
    EXPECT_GE(recording->requests.load(), 2);
    EXPECT_EQ(recording->unforwarded.load(), 0);
}

}  // namespace
}  // namespace kdc_test
