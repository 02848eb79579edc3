// The TGS exchange: the TGT and authenticator checks in order, service
// tickets, and cross-realm referrals between the KDC's realms.

#include <gtest/gtest.h>

#include <utility>

#include "kdc_fixture.h"

namespace kdc_test {
namespace {

class KdcTgs : public TwoRealmKdcTest {
protected:
    void SetUp() override {
        AuthBackend& a = addTwoRealms();
        addUser(a, "mallory", "mallory-pw");
        startKdcQuietly();
    }

    Reply tgs(const Credentials& tgt, const Krb5Principal& service, const std::string& realm, std::int64_t ctime) {
        return send(tgsRequest(tgt, service, ctime, realm));
    }
};

TEST_F(KdcTgs, ServiceTicketForALocalService) {
    Credentials tgt = login("A.TEST", "alice", aliceKey, krb5flags::FORWARDABLE | krb5flags::RENEWABLE);
    clock += 100;
    Krb5KdcReq req = tgsRequest(tgt, web(), clock, "A.TEST", 991);
    Reply r = send(req);
    ASSERT_TRUE(r.rep) << r.text();
    EXPECT_EQ(r.rep->msgType, krb5msg::TGS_REP);
    EXPECT_EQ(r.rep->cname.toString(), "alice@A.TEST");
    EXPECT_EQ(r.rep->ticket.sname, web());

    Krb5EncKdcRepPart part = openRepPart(*r.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
    EXPECT_EQ(part.nonce, 991u);
    EXPECT_EQ(part.sname, web());
    EXPECT_EQ(part.starttime, clock);  // the issue time, not the TGT's
    EXPECT_EQ(part.authtime, T0);
    EXPECT_EQ(part.endtime, T0 + 36000);  // capped by the TGT
    EXPECT_EQ(part.flags, krb5flags::FORWARDABLE | krb5flags::RENEWABLE | krb5flags::PRE_AUTHENT);
    EXPECT_EQ(part.renewTill, T0 + 604800);
    EXPECT_EQ(part.key.keyvalue.size(), 32u);

    Krb5EncTicketPart ticket = openTicket(r.rep->ticket, webKey());
    EXPECT_EQ(ticket.key, part.key);
    EXPECT_EQ(ticket.cname.toString(), "alice@A.TEST");
    EXPECT_EQ(ticket.starttime, clock);
    EXPECT_EQ(ticket.endtime, part.endtime);
}

TEST_F(KdcTgs, LifetimeAndRenewalFollowTheTgt) {
    Credentials plain = login("A.TEST", "alice", aliceKey);
    clock = T0 + 36000 - 3600;  // one hour left on the TGT
    Reply r = tgs(plain, web(), "A.TEST", clock);
    ASSERT_TRUE(r.rep) << r.text();
    Krb5EncKdcRepPart part = openRepPart(*r.rep, plain.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
    EXPECT_EQ(part.endtime, T0 + 36000);
    EXPECT_EQ(part.renewTill, 0);
    EXPECT_EQ(part.flags & krb5flags::RENEWABLE, 0u);

    clock = T0;
    Krb5KdcReq req = tgsRequest(plain, web(), clock, "A.TEST");
    req.till = T0 + 60;
    resign(req, plain, clock);
    r = send(req);
    ASSERT_TRUE(r.rep);
    EXPECT_EQ(openRepPart(*r.rep, plain.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART).endtime, T0 + 60);

    Krb5KdcReq renewable = asRequest("A.TEST", principal("alice"));
    renewable.kdcOptions = krb5flags::RENEWABLE;
    renewable.rtime = T0 + 7200;
    renewable.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
    Reply asr = send(renewable);
    ASSERT_TRUE(asr.rep);
    Credentials tgt{asr.rep->ticket, asr.rep->cname, {}, {}};
    tgt.sessionKey = openRepPart(*asr.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART).key.keyvalue;
    r = tgs(tgt, web(), "A.TEST", clock);
    ASSERT_TRUE(r.rep);
    part = openRepPart(*r.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
    EXPECT_EQ(part.renewTill, T0 + 7200);
    EXPECT_NE(part.flags & krb5flags::RENEWABLE, 0u);
}

TEST_F(KdcTgs, RequestsWithoutAnApReq) {
    Krb5KdcReq req = tgsRequest(login("A.TEST", "alice", aliceKey), web(), clock, "A.TEST");
    for (const Bytes& padata : {Bytes{}, sequenceOf({Asn1Der::encodePaData(2, Bytes{1, 2, 3})}),
                                sequenceOf({Asn1Der::encodePaData(1, Bytes{0x04, 0x00})})}) {
        req.padata = padata;
        Reply r = send(req);
        EXPECT_EQ(r.code(), 31);
        EXPECT_EQ(r.text(), "No PA-TGS-REQ found in TGS-REQ");
        EXPECT_EQ(r.error->sname.toString(), "host/web.a.test@A.TEST");  // the requested sname
    }
}

TEST_F(KdcTgs, ChecksOfTheTicketAndTheAuthenticator) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    struct Case {
        const char* what;
        std::int64_t kdcTime;
        std::int64_t ctime;
        int code;
        const char* text;
    } cases[] = {
        {"valid", T0, T0, 0, ""},
        {"last second of the TGT", T0 + 36000, T0 + 36000, 0, ""},
        {"one second after its end", T0 + 36001, T0 + 36001, 32, "TGT has expired"},
        {"started 300 s in the future", T0 - 300, T0 - 300, 0, ""},
        {"started 301 s in the future", T0 - 301, T0 - 301, 33, "TGT not yet valid"},
        {"authenticator 300 s off", T0, T0 + 300, 0, ""},
        {"authenticator 301 s off", T0, T0 - 301, 37, "Clock skew too great"},
    };
    for (const Case& c : cases) {
        clock = c.kdcTime;
        Reply r = tgs(tgt, web(), "A.TEST", c.ctime);
        EXPECT_EQ(r.code(), c.code) << c.what;
        EXPECT_EQ(r.text(), c.text) << c.what;
    }
}

TEST_F(KdcTgs, AuthenticatorOfAnotherUser) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    Credentials forged = tgt;
    forged.client.name = "mallory";
    Reply r = tgs(forged, web(), "A.TEST", clock);
    EXPECT_EQ(r.code(), 31);
    EXPECT_EQ(r.text(), "Authenticator principal mismatch");
    // Skew is checked first.
    EXPECT_EQ(tgs(forged, web(), "A.TEST", clock + 1000).code(), 37);
    // The whole name and the realm are compared; the name type is not.
    Credentials variant = tgt;
    variant.client.instance = "extra";
    EXPECT_EQ(tgs(variant, web(), "A.TEST", clock).text(), "Authenticator principal mismatch");
    variant = tgt;
    variant.client.realm = "B.TEST";
    EXPECT_EQ(tgs(variant, web(), "A.TEST", clock).text(), "Authenticator principal mismatch");
    variant = tgt;
    variant.client.nameType = Krb5PrincipalType::NT_ENTERPRISE;
    EXPECT_TRUE(tgs(variant, web(), "A.TEST", clock).rep);
}

TEST_F(KdcTgs, DamagedTicketsAndAuthenticators) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    Credentials bad = tgt;
    bad.ticket.encCipher[20] ^= 1;
    EXPECT_EQ(tgs(bad, web(), "A.TEST", clock).text(), "TGT decryption failed");

    bad = tgt;
    bad.sessionKey = Bytes(32, 7);  // authenticator sealed with the wrong key
    EXPECT_EQ(tgs(bad, web(), "A.TEST", clock).text(), "Authenticator decryption failed");

    bad = tgt;
    bad.ticket.encCipher = Krb5Crypto::encrypt(kdc->resolveRealm("A.TEST")->ticketKey, Bytes{0x63, 0x00},
                                               Krb5KeyUsage::KDC_REP_TICKET);
    EXPECT_EQ(tgs(bad, web(), "A.TEST", clock).text(), "Cannot decode TGT");

    Krb5KdcReq req = tgsRequest(tgt, web(), clock, "A.TEST");
    Krb5ApReq ap;
    ap.ticket = tgt.ticket;
    ap.authCipher = Krb5Crypto::encrypt(tgt.sessionKey, Bytes{0x62, 0x00}, Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    req.padata = sequenceOf({Asn1Der::encodePaData(1, Asn1Der::encodeApReq(ap))});
    EXPECT_EQ(send(req).text(), "Cannot decode authenticator");

    bad = tgt;
    bad.ticket.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "NOWHERE", "krbtgt", "NOWHERE");
    Reply r = tgs(bad, web(), "A.TEST", clock);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.text(), "Unknown TGT realm: NOWHERE");

