// Krb5Client's transport against scripted TCP peers: an unreachable KDC,
// short, split, truncated and oversized replies, and replies that are not
// what the client asked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client_fixture.h"

namespace client_test {
namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

Bytes lengthPrefix(std::uint32_t n) {
    Bytes b;
    kdcframe::appendLength(b, n);
    return b;
}

TEST(ClientTransport, UnreachableKdcIsReportedAndFailsTheLogin) {
    Krb5Client c("127.0.0.1", closedPort());
    std::string err = captureStderr([&] { EXPECT_FALSE(c.authenticateUser("alice", "pw", "EXAMPLE.TEST")); });
    EXPECT_EQ(err.rfind("Krb5Client: KDC communication error: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(c.hasValidTGT());
    // authenticate has replaced realm and principal before talking to the KDC.
    EXPECT_EQ(c.getRealm(), "EXAMPLE.TEST");
    EXPECT_EQ(c.getClientPrincipal().toString(), "alice@EXAMPLE.TEST");

    err = captureStderr([&] { EXPECT_TRUE(c.sendKdcRequest({0x6A, 0x00}).empty()); });
    EXPECT_EQ(err.rfind("Krb5Client: KDC communication error: ", 0), 0u) << err;

    Krb5Client unknownHost("no-such-host.invalid", 88);
    err = captureStderr([&] { EXPECT_TRUE(unknownHost.sendKdcRequest({0x6A, 0x00}).empty()); });
    EXPECT_EQ(err.rfind("Krb5Client: KDC communication error: ", 0), 0u) << err;
}

TEST(ClientTransport, RequestIsSentFramedAndTheReplyUnframed) {
    Bytes seen;
    const Bytes answer = pattern(9000);  // more than one receive chunk
    ScriptedPeer peer([&](int fd) {
        if (readFrame(fd, seen)) writeAll(fd, kdcframe::frame(answer));
    });
    Krb5Client c("127.0.0.1", peer.port());
    const Bytes request = pattern(5000);
    EXPECT_EQ(c.sendKdcRequest(request), answer);
    EXPECT_EQ(seen, request);
}

TEST(ClientTransport, ReplyShorterThanAnnouncedIsReturnedAsReceived) {
    // 10000 announced, 6000 sent in all (the prefix included), then closed.
    ScriptedPeer peer([](int fd) {
        Bytes req;
        readFrame(fd, req);
        Bytes out = lengthPrefix(10000);
        const Bytes body = pattern(5996);
        out.insert(out.end(), body.begin(), body.end());
        writeAll(fd, out);
    });
    Krb5Client c("127.0.0.1", peer.port());
    std::string err;
    Bytes reply;
    err = captureStderr([&] { reply = c.sendKdcRequest({0x6A, 0x00}); });
    EXPECT_EQ(reply, pattern(5996));
    EXPECT_EQ(err, "");
}

TEST(ClientTransport, ReplyTableOfOddPeers) {
    struct Case {
        const char* what;
        Bytes sent;       // what the peer writes after reading the request
        bool splitAfter2; // write the first two bytes, pause, then the rest
        Bytes expected;
    } cases[] = {
        {"nothing", {}, false, {}},
        {"three bytes", {0, 0, 0}, false, {}},
        {"length only", lengthPrefix(5), false, {}},
        {"empty frame", lengthPrefix(0), false, {}},
        {"prefix split over two segments", kdcframe::frame(pattern(10)), true, pattern(10)},
        {"bytes past the frame are not part of the reply",
         [] {
             Bytes b = kdcframe::frame(pattern(5));
             b.push_back(0xEE);
             b.push_back(0xEE);
             return b;
         }(),
         false, pattern(5)},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](int fd) {
            Bytes req;
            if (!readFrame(fd, req)) return;
            if (c.splitAfter2 && c.sent.size() > 2) {
                writeAll(fd, Bytes(c.sent.begin(), c.sent.begin() + 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                writeAll(fd, Bytes(c.sent.begin() + 2, c.sent.end()));
            } else {
                writeAll(fd, c.sent);
            }
        });
        Krb5Client client("127.0.0.1", peer.port());
        std::string err = captureStderr([&] { EXPECT_EQ(client.sendKdcRequest({0x6A, 0x00}), c.expected) << c.what; });
        EXPECT_EQ(err, "") << c.what;
    }
}

TEST(ClientTransport, PeerThatResetsIsACommunicationError) {
    ScriptedPeer peer([](int fd) {
        Bytes req;
        readFrame(fd, req);
        linger hard{1, 0};  // close with RST instead of FIN
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        writeAll(fd, Bytes{0, 0});
    });
    Krb5Client c("127.0.0.1", peer.port());
    std::string err = captureStderr([&] { EXPECT_TRUE(c.sendKdcRequest({0x6A, 0x00}).empty()); });
    EXPECT_EQ(err.rfind("Krb5Client: KDC communication error: ", 0), 0u) << err;
}

// Replies a real KDC would not send: the client refuses them quietly or with
// its fixed lines, and keeps no ticket.
TEST(ClientTransport, UnacceptableAsRepliesFailTheLogin) {
    const std::string realm = "EXAMPLE.TEST";
    const Bytes aliceKey = standardKey(realm, "alice", "pw");

    // Builds an AS-REP for the request seen, sealed with `key`; `tweak` may
    // change the reply part before it is sealed.
    auto asRep = [&](const Bytes& request, const Bytes& key, const std::function<void(Krb5EncKdcRepPart&)>& tweak,
                     std::uint8_t msgType) {
        Krb5KdcReq req;
        Asn1Der::parseKdcReq(request.data(), request.size(), req);
        Krb5EncKdcRepPart part;
        part.key = Krb5Crypto::generateSessionKey(AES256);
        part.nonce = req.nonce;
        part.endtime = req.till;
        part.sname = req.sname;
        tweak(part);
        Krb5KdcRep rep;
        rep.msgType = msgType;
        rep.cname = req.cname;
        rep.ticket.sname = req.sname;
        rep.ticket.encCipher = Bytes(40, 1);
        rep.encCipher = Krb5Crypto::encrypt(key, Asn1Der::encodeEncKdcRepPart(part, true), Krb5KeyUsage::AS_REP_ENC_PART);
        return Asn1Der::encodeKdcRep(rep);
    };
    auto keep = [](Krb5EncKdcRepPart&) {};

    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> reply;
        bool accepted;
        std::string stderrPrefix;
    } cases[] = {
        {"well-formed", [&](const Bytes& r) { return asRep(r, aliceKey, keep, krb5msg::AS_REP); }, true, ""},
        {"sealed with another key",
         [&](const Bytes& r) { return asRep(r, standardKey(realm, "alice", "other"), keep, krb5msg::AS_REP); }, false,
         "Krb5Client: AS-REP decryption failed: Krb5Crypto::decrypt: HMAC-SHA1-96 verification failed\n"},
        {"nonce of another request",
         [&](const Bytes& r) {
             return asRep(r, aliceKey, [](Krb5EncKdcRepPart& p) { p.nonce ^= 1; }, krb5msg::AS_REP);
         },
         false, ""},
        {"a TGS-REP", [&](const Bytes& r) { return asRep(r, aliceKey, keep, krb5msg::TGS_REP); }, false, ""},
        {"session key of 5 bytes",
         [&](const Bytes& r) {
             return asRep(r, aliceKey, [](Krb5EncKdcRepPart& p) { p.key.keyvalue = Bytes(5, 9); }, krb5msg::AS_REP);
         },
         false, ""},
        {"garbage", [](const Bytes&) { return Bytes{0x6B, 0x03, 0x01, 0x02, 0x03}; }, false, ""},
        {"KRB-ERROR that does not parse", [](const Bytes&) { return Bytes{0x7E, 0x01}; }, false, ""},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](int fd) {
            Bytes req;
            if (readFrame(fd, req)) writeAll(fd, kdcframe::frame(c.reply(req)));
        });
        Krb5Client client("127.0.0.1", peer.port());
        bool ok = false;
        std::string err = captureStderr([&] { ok = client.authenticateUser("alice", "pw", realm); });
        EXPECT_EQ(ok, c.accepted) << c.what;
        EXPECT_EQ(client.hasValidTGT(), c.accepted) << c.what;
        EXPECT_EQ(err, c.stderrPrefix) << c.what;
    }
}

