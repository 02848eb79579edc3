// The password-change service on messages built as MIT's kpasswd builds
// them: an AP-REQ for kadmin/changepw with a subkey in the authenticator and
// a KRB-PRIV under that subkey; the replies are opened as the client would.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "directory/gpo.h"
#include "krb5/kpasswd_server.h"
#include "kdc_fixture.h"
#include "krb5/kpasswd.h"
#include "krb5/user_password.h"

namespace kdc_test {
namespace {

using Result = Krb5Kpasswd::Result;
const std::string REALM = "EXAMPLE.TEST";
constexpr auto KRB_PRIV_USAGE = static_cast<Krb5KeyUsage>(13);

void putBe16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

Bytes ctx(std::uint8_t n, const Bytes& content) {
    Bytes out;
    Asn1Der::encodeContextTag(out, n, content);
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes app(std::uint8_t tag, const Bytes& sequenceContent) {
    Bytes out;
    Asn1Der::encodeTLV(out, tag, Asn1Der::encodeSequence(sequenceContent));
    return out;
}

// The content of the element at the start of `in`, when it has tag `tag`.
Bytes contentOf(const Bytes& in, std::uint8_t tag) {
    std::size_t pos = 0;
    std::uint8_t t = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    EXPECT_TRUE(Asn1Der::parseTLV(in.data(), in.size(), pos, t, v, n));
    EXPECT_EQ(t, tag);
    return Bytes(v, v + n);
}
Bytes fieldOf(const Bytes& sequenceContent, std::uint8_t n) {
    const std::uint8_t* v = nullptr;
    std::size_t len = 0;
    EXPECT_TRUE(Asn1Der::findContextTag(sequenceContent.data(), sequenceContent.size(), n, v, len));
    return Bytes(v, v + len);
}

// What the client reads back.
struct Answer {
    bool framedError = false;
    Result result = Result::HARDERROR;
    std::string text;
    std::uint32_t apRepSeq = 0;
    std::uint32_t privSeq = 1;
};

struct Request {
    std::uint16_t version = Krb5Kpasswd::VERSION_CHANGE;
    std::string client = "alice";
    std::uint32_t flags = krb5flags::INITIAL | krb5flags::PRE_AUTHENT;
    bool withSubkey = true;
    const Bytes* ticketKey = nullptr;  // default: kadmin/changepw's
    std::optional<std::string> target;  // set-password target name
};

class Kpasswd : public KdcTest {
protected:
    void SetUp() override {
        db = &addDomain("example.test");
        addStandardUser(*db, "alice", "old password", REALM);
        addService(*db, "web", "host.example.test", "web secret");
        startKdcQuietly();
        service = std::make_unique<Krb5Kpasswd>(*kdc, 8);
        service->setTimeSource([this] { return clock; });
        captureStderr([&] { service->ensurePrincipals(); });
        uuid::uuid id;
        ASSERT_TRUE(kdc->lookupService(*db, changepw(), id, changepwKey));
    }
    static Krb5Principal changepw() {
        return Krb5Principal(Krb5PrincipalType::NT_SRV_INST, REALM, "kadmin", "changepw");
    }


    // Builds the request; keeps the keys the client would keep.
    Bytes build(const std::string& password, const Request& r = {}) {
        Krb5EncTicketPart part;
        part.flags = r.flags;
        sessionKey = Krb5Crypto::generateSessionKey(AES256);
        part.key = sessionKey;
        part.cname = Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, REALM, r.client);
        part.authtime = part.starttime = clock;
        part.endtime = clock + 300;
        Krb5Ticket ticket;
        ticket.sname = changepw();
        ticket.encEtype = AES256;
        ticket.encKvno = 1;
        ticket.encCipher = Krb5Crypto::encrypt(r.ticketKey ? *r.ticketKey : changepwKey,
                                               Asn1Der::encodeEncTicketPart(part), Krb5KeyUsage::KDC_REP_TICKET);

        subkey = Krb5Crypto::generateSessionKey(AES256);
        ctime = clock;
        Bytes auth = cat({ctx(0, Asn1Der::encodeInteger(5)), ctx(1, Asn1Der::encodeGeneralString(REALM)),
                          ctx(2, Asn1Der::encodePrincipalName(part.cname)), ctx(4, Asn1Der::encodeInteger(1234)),
                          ctx(5, Asn1Der::encodeGeneralizedTime(ctime))});
        if (r.withSubkey) auth = cat({auth, ctx(6, Asn1Der::encodeEncryptionKey(subkey))});
        Krb5ApReq ap;
        ap.ticket = ticket;
        ap.apOptions = 0x20000000;  // mutual-required
        ap.authEtype = AES256;
        ap.authCipher = Krb5Crypto::encrypt(sessionKey.keyvalue, app(0x62, auth), Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
        const Bytes apReq = Asn1Der::encodeApReq(ap);

        Bytes userData(password.begin(), password.end());
        if (r.version == Krb5Kpasswd::VERSION_SET) {
            Bytes data = ctx(0, Asn1Der::encodeOctetString(userData));
            if (r.target)
                data = cat({data,
                            ctx(1, Asn1Der::encodePrincipalName(
                                       Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, REALM, *r.target))),
                            ctx(2, Asn1Der::encodeGeneralString(REALM))});
            userData = Asn1Der::encodeSequence(data);
        }
        const Krb5SessionKey& privKey = r.withSubkey ? subkey : sessionKey;
        const Bytes encPart = app(0x7C, cat({ctx(0, Asn1Der::encodeOctetString(userData)),
                                             ctx(3, Asn1Der::encodeUInteger(0)),
                                             ctx(4, Asn1Der::encodeSequence(
                                                        cat({ctx(0, Asn1Der::encodeInteger(2)),
                                                             ctx(1, Asn1Der::encodeOctetString(
                                                                        Bytes{127, 0, 0, 1}))})))}));
        const Bytes priv =
            app(0x75, cat({ctx(0, Asn1Der::encodeInteger(5)), ctx(1, Asn1Der::encodeInteger(21)),
                           ctx(3, Asn1Der::encodeEncryptedData(
                                      AES256, 0, Krb5Crypto::encrypt(privKey.keyvalue, encPart, KRB_PRIV_USAGE)))}));
        privKeyUsed = privKey;

        Bytes message;
        putBe16(message, 6 + apReq.size() + priv.size());
        putBe16(message, r.version);
        putBe16(message, apReq.size());
        message.insert(message.end(), apReq.begin(), apReq.end());
        message.insert(message.end(), priv.begin(), priv.end());
        return message;
    }

    // Reads a reply as MIT's client does.
    Answer read(const Bytes& reply) {
        Answer a;
        EXPECT_GE(reply.size(), 6u);
        if (reply.size() < 6) return a;
        EXPECT_EQ((reply[0] << 8 | reply[1]), static_cast<int>(reply.size()));
        EXPECT_EQ((reply[2] << 8 | reply[3]), 1);
        const std::size_t apLength = reply[4] << 8 | reply[5];
        const Bytes rest(reply.begin() + 6 + apLength, reply.end());
        Bytes resultBytes;
        if (apLength == 0) {
            a.framedError = true;
            Krb5Error e;
            EXPECT_TRUE(Asn1Der::parseKrbError(rest.data(), rest.size(), e));
            resultBytes = e.eData;
        } else {
            const Bytes apRep(reply.begin() + 6, reply.begin() + 6 + apLength);
            Krb5ApRep rep;
            std::size_t used = 0;
            EXPECT_TRUE(rep.deserialize(apRep.data(), apRep.size(), used));
            const auto opened = Krb5Crypto::decrypt(sessionKey.keyvalue, rep.encCipher, Krb5KeyUsage::AP_REP_ENC_PART);
            EXPECT_TRUE(opened) << opened.reason();
            const Bytes repSeq = contentOf(contentOf(opened.plain, 0x7B), 0x30);
            EXPECT_EQ(contentOf(fieldOf(repSeq, 0), 0x18), contentOf(Asn1Der::encodeGeneralizedTime(ctime), 0x18));
            Asn1Der::parseUInteger(contentOf(fieldOf(repSeq, 3), 0x02).data(), contentOf(fieldOf(repSeq, 3), 0x02).size(),
                                   a.apRepSeq);

            const Bytes privSeq = contentOf(contentOf(rest, 0x75), 0x30);
            Krb5EncType etype{};
            std::uint32_t kvno = 0;
            Bytes cipher;
            const Bytes enc = fieldOf(privSeq, 3);
            EXPECT_TRUE(Asn1Der::parseEncryptedData(enc.data(), enc.size(), etype, kvno, cipher));
            const auto part = Krb5Crypto::decrypt(privKeyUsed.keyvalue, cipher, KRB_PRIV_USAGE);
            EXPECT_TRUE(part) << part.reason();
            const Bytes partSeq = contentOf(contentOf(part.plain, 0x7C), 0x30);
            resultBytes = contentOf(fieldOf(partSeq, 0), 0x04);
            const Bytes seq = contentOf(fieldOf(partSeq, 3), 0x02);
            Asn1Der::parseUInteger(seq.data(), seq.size(), a.privSeq);
            EXPECT_FALSE(fieldOf(partSeq, 4).empty());  // s-address
        }
        EXPECT_GE(resultBytes.size(), 2u);
        if (resultBytes.size() < 2) return a;
        a.result = static_cast<Result>(resultBytes[0] << 8 | resultBytes[1]);
        a.text.assign(resultBytes.begin() + 2, resultBytes.end());
        return a;
    }

    Answer change(const std::string& password, const Request& r = {}) {
        Bytes reply;
        captureStderr([&] { reply = service->handle(build(password, r)); });
        return read(reply);
    }

    bool logsIn(const std::string& password) {
        return asExchange(REALM, principal("alice"), standardKey(REALM, "alice", password), clock).rep.has_value();
    }

    AuthBackend* db = nullptr;
    std::unique_ptr<Krb5Kpasswd> service;
    Bytes changepwKey;
    Krb5SessionKey sessionKey, subkey, privKeyUsed;
    std::int64_t ctime = 0;
};

TEST_F(Kpasswd, AChangeSetsThePasswordAndTheStandardKeys) {
    ASSERT_TRUE(logsIn("old password"));
    const Answer a = change("new password");
    EXPECT_FALSE(a.framedError);
    EXPECT_EQ(a.result, Result::SUCCESS) << a.text;
    // The KRB-PRIV bears the sequence number the AP-REP announced.
    EXPECT_EQ(a.privSeq, a.apRepSeq);
    EXPECT_FALSE(logsIn("old password"));
    EXPECT_TRUE(logsIn("new password"));
    // Without a subkey the session key seals the KRB-PRIV both ways.
    Request noSubkey;
    noSubkey.withSubkey = false;
    clock += 1;
    EXPECT_EQ(change("third password", noSubkey).result, Result::SUCCESS);
    EXPECT_TRUE(logsIn("third password"));
}

TEST_F(Kpasswd, RefusalsNameTheirResult) {
    const Bytes otherKey = Krb5Crypto::randomBytes(32);
    struct Case {
        const char* what;
        std::string password;
        Request request;
        Result result;
        bool framedError;
    };
    Request notInitial;
    notInitial.flags = krb5flags::PRE_AUTHENT;
    Request wrongKey;
    wrongKey.ticketKey = &otherKey;
    Request service;
    service.client = "web";
    Request setOther;
    setOther.version = Krb5Kpasswd::VERSION_SET;
    setOther.target = "bob";
    const Case cases[] = {
        {"seven characters", "1234567", {}, Result::SOFTERROR, false},
        {"seven characters in UTF-8 (ten octets)", "p\xc3\xa4ss\xc3\xb6r\xc3\xa9", {}, Result::SOFTERROR, false},
        {"not UTF-8", "long enough \xff\xfe", {}, Result::SOFTERROR, false},
        {"a ticket from the TGS", "long enough", notInitial, Result::INITIAL_FLAG_NEEDED, false},
        {"another principal's password", "long enough", setOther, Result::ACCESSDENIED, false},
        {"not a user", "long enough", service, Result::ACCESSDENIED, false},
        {"ticket under another key", "long enough", wrongKey, Result::AUTHERROR, true},
    };
    for (const Case& c : cases) {
        clock += 1;
        const Answer a = change(c.password, c.request);
        EXPECT_EQ(a.result, c.result) << c.what << ": " << a.text;
        EXPECT_EQ(a.framedError, c.framedError) << c.what;
        EXPECT_TRUE(logsIn("old password")) << c.what;
    }
}

TEST_F(Kpasswd, SetPasswordForOneselfIsAChange) {
    Request self;
    self.version = Krb5Kpasswd::VERSION_SET;
    self.target = "alice";
    EXPECT_EQ(change("set by alice", self).result, Result::SUCCESS);
    EXPECT_TRUE(logsIn("set by alice"));
    Request untargeted;
    untargeted.version = Krb5Kpasswd::VERSION_SET;
    clock += 1;
    EXPECT_EQ(change("untargeted set", untargeted).result, Result::SUCCESS);
    EXPECT_TRUE(logsIn("untargeted set"));
}

TEST_F(Kpasswd, AReplayedRequestIsRefused) {
    const Bytes request = build("new password");
    Bytes first, second;
    captureStderr([&] {
        first = service->handle(request);
        second = service->handle(request);
    });
    EXPECT_EQ(read(first).result, Result::SUCCESS);
    const Answer replay = read(second);
    EXPECT_TRUE(replay.framedError);
    EXPECT_EQ(replay.result, Result::AUTHERROR);
}

TEST_F(Kpasswd, MalformedRequestsGetAFramedError) {
    const Bytes good = build("new password");
    Bytes badVersion = good;
    badVersion[3] = 2;
    Bytes badLength = good;
    badLength[1] ^= 1;
    Bytes truncated(good.begin(), good.begin() + 40);
    truncated[0] = 0;
    truncated[1] = 40;
    const std::pair<Bytes, Result> cases[] = {
        {Bytes{}, Result::MALFORMED},       {Bytes{0, 3, 0}, Result::MALFORMED}, {badVersion, Result::BAD_VERSION},
        {badLength, Result::MALFORMED},     {truncated, Result::MALFORMED},
    };
    for (const auto& [request, result] : cases) {
        Bytes reply;
        captureStderr([&] { reply = service->handle(request); });
        const Answer a = read(reply);
        EXPECT_TRUE(a.framedError);
        EXPECT_EQ(a.result, result) << a.text;
    }
    EXPECT_TRUE(logsIn("old password"));
}

// The built-in permission "Ombrel: Can Change Password" decides per user.
TEST_F(Kpasswd, UsersWithoutThePermissionAreDenied) {
    GpoData policy(uuid::uuid::parse("a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e01"));
    policy.setName("Ombrel: Can Change Password");
    policy.setDesc("Allow users to change their own password via the API");
    policy.setGpoValue(false);
    Gpo::create(*db, &policy);
    EXPECT_EQ(change("new password").result, Result::ACCESSDENIED);
    EXPECT_TRUE(logsIn("old password"));
}

TEST_F(Kpasswd, ThePrincipalIsMadeOnce) {
    std::vector<uuid::uuid> before;
    ServiceManager::list(*db, before);
    captureStderr([&] { service->ensurePrincipals(); });
    std::vector<uuid::uuid> after;
    ServiceManager::list(*db, after);
    EXPECT_EQ(before.size(), after.size());
    // Every realm of the KDC has one, the administration realm included.
    uuid::uuid id;
    Bytes key;
    EXPECT_TRUE(kdc->lookupService(*admin, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "OMBREL", "kadmin", "changepw"),
                                   id, key));
}

// ---- the service on real sockets ----------------------------------------------

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One datagram to the port; the answer, or empty when none comes in time.
// Waits up to `waitMs` for the answer: generous by default, since a loaded or
// sanitized build derives the new keys slowly.
Bytes udpExchange(int port, const Bytes& request, int waitMs = 10000) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    Bytes reply;
    if (::poll(&p, 1, waitMs) == 1) {
        reply.resize(65536);
        const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    return reply;
}

// Sends `raw` on a TCP connection and reads until the server closes.
Bytes tcpExchange(int port, const Bytes& raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port);
    Bytes got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        std::uint8_t buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    return got;
}

