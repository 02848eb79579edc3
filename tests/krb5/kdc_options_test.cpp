// What standard clients ask of the KDC beyond a plain TGT and service
// ticket: the authenticator bound to its request, KDC options (renewal,
// forwarding, proxies, and the refused postdating, validation, user-to-user
// and S4U), subkeys, initial tickets for a named service, and cross-realm
// TGTs asked for by name or found through referrals.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/der.h"

namespace kdc_test {
namespace {

class KdcOptions : public TwoRealmKdcTest {
protected:
    void SetUp() override {
        addTwoRealms();
        startKdcQuietly();
    }
    static Krb5Principal tgs(const std::string& realm, const std::string& target) {
        return Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, "krbtgt", target);
    }

    // A TGS-REQ with these options (and addresses), correctly signed.
    Krb5KdcReq request(const Credentials& tgt, const Krb5Principal& server, std::uint32_t options,
                       const std::string& realm = "A.TEST") {
        Krb5KdcReq req = tgsRequest(tgt, server, clock, realm);
        req.kdcOptions = options;
        resign(req, tgt, clock);
        return req;
    }
};

// The authenticator must carry a keyed checksum of exactly this request
// body, and must not have been seen before.
TEST_F(KdcOptions, TheAuthenticatorIsBoundToItsRequestAndUsedOnce) {
    const Credentials tgt = login("A.TEST", "alice", aliceKey);
    Krb5KdcReq base = tgsRequest(tgt, web(), clock, "A.TEST");

    Krb5KdcReq otherBody = base;
    otherBody.nonce = 12345;  // the checksum still covers the old body

    struct Case {
        const char* what;
        std::function<void(Krb5Authenticator&)> change;
        int code;
        const char* text;
    } cases[] = {
        {"no checksum", [](Krb5Authenticator& a) { a.cksum.clear(); }, 50,
         "Authenticator lacks a keyed checksum of the request body"},
        {"an unkeyed type", [](Krb5Authenticator& a) { a.cksumType = 7; }, 50,
         "Authenticator lacks a keyed checksum of the request body"},
        {"the aes128 type for an aes256 key", [](Krb5Authenticator& a) { a.cksumType = 15; }, 50,
         "Authenticator lacks a keyed checksum of the request body"},
        {"a changed checksum", [](Krb5Authenticator& a) { a.cksum[0] ^= 1; }, 41,
         "Request body does not match the authenticator's checksum"},
    };
    for (const Case& c : cases) {
        Krb5KdcReq req = base;
        Krb5Authenticator auth = authenticatorFor(req, tgt, clock);
        c.change(auth);
        attachAuthenticator(req, tgt, auth);
        Reply r = send(req);
        EXPECT_EQ(r.code(), c.code) << c.what;
        EXPECT_EQ(r.text(), c.text) << c.what;
    }
    // The authenticator of one body in front of another body.
    attachAuthenticator(otherBody, tgt, authenticatorFor(base, tgt, clock));
    EXPECT_EQ(send(otherBody).code(), 41);

    // The same request twice: the second is a replay, also seconds later.
    EXPECT_TRUE(send(base).rep);
    clock += 10;
    Reply again = send(base);
    EXPECT_EQ(again.code(), 34);
    EXPECT_EQ(again.text(), "Request is a replay");
    // A fresh authenticator for the same body is served.
    resign(base, tgt, clock);
    EXPECT_TRUE(send(base).rep);
}

// A client that hears nothing within a second sends the same request again
// (MIT's resend on UDP). A copy that comes while the first is still being
// answered gets no answer of its own, so "Request is a replay" never
// reaches the client ahead of its ticket; the same bytes after the answer
// are still refused as a replay.
TEST_F(KdcOptions, AResentCopyOfARequestUnderWayIsNotAnsweredAsAReplay) {
    const Credentials tgt = login("A.TEST", "alice", aliceKey);
    const Bytes request = Asn1Der::encodeKdcReq(tgsRequest(tgt, web(), clock, "A.TEST"));
    const char* bytes = reinterpret_cast<const char*>(request.data());

    // The first copy is held inside the KDC (at its first look at the clock)
    // until the resend has been handled.
    std::atomic<bool> hold{true};
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    kdc->setTimeSource([&] {
        if (hold.exchange(false)) {
            held.set_value();
            released.wait();
        }
        return clock;
    });
    std::string first;
    std::thread firstCopy([&] { kdc->DatagramEvent(bytes, request.size(), "127.0.0.1:5000", first); });
    held.get_future().wait();
    std::string resent = "untouched";
    kdc->DatagramEvent(bytes, request.size(), "127.0.0.1:5000", resent);
    EXPECT_TRUE(resent.empty()) << "the resent copy was answered on its own";
    release.set_value();
    firstCopy.join();
    const Reply answered = readReply(Bytes(first.begin(), first.end()));
    EXPECT_TRUE(answered.rep.has_value()) << answered.text();

    std::string after;
    kdc->DatagramEvent(bytes, request.size(), "127.0.0.1:5000", after);
    const Reply replay = readReply(Bytes(after.begin(), after.end()));
    EXPECT_EQ(replay.code(), 34);
    EXPECT_EQ(replay.text(), "Request is a replay");
}

// kdc-options and their outcome, one row each.
TEST_F(KdcOptions, OptionAndFlagRules) {
    const std::uint32_t F = krb5flags::FORWARDABLE, P = krb5flags::PROXIABLE, R = krb5flags::RENEWABLE;
    struct Case {
        const char* what;
        std::uint32_t tgtOptions;  // the AS request's
        bool toTgs;                // ask for krbtgt/A.TEST instead of web
        std::uint32_t options;
        int code;
        std::uint32_t flagsSet, flagsClear;
    } cases[] = {
        {"plain", 0, false, 0, 0, krb5flags::PRE_AUTHENT, F | P | R | krb5flags::INITIAL},
        {"forwardable kept", kdcopt::FORWARDABLE, false, kdcopt::FORWARDABLE, 0, F, krb5flags::FORWARDED},
        {"forwarded TGT", kdcopt::FORWARDABLE, true, kdcopt::FORWARDED | kdcopt::FORWARDABLE, 0,
         krb5flags::FORWARDED | F, 0},
        {"forwarded, not forwardable further", kdcopt::FORWARDABLE, true, kdcopt::FORWARDED, 0, krb5flags::FORWARDED,
         F},
        {"forwarded from a non-forwardable TGT", 0, true, kdcopt::FORWARDED, 13, 0, 0},
        {"proxy", kdcopt::PROXIABLE, false, kdcopt::PROXY, 0, krb5flags::PROXY, 0},
        {"proxy from a non-proxiable TGT", 0, false, kdcopt::PROXY, 13, 0, 0},
        {"proxy for a TGS", kdcopt::PROXIABLE, true, kdcopt::PROXY, 13, 0, 0},
        {"renewable kept", kdcopt::RENEWABLE, false, 0, 0, R, 0},
        {"validate", 0, false, kdcopt::VALIDATE, 13, 0, 0},
        {"postdated", 0, false, kdcopt::POSTDATED, 13, 0, 0},
        {"allow-postdate", 0, false, kdcopt::ALLOW_POSTDATE, 13, 0, 0},
        {"user-to-user", 0, false, kdcopt::ENC_TKT_IN_SKEY, 13, 0, 0},
        {"S4U2Proxy", 0, false, kdcopt::CNAME_IN_ADDL_TKT, 13, 0, 0},
        {"renew a non-renewable TGT", 0, true, kdcopt::RENEW, 13, 0, 0},
    };
    for (const Case& c : cases) {
        const Credentials tgt = login("A.TEST", "alice", aliceKey, c.tgtOptions);
        Reply r = send(request(tgt, c.toTgs ? tgs("A.TEST", "A.TEST") : web(), c.options));
        ASSERT_EQ(r.code(), c.code) << c.what << ": " << r.text();
        if (c.code != 0) continue;
        const Krb5EncKdcRepPart part = openRepPart(*r.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
        EXPECT_EQ(part.flags & c.flagsSet, c.flagsSet) << c.what;
        EXPECT_EQ(part.flags & c.flagsClear, 0u) << c.what;
    }

    // S4U2Self asks with PA-FOR-USER: refused, saying so.
    const Credentials tgt = login("A.TEST", "alice", aliceKey);
    Krb5KdcReq withForUser = request(tgt, web(), 0);
    Bytes apReq;
    walkPaData(withForUser.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type == 1) apReq.assign(value.begin(), value.end());
    });
    withForUser.padata = sequenceOf({Asn1Der::encodePaData(1, apReq), Asn1Der::encodePaData(129, Bytes{0x30, 0x00})});
    Reply r = send(withForUser);
    EXPECT_EQ(r.code(), 13);
    EXPECT_EQ(r.text(), "S4U (protocol transition and constrained delegation) is not supported");
}

