// The AS exchange: principal resolution, pre-authentication, ticket and reply.

#include <gtest/gtest.h>

#include "kdc_fixture.h"
#include "krb5/hex_key.h"
#include "krb5/der.h"

namespace kdc_test {
namespace {

// Drives a KDC built by the shared fixture with whole AS requests and checks the reply or error
// that comes back. Each test runs against a store filled in SetUp, sends a request with or without
// an encrypted timestamp, and opens a granted reply with the client's long-term key. Two fixtures
// split the work: one with a single user covers the protocol rules, the other with users, services
// and clients covers how names find keys. Times are measured against the fixture's clock, so
// expected values hold only for where that clock stands when the request goes out.
class KdcAs : public KdcTest {
protected:
    // The domain is added in lower case while the realm and the salt use upper case: example.test
    // serves EXAMPLE.TEST. The password given to userKey has to match the one given to addUser, or
    // every exchange with aliceKey would fail.
    void SetUp() override {
        AuthBackend& example = addDomain("example.test");
        addUser(example, "alice", "wonderland");
        startKdcQuietly();
        aliceKey = userKey("EXAMPLE.TEST", "alice", "wonderland");
    }
    // Alice's long-term AES256 key. Tests use it twice: to encrypt the timestamp that proves the
    // password, and to open the encrypted part of the reply.
    Bytes aliceKey;
};

// The e-data of a PREAUTH_REQUIRED error: PA-ENC-TIMESTAMP offered, then
// ETYPE-INFO2 with the salt.
void expectMethodData(const Reply& r, const std::string& salt) {
    // A failed ASSERT leaves only this helper, not the calling test. It still has to come first,
    // because the lines below dereference r.error.
    ASSERT_TRUE(r.error);
    std::vector<std::pair<std::int32_t, Bytes>> entries;
    // The span is only a view of the error's e-data, so each value is copied before it is kept for
    // the comparisons below.
    ASSERT_TRUE(walkPaData(r.error->eData, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        entries.emplace_back(type, Bytes(value.begin(), value.end()));
    }));
    // The exact count and the fixed positions make an additional entry or a swapped order fail,
    // not only a missing one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, 2);
    // The timestamp entry is a bare offer, so it carries no value; the salt travels in the second
    // entry alone.
    EXPECT_TRUE(entries[0].second.empty());
    EXPECT_EQ(entries[1].first, 19);
    // Compared byte for byte with an encoding for AES256 alone, so this helper suits only requests
    // for which the KDC offers just that enctype.
    EXPECT_EQ(entries[1].second, Asn1Der::encodeEtypeInfo2(AES256, salt));
    EXPECT_EQ(r.error->sname, Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "EXAMPLE.TEST", "krbtgt", "EXAMPLE.TEST"));
}

// The enctypes of the ETYPE-INFO2 entries of a PREAUTH_REQUIRED error.
std::vector<Krb5EncType> etypeInfo2Enctypes(const Reply& r) {
    std::vector<Krb5EncType> out;
    // A reply that is no error gives an empty list, so the caller's comparison fails instead of an
    // empty optional being read.
    if (!r.error) return out;
    walkPaData(r.error->eData, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type != 19) return;
        std::vector<Asn1Der::EtypeInfo2Entry> entries;
        Asn1Der::parseEtypeInfo2(value.data(), value.size(), entries);
        for (const auto& entry : entries) out.push_back(entry.etype);
    });
    return out;
}

TEST_F(KdcAs, WithoutPadataTheClientIsToldHowToPreauthenticate) {
    Reply r = send(asRequest("EXAMPLE.TEST", principal("alice")));
    EXPECT_EQ(r.code(), 25);
    EXPECT_EQ(r.text(), "Pre-authentication required");
    expectMethodData(r, "EXAMPLE.TESTalice");
}

TEST_F(KdcAs, PadataWithoutATimestampAsksForMore) {
    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    // Both entries are well-formed but of types other than 2, so the list can be read and still
    // holds no timestamp. The code stays 25 as for a request without padata; only the text
    // differs.
    req.padata = sequenceOf({Asn1Der::encodePaData(133, Bytes{1, 2}), Asn1Der::encodePaData(149, {})});
    Reply r = send(req);
    EXPECT_EQ(r.code(), 25);
    EXPECT_EQ(r.text(), "Additional pre-authentication required");
    expectMethodData(r, "EXAMPLE.TESTalice");

    // The header announces five bytes of content and a single one follows. Unreadable padata is
    // answered like padata without a timestamp, not as a malformed request.
    req.padata = {0x30, 0x05, 0x30};  // cannot be read at all
    EXPECT_EQ(send(req).text(), "Additional pre-authentication required");
}