Bytes tcpFramed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 24), static_cast<std::uint8_t>(message.size() >> 16),
              static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

TEST_F(Kpasswd, ServedOverUdpAndTcp) {
    service->setTimeSource({});  // real time: the requests are made now
    clock = static_cast<std::int64_t>(std::time(nullptr));
    KpasswdServer server(*service, "127.0.0.1", 0);
    server.start();
    ASSERT_GT(server.port(), 0);

    Answer a;
    captureStderr([&] { a = read(udpExchange(server.port(), build("changed over udp"))); });
    EXPECT_EQ(a.result, Result::SUCCESS) << a.text;
    EXPECT_TRUE(logsIn("changed over udp"));

    Bytes reply;
    captureStderr([&] { reply = tcpExchange(server.port(), tcpFramed(build("changed over tcp"))); });
    ASSERT_GE(reply.size(), 4u);
    const std::size_t length = std::size_t{reply[0]} << 24 | std::size_t{reply[1]} << 16 |
                               std::size_t{reply[2]} << 8 | reply[3];
    ASSERT_EQ(length + 4, reply.size());
    EXPECT_EQ(read(Bytes(reply.begin() + 4, reply.end())).result, Result::SUCCESS);
    EXPECT_TRUE(logsIn("changed over tcp"));

    // Nothing larger than an unauthenticated datagram comes back for it;
    // a framed refusal that is not larger does.
    captureStderr([&] {
        EXPECT_TRUE(udpExchange(server.port(), Bytes{0, 8, 0, 1, 0, 1, 0x6E, 0}, 1000).empty());
        Bytes big = build("long enough");
        big[3] = 7;  // a version nobody speaks
        const Bytes answer = udpExchange(server.port(), big);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(read(answer).result, Result::BAD_VERSION);
    });
    // A TCP length past the limit closes the connection without an answer.
    EXPECT_TRUE(tcpExchange(server.port(), Bytes{0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3}).empty());
    server.stop();
}

}  // namespace
}  // namespace kdc_test