    bad = tgt;
    bad.ticket.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "krbtgt", "NOWHERE");
    EXPECT_EQ(tgs(bad, web(), "A.TEST", clock).text(), "No cross-realm trust: A.TEST -> NOWHERE");
}

TEST_F(KdcTgs, UnknownServicesAndRealms) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    Krb5Principal nothing(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "nothing.a.test");
    Reply r = tgs(tgt, nothing, "A.TEST", clock);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.text(), "Service not found: host/nothing.a.test@A.TEST");

    // A principal that is only a user is not a service: a ticket sealed
    // with its password's key could be attacked offline.
    r = tgs(tgt, principal("mallory"), "A.TEST", clock);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.text(), "Service not found: mallory@A.TEST");

    Krb5Principal far(Krb5PrincipalType::NT_SRV_HST, "FAR.TEST", "host", "x");
    r = tgs(tgt, far, "FAR.TEST", clock);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.text(), "No cross-realm trust path to FAR.TEST");
    EXPECT_EQ(r.error->sname, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "krbtgt", "FAR.TEST"));
}

// The session key takes the client's first enctype the service has a key
// for; the reply is sealed with the TGT session key's enctype and the ticket
// with the service's strongest key.
TEST_F(KdcTgs, SessionEnctypeFollowsTheClientsList) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    const auto E17 = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
    for (const auto& [requested, session] : {std::pair{std::vector<Krb5EncType>{E17}, E17},
                                             std::pair{std::vector<Krb5EncType>{static_cast<Krb5EncType>(23), E17,
                                                                                AES256},
                                                       E17},
                                             std::pair{std::vector<Krb5EncType>{AES256, E17}, AES256}}) {
        Krb5KdcReq req = tgsRequest(tgt, web(), clock, "A.TEST");
        req.etypes = requested;
        resign(req, tgt, clock);
        Reply r = send(req);
        ASSERT_TRUE(r.rep) << r.text();
        EXPECT_EQ(r.rep->encEtype, AES256);
        EXPECT_EQ(r.rep->ticket.encEtype, AES256);
        const Krb5EncKdcRepPart part = openRepPart(*r.rep, tgt.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
        EXPECT_EQ(part.key.enctype, session);
        EXPECT_EQ(part.key.keyvalue.size(), Krb5Crypto::keyLength(session));
    }
    Krb5KdcReq none = tgsRequest(tgt, web(), clock, "A.TEST");
    none.etypes = {static_cast<Krb5EncType>(23)};
    resign(none, tgt, clock);
    EXPECT_EQ(send(none).code(), 14);
}