TEST_F(KdcAs, TimestampsAreCheckedAgainstKeyAndSkew) {
    struct Case {
        const char* what;
        bool rightKey;
        // Seconds added to the KDC's clock to make the client's timestamp. The limit is inclusive
        // both ways: 300 passes and 301 is refused.
        std::int64_t offset;
        // Expected error code, where 0 stands for a granted ticket. Skew and a wrong key share
        // code 24 and the same text, so the client cannot tell them apart.
        int code;
    } cases[] = {
        {"in time", true, 0, 0},
        {"300 s behind", true, -300, 0},
        {"300 s ahead", true, 300, 0},
        {"301 s behind", true, -301, 24},
        {"301 s ahead", true, 301, 24},
        {"wrong key", false, 0, 24},
    };
    // Used with offset 0 in its row, so the key is the only thing that can make that case fail.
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
    // The good timestamp comes last on purpose: the KDC has to get past one sealed with the wrong
    // key and one whose value is an empty SEQUENCE before it reaches it.
    req.padata = sequenceOf({encTimestampPadata(wrongKey, clock), Asn1Der::encodePaData(2, Bytes{0x30, 0x00}),
                             encTimestampPadata(aliceKey, clock)});
    EXPECT_TRUE(send(req).rep);
}

TEST_F(KdcAs, ReplyCarriesATicketGrantingTicketForTheRealm) {
    Krb5KdcReq req;
    // The last argument hands back the request that was sent, which is needed to compare its nonce
    // with the one in the reply.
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
    // Kerberos counts flag bits from the most significant end, so INITIAL (bit 9) is 0x400000 and
    // PRE-AUTHENT (bit 10) is 0x200000, together 0x600000.
    EXPECT_EQ(part.flags, 0x600000u);
    EXPECT_EQ(part.authtime, clock);
    EXPECT_EQ(part.starttime, clock);
    // With no earlier end asked for, the ticket lives 36000 seconds, ten hours. It is not
    // renewable, so renewTill stays 0.
    EXPECT_EQ(part.endtime, clock + 36000);
    EXPECT_EQ(part.renewTill, 0);
    EXPECT_EQ(part.sname, rep.ticket.sname);

    // The ticket is sealed with the realm's own key and the reply part with alice's. Opening both
    // shows that client and KDC are given the same session key, flags and end time.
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
        // Requested end and renewal end, with 0 for none. An end is capped at 36000 seconds and a
        // renewal end at 604800 (seven days): a till of T0 + 90000 gives T0 + 36000, while T0 +
        // 600 is kept.
        std::int64_t till, rtime;
        // Each granted option adds its bit to the base 0x600000: renewable gives 0xE00000,
        // forwardable 0x40600000. An rtime without the renewable option adds nothing.
        std::uint32_t flags;
        // Written from T0, so the table holds only while the fixture's clock stands at T0. For
        // RENEWABLE-OK with till T0 + 86400 the ticket ends at T0 + 36000 and can be renewed until
        // the time first asked for.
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
        {"proxiable", kdcopt::PROXIABLE, 0, 0, 0x10600000, T0 + 36000, 0},
        {"forwardable and proxiable", kdcopt::FORWARDABLE | kdcopt::PROXIABLE, 0, 0, 0x50600000, T0 + 36000, 0},
        // RENEWABLE-OK: a life longer than the realm's becomes renewable up to it.
        {"renewable-ok, till beyond the life", kdcopt::RENEWABLE_OK, T0 + 86400, 0, 0xE00000, T0 + 36000,
         T0 + 86400},
        {"renewable-ok, till beyond the renewable life", kdcopt::RENEWABLE_OK, T0 + 9999999, 0, 0xE00000,
         T0 + 36000, T0 + 604800},
        {"renewable-ok, till within the life", kdcopt::RENEWABLE_OK, T0 + 600, 0, 0x600000, T0 + 600, 0},
    };
    for (const Case& c : cases) {
        Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
        req.kdcOptions = c.options;
        req.till = c.till;
        req.rtime = c.rtime;
        req.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
        Reply r = send(req);
        // Fatal because the next line dereferences the reply; a refused case therefore ends the
        // whole table.
        ASSERT_TRUE(r.rep) << c.what;
        Krb5EncKdcRepPart part = openRepPart(*r.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART);
        EXPECT_EQ(part.flags, c.flags) << c.what;
        EXPECT_EQ(part.endtime, c.endtime) << c.what;
        EXPECT_EQ(part.renewTill, c.renewTill) << c.what;
    }
}