TEST_F(KdcOptions, ForwardedTicketsCarryTheRequestedAddresses) {
    const Credentials tgt = login("A.TEST", "alice", aliceKey, kdcopt::FORWARDABLE);
    // HostAddresses: one IPv4 address 10.0.0.1 (addr-type 2).
    Bytes address;
    Asn1Der::encodeContextTag(address, 0, Asn1Der::encodeInteger(2));
    Asn1Der::encodeContextTag(address, 1, Asn1Der::encodeOctetString(Bytes{10, 0, 0, 1}));
    const Bytes addresses = Asn1Der::encodeSequence(Asn1Der::encodeSequence(address));
    Krb5KdcReq req = tgsRequest(tgt, tgs("A.TEST", "A.TEST"), clock, "A.TEST");
    req.kdcOptions = kdcopt::FORWARDED | kdcopt::FORWARDABLE;
    req.addresses = addresses;
    resign(req, tgt, clock);
    Reply r = send(req);
    ASSERT_TRUE(r.rep) << r.text();
    const Krb5EncKdcRepPart part = openRepPart(*r.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
    EXPECT_EQ(part.caddr, addresses);
    EXPECT_EQ(part.sname, tgs("A.TEST", "A.TEST"));
    // The forwarded TGT works for further tickets, and they keep its flag
    // and addresses.
    Credentials forwarded = fromTgsRep(*r.rep, tgt.sessionKey);
    Reply s = send(tgsRequest(forwarded, web(), clock, "A.TEST"));
    ASSERT_TRUE(s.rep) << s.text();
    const Krb5EncTicketPart ticket = openTicket(s.rep->ticket, webKey());
    EXPECT_NE(ticket.flags & krb5flags::FORWARDED, 0u);
    EXPECT_EQ(ticket.caddr, addresses);
}

TEST_F(KdcOptions, ForwardingAndProxiesFollowTheRealmPolicy) {
    kdc->setAllowForwardable(false);
    kdc->setAllowProxiable(false);
    // The AS still answers, without the flags.
    const Credentials tgt = login("A.TEST", "alice", aliceKey, kdcopt::FORWARDABLE | kdcopt::PROXIABLE);
    EXPECT_EQ(tgt.part.flags & (krb5flags::FORWARDABLE | krb5flags::PROXIABLE), 0u);
    kdc->setAllowForwardable(true);
    const Credentials forwardable = login("A.TEST", "alice", aliceKey, kdcopt::FORWARDABLE);
    kdc->setAllowForwardable(false);
    Reply r = send(request(forwardable, tgs("A.TEST", "A.TEST"), kdcopt::FORWARDED));
    EXPECT_EQ(r.code(), 12);
    EXPECT_EQ(r.text(), "Forwarding is not allowed in this realm");
}

// RENEW: the same TGT with a new session key and a fresh life, never past
// its renew-till.
TEST_F(KdcOptions, RenewalGivesANewLifeWithinRenewTill) {
    Krb5KdcReq as = asRequest("A.TEST", principal("alice"));
    as.kdcOptions = kdcopt::RENEWABLE;
    as.rtime = T0 + 50000;
    as.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
    Reply asr = send(as);
    ASSERT_TRUE(asr.rep);
    Credentials tgt{asr.rep->ticket, asr.rep->cname, {}, openRepPart(*asr.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART)};
    tgt.sessionKey = tgt.part.key.keyvalue;

    clock = T0 + 30000;
    Reply r = send(request(tgt, tgs("A.TEST", "A.TEST"), kdcopt::RENEW));
    ASSERT_TRUE(r.rep) << r.text();
    EXPECT_EQ(r.rep->ticket.sname, tgs("A.TEST", "A.TEST"));
    Credentials renewed = fromTgsRep(*r.rep, tgt.sessionKey);
    EXPECT_EQ(renewed.part.starttime, T0 + 30000);
    EXPECT_EQ(renewed.part.endtime, T0 + 50000);  // 36000 more would pass renew-till
    EXPECT_EQ(renewed.part.renewTill, T0 + 50000);
    EXPECT_EQ(renewed.part.authtime, T0);
    EXPECT_NE(renewed.part.key, tgt.part.key);
    EXPECT_NE(renewed.part.flags & krb5flags::RENEWABLE, 0u);
    EXPECT_EQ(renewed.part.flags & krb5flags::INITIAL, 0u);  // issued by the TGS
    // The renewed TGT serves further requests.
    EXPECT_TRUE(send(tgsRequest(renewed, web(), clock, "A.TEST")).rep);

    // A TGT past its end is not renewed; neither is one past renew-till.
    clock = T0 + 36001;
    EXPECT_EQ(send(request(tgt, tgs("A.TEST", "A.TEST"), kdcopt::RENEW)).code(), 32);
    clock = T0 + 49000;
    Reply late = send(request(renewed, tgs("A.TEST", "A.TEST"), kdcopt::RENEW));
    ASSERT_TRUE(late.rep) << late.text();
    EXPECT_EQ(fromTgsRep(*late.rep, renewed.sessionKey).part.endtime, T0 + 50000);
}

// An authenticator subkey seals the reply (key usage 9).
TEST_F(KdcOptions, TheReplyIsSealedWithTheAuthenticatorsSubkey) {
    const Credentials tgt = login("A.TEST", "alice", aliceKey);
    Krb5KdcReq req = tgsRequest(tgt, web(), clock, "A.TEST");
    Krb5Authenticator auth = authenticatorFor(req, tgt, clock);
    auth.subkey = Krb5Crypto::generateSessionKey(Krb5EncType::AES128_CTS_HMAC_SHA1_96);
    attachAuthenticator(req, tgt, auth);
    Reply r = send(req);
    ASSERT_TRUE(r.rep) << r.text();
    EXPECT_EQ(r.rep->encEtype, Krb5EncType::AES128_CTS_HMAC_SHA1_96);
    EXPECT_FALSE(Krb5Crypto::decrypt(AES256, tgt.sessionKey, r.rep->encCipher, Krb5KeyUsage::TGS_REP_ENC_PART));
    const Krb5EncKdcRepPart part = openRepPart(*r.rep, auth.subkey.keyvalue, Krb5KeyUsage::TGS_REP_ENC_PART_SUBKEY);
    EXPECT_EQ(part.sname, web());
}

// kinit -S, kpasswd: an initial ticket for the named service.
TEST_F(KdcOptions, TheAsIssuesAnInitialTicketForANamedService) {
    Krb5KdcReq req = asRequest("A.TEST", principal("alice"));
    req.sname = web();
    req.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
    Reply r = send(req);
    ASSERT_TRUE(r.rep) << r.text();
    EXPECT_EQ(r.rep->ticket.sname, web());
    const Krb5EncKdcRepPart part = openRepPart(*r.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART);
    EXPECT_EQ(part.sname, web());
    EXPECT_NE(part.flags & krb5flags::INITIAL, 0u);
    const Krb5EncTicketPart ticket = openTicket(r.rep->ticket, webKey());
    EXPECT_EQ(ticket.key, part.key);
    EXPECT_EQ(ticket.cname.toString(), "alice@A.TEST");

    // A user is never a server; an unknown service is not found.
    for (const Krb5Principal& server :
         {Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "A.TEST", "alice"), Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "nowhere")}) {
        req.sname = server;
        Reply refused = send(req);
        EXPECT_EQ(refused.code(), 7) << server.toString();
        EXPECT_EQ(refused.text(), "Service not found: " + server.toString());
    }
}