TEST_F(KdcTgs, ReferralToAnotherRealmThenServiceTicketThere) {
    Credentials tgt = login("A.TEST", "alice", aliceKey, krb5flags::FORWARDABLE);
    Krb5Principal dbHost(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test");
    Reply r;
    std::string log = captureStderr([&] { r = tgs(tgt, dbHost, "B.TEST", clock); });
    EXPECT_EQ(log, "KDC: cross-realm referral A.TEST -> B.TEST for client alice@A.TEST\n");
    ASSERT_TRUE(r.rep) << r.text();
    const Krb5Principal referralName(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "krbtgt", "B.TEST");
    EXPECT_EQ(r.rep->ticket.sname, referralName);
    Credentials referral = fromTgsRep(*r.rep, tgt.sessionKey);
    EXPECT_EQ(referral.part.sname, referralName);
    // Renewable only with a renewable TGT (this one is not).
    EXPECT_EQ(referral.part.flags, krb5flags::FORWARDABLE | krb5flags::PRE_AUTHENT);

    Bytes cross;
    ASSERT_TRUE(kdc->getCrossRealmKey("A.TEST", "B.TEST", cross));
    Krb5EncTicketPart inside = openTicket(r.rep->ticket, cross);
    EXPECT_EQ(inside.transited, "A.TEST");
    EXPECT_EQ(inside.cname.toString(), "alice@A.TEST");
    EXPECT_EQ(inside.key, referral.part.key);

    // Presented in realm B, the referral gets the service ticket from B's database.
    Reply s = tgs(referral, dbHost, "B.TEST", clock);
    ASSERT_TRUE(s.rep) << s.text();
    EXPECT_EQ(s.rep->ticket.sname, dbHost);
    Krb5EncTicketPart service =
        openTicket(s.rep->ticket, Krb5Crypto::string2key("db-secret", "B.TESThost/db.b.test", AES256));
    EXPECT_EQ(service.cname.toString(), "alice@A.TEST");
    EXPECT_EQ(service.transited, "A.TEST");
    EXPECT_EQ(service.key, openRepPart(*s.rep, referral.sessionKey, Krb5KeyUsage::TGS_REP_ENC_PART).key);

    // The referral does not serve services of other realms' databases.
    Reply wrong = tgs(referral, Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "web.a.test"), "B.TEST",
                      clock);
    EXPECT_EQ(wrong.text(), "Service not found: host/web.a.test@B.TEST");
}

