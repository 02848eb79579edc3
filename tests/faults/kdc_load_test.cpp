// The KDC under 200 concurrent connections: 140 that stall (idle, a cut
// length prefix, a frame that never completes), 20 that send garbage, and 40
// clients whose AS and TGS exchanges must all be answered, while the others
// stay connected. Garbage gets KRB-ERROR replies or a closed connection,
// never a ticket.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "fault_support.h"
#include "krb5/kdc_fixture.h"
#include "krb5/kdc_frame.h"

namespace kdc_test {
namespace {

constexpr int STALLERS = 140;
constexpr int GARBAGE = 20;
constexpr int CLIENTS = 40;
constexpr int ROUNDS = 3;

// A blocking TCP connection with 20 s I/O time-outs, so a KDC that stops
// answering fails the test instead of hanging it.
class Conn {
public:
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return ok_; }
    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One framed reply; nullopt when the stream ends or times out first.
    std::optional<Bytes> reply() {
        Bytes head = readExactly(kdcframe::LENGTH_SIZE);
        if (head.size() != kdcframe::LENGTH_SIZE) return std::nullopt;
        std::uint32_t n = kdcframe::readLength(head.data());
        if (n > kdcframe::MAX_FRAME_SIZE) return std::nullopt;
        Bytes body = readExactly(n);
        if (body.size() != n) return std::nullopt;
        return body;
    }
    // Whether the peer still holds the connection open (nothing to read, no end).
    bool stillOpen() {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    Bytes readExactly(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int fd_ = -1;
    bool ok_ = false;
};

class KdcUnderLoad : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& a = addDomain("a.test");
        for (int u = 0; u < 4; ++u) addUser(a, "user" + std::to_string(u), "pw" + std::to_string(u));
        addService(a, "host", "web.a.test", "web-secret");
        // Every connection comes from 127.0.0.1: no per-address cap here, so
        // the stallers stay until their time limits.
        KdcConfig config;
        config.bind = "127.0.0.1";
        config.port = 0;
        config.maxconn = 512;
        config.maxconnPerAddress = 512;
        captureStderr([&] { kdc = std::make_unique<Krb5KDC>(*admin, config); });
        kdc->init();
        port = kdc->boundPort();
        loop = std::thread([this] { kdc->runKdc(2); });
        for (int u = 0; u < 4; ++u)
            keys.push_back(userKey("A.TEST", "user" + std::to_string(u), "pw" + std::to_string(u)));
    }
    void TearDown() override {
        kdc->stop();
        loop.join();
    }