// Options the AS refuses: postdating is not offered, and options of the TGS.
TEST_F(KdcAs, PostdatingAndTgsOptionsAreRefused) {
    struct Case {
        const char* what;
        std::uint32_t options;
        // Requested start, 0 for none. Up to 300 seconds ahead counts as now; 3600 ahead gives
        // error 10. The postdated row asks for that same start yet expects 13, so the refused
        // option is what gets reported.
        std::int64_t from;
        int code;
    } cases[] = {
        {"postdated", kdcopt::POSTDATED, T0 + 3600, 13},
        {"allow-postdate", kdcopt::ALLOW_POSTDATE, 0, 13},
        {"a start time in the future", 0, T0 + 3600, 10},
        {"validate", kdcopt::VALIDATE, 0, 13},
        {"renew", kdcopt::RENEW, 0, 13},
        {"forwarded", kdcopt::FORWARDED, 0, 13},
        {"user-to-user", kdcopt::ENC_TKT_IN_SKEY, 0, 13},
        {"a start time within the skew", 0, T0 + 300, 0},
        {"a start time in the past", 0, T0 - 3600, 0},
    };
    for (const Case& c : cases) {
        Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
        req.kdcOptions = c.options;
        req.from = c.from;
        req.padata = sequenceOf({encTimestampPadata(aliceKey, clock)});
        Reply r = send(req);
        EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.text();
        // The check of r.rep keeps a case that was wrongly refused from reading an empty reply, as
        // the EXPECT above does not stop the loop.
        if (c.code == 0 && r.rep) {
            // The ticket starts now, whatever earlier start was asked for.
            EXPECT_EQ(openRepPart(*r.rep, aliceKey, Krb5KeyUsage::AS_REP_ENC_PART).starttime, clock) << c.what;
        }
    }
}

// The client's etype list, in its order, decides the reply and session
// enctypes; the TGT is sealed with the realm key's enctype.
TEST_F(KdcAs, EnctypesAreNegotiatedInTheClientsOrder) {
    const auto E17 = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
    const auto E23 = static_cast<Krb5EncType>(23);
    // The password's hash, not the password, is the input to string2key. The salt is the same for
    // both enctypes, so only the last argument sets this key apart from aliceKey.
    const Bytes key17 = Krb5Crypto::string2key(pwhash("wonderland"), "EXAMPLE.TESTalice", E17);
    struct Case {
        std::vector<Krb5EncType> requested;
        Krb5EncType reply;
    } cases[] = {
        {{E17}, E17},
        {{E23, E17, AES256}, E17},
        {{AES256, E17}, AES256},
    };
    for (const Case& c : cases) {
        Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
        req.etypes = c.requested;
        // The key has to match the enctype the KDC will choose. For E23, E17, AES256 that is E17:
        // E23 is passed over and the next entry wins, even though AES256 is listed too.
        const Bytes& key = c.reply == E17 ? key17 : aliceKey;
        Reply r = asExchange("EXAMPLE.TEST", principal("alice"), key, clock, c.requested);
        ASSERT_TRUE(r.rep) << r.text();
        EXPECT_EQ(r.rep->encEtype, c.reply);
        // Stays AES256 even when the client asked for E17 alone, since the client never opens the
        // ticket.
        EXPECT_EQ(r.rep->ticket.encEtype, AES256);
        Krb5EncKdcRepPart part = openRepPart(*r.rep, key, Krb5KeyUsage::AS_REP_ENC_PART, c.reply);
        EXPECT_EQ(part.key.enctype, c.reply);
        EXPECT_EQ(part.key.keyvalue.size(), Krb5Crypto::keyLength(c.reply));
    }

    // PA-ETYPE-INFO2 lists the client's enctypes the user has keys for, in
    // the client's order.
    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    // Sent without padata to draw out the list of offers: E23 drops out, and E17 stays ahead of
    // AES256.
    req.etypes = {E23, E17, AES256};
    Reply pre = send(req);
    ASSERT_EQ(pre.code(), 25);
    EXPECT_EQ(etypeInfo2Enctypes(pre), (std::vector<Krb5EncType>{E17, AES256}));

    // Nothing in common: KDC_ERR_ETYPE_NOSUPP.
    req.etypes = {E23, static_cast<Krb5EncType>(16)};
    // This request has no padata either, yet the answer is 14 and not 25: the lack of a common
    // enctype is reported ahead of the demand for pre-authentication.
    Reply none = send(req);
    EXPECT_EQ(none.code(), 14);
    EXPECT_EQ(none.text(), "KDC has no support for encryption type");
}

