// The KDC on UDP (one datagram per request and reply, RESPONSE_TOO_BIG for a
// reply past the datagram limit, no amplification) and its request log.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/kdc_frame.h"
#include "platform/wirelay/net/buffer.h"
#include "platform/wirelay/net/tcp.h"

namespace kdc_test {
namespace {

// A UDP client socket with a 10 s receive limit (a missing answer fails the
// test instead of hanging it).
class Datagram {
public:
    explicit Datagram(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Datagram() { ::close(fd_); }
    void setWait(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The reply datagram, or nullopt when none came within the wait.
    std::optional<Bytes> ask(const Bytes& request) {
        ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
        Bytes reply(65536);
        ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
        if (n < 0) return std::nullopt;
        reply.resize(static_cast<std::size_t>(n));
        return reply;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

class KdcUdp : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& a = addDomain("a.test");
        addUser(a, "alice", "alice-pw");
        addUser(a, longName, "long-pw");
        addService(a, "host", "web.a.test", "web-secret");
        KdcConfig config;
        config.log = dir.file("requests.log");
        kdc = makeKdc(config);
        kdc->setTimeSource({});  // the real clock: requests carry real times
        kdc->init();
        loop = std::thread([this] { kdc->runKdc(2); });
    }
    void TearDown() override {
        kdc->stop();
        loop.join();
        kdc.reset();
    }

    Bytes asBytes(const std::string& user, const Bytes* key) {
        Krb5KdcReq req = asRequest("A.TEST", principal(user), 7);
        if (key) req.padata = sequenceOf({encTimestampPadata(*key, std::time(nullptr))});
        return Asn1Der::encodeKdcReq(req);
    }
    std::string logText() {
        std::ifstream in(dir.file("requests.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string longName = std::string(2100, 'l');
    std::thread loop;
};

TEST_F(KdcUdp, AnswersAsAndTgsExchangesOneDatagramEach) {
    ASSERT_EQ(kdc->boundUdpPort(), kdc->boundPort());
    Datagram udp(kdc->boundUdpPort());
    auto refusal = udp.ask(asBytes("alice", nullptr));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(readReply(*refusal).code(), 25);

    const Bytes key = userKey("A.TEST", "alice", "alice-pw");
    auto issued = udp.ask(asBytes("alice", &key));
    ASSERT_TRUE(issued);
    Reply r = readReply(*issued);
    ASSERT_TRUE(r.rep) << r.text();
    Credentials tgt;
    tgt.ticket = r.rep->ticket;
    tgt.client = r.rep->cname;
    tgt.part = openRepPart(*r.rep, key, Krb5KeyUsage::AS_REP_ENC_PART);
    tgt.sessionKey = tgt.part.key.keyvalue;

    Krb5Principal web(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "web.a.test");
    auto service = udp.ask(Asn1Der::encodeKdcReq(tgsRequest(tgt, web, std::time(nullptr), "A.TEST")));
    ASSERT_TRUE(service);
    Reply t = readReply(*service);
    ASSERT_TRUE(t.rep) << t.text();
    EXPECT_EQ(t.rep->ticket.sname, web);
}

TEST_F(KdcUdp, AReplyPastTheDatagramLimitSendsTheClientToTcp) {
    const Bytes key = userKey("A.TEST", longName, "long-pw");
    const Bytes request = asBytes(longName, &key);
    Datagram udp(kdc->boundUdpPort());
    auto reply = udp.ask(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(readReply(*reply).code(), 52);  // KRB_ERR_RESPONSE_TOO_BIG
    EXPECT_LT(reply->size(), 200u);

    wirelay::tcp c;
    c.connect("127.0.0.1", kdc->boundPort(), false);
    const Bytes framed = kdcframe::frame(request);
    wirelay::buffer out(framed.size(), false, static_cast<const void*>(framed.data()));
    ASSERT_EQ(c.sendData(out, 0), static_cast<long>(framed.size()));
    Bytes got;
    while (got.size() < 4 || got.size() < 4 + kdcframe::readLength(got.data())) {
        wirelay::buffer in(65536);
        long n = c.recvData(in, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), in.data(), in.data() + n);
    }
    Reply r = readReply(Bytes(got.begin() + 4, got.end()));
    ASSERT_TRUE(r.rep) << r.text();
    EXPECT_GT(got.size(), Krb5KDC::UDP_MAX_REPLY);
}

TEST_F(KdcUdp, UnauthenticatedRequestsNeverDrawMuchLargerReplies) {
    Krb5KdcReq badPvno = asRequest("A.TEST", principal("alice"));
    badPvno.pvno = 4;
    Krb5KdcReq otherRealm = asRequest("NOWHERE.TEST", principal("x"));
    struct Case {
        const char* what;
        Bytes request;
        bool answered;
    } cases[] = {
        {"pre-authentication required", asBytes("alice", nullptr), true},
        {"unknown principal", asBytes("nobody", nullptr), true},
        {"long unknown principal", asBytes(std::string(900, 'n'), nullptr), true},
        {"wrong protocol version", Asn1Der::encodeKdcReq(badPvno), true},
        {"unknown realm", Asn1Der::encodeKdcReq(otherRealm), true},
        // Its error (Malformed AS-REQ) would be 30 times its size: no reply.
        {"an AS-REQ tag and nothing else", Bytes{0x6A, 0x00}, false},
        {"not a KDC request", Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, false},
        {"one byte", Bytes{0x6A}, false},
    };
    Datagram udp(kdc->boundUdpPort());
    for (const Case& c : cases) {
        udp.setWait(c.answered ? 10000 : 300);
        auto reply = udp.ask(c.request);
        if (!c.answered) {
            EXPECT_FALSE(reply) << c.what;
            continue;
        }
        ASSERT_TRUE(reply) << c.what;
        EXPECT_LE(reply->size(), Krb5KDC::UDP_ERROR_FACTOR * c.request.size()) << c.what;
        EXPECT_EQ((*reply)[0], Asn1Der::TAG_KRB_ERROR) << c.what;
    }
}

TEST_F(KdcUdp, EachExchangeLogsOneLineWithOutsideTextEscaped) {
    Datagram udp(kdc->boundUdpPort());
    const Bytes key = userKey("A.TEST", "alice", "alice-pw");
    ASSERT_TRUE(udp.ask(asBytes("alice", &key)));
    const std::string forged = "evil\nKDC: failed to load domain: x\x1b[31m";
    ASSERT_TRUE(udp.ask(asBytes(forged, nullptr)));
    // The loop writes the line before it sends the reply.
    const std::string log = logText();
    std::vector<std::string> lines;
    std::stringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find(" AS_REQ ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(") 127.0.0.1: ISSUE: etypes {rep=18 tkt=18}, alice@A.TEST for krbtgt/A.TEST@A.TEST"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("C_PRINCIPAL_UNKNOWN (6), evil\\nKDC: failed to load domain: x\\x1b[31m@A.TEST"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(lines[0].substr(0, 2), "20");  // an ISO time stamp first
}

}  // namespace
}  // namespace kdc_test