TEST(ClientTransport, BuildApReqWithoutAServiceTicketIsEmpty) {
    Krb5Client c("127.0.0.1", closedPort());
    EXPECT_TRUE(c.buildApReq().empty());
}

// A KDC that keeps answering with referrals is followed a bounded number of
// times.
TEST(ClientTransport, EndlessReferralsStopAfterTheLimit) {
    const std::string realm = "A.TEST";
    const Bytes userKeyBytes = standardKey(realm, "alice", "pw");
    Krb5SessionKey tgsKey = Krb5Crypto::generateSessionKey(AES256);
    int hop = 0;
    ScriptedPeer peer([&](int fd) {
        Bytes request;
        if (!readFrame(fd, request)) return;
        Krb5KdcReq req;
        Asn1Der::parseKdcReq(request.data(), request.size(), req);
        Krb5EncKdcRepPart part;
        part.key = tgsKey;
        part.nonce = req.nonce;
        part.endtime = req.till;
        Krb5KdcRep rep;
        rep.ticket.encCipher = Bytes(40, 2);
        rep.cname = req.cname;
        if (req.msgType == krb5msg::AS_REQ) {
            part.sname = req.sname;
            rep.msgType = krb5msg::AS_REP;
            rep.encCipher = Krb5Crypto::encrypt(userKeyBytes, Asn1Der::encodeEncKdcRepPart(part, true),
                                                Krb5KeyUsage::AS_REP_ENC_PART);
        } else {
            // Always a referral to a realm the client is not in yet.
            part.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, "krbtgt", "R" + std::to_string(++hop));
            rep.msgType = krb5msg::TGS_REP;
            rep.ticket.sname = part.sname;
            rep.encCipher = Krb5Crypto::encrypt(tgsKey.keyvalue, Asn1Der::encodeEncKdcRepPart(part, false),
                                                Krb5KeyUsage::TGS_REP_ENC_PART);
        }
        writeAll(fd, kdcframe::frame(Asn1Der::encodeKdcRep(rep)));
    });
    Krb5Client c("127.0.0.1", peer.port());
    ASSERT_TRUE(c.authenticateUser("alice", "pw", realm));
    std::string err = captureStderr([&] { EXPECT_FALSE(c.requestServiceTicket("host", "x", "FAR.TEST")); });
    // Ten referrals followed, the eleventh refused.
    EXPECT_EQ(peer.connections(), 1 + Krb5Client::MAX_REFERRALS + 1);
    const std::string follow = "Krb5Client: following cross-realm referral to ";
    std::size_t count = 0;
    for (std::size_t pos = err.find(follow); pos != std::string::npos; pos = err.find(follow, pos + 1)) ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(Krb5Client::MAX_REFERRALS));
    EXPECT_NE(err.find("Krb5Client: too many cross-realm referrals"), std::string::npos) << err;
    EXPECT_EQ(c.getRealm(), "R10");
}

}  // namespace
}  // namespace client_test
