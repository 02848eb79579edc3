// The AS exchange: principal resolution, pre-authentication, ticket and reply.

#include <gtest/gtest.h>

#include "kdc_fixture.h"
#include "krb5/hex_key.h"
#include "krb5/padata_walk.h"

namespace kdc_test {
namespace {

class KdcAs : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& example = addDomain("example.test");
        addUser(example, "alice", "wonderland");
        startKdcQuietly();
        aliceKey = userKey("EXAMPLE.TEST", "alice", "wonderland");
    }
    Bytes aliceKey;
};

// The e-data of a PREAUTH_REQUIRED error: PA-ENC-TIMESTAMP offered, then
// ETYPE-INFO2 with the salt.
void expectMethodData(const Reply& r, const std::string& salt) {
    ASSERT_TRUE(r.error);
    std::vector<std::pair<std::int32_t, Bytes>> entries;
    ASSERT_TRUE(walkPaData(r.error->eData, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        entries.emplace_back(type, Bytes(value.begin(), value.end()));
    }));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, 2);
    EXPECT_TRUE(entries[0].second.empty());
    EXPECT_EQ(entries[1].first, 19);
    EXPECT_EQ(entries[1].second, Asn1Der::encodeEtypeInfo2(AES256, salt));
    EXPECT_EQ(r.error->sname, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "EXAMPLE.TEST", "krbtgt", "EXAMPLE.TEST"));
}

TEST_F(KdcAs, WithoutPadataTheClientIsToldHowToPreauthenticate) {
    Reply r = send(asRequest("EXAMPLE.TEST", principal("alice")));
    EXPECT_EQ(r.code(), 25);
    EXPECT_EQ(r.text(), "Pre-authentication required");
    expectMethodData(r, "EXAMPLE.TESTalice");
}

TEST_F(KdcAs, PadataWithoutATimestampAsksForMore) {
    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    req.padata = sequenceOf({Asn1Der::encodePaData(133, Bytes{1, 2}), Asn1Der::encodePaData(149, {})});
    Reply r = send(req);
    EXPECT_EQ(r.code(), 25);
    EXPECT_EQ(r.text(), "Additional pre-authentication required");
    expectMethodData(r, "EXAMPLE.TESTalice");

    req.padata = {0x30, 0x05, 0x30};  // cannot be read at all
    EXPECT_EQ(send(req).text(), "Additional pre-authentication required");
}

TEST_F(KdcAs, TimestampsAreCheckedAgainstKeyAndSkew) {
    struct Case {
        const char* what;
        bool rightKey;
        std::int64_t offset;
        int code;
    } cases[] = {
        {"in time", true, 0, 0},
        {"300 s behind", true, -300, 0},
        {"300 s ahead", true, 300, 0},
        {"301 s behind", true, -301, 24},
        {"301 s ahead", true, 301, 24},
        {"wrong key", false, 0, 24},
    };
    Bytes wrongKey = userKey("EXAMPLE.TEST", "alice", "not the password");
    for (const Case& c : cases) {
        Reply r = asExchange("EXAMPLE.TEST", principal("alice"), c.rightKey ? aliceKey : wrongKey, clock + c.offset);
        EXPECT_EQ(r.code(), c.code) << c.what;
        if (c.code == 24) {
            EXPECT_EQ(r.text(), "Pre-authentication failed") << c.what;
        } else {
            EXPECT_TRUE(r.rep) << c.what;
        }
    }
}

TEST_F(KdcAs, OneGoodTimestampAmongBadOnesIsEnough) {
    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    Bytes wrongKey = userKey("EXAMPLE.TEST", "alice", "guess");
    req.padata = sequenceOf({encTimestampPadata(wrongKey, clock), Asn1Der::encodePaData(2, Bytes{0x30, 0x00}),
                             encTimestampPadata(aliceKey, clock)});
    EXPECT_TRUE(send(req).rep);
}

TEST_F(KdcAs, ReplyCarriesATicketGrantingTicketForTheRealm) {
    Krb5KdcReq req;
    Reply r = asExchange("EXAMPLE.TEST", principal("alice"), aliceKey, clock, &req);
    ASSERT_TRUE(r.rep) << r.text();
    const Krb5KdcRep& rep = *r.rep;
    EXPECT_EQ(rep.msgType, krb5msg::AS_REP);
    EXPECT_EQ(rep.cname.toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(rep.ticket.sname, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "EXAMPLE.TEST", "krbtgt", "EXAMPLE.TEST"));
    EXPECT_EQ(rep.ticket.encKvno, 1u);
    EXPECT_EQ(rep.encKvno, 1u);

    Krb5EncKdcRepPart part = openRepPart(rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART);
    EXPECT_EQ(part.nonce, req.nonce);
    EXPECT_EQ(part.key.keyvalue.size(), 32u);
    EXPECT_EQ(part.flags, 0x600000u);
    EXPECT_EQ(part.authtime, clock);
    EXPECT_EQ(part.starttime, clock);
    EXPECT_EQ(part.endtime, clock + 36000);
    EXPECT_EQ(part.renewTill, 0);
    EXPECT_EQ(part.sname, rep.ticket.sname);

    Krb5EncTicketPart ticket = openTicket(rep.ticket, kdc->resolveRealm("EXAMPLE.TEST")->ticketKey);
    EXPECT_EQ(ticket.key, part.key);
    EXPECT_EQ(ticket.cname.toString(), "alice@EXAMPLE.TEST");
    EXPECT_EQ(ticket.flags, part.flags);
    EXPECT_TRUE(ticket.transited.empty());
    EXPECT_EQ(ticket.endtime, part.endtime);
}