// Standard clients ask their own realm for krbtgt/B, or for the service with
// canonicalize; our own client names the service's realm.
TEST_F(KdcOptions, CrossRealmAsStandardClientsAskForIt) {
    const Credentials tgt = login("A.TEST", "alice", aliceKey);
    const Krb5Principal db(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test");
    const Bytes dbKey = Krb5Crypto::string2key("db-secret", "B.TESThost/db.b.test", AES256);

    struct Case {
        const char* what;
        Krb5Principal server;
        std::uint32_t options;
    } cases[] = {
        {"krbtgt/B.TEST in realm A", tgs("A.TEST", "B.TEST"), 0},
        {"canonicalize", Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "host", "db.b.test"),
         kdcopt::CANONICALIZE},
        {"a host-based name", Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "db.b.test"), 0},
    };
    for (const Case& c : cases) {
        Reply r;
        captureStderr([&] { r = send(request(tgt, c.server, c.options)); });
        ASSERT_TRUE(r.rep) << c.what << ": " << r.text();
        EXPECT_EQ(r.rep->ticket.sname, tgs("A.TEST", "B.TEST")) << c.what;
        Credentials cross = fromTgsRep(*r.rep, tgt.sessionKey);
        EXPECT_EQ(cross.part.sname, tgs("A.TEST", "B.TEST")) << c.what;
        // Realm B serves the service on it.
        Reply s = send(tgsRequest(cross, db, clock, "B.TEST"));
        ASSERT_TRUE(s.rep) << c.what << ": " << s.text();
        EXPECT_EQ(openTicket(s.rep->ticket, dbKey).cname.toString(), "alice@A.TEST") << c.what;
    }
    // Without canonicalize a service name of another realm is not found.
    Reply r = send(request(tgt, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "host", "db.b.test"), 0));
    EXPECT_EQ(r.code(), 7);
    // Nor is a realm nobody trusts.
    EXPECT_EQ(send(request(tgt, tgs("A.TEST", "FAR.TEST"), 0)).code(), 7);
}

}  // namespace
}  // namespace kdc_test