TEST_F(KdcAs, UnknownRealmsAndPrincipals) {
    // Realm names are case-sensitive as well. An unknown realm and an unknown principal share code
    // 6 and differ only in the text.
    Reply r = send(asRequest("example.test", principal("alice")));
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.text(), "Unknown realm: example.test");
    // The error names the realm that was asked for, even though the KDC does not serve it.
    EXPECT_EQ(r.error->sname.realm, "example.test");

    r = send(asRequest("EXAMPLE.TEST", principal("bob")));
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.text(), "Principal not found: bob@EXAMPLE.TEST");

    r = send(asRequest("EXAMPLE.TEST", principal("Alice")));  // names are case-sensitive
    EXPECT_EQ(r.text(), "Principal not found: Alice@EXAMPLE.TEST");
}

TEST_F(KdcAs, MalformedRequestsAndProtocolVersion) {
    // A complete AS-REQ tag and length around an INTEGER where a SEQUENCE belongs. No realm can be
    // read from it, so the error has to name a realm by default.
    Bytes junk{0x6A, 0x03, 0x02, 0x01, 0x05};
    Reply r = readReply(kdc->handleStandardRequest(junk.data(), junk.size()));
    EXPECT_EQ(r.code(), 60);
    EXPECT_EQ(r.text(), "Malformed AS-REQ");
    EXPECT_EQ(r.error->sname.realm, "EXAMPLE.TEST");  // the first realm
    EXPECT_EQ(r.error->sname.name, "krbtgt");
    EXPECT_TRUE(r.error->sname.instance.empty());

    Krb5KdcReq req = asRequest("EXAMPLE.TEST", principal("alice"));
    // Everything else is well-formed, and the missing padata does not matter: the version is
    // refused before pre-authentication is asked for.
    req.pvno = 4;
    r = send(req);
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.text(), "Unsupported protocol version");
}

TEST(KdcHexKey, DecodesPairsUntilTheFirstBadOne) {
    EXPECT_EQ(hexDecode("0A1b"), (Bytes{0x0A, 0x1B}));
    // Decoding stops at the pair "1g", so the valid "22" after it is not reached. No error is
    // raised; the caller sees only a shorter result, just as a lone last digit is dropped.
    EXPECT_EQ(hexDecode("0A1g22"), (Bytes{0x0A}));
    EXPECT_EQ(hexDecode("ABC"), (Bytes{0xAB}));
    EXPECT_TRUE(hexDecode("").empty());
    EXPECT_TRUE(hexDecode("F").empty());
}

// Look-up order by name type, and where keys and salts come from.
class KdcAsPrincipals : public KdcTest {
protected:
    // The records overlap on purpose: alice is a user and also the first part of the service
    // alice/admin, the client app/worker has a slash inside its name, and web is a service without
    // a host.
    void SetUp() override {
        AuthBackend& db = addDomain("example.test");
        addUser(db, "alice", "pw-user");
        // The 64 hex digits make 32 bytes, the length of an AES256 key.
        addUser(db, "stored", "ignored", "000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f");
        addService(db, "alice", "admin", "svc-secret");
        addService(db, "web", nullptr, "web-secret");
        addClient(db, "app/worker", "client-key");
        addClient(db, "batch", "batch-key");
        startKdcQuietly();
    }
    // Proves the key by completing an AS exchange with it.
    bool works(const Krb5Principal& p, const Bytes& key) {
        // False covers every refusal alike, an unknown name as well as a wrong key. Tests that
        // care which one it was look at the error code themselves.
        Reply r = asExchange("EXAMPLE.TEST", p, key, clock);
        return r.rep.has_value();
    }
    // Takes the secret as the store holds it: for a user that is the password's hash, for services
    // and clients the plain secret.
    static Bytes derived(const std::string& secret, const std::string& salt) {
        return Krb5Crypto::string2key(secret, salt, AES256);
    }
};

