// Krb5Client against our KDC over real TCP on 127.0.0.1: initial
// authentication of users and clients, service tickets in the same realm and
// through a referral, KDC errors, and the requests the client puts on the wire.

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "krb5/der.h"
#include "krb5/service.h"

namespace client_test {
namespace {

const char* const ALICE_PASSWORD = "wonderland";
const char* const BOB_PASSWORD = "builder";

class ClientKdc : public NetKdcTest {
protected:
    static std::string clientOutput(const std::function<void()>& f) { return clientLines(captureStderr(f)); }

    void SetUp() override {
        AuthBackend& example = addDomain("example.test");
        addStandardUser(example, "alice", ALICE_PASSWORD, "EXAMPLE.TEST");
        addUser(example, "bob", BOB_PASSWORD);  // only the digest-derived key
        addClient(example, "app1", "client-key-1");
        addService(example, "http", "web.example.test", "http-secret");
        AuthBackend& other = addDomain("other.test");
        addService(other, "host", "files.other.test", "files-secret");
        serve();
    }

    // The long-term key the KDC seals a service's tickets with.
    static Bytes serviceKey(const std::string& realm, const std::string& name, const std::string& host,
                            const std::string& secret) {
        return Krb5Crypto::string2key(secret, realm + name + "/" + host, AES256);
    }
};

TEST_F(ClientKdc, UserGetsATicketGrantingTicketForTheRealm) {
    Krb5Client c = client();
    EXPECT_FALSE(c.hasValidTGT());
    std::string err = clientOutput([&] { ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST")); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(c.hasValidTGT());
    EXPECT_EQ(c.getRealm(), "EXAMPLE.TEST");
    EXPECT_EQ(c.getClientPrincipal().toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(c.getTGT().sname.toString(), "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST");
    EXPECT_EQ(c.getTgtEndtime(), clock + 36000);
    // Forwardable and renewable were asked for and are granted, with initial
    // and pre-authent.
    EXPECT_EQ(c.getTgtFlags(), 0x40E00000u);

    // The ticket really is the realm's TGT for alice.
    Krb5EncTicketPart part = openTicket(c.getTGT(), kdc->resolveRealm("EXAMPLE.TEST")->ticketKey);
    EXPECT_EQ(part.cname.toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(part.endtime, clock + 36000);

    // Valid until (not including) its endtime.
    clock += 35999;
    EXPECT_TRUE(c.hasValidTGT());
    clock += 1;
    EXPECT_FALSE(c.hasValidTGT());
}

TEST_F(ClientKdc, ClientAuthenticatesAsHostSlashName) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateClient("app1", "client-key-1", "EXAMPLE.TEST"));
    EXPECT_EQ(c.getClientPrincipal().toString(), "host/app1@EXAMPLE.TEST");
    EXPECT_EQ(c.getClientPrincipal().nameType, Krb5PrincipalType::NT_SRV_HST);
    EXPECT_TRUE(c.hasValidTGT());

    Krb5Client wrong = client();
    std::string err = clientOutput([&] { EXPECT_FALSE(wrong.authenticateClient("app1", "guess", "EXAMPLE.TEST")); });
    // Only authenticateUser adds the error code.
    EXPECT_EQ(err, "KDC Error: Pre-authentication failed\n");
    EXPECT_FALSE(wrong.hasValidTGT());
}

TEST_F(ClientKdc, WrongPasswordGivesOneLineWithTheKdcCode) {
    Krb5Client c = client();
    std::string err = clientOutput([&] { EXPECT_FALSE(c.authenticateUser("alice", "not it", "EXAMPLE.TEST")); });
    EXPECT_EQ(err, "KDC Error: Pre-authentication failed (code 24)\n");
    EXPECT_FALSE(c.hasValidTGT());
    EXPECT_TRUE(c.getTGT().encCipher.empty());

    err = clientOutput([&] { EXPECT_FALSE(c.authenticateUser("nobody", "x", "EXAMPLE.TEST")); });
    EXPECT_EQ(err, "KDC Error: Principal not found: nobody@EXAMPLE.TEST (code 6)\n");
    err = clientOutput([&] { EXPECT_FALSE(c.authenticateUser("alice", ALICE_PASSWORD, "example.test")); });
    EXPECT_EQ(err, "KDC Error: Unknown realm: example.test (code 6)\n");
}

// Both kinds of user log in with the plain password: a user with standard
// keys in one AS request, a user with only the digest-derived key in two
// (the standard key is refused, then the digest key is used); a wrong
// password costs two requests and one line.
TEST_F(ClientKdc, BothKindsOfUserLogInWithThePlainPassword) {
    auto timestampKeyOpens = [](const Bytes& wire, const Bytes& key) {
        Krb5KdcReq req;
        EXPECT_TRUE(Asn1Der::parseKdcReq(wire.data(), wire.size(), req));
        bool opened = false;
        walkPaData(req.padata, [&](std::int32_t type, std::span<const std::uint8_t> v) {
            Krb5EncType etype{};
            std::uint32_t kvno = 0;
            Bytes cipher;
            if (type == 2 && Asn1Der::parseEncryptedData(v.data(), v.size(), etype, kvno, cipher))
                opened = Krb5Crypto::decrypt(key, cipher, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP).ok();
        });
        return opened;
    };
    struct Case {
        const char* user;
        const char* password;
        bool ok;
        std::size_t requests;
        std::string lines;
    } cases[] = {
        {"alice", ALICE_PASSWORD, true, 1, ""},
        {"bob", BOB_PASSWORD, true, 2, ""},
        {"alice", "not it", false, 2, "KDC Error: Pre-authentication failed (code 24)\n"},
        {"bob", "not it", false, 2, "KDC Error: Pre-authentication failed (code 24)\n"},
    };
    for (const Case& k : cases) {
        std::vector<Bytes> requests;
        std::mutex m;
        ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));
        Krb5Client c = client(relay.port());
        bool ok = !k.ok;
        const std::string err = clientOutput([&] { ok = c.authenticateUser(k.user, k.password, "EXAMPLE.TEST"); });
        EXPECT_EQ(ok, k.ok) << k.user << " " << k.password;
        EXPECT_EQ(c.hasValidTGT(), k.ok) << k.user;
        EXPECT_EQ(err, k.lines) << k.user << " " << k.password;
        std::lock_guard lock(m);
        ASSERT_EQ(requests.size(), k.requests) << k.user << " " << k.password;
        EXPECT_TRUE(timestampKeyOpens(requests[0], standardKey("EXAMPLE.TEST", k.user, k.password)));
        if (k.requests == 2) {
            EXPECT_TRUE(timestampKeyOpens(requests[1], userKey("EXAMPLE.TEST", k.user, k.password)));
        }
    }
}

// Standard keys keep the salt they were made with: after a rename the KDC
// advertises it (also in its pre-authentication refusal), and both MIT's
// clients and this one use it.
TEST_F(ClientKdc, StandardKeysOfARenamedUserKeepTheirSalt) {
    AuthBackend& db = *kdc->resolveRealm("EXAMPLE.TEST")->backend;
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    uuid::uuid aliceId;
    for (const auto& id : ids) {
        UserData u(id);
        unsigned long position = 280;
        User::info(db, u, position);
        if (u.getUsername() == "alice") aliceId = id;
    }
    ASSERT_FALSE(aliceId.empty());
    UserData rename(aliceId);
    rename.setUserName("alys");
    unsigned long position = 280;
    ASSERT_TRUE(User::edit(db, rename, position));

    const Bytes asReq = Asn1Der::encodeKdcReq(asRequest("EXAMPLE.TEST", principal("alys")));
    const Reply required = readReply(kdc->handleStandardRequest(asReq.data(), asReq.size()));
    ASSERT_EQ(required.code(), 25);
    EXPECT_NE(std::string(required.error->eData.begin(), required.error->eData.end()).find("EXAMPLE.TESTalice"),
              std::string::npos);

    std::vector<Bytes> requests;
    std::mutex m;
    ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));
    Krb5Client c = client(relay.port());
    const std::string err = clientOutput([&] { EXPECT_TRUE(c.authenticateUser("alys", ALICE_PASSWORD, "EXAMPLE.TEST")); });
    EXPECT_EQ(err, "");
    std::lock_guard lock(m);
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ClientKdc, FailedLoginKeepsTheTicketsItHeld) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    const Krb5Ticket tgt = c.getTGT();
    clientOutput([&] { EXPECT_FALSE(c.authenticateUser("alice", "wrong", "EXAMPLE.TEST")); });
    EXPECT_EQ(c.getTGT(), tgt);
    EXPECT_TRUE(c.hasValidTGT());
}