TEST_F(KdcTgs, UnknownServiceRealmOfALocalTgt) {
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    // A local TGT whose realm entry lost its database.
    AuthBackend* kept = std::exchange(kdc->resolveRealm("A.TEST")->backend, nullptr);
    Reply r = tgs(tgt, web(), "A.TEST", clock);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.text(), "Unknown TGT realm: A.TEST");
    kdc->resolveRealm("A.TEST")->backend = kept;
}

}  // namespace
}  // namespace kdc_test

namespace kdc_test {
namespace {

// A TGT outlives its owner's record: once a user (or a client) is removed
// from the directory, the TGS serves none of its tickets any more: no
// service ticket, no renewal, no referral, nothing from a referral ticket
// already held. The others go on.
TEST_F(KdcTgs, AClientRemovedFromTheDirectoryGetsNoMoreTickets) {
    AuthBackend& a = *domainDbs[0];
    const uuid::uuid bobId = uuid::uuid::generate();
    UserData bob(bobId);
    bob.setUserName("bob");
    bob.setPwHash(pwhash("bob-pw"));
    User::create(a, &bob);
    const uuid::uuid appId = uuid::uuid::generate();
    ClientData app(appId);
    app.setName("app");
    app.setKey("app-key");
    Client::create(a, &app);

    const Bytes bobKey = userKey("A.TEST", "bob", "bob-pw");
    const Credentials bobTgt = login("A.TEST", "bob", bobKey, kdcopt::RENEWABLE);
    const Krb5Principal appName(Krb5PrincipalType::NT_SRV_HST, "", "host", "app");
    Krb5KdcReq appLogin = asRequest("A.TEST", appName);
    const Bytes appKey = Krb5Crypto::string2key("app-key", "A.TESThost/app", AES256);
    appLogin.padata = sequenceOf({encTimestampPadata(appKey, clock)});
    Reply appReply = send(appLogin);
    ASSERT_TRUE(appReply.rep) << appReply.text();
    Credentials appTgt{appReply.rep->ticket, appReply.rep->cname, {},
                       openRepPart(*appReply.rep, appKey, Krb5KeyUsage::AS_REP_ENC_PART)};
    appTgt.sessionKey = appTgt.part.key.keyvalue;
    const Credentials aliceTgt = login("A.TEST", "alice", aliceKey);

    const Krb5Principal dbHost(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test");
    Reply referral = tgs(bobTgt, dbHost, "B.TEST", clock);
    ASSERT_TRUE(referral.rep) << referral.text();
    const Credentials bobAtB = fromTgsRep(*referral.rep, bobTgt.sessionKey);

    User::remove(a, bobId);
    Client::remove(a, appId);

    const Krb5Principal tgsA(Krb5PrincipalType::NT_SRV_INST, "A.TEST", "krbtgt", "A.TEST");
    struct Case {
        const char* what;
        const Credentials& tgt;
        Krb5Principal server;
        std::string realm;
        std::uint32_t options;
        const char* refusal;  // nullptr: served
    } cases[] = {
        {"a service ticket", bobTgt, web(), "A.TEST", 0, "Principal not found: bob@A.TEST"},
        {"a renewal", bobTgt, tgsA, "A.TEST", kdcopt::RENEW, "Principal not found: bob@A.TEST"},
        {"a referral", bobTgt, dbHost, "B.TEST", 0, "Principal not found: bob@A.TEST"},
        {"a ticket in the other realm", bobAtB, dbHost, "B.TEST", 0, "Principal not found: bob@A.TEST"},
        {"a removed client's ticket", appTgt, web(), "A.TEST", 0, "Principal not found: host/app@A.TEST"},
        {"another user", aliceTgt, web(), "A.TEST", 0, nullptr},
    };
    for (const Case& c : cases) {
        clock += 1;  // a fresh authenticator each time
        Krb5KdcReq req = tgsRequest(c.tgt, c.server, clock, c.realm);
        req.kdcOptions = c.options;
        resign(req, c.tgt, clock);
        Reply r = send(req);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(r.rep) << c.what << ": " << r.text();
            continue;
        }
        EXPECT_EQ(r.code(), 6) << c.what;
        EXPECT_EQ(r.text(), c.refusal) << c.what;
    }
}

}  // namespace
}  // namespace kdc_test