TEST_F(KdcAs, LifetimeAndFlagRules) {
    struct Case {
        const char* what;
        std::uint32_t options;
        std::int64_t till, rtime;
        std::uint32_t flags;
        std::int64_t endtime, renewTill;
    } cases[] = {
        {"no till", 0, 0, 0, 0x600000, T0 + 36000, 0},
        {"till earlier", 0, T0 + 600, 0, 0x600000, T0 + 600, 0},
        {"till later", 0, T0 + 90000, 0, 0x600000, T0 + 36000, 0},
        {"renewable, no rtime", krb5flags::RENEWABLE, 0, 0, 0xE00000, T0 + 36000, T0 + 604800},
        {"renewable, rtime earlier", krb5flags::RENEWABLE, 0, T0 + 86400, 0xE00000, T0 + 36000, T0 + 86400},
        {"renewable, rtime later", krb5flags::RENEWABLE, 0, T0 + 9999999, 0xE00000, T0 + 36000, T0 + 604800},
        {"forwardable", krb5flags::FORWARDABLE, 0, 0, 0x40600000, T0 + 36000, 0},
        {"rtime without renewable", 0, 0, T0 + 86400, 0x600000, T0 + 36000, 0},
        {"proxiable is not granted", krb5flags::PROXIABLE, 0, 0, 0x600000, T0 + 36000, 0},
    };
    for (const Case& c : cases) {
        Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
        req.kdcOptions = c.options;
        req.till = c.till;
        req.rtime = c.rtime;
        req.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
        Reply r = send(req);
        ASSERT_TRUE(r.rep) << c.what;
        Krb5EncKdcRepPart part = openRepPart(*r.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART);
        EXPECT_EQ(part.flags, c.flags) << c.what;
        EXPECT_EQ(part.endtime, c.endtime) << c.what;
        EXPECT_EQ(part.renewTill, c.renewTill) << c.what;
    }
}

TEST_F(KdcAs, OnlyEtype23StillGetsAes256) {
    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    req.etypes = {static_cast<Krb5EncType>(23)};
    Reply pre = send(req);
    expectMethodData(pre, "EXAMPLE.TESTalice");
    req.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
    Reply r = send(req);
    ASSERT_TRUE(r.rep);
    EXPECT_EQ(r.rep->encEtype, AES256);
    EXPECT_EQ(r.rep->ticket.encEtype, AES256);
    Krb5EncKdcRepPart part = openRepPart(*r.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART);
    EXPECT_EQ(part.key.enctype, AES256);
    EXPECT_EQ(part.key.keyvalue.size(), 32u);
}

TEST_F(KdcAs, UnknownRealmsAndPrincipals) {
    Reply r = send(asRequest("example.test", principal("alice")));
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.text(), "Unknown realm: example.test");
    EXPECT_EQ(r.error->sname.realm, "example.test");

    r = send(asRequest("EXAMPLE.TEST", principal("bob")));
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.text(), "Principal not found: bob@EXAMPLE.TEST");

    r = send(asRequest("EXAMPLE.TEST", principal("Alice")));  // names are case-sensitive
    EXPECT_EQ(r.text(), "Principal not found: Alice@EXAMPLE.TEST");
}

TEST_F(KdcAs, MalformedRequestsAndProtocolVersion) {
    Bytes junk{0x6A, 0x03, 0x02, 0x01, 0x05};
    Reply r = readReply(kdc->handleStandardRequest(junk.data(), junk.size()));
    EXPECT_EQ(r.code(), 60);
    EXPECT_EQ(r.text(), "Malformed AS-REQ");
    EXPECT_EQ(r.error->sname.realm, "EXAMPLE.TEST");  // the first realm
    EXPECT_EQ(r.error->sname.name, "krbtgt");
    EXPECT_TRUE(r.error->sname.instance.empty());

    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    req.pvno = 4;
    r = send(req);
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.text(), "Unsupported protocol version");
}

TEST(KdcHexKey, DecodesPairsUntilTheFirstBadOne) {
    EXPECT_EQ(hexDecode("0A1b"), (Bytes{0x0A, 0x1B}));
    EXPECT_EQ(hexDecode("0A1g22"), (Bytes{0x0A}));
    EXPECT_EQ(hexDecode("ABC"), (Bytes{0xAB}));
    EXPECT_TRUE(hexDecode("").empty());
    EXPECT_TRUE(hexDecode("F").empty());
}