// A principal resolves by its whole name, whatever its name type.
TEST_F(KdcAsPrincipals, APrincipalResolvesByItsWholeName) {
    using T = Krb5PrincipalType;
    struct Case {
        Krb5Principal name;
        const char* secret;  // nullptr: no record answers
        // Built from the name that was asked for, not the record's: the client batch has salt
        // EXAMPLE.TESTbatch as itself and EXAMPLE.TESThost/batch as host/batch, so one secret
        // gives two keys.
        const char* salt;
    } cases[] = {
        {principal("alice"), "pw-user", "EXAMPLE.TESTalice"},
        {principal("alice", "", T::NT_SRV_INST), "pw-user", "EXAMPLE.TESTalice"},
        {principal("alice", "admin"), "svc-secret", "EXAMPLE.TESTalice/admin"},
        // A user's key never answers for a longer name.
        {principal("alice", "other"), nullptr, ""},
        {principal("alice", "root", T::NT_SRV_HST), nullptr, ""},
        // A client: its whole name, or host/NAME.
        {principal("app", "worker"), "client-key", "EXAMPLE.TESTapp/worker"},
        {principal("batch"), "batch-key", "EXAMPLE.TESTbatch"},
        {principal("host", "batch", T::NT_SRV_HST), "batch-key", "EXAMPLE.TESThost/batch"},
        {principal("x", "batch"), nullptr, ""},
        {principal("batch", "x"), nullptr, ""},
        {principal("app"), nullptr, ""},
        // A host-less service: NAME and NAME/any host.
        {principal("web", "anyhost", T::NT_SRV_HST), "web-secret", "EXAMPLE.TESTweb/anyhost"},
        {principal("web", "", T::NT_UID), "web-secret", "EXAMPLE.TESTweb"},
    };
    for (const Case& c : cases) {
        const std::string label = c.name.toString();
        if (c.secret == nullptr) {
            // Sent without padata: a name that did resolve would be answered with 25, so 6 shows
            // that no record was found.
            Reply r = send(asRequest("EXAMPLE.TEST", c.name));
            EXPECT_EQ(r.code(), 6) << label;
            continue;
        }
        // Only the user row needs hashing, and it is recognised by its secret. A new user row with
        // another password would have to be added here.
        const std::string secret = std::string(c.secret) == "pw-user" ? pwhash("pw-user") : c.secret;
        EXPECT_TRUE(works(c.name, derived(secret, c.salt))) << label;
    }
}

// A name no record answers for costs no key derivation: names made up
// around a client's or a service's name find nothing.
TEST_F(KdcAsPrincipals, StrangersCostNoKeyDerivation) {
    // Taken after the KDC has started, so only derivations caused by the requests below are
    // counted.
    const std::uint64_t before = kdc->derivedKeyCount();
    for (const Krb5Principal& stranger :
         {principal("x1", "batch"), principal("batch", "x2"), principal("r4nd0m", "app/worker"),
          principal("alice", "admin2"), principal("nobody"), principal("host", "nobody"),
          principal("web", "h", Krb5PrincipalType::NT_PRINCIPAL)}) {
        Krb5KdcReq req = asRequest("EXAMPLE.TEST", stranger);
        // A key of the right length that belongs to nobody. With a timestamp present, the KDC
        // would need the principal's key to check it, so a stranger that did resolve would show up
        // in the count.
        req.padata = sequenceOf({encTimestampPadata(Bytes(32, 1), clock)});
        const int code = send(req).code();
        // web/h is the host-less service web: found, and refused on its key.
        EXPECT_EQ(code, stranger.name == "web" ? 24 : 6) << stranger.toString();
    }
    // Only the one existing principal's key was derived.
    EXPECT_EQ(kdc->derivedKeyCount(), before + 1);
}