namespace kdc_test {
namespace {

// Each realm's database holds its own ticket key and the cross-realm keys of
// the pairs it sorts first in, so whoever can read one domain's database can
// seal tickets with those keys. A TGT sealed by realm T speaks only for
// clients of T: one that names a client of another realm is refused, so the
// holder of B's keys cannot pass as a user of A anywhere.
TEST_F(KdcTgs, ATgtSpeaksOnlyForClientsOfItsOwnRealm) {
    AuthBackend& c = addDomain("c.test");
    addService(c, "host", "files.c.test", "files-secret");
    addUser(*domainDbs[1], "bob", "bob-pw");
    startKdcQuietly();
    const Credentials alice = login("A.TEST", "alice", aliceKey);

    // alice's TGT as B.TEST's keys could seal it.
    auto forged = [&](const std::string& realm, const std::string& target, const Bytes& key) {
        Krb5EncTicketPart part = openTicket(alice.ticket, kdc->resolveRealm("A.TEST")->ticketKey);
        Credentials out = alice;
        out.ticket.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, "krbtgt", target);
        out.ticket.encCipher =
            Krb5Crypto::encrypt(key, Asn1Der::encodeEncTicketPart(part), Krb5KeyUsage::KDC_REP_TICKET);
        return out;
    };
    Bytes bc;
    ASSERT_TRUE(kdc->getCrossRealmKey("B.TEST", "C.TEST", bc));
    const Credentials localOfB = forged("B.TEST", "B.TEST", kdc->resolveRealm("B.TEST")->ticketKey);
    const Credentials fromBToC = forged("B.TEST", "C.TEST", bc);
    const Krb5Principal files(Krb5PrincipalType::NT_SRV_HST, "C.TEST", "host", "files.c.test");
    const Krb5Principal dbHost(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test");

    struct Case {
        const char* what;
        const Credentials& tgt;
        Krb5Principal server;
        std::string realm;
        bool served;
    } cases[] = {
        {"B's TGT for alice@A, a service of B", localOfB, dbHost, "B.TEST", false},
        {"B's TGT for alice@A, a referral to C", localOfB, files, "C.TEST", false},
        {"B's TGT for alice@A, krbtgt/C asked by name", localOfB,
         Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "B.TEST", "krbtgt", "C.TEST"), "B.TEST", false},
        {"B's cross-realm TGT to C for alice@A", fromBToC, files, "C.TEST", false},
        {"alice's own TGT, a referral to C", alice, files, "C.TEST", true},
        {"bob's own TGT of B", login("B.TEST", "bob", userKey("B.TEST", "bob", "bob-pw")), dbHost, "B.TEST", true},
    };
    for (const Case& k : cases) {
        clock += 1;
        Reply r = tgs(k.tgt, k.server, k.realm, clock);
        if (k.served) {
            EXPECT_TRUE(r.rep) << k.what << ": " << r.text();
            continue;
        }
        EXPECT_FALSE(r.rep) << k.what << ": issued for " << (r.rep ? r.rep->ticket.sname.toString() : "");
        EXPECT_EQ(r.code(), 12) << k.what << ": " << r.text();
        EXPECT_EQ(r.text(), "A TGT of B.TEST cannot name a client of A.TEST") << k.what;
    }
}

}  // namespace
}  // namespace kdc_test