    // One AS exchange and one TGS exchange on `c`; false on any wrong answer.
    bool exchange(Conn& c, int user, std::uint32_t nonce, std::string& why) {
        const std::int64_t now = std::time(nullptr);
        Krb5KdcReq as = asRequest("A.TEST", principal("user" + std::to_string(user)), nonce);
        as.padata = sequenceOf({encTimestampPadata(keys[user], now)});
        if (!c.send(kdcframe::frame(Asn1Der::encodeKdcReq(as)))) return why = "AS-REQ not sent", false;
        auto asReply = c.reply();
        if (!asReply) return why = "no AS reply", false;
        Reply r = readReply(*asReply);
        if (!r.rep) return why = "AS: " + r.text(), false;
        Credentials tgt;
        tgt.ticket = r.rep->ticket;
        tgt.client = r.rep->cname;
        tgt.part = openRepPart(*r.rep, keys[user], Krb5KeyUsage::AS_REP_ENC_PART);
        tgt.sessionKey = tgt.part.key.keyvalue;
        if (tgt.part.nonce != nonce) return why = "AS nonce", false;

        Krb5Principal web(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "web.a.test");
        Krb5KdcReq tgs = tgsRequest(tgt, web, now, "A.TEST", nonce + 1);
        if (!c.send(kdcframe::frame(Asn1Der::encodeKdcReq(tgs)))) return why = "TGS-REQ not sent", false;
        auto tgsReply = c.reply();
        if (!tgsReply) return why = "no TGS reply", false;
        Reply t = readReply(*tgsReply);
        if (!t.rep) return why = "TGS: " + t.text(), false;
        Krb5EncKdcRepPart part = openRepPart(*t.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
        if (part.nonce != nonce + 1 || !(part.sname == web)) return why = "TGS reply part", false;
        return true;
    }

    int port = 0;
    std::thread loop;
    std::vector<Bytes> keys;
};

TEST_F(KdcUnderLoad, ValidRequestsAreAnsweredWhileOthersStallOrSendGarbage) {
    auto rng = faults::seededRandom("KdcUnderLoad");
    // The stallers connect first and stay for the whole test.
    std::vector<std::unique_ptr<Conn>> stallers;
    for (int i = 0; i < STALLERS; ++i) {
        auto c = std::make_unique<Conn>(port);
        ASSERT_TRUE(c->ok()) << "staller " << i;
        if (i % 3 == 1) c->send(Bytes{0x00, 0x00, 0x01});                              // a cut length
        if (i % 3 == 2) c->send(Bytes{0x00, 0x00, 0x03, 0xE8, 0x6A, 0x82, 0x03, 0xE4});  // 8 of 1004 bytes
        stallers.push_back(std::move(c));
    }

    std::atomic<int> answered{0}, wrong{0}, garbageReplies{0}, garbageTickets{0};
    std::vector<std::string> failures(CLIENTS);
    std::vector<std::thread> threads;
    for (int g = 0; g < GARBAGE; ++g) {
        const std::uint64_t seed = rng();
        threads.emplace_back([&, seed, g] {
            std::mt19937_64 r(seed);
            Conn c(port);
            for (int k = 0; k < 10; ++k) {
                Bytes body(r() % 600);
                for (auto& b : body) b = static_cast<std::uint8_t>(r());
                if (!body.empty() && k % 2 == 0) body[0] = (k % 4 == 0) ? Asn1Der::TAG_AS_REQ : Asn1Der::TAG_TGS_REQ;
                Bytes f = kdcframe::frame(body);
                if (g % 5 == 4 && k == 9) f = {0x00, 0x20, 0x00, 0x00};  // 2 MiB announced: refused, closed
                if (!c.send(f)) return;
                auto reply = c.reply();
                if (!reply) return;
                ++garbageReplies;
                if (reply->empty() || (*reply)[0] != Asn1Der::TAG_KRB_ERROR) ++garbageTickets;
            }
        });
    }
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&, i] {
            Conn c(port);
            for (int round = 0; round < ROUNDS; ++round) {
                std::string why;
                if (exchange(c, i % 4, static_cast<std::uint32_t>(1000 * i + 10 * round), why)) {
                    ++answered;
                } else {
                    ++wrong;
                    failures[i] = why;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(answered.load(), CLIENTS * ROUNDS);
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < CLIENTS; ++i) EXPECT_TRUE(failures[i].empty()) << "client " << i << ": " << failures[i];
    EXPECT_EQ(garbageTickets.load(), 0) << "garbage was answered with something other than KRB-ERROR";
    EXPECT_GT(garbageReplies.load(), 0);
    int open = 0;
    for (auto& s : stallers) open += s->stillOpen() ? 1 : 0;
    EXPECT_EQ(open, STALLERS) << "stalled connections were dropped before their idle limit";

    // And the KDC still serves a fresh client.
    Conn late(port);
    std::string why;
    EXPECT_TRUE(exchange(late, 0, 424242, why)) << why;
    std::printf("KdcUnderLoad: %d connections (%d stalled, %d garbage, %d clients), %d exchanges answered, "
                "%d garbage replies\n",
                STALLERS + GARBAGE + CLIENTS, STALLERS, GARBAGE, CLIENTS, answered.load() * 2,
                garbageReplies.load());
}

}  // namespace
}  // namespace kdc_test