// Look-up order by name type, and where keys and salts come from.
class KdcAsPrincipals : public KdcTest {
protected:
    void SetUp() override {
        AuthBackend& db = addDomain("example.test");
        addUser(db, "alice", "pw-user");
        addUser(db, "stored", "ignored", "000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f");
        addService(db, "alice", "admin", "svc-secret");
        addService(db, "web", nullptr, "web-secret");
        addClient(db, "app/worker", "client-key");
        addClient(db, "batch", "batch-key");
        startKdcQuietly();
    }
    // Proves the key by completing an AS exchange with it.
    bool works(const Krb5Principal& p, const Bytes& key) {
        Reply r = asExchange("EXAMPLE.TEST", p, key, clock);
        return r.rep.has_value();
    }
    static Bytes derived(const std::string& secret, const std::string& salt) {
        return Krb5Crypto::string2key(secret, salt, AES256);
    }
};

TEST_F(KdcAsPrincipals, NameTypeDecidesTheLookupOrder) {
    using T = Krb5PrincipalType;
    // alice with one component: users only.
    EXPECT_TRUE(works(principal("alice"), derived(pwhash("pw-user"), "EXAMPLE.TESTalice")));
    // alice/admin: the service alice on host admin comes first.
    EXPECT_TRUE(works(principal("alice", "admin"), derived("svc-secret", "EXAMPLE.TESTalice/admin")));
    // alice/other: no such service host, no client; falls to the user alice.
    EXPECT_TRUE(works(principal("alice", "other"), derived(pwhash("pw-user"), "EXAMPLE.TESTalice")));
    // Clients match by full name, first or second component.
    EXPECT_TRUE(works(principal("app", "worker"), derived("client-key", "EXAMPLE.TESTapp/worker")));
    EXPECT_TRUE(works(principal("x", "batch"), derived("batch-key", "EXAMPLE.TESTx/batch")));
    // Service types look at services and clients, never users.
    EXPECT_TRUE(works(principal("web", "anyhost", T::NT_SRV_HST), derived("web-secret", "EXAMPLE.TESTweb/anyhost")));
    // alice alone is not the service alice/admin.
    EXPECT_EQ(send(asRequest("EXAMPLE.TEST", principal("alice", "", T::NT_SRV_INST))).code(), 6);
    EXPECT_EQ(send(asRequest("EXAMPLE.TEST", principal("stored", "", T::NT_SRV_INST))).code(), 6);
    // Other types: users first.
    EXPECT_TRUE(works(principal("alice", "", T::NT_UNKNOWN), derived(pwhash("pw-user"), "EXAMPLE.TESTalice")));
    EXPECT_TRUE(works(principal("web", "", T::NT_UID), derived("web-secret", "EXAMPLE.TESTweb")));
}

TEST_F(KdcAsPrincipals, StoredKrbkeyIsUsedAsIs) {
    EXPECT_TRUE(works(principal("stored"), hexDecode("000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f")));
    EXPECT_FALSE(works(principal("stored"), derived(pwhash("ignored"), "EXAMPLE.TESTstored")));
}

TEST_F(KdcAsPrincipals, SaltOfAServicePrincipalKeepsItsSecondComponent) {
    Reply r = send(asRequest("EXAMPLE.TEST", principal("alice", "admin")));
    expectMethodData(r, "EXAMPLE.TESTalice/admin");
}

TEST_F(KdcAsPrincipals, AChangedPasswordTakesEffectAtOnce) {
    Bytes oldKey = derived(pwhash("pw-user"), "EXAMPLE.TESTalice");
    ASSERT_TRUE(works(principal("alice"), oldKey));
    AuthBackend& db = *domainDbs.front();
    uuid::uuid id;
    Bytes key;
    ASSERT_TRUE(kdc->lookupUser(db, Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "EXAMPLE.TEST", "alice"), id, key));
    UserData user(id);
    unsigned long position = 0;
    User::info(db, user, position);
    user.setPwHash(pwhash("new-password"));
    User::edit(db, user, position);
    EXPECT_FALSE(works(principal("alice"), oldKey));
    EXPECT_TRUE(works(principal("alice"), derived(pwhash("new-password"), "EXAMPLE.TESTalice")));
}

TEST_F(KdcAsPrincipals, AClientWithoutKeyIsAStoreError) {
    ClientData keyless(uuid::uuid::generate());
    keyless.setName("keyless");
    Client::create(*domainDbs.front(), &keyless);
    Bytes bytes = Asn1Der::encodeKdcReq(asRequest("EXAMPLE.TEST", principal("x", "keyless")));
    // handleStandardRequest lets it out; the transport turns it into error 60.
    EXPECT_THROW(kdc->handleStandardRequest(bytes.data(), bytes.size()), AuthBackendError);
}

}  // namespace
}  // namespace kdc_test