TEST_F(KdcAsPrincipals, NamesOfThreeComponentsAreRefusedNotCut) {
    // An AS-REQ for alice/admin/x, which a record of two components would
    // have read as alice/admin.
    Bytes names;
    // The message is put together by hand because Krb5Principal has room for a name and one
    // instance only, so encodeKdcReq could not produce a third component.
    for (const char* c : {"alice", "admin", "x"}) {
        const Bytes s = Asn1Der::encodeGeneralString(c);
        names.insert(names.end(), s.begin(), s.end());
    }
    Bytes name;
    Asn1Der::encodeContextTag(name, 0, Asn1Der::encodeInteger(1));
    Asn1Der::encodeContextTag(name, 1, Asn1Der::encodeSequence(names));
    Bytes body;
    // The context tags are the field numbers of KDC-REQ-BODY. Numbers 4 and 6, the optional start
    // and renewal times, are left out.
    Asn1Der::encodeContextTag(body, 0, Asn1Der::encodeBitString(0));
    Asn1Der::encodeContextTag(body, 1, Asn1Der::encodeSequence(name));
    Asn1Der::encodeContextTag(body, 2, Asn1Der::encodeGeneralString("EXAMPLE.TEST"));
    Asn1Der::encodeContextTag(body, 3,
                              Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_SRV_INST, "", "krbtgt", "EXAMPLE.TEST"}));
    Asn1Der::encodeContextTag(body, 5, Asn1Der::encodeGeneralizedTime(clock + 3600));
    Asn1Der::encodeContextTag(body, 7, Asn1Der::encodeUInteger(5));
    Asn1Der::encodeContextTag(body, 8, Asn1Der::encodeSequence(Asn1Der::encodeInteger(18)));
    Bytes fields;
    // The outer fields are version 5 and message type 10, AS-REQ. Field 3, the padata, is absent.
    Asn1Der::encodeContextTag(fields, 1, Asn1Der::encodeInteger(5));
    Asn1Der::encodeContextTag(fields, 2, Asn1Der::encodeInteger(10));
    Asn1Der::encodeContextTag(fields, 4, Asn1Der::encodeSequence(body));
    Bytes message;
    Asn1Der::encodeTLV(message, Asn1Der::TAG_AS_REQ, Asn1Der::encodeSequence(fields));

    Krb5KdcReq parsed;
    ASSERT_TRUE(Asn1Der::parseKdcReq(message.data(), message.size(), parsed));
    // Parsing succeeds and reports one component left over, which lets the KDC refuse the name
    // with a precise text.
    EXPECT_EQ(parsed.cnameDropped, 1u);
    Reply r = readReply(kdc->handleStandardRequest(message.data(), message.size()));
    // The service alice/admin exists, so a name cut to two parts would have been found and
    // answered with 25 instead of 6.
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.text(), "Principal names have at most two components: alice/admin@EXAMPLE.TEST and more");
}

TEST_F(KdcAsPrincipals, StoredKrbkeyIsUsedAsIs) {
    EXPECT_TRUE(works(principal("stored"), hexDecode("000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f")));
    // The stored key replaces derivation altogether: the key made from this user's own password is
    // refused.
    EXPECT_FALSE(works(principal("stored"), derived(pwhash("ignored"), "EXAMPLE.TESTstored")));
}

TEST_F(KdcAsPrincipals, SaltOfAServicePrincipalKeepsItsSecondComponent) {
    Reply r = send(asRequest("EXAMPLE.TEST", principal("alice", "admin")));
    expectMethodData(r, "EXAMPLE.TESTalice/admin");
}

TEST_F(KdcAsPrincipals, AChangedPasswordTakesEffectAtOnce) {
    Bytes oldKey = derived(pwhash("pw-user"), "EXAMPLE.TESTalice");
    // This login also makes the KDC use the old key before the change, so a key kept from here
    // would show up in the refusal expected below.
    ASSERT_TRUE(works(principal("alice"), oldKey));
    AuthBackend& db = *domainDbs.front();
    uuid::uuid id;
    Bytes key;
    // Called for the id, which is needed to load the record; the key it also returns is not used.
    ASSERT_TRUE(kdc->lookupUser(db, Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "EXAMPLE.TEST", "alice"), id, key));
    UserData user(id);
    // Shared by the read and the write below.
    unsigned long position = 0;
    // The record is read before the hash is replaced, and the same position is then passed to
    // edit, so the change goes to the record that was loaded.
    User::info(db, user, position);
    user.setPwHash(pwhash("new-password"));
    User::edit(db, user, position);
    EXPECT_FALSE(works(principal("alice"), oldKey));
    EXPECT_TRUE(works(principal("alice"), derived(pwhash("new-password"), "EXAMPLE.TESTalice")));
}