TEST_F(ClientKdc, ServiceTicketInTheSameRealmIsAcceptedByTheService) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    std::string err;
    err = clientOutput([&] { ASSERT_TRUE(c.requestServiceTicket("http", "web.example.test")); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.getRealm(), "EXAMPLE.TEST");
    EXPECT_EQ(c.getServiceTicket().sname.toString(), "http/web.example.test@EXAMPLE.TEST");
    EXPECT_EQ(c.getSessionKey().keyvalue.size(), 32u);

    Krb5Service service("http", "web.example.test", "EXAMPLE.TEST",
                        serviceKey("EXAMPLE.TEST", "http", "web.example.test", "http-secret"));
    service.setTimeSource([this] { return clock; });
    Krb5Principal who;
    Krb5SessionKey key;
    ASSERT_TRUE(service.verifyApReq(c.buildApReq(), who, key));
    EXPECT_EQ(who.toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(key, c.getSessionKey());
    // Every AP-REQ carries a fresh authenticator.
    ASSERT_TRUE(service.verifyApReq(c.buildApReq(), who, key));

    // An explicit realm equal to the current one is the same request.
    ASSERT_TRUE(c.requestServiceTicket("http", "web.example.test", "EXAMPLE.TEST"));

    err = clientOutput([&] { EXPECT_FALSE(c.requestServiceTicket("ftp", "nowhere")); });
    EXPECT_EQ(err, "KDC Error: Service not found: ftp/nowhere@EXAMPLE.TEST\n");
}

TEST_F(ClientKdc, ServiceInAnotherRealmIsReachedThroughOneReferral) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    std::string err = clientOutput([&] { ASSERT_TRUE(c.requestServiceTicket("host", "files.other.test", "OTHER.TEST")); });
    const std::string line = "Krb5Client: following cross-realm referral to OTHER.TEST\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "exactly one referral expected: " << err;
    EXPECT_EQ(c.getRealm(), "OTHER.TEST");
    // The TGT is now the cross-realm one.
    EXPECT_EQ(c.getTGT().sname.toString(), "krbtgt/OTHER.TEST@EXAMPLE.TEST");
    EXPECT_EQ(c.getServiceTicket().sname.toString(), "host/files.other.test@OTHER.TEST");

    Krb5Service service("host", "files.other.test", "OTHER.TEST",
                        serviceKey("OTHER.TEST", "host", "files.other.test", "files-secret"));
    service.setTimeSource([this] { return clock; });
    Krb5Principal who;
    Krb5SessionKey key;
    ASSERT_TRUE(service.verifyApReq(c.buildApReq(), who, key));
    EXPECT_EQ(who.toString(), "alice@EXAMPLE.TEST");

    // followReferral is the same request with the realm first.
    Krb5Client d = client();
    ASSERT_TRUE(d.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    clientOutput([&] { ASSERT_TRUE(d.followReferral("OTHER.TEST", "host", "files.other.test")); });
    EXPECT_EQ(d.getRealm(), "OTHER.TEST");
    ASSERT_TRUE(service.verifyApReq(d.buildApReq(), who, key));
}

TEST_F(ClientKdc, RealmNobodyServesEndsWithTheKdcsError) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    std::string err = clientOutput([&] { EXPECT_FALSE(c.requestServiceTicket("host", "x", "NOWHERE.TEST")); });
    EXPECT_NE(err.find("KDC Error: No cross-realm trust path to NOWHERE.TEST\n"), std::string::npos) << err;
    EXPECT_EQ(c.getRealm(), "EXAMPLE.TEST");
}