namespace kdc_test {
namespace {

// Every realm here trusts every other directly, so a client of C gets its
// referral to A from C. A cross-realm TGT is used in the realm it is for and
// never referred further: the key of the pair B and C sits in B's database,
// and a ticket "from C" sealed with it must not become a genuine referral
// from C into A.
TEST_F(KdcTgs, ACrossRealmTgtIsNotReferredFurther) {
    AuthBackend& c = addDomain("c.test");
    addUser(c, "carol", "carol-pw");
    startKdcQuietly();
    const Credentials carol = login("C.TEST", "carol", userKey("C.TEST", "carol", "carol-pw"));

    Bytes bc;
    ASSERT_TRUE(kdc->getCrossRealmKey("B.TEST", "C.TEST", bc));
    Credentials fromC = carol;  // as the holder of B's database could seal it
    fromC.ticket.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "C.TEST", "krbtgt", "B.TEST");
    fromC.ticket.encCipher = Krb5Crypto::encrypt(
        bc, Asn1Der::encodeEncTicketPart(openTicket(carol.ticket, kdc->resolveRealm("C.TEST")->ticketKey)),
        Krb5KeyUsage::KDC_REP_TICKET);

    const Krb5Principal toA(Krb5PrincipalType::NT_SRV_INST, "B.TEST", "krbtgt", "A.TEST");
    Krb5Principal webByName = web();
    webByName.realm = "B.TEST";
    struct Case {
        const char* what;
        Krb5Principal server;
        std::string realm;
        std::uint32_t options;
    } cases[] = {
        {"krbtgt/A.TEST asked of B", toA, "B.TEST", 0},
        {"A's service asked of B with canonicalize", webByName, "B.TEST", kdcopt::CANONICALIZE},
        {"A's service asked of B in A's name", web(), "A.TEST", 0},
    };
    for (const Case& k : cases) {
        clock += 1;
        Krb5KdcReq req = tgsRequest(fromC, k.server, clock, k.realm);
        req.kdcOptions = k.options;
        resign(req, fromC, clock);
        Reply r = send(req);
        EXPECT_FALSE(r.rep) << k.what << ": issued " << (r.rep ? r.rep->ticket.sname.toString() : "");
        EXPECT_EQ(r.code(), 12) << k.what << ": " << r.text();
    }
    // At B itself it serves B's services; carol's own referral to A works.
    clock += 1;
    EXPECT_TRUE(tgs(fromC, Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test"), "B.TEST",
                    clock)
                    .rep);
    clock += 1;
    Reply own = tgs(carol, web(), "A.TEST", clock);
    ASSERT_TRUE(own.rep) << own.text();
    EXPECT_EQ(own.rep->ticket.sname.toString(), "krbtgt/A.TEST@C.TEST");
}

}  // namespace
}  // namespace kdc_test