TEST_F(KdcAsPrincipals, AClientWithoutKeyIsAStoreError) {
    ClientData keyless(uuid::uuid::generate());
    // No key is set at all. That is reported as a failing store, unlike a key that is set but
    // empty, which makes the principal unknown.
    keyless.setName("keyless");
    Client::create(*domainDbs.front(), &keyless);
    Bytes bytes = Asn1Der::encodeKdcReq(asRequest("EXAMPLE.TEST", principal("keyless")));
    // handleStandardRequest lets it out; the transport turns it into error 60.
    EXPECT_THROW(kdc->handleStandardRequest(bytes.data(), bytes.size()), AuthBackendError);
}

// A record without a stored key and with an empty secret (or password
// hash) has no key: string-to-key of the empty string is a key anyone can
// make, so it would let anyone log in as that principal and forge tickets
// for it. Such a principal is unknown to the AS and to the TGS.
TEST_F(KdcAsPrincipals, ARecordWithAnEmptySecretHasNoKey) {
    AuthBackend& db = *domainDbs.front();
    ServiceData unset(uuid::uuid::generate());  // no secret field at all
    unset.setServiceName("ldap");
    unset.setHostName("dir.example.test");
    unset.setClientId("cid");
    ServiceManager::create(db, &unset);
    addService(db, "HTTP", "www.example.test", "");
    addClient(db, "emptykey", "");
    UserData user(uuid::uuid::generate());
    user.setUserName("nohash");
    user.setPwHash("");
    User::create(db, &user);

    const Bytes aliceKey = userKey("EXAMPLE.TEST", "alice", "pw-user");
    // Logs in as an ordinary user first, so the TGS requests below carry a valid ticket and can
    // fail only over the service they ask for.
    const Credentials tgt = login("EXAMPLE.TEST", "alice", aliceKey);
    struct Case {
        Krb5Principal name;
        std::string salt;
        const char* asText;
        const char* tgsText;  // nullptr: a client name the TGS is not asked for
    } cases[] = {
        {principal("ldap", "dir.example.test"), "EXAMPLE.TESTldap/dir.example.test",
         "Principal not found: ldap/dir.example.test@EXAMPLE.TEST",
         "Service not found: ldap/dir.example.test@EXAMPLE.TEST"},
        {principal("HTTP", "www.example.test"), "EXAMPLE.TESTHTTP/www.example.test",
         "Principal not found: HTTP/www.example.test@EXAMPLE.TEST",
         "Service not found: HTTP/www.example.test@EXAMPLE.TEST"},
        {principal("emptykey"), "EXAMPLE.TESTemptykey", "Principal not found: emptykey@EXAMPLE.TEST",
         "Service not found: emptykey@EXAMPLE.TEST"},
        {principal("nohash"), "EXAMPLE.TESTnohash", "Principal not found: nohash@EXAMPLE.TEST", nullptr},
    };
    for (const Case& c : cases) {
        const std::string what = c.name.toString();
        // Uses the key that would fit if the KDC did derive one from the empty secret, right salt
        // included. A random key would be refused in any case and prove nothing.
        Reply as = asExchange("EXAMPLE.TEST", c.name, derived("", c.salt), clock);
        EXPECT_FALSE(as.rep) << what << ": logged in with the empty string's key";
        EXPECT_EQ(as.code(), 6) << what;
        EXPECT_EQ(as.text(), c.asText) << what;
        if (c.tgsText == nullptr) continue;
        // Gives each TGS request a time of its own.
        clock += 1;
        Krb5Principal server = c.name;
        server.nameType = Krb5PrincipalType::NT_SRV_HST;
        Reply tgs = send(tgsRequest(tgt, server, clock, "EXAMPLE.TEST"));
        EXPECT_FALSE(tgs.rep) << what << ": a ticket sealed with the empty string's key";
        // An unknown service is 7 at the TGS, where an unknown client is 6 at the AS.
        EXPECT_EQ(tgs.code(), 7) << what;
        EXPECT_EQ(tgs.text(), c.tgsText) << what;
    }
    // Others are served as before.
    EXPECT_TRUE(works(principal("batch"), derived("batch-key", "EXAMPLE.TESTbatch")));
    // The same ticket still gets a service ticket for web, so the refusals above came from the
    // empty secrets and not from the ticket. Ten seconds ahead is well within the skew.
    EXPECT_TRUE(send(tgsRequest(tgt, principal("web"), clock + 10, "EXAMPLE.TEST")).rep);
}

}  // namespace
}  // namespace kdc_test