TEST_F(ClientKdc, NoTicketRequestWithoutAValidTgt) {
    std::vector<Bytes> requests;
    std::mutex m;
    ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));

    // Before any authentication: false, and nothing reaches the KDC.
    Krb5Client c = client(relay.port());
    EXPECT_FALSE(c.requestServiceTicket("http", "web.example.test", "EXAMPLE.TEST"));
    EXPECT_EQ(relay.connections(), 0);

    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    EXPECT_EQ(relay.connections(), 1);
    ASSERT_TRUE(c.requestServiceTicket("http", "web.example.test"));
    EXPECT_EQ(relay.connections(), 2);

    // At the TGT's endtime it is no longer used.
    clock = c.getTgtEndtime();
    EXPECT_FALSE(c.hasValidTGT());
    EXPECT_FALSE(c.requestServiceTicket("http", "web.example.test"));
    EXPECT_EQ(relay.connections(), 2);
}

TEST_F(ClientKdc, PreferredEtypesAreWhatTheRequestsList) {
    std::vector<Bytes> requests;
    std::mutex m;
    ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));

    auto etypesOf = [](const Bytes& wire) {
        Krb5KdcReq req;
        req.etypes.clear();
        EXPECT_TRUE(Asn1Der::parseKdcReq(wire.data(), wire.size(), req));
        return req.etypes;
    };

    Krb5Client byDefault = client(relay.port());
    ASSERT_TRUE(byDefault.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    Krb5Client only17 = client(relay.port());
    only17.setPreferredEtypes({Krb5EncType::AES128_CTS_HMAC_SHA1_96});
    // The long-term key is still the aes256 one the KDC derives.
    ASSERT_TRUE(only17.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    ASSERT_TRUE(only17.requestServiceTicket("http", "web.example.test"));

    std::lock_guard lock(m);
    ASSERT_EQ(requests.size(), 3u);
    using E = Krb5EncType;
    EXPECT_EQ(etypesOf(requests[0]), (std::vector<E>{E::AES256_CTS_HMAC_SHA1_96, E::AES128_CTS_HMAC_SHA1_96,
                                                      E::AES256_CTS_HMAC_SHA384_192, E::AES128_CTS_HMAC_SHA256_128}));
    EXPECT_EQ(etypesOf(requests[1]), std::vector<E>{E::AES128_CTS_HMAC_SHA1_96});
    EXPECT_EQ(etypesOf(requests[2]), std::vector<E>{E::AES128_CTS_HMAC_SHA1_96});
}

TEST_F(ClientKdc, RequestsOnTheWire) {
    std::vector<Bytes> requests;
    std::mutex m;
    ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));
    Krb5Client c = client(relay.port());
    ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
    ASSERT_TRUE(c.requestServiceTicket("http", "web.example.test"));
    std::lock_guard lock(m);
    ASSERT_EQ(requests.size(), 2u);

    Krb5KdcReq as;
    ASSERT_EQ(requests[0][0], Asn1Der::TAG_AS_REQ);
    ASSERT_TRUE(Asn1Der::parseKdcReq(requests[0].data(), requests[0].size(), as));
    EXPECT_EQ(as.kdcOptions, 0x40800000u);
    EXPECT_EQ(as.cname.toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(as.cname.nameType, Krb5PrincipalType::NT_PRINCIPAL);
    EXPECT_EQ(as.sname.toString(), "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST");
    EXPECT_EQ(as.sname.nameType, Krb5PrincipalType::NT_SRV_INST);
    EXPECT_EQ(as.till, clock + 36000);
    EXPECT_EQ(as.rtime, clock + 604800);
    // The padata is one PA-ENC-TIMESTAMP: EncryptedData etype 18 without kvno.
    Bytes value;
    int count = 0;
    ASSERT_TRUE(walkPaData(as.padata, [&](std::int32_t type, std::span<const std::uint8_t> v) {
        ++count;
        EXPECT_EQ(type, 2);
        value.assign(v.begin(), v.end());
    }));
    EXPECT_EQ(count, 1);
    Krb5EncType etype{};
    std::uint32_t kvno = 99;
    Bytes cipher;
    ASSERT_TRUE(Asn1Der::parseEncryptedData(value.data(), value.size(), etype, kvno, cipher));
    EXPECT_EQ(etype, AES256);
    EXPECT_EQ(kvno, 0u);
    Bytes ts = Krb5Crypto::decrypt(standardKey("EXAMPLE.TEST", "alice", ALICE_PASSWORD), cipher,
                                   Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP)
                   .plain;
    std::int64_t when = 0;
    std::uint32_t usec = 1;
    ASSERT_TRUE(Asn1Der::parsePaEncTimestamp(ts.data(), ts.size(), when, usec));
    EXPECT_EQ(when, clock);
    EXPECT_EQ(usec, 0u);

    Krb5KdcReq tgs;
    ASSERT_EQ(requests[1][0], Asn1Der::TAG_TGS_REQ);
    ASSERT_TRUE(Asn1Der::parseKdcReq(requests[1].data(), requests[1].size(), tgs));
    EXPECT_EQ(tgs.kdcOptions, 0x40800000u);
    EXPECT_EQ(tgs.sname.toString(), "http/web.example.test@EXAMPLE.TEST");
    EXPECT_EQ(tgs.sname.nameType, Krb5PrincipalType::NT_SRV_INST);
    EXPECT_EQ(tgs.till, clock + 36000);
    EXPECT_EQ(tgs.rtime, 0);
    EXPECT_NE(tgs.nonce, as.nonce);
}

TEST_F(ClientKdc, NoncesKeepTheTopBitClear) {
    std::vector<Bytes> requests;
    std::mutex m;
    ScriptedPeer relay(ScriptedPeer::forwardTo(port, &requests, &m));
    Krb5Client c = client(relay.port());
    // With 32 random bits, 16 requests all below 2^31 would happen once in 65536 runs.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(c.authenticateUser("alice", ALICE_PASSWORD, "EXAMPLE.TEST"));
        ASSERT_TRUE(c.requestServiceTicket("http", "web.example.test"));
    }
    std::lock_guard lock(m);
    ASSERT_EQ(requests.size(), 16u);
    for (const Bytes& wire : requests) {
        Krb5KdcReq req;
        ASSERT_TRUE(Asn1Der::parseKdcReq(wire.data(), wire.size(), req));
        EXPECT_LT(req.nonce, 0x80000000u);
    }
}

}  // namespace
}  // namespace client_test
