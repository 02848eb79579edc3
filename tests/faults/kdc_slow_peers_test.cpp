// Slow and non-reading peers cannot lock valid clients out: with the KDC's
// default limits (128 connections, 32 per address), 200 connections from one
// address that trickle a request or pipeline requests and never read, a
// valid AS exchange on a fresh connection from the same address is answered
// at once, long before any slow peer's frame deadline could have made room
// for it; and a request that trickles in is cut off at the frame deadline
// even though bytes keep arriving. (How fast the answer comes beside them is
// a benchmark's figure, not this test's.)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fault_support.h"
#include "krb5/kdc_fixture.h"
#include "krb5/kdc_frame.h"

namespace kdc_test {
namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int small = 4096;  // a non-reader's window fills soon
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One framed reply; empty when the stream ends or the wait runs out.
Bytes readFrame(int fd) {
    Bytes out;
    std::size_t want = kdcframe::LENGTH_SIZE;
    while (out.size() < want) {
        std::uint8_t chunk[4096];
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - out.size()), 0);
        if (n <= 0) return {};
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() == kdcframe::LENGTH_SIZE) want += kdcframe::readLength(out.data());
    }
    return Bytes(out.begin() + kdcframe::LENGTH_SIZE, out.end());
}

class KdcSlowPeers : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& a = addDomain("a.test");
        addUser(a, "alice", "alice-pw");
    }
    // The KDC with the defaults a real KDC starts with, but for its frame
    // deadline (seconds).
    void start(int frameTimeout) {
        KdcConfig config;
        config.frameTimeout = frameTimeout;
        kdc = makeKdc(config);
        kdc->setTimeSource({});
        kdc->init();
        port = kdc->boundPort();
        loop = std::thread([this] { kdc->runKdc(2); });
    }
    void TearDown() override {
        for (int fd : attackers) ::close(fd);
        if (!kdc) return;
        kdc->stop();
        loop.join();
    }
    Bytes validRequest() {
        Krb5KdcReq as = asRequest("A.TEST", principal("alice"), 99);
        as.padata = sequenceOf({encTimestampPadata(userKey("A.TEST", "alice", "alice-pw"), std::time(nullptr))});
        return kdcframe::frame(Asn1Der::encodeKdcReq(as));
    }

    int port = 0;
    std::thread loop;
    std::vector<int> attackers;
};

TEST_F(KdcSlowPeers, AValidExchangeIsAnsweredWhile200SlowOrNonReadingPeersHoldOn) {
    // The default frame deadline: a slot that only a trickler's cut-off
    // frees would come after it, far past the bound below.
    const int frameTimeout = KdcConfig{}.frameTimeout;
    start(frameTimeout);
    // Alice's key is derived by the KDC's first exchange for her (a second or
    // more under a sanitizer on a loaded machine): done before the clock runs,
    // as is the client's own derivation for the request.
    const Bytes valid = validRequest();
    {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, valid));
        ASSERT_TRUE(readReply(readFrame(fd)).rep);
        ::close(fd);
    }
    Bytes garbage = kdcframe::frame(Bytes{0x6A, 0x01, 0x00});  // answered with a small error
    Bytes pipelined;
    for (int i = 0; i < 300; ++i) pipelined.insert(pipelined.end(), garbage.begin(), garbage.end());
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "attacker " << i;
        if (i % 2 == 0) {
            // A long request announced, then a trickle.
            sendAll(fd, Bytes{0x00, 0x0F, 0x00, 0x00, 0x6A});
        } else {
            // Requests sent and their replies never read.
            ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        attackers.push_back(fd);
    }
    std::chrono::milliseconds worst{0};
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < attackers.size(); i += 2) ::send(attackers[i], "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        const auto start = Clock::now();
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, valid));
        Bytes reply = readFrame(fd);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ::close(fd);
        Reply r = readReply(reply);
        ASSERT_TRUE(r.rep) << "round " << round << ": " << (reply.empty() ? "no reply" : r.text());
        EXPECT_LT(took, std::chrono::seconds(frameTimeout) / 2) << "round " << round;
        worst = std::max(worst, took);
    }
    std::printf("KdcSlowPeers: valid exchange beside 200 slow or non-reading peers: worst %lld ms\n",
                static_cast<long long>(worst.count()));
}

TEST_F(KdcSlowPeers, ATricklingRequestIsCutOffAtTheFrameDeadline) {
    start(2);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, Bytes{0x00, 0x00, 0x10, 0x00, 0x6A}));
    // A byte every 100 ms for up to 20 s: far past the 2 s frame deadline,
    // and far below any idle limit between bytes.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = ::send(fd, "\x01", 1, MSG_NOSIGNAL) < 0;
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0) closed = true;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the trickling connection stayed open";
}

}  // namespace
}  // namespace kdc_test
