// Krb5Service with tickets and authenticators made here with the codec and
// the crypto, the way the KDC and a client make them: validity window, skew,
// keys, principals, replays, malformed input, and the AP-REP.

#include <gtest/gtest.h>

#include <functional>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/service.h"

namespace {

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t NOW = 1750000000;
constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
constexpr Krb5EncType AES128 = Krb5EncType::AES128_CTS_HMAC_SHA1_96;

const Krb5Principal ALICE(Krb5PrincipalType::NT_PRINCIPAL, "EXAMPLE.TEST", "alice");

struct ApReqParts {
    Krb5EncTicketPart ticket;
    Krb5Authenticator auth;
    Bytes serviceKey;
    Krb5EncType ticketEtype = AES256;
};

ApReqParts validParts(const Bytes& serviceKey, Krb5EncType sessionEtype = AES256) {
    ApReqParts p;
    p.serviceKey = serviceKey;
    p.ticket.key = Krb5Crypto::generateSessionKey(sessionEtype);
    p.ticket.cname = ALICE;
    p.ticket.authtime = NOW - 600;
    p.ticket.starttime = NOW - 600;
    p.ticket.endtime = NOW + 3600;
    p.auth.cname = ALICE;
    p.auth.ctime = NOW;
    p.auth.cusec = 123456;
    p.auth.seqNumber = 99;
    return p;
}

Bytes encode(const ApReqParts& p) {
    Krb5ApReq ap;
    ap.ticket.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "EXAMPLE.TEST", "http", "web");
    ap.ticket.encEtype = p.ticketEtype;
    ap.ticket.encCipher =
        Krb5Crypto::encrypt(p.serviceKey, Asn1Der::encodeEncTicketPart(p.ticket), Krb5KeyUsage::KDC_REP_TICKET);
    ap.authEtype = p.ticket.key.enctype;
    ap.authCipher = Krb5Crypto::encrypt(p.ticket.key.keyvalue, Asn1Der::encodeAuthenticator(p.auth),
                                        Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    return Asn1Der::encodeApReq(ap);
}

class ServiceVerify : public ::testing::Test {
protected:
    Bytes key = Krb5Crypto::string2key("http-secret", "EXAMPLE.TESThttp/web", AES256);
    Krb5Service service{"http", "web", "EXAMPLE.TEST", key};
    std::int64_t clock = NOW;

    void SetUp() override { service.setTimeSource([this] { return clock; }); }

    // Verifies into outputs preset to a marker, so a refusal can be seen to
    // leave them alone.
    bool verify(const Bytes& apReq, Krb5Principal* who = nullptr, Krb5SessionKey* sk = nullptr) {
        Krb5Principal client(Krb5PrincipalType::NT_UNKNOWN, "MARK", "mark");
        Krb5SessionKey sessionKey;
        sessionKey.keyvalue = {0xAB};
        const bool ok = service.verifyApReq(apReq, client, sessionKey);
        if (!ok) {
            EXPECT_EQ(client, Krb5Principal(Krb5PrincipalType::NT_UNKNOWN, "MARK", "mark"));
            EXPECT_EQ(sessionKey.keyvalue, Bytes{0xAB});
        }
        if (who) *who = client;
        if (sk) *sk = sessionKey;
        return ok;
    }
};

TEST_F(ServiceVerify, ValidApReqGivesTheClientAndTheSessionKey) {
    for (Krb5EncType etype : {AES256, AES128}) {
        ApReqParts p = validParts(key, etype);
        Krb5Principal who;
        Krb5SessionKey sk;
        ASSERT_TRUE(verify(encode(p), &who, &sk));
        EXPECT_EQ(who, ALICE);
        EXPECT_EQ(who.realm, "EXAMPLE.TEST");
        EXPECT_EQ(sk, p.ticket.key);
    }
    EXPECT_EQ(service.getPrincipal().toString(), "http/web@EXAMPLE.TEST");
    EXPECT_EQ(service.getPrincipal().nameType, Krb5PrincipalType::NT_SRV_HST);
}

TEST_F(ServiceVerify, TheSameApReqIsAcceptedOnce) {
    const Bytes apReq = encode(validParts(key));
    EXPECT_TRUE(verify(apReq));
    EXPECT_FALSE(verify(apReq));
    clock += 100;
    EXPECT_FALSE(verify(apReq));

    // A fresh authenticator for the same ticket and second is a new one.
    ApReqParts p = validParts(key);
    const Bytes first = encode(p);
    const Bytes second = encode(p);  // same fields, new confounder
    EXPECT_TRUE(verify(first));
    EXPECT_TRUE(verify(second));

    // Separate service objects keep separate memories.
    Krb5Service other("http", "web", "EXAMPLE.TEST", key);
    other.setTimeSource([this] { return clock; });
    Krb5Principal who;
    Krb5SessionKey sk;
    EXPECT_TRUE(other.verifyApReq(first, who, sk));
}

TEST_F(ServiceVerify, ReplayMemoryForgetsWhatTheSkewCheckRefusesAnyway) {
    const Bytes apReq = encode(validParts(key));
    ASSERT_TRUE(verify(apReq));
    // Long after, the authenticator is refused for its age, whether it is
    // still remembered or not; new ones keep being accepted.
    for (int i = 1; i <= 5; ++i) {
        clock = NOW + i * 400;
        ApReqParts p = validParts(key);
        p.auth.ctime = clock;
        EXPECT_TRUE(verify(encode(p))) << i;
        EXPECT_FALSE(verify(apReq)) << i;
    }
}

TEST_F(ServiceVerify, TimeChecksOnTicketAndAuthenticator) {
    struct Case {
        const char* what;
        std::function<void(ApReqParts&)> change;
        bool accepted;
    } cases[] = {
        {"ticket ends now", [](ApReqParts& p) { p.ticket.endtime = NOW; }, true},
        {"ticket ended a second ago", [](ApReqParts& p) { p.ticket.endtime = NOW - 1; }, false},
        {"ticket starts in 300 s", [](ApReqParts& p) { p.ticket.starttime = NOW + 300; }, true},
        {"ticket starts in 301 s", [](ApReqParts& p) { p.ticket.starttime = NOW + 301; }, false},
        {"ticket without starttime", [](ApReqParts& p) { p.ticket.starttime = 0; }, true},
        {"authenticator 300 s old", [](ApReqParts& p) { p.auth.ctime = NOW - 300; }, true},
        {"authenticator 301 s old", [](ApReqParts& p) { p.auth.ctime = NOW - 301; }, false},
        {"authenticator 300 s ahead", [](ApReqParts& p) { p.auth.ctime = NOW + 300; }, true},
        {"authenticator 301 s ahead", [](ApReqParts& p) { p.auth.ctime = NOW + 301; }, false},
    };
    for (const Case& c : cases) {
        ApReqParts p = validParts(key);
        c.change(p);
        EXPECT_EQ(verify(encode(p)), c.accepted) << c.what;
    }
}

TEST_F(ServiceVerify, KeysAndPrincipalsMustMatch) {
    const Bytes otherServiceKey = Krb5Crypto::string2key("ftp-secret", "EXAMPLE.TESTftp/web", AES256);
    struct Case {
        const char* what;
        std::function<void(ApReqParts&)> change;
        bool accepted;
    } cases[] = {
        {"ticket for another service", [&](ApReqParts& p) { p.serviceKey = otherServiceKey; }, false},
        {"ticket under a 16-byte key", [](ApReqParts& p) { p.serviceKey = Bytes(16, 5); }, false},
        {"authenticator of another user", [](ApReqParts& p) { p.auth.cname.name = "mallory"; }, false},
        {"authenticator of another realm", [](ApReqParts& p) { p.auth.cname.realm = "OTHER.TEST"; }, false},
        {"authenticator with another instance", [](ApReqParts& p) { p.auth.cname.instance = "admin"; }, false},
        {"authenticator with another name type",
         [](ApReqParts& p) { p.auth.cname.nameType = Krb5PrincipalType::NT_UNKNOWN; }, true},
        {"session key of an unusable length",
         [](ApReqParts& p) { p.ticket.key.keyvalue = Bytes(20, 1); }, false},
    };
    for (const Case& c : cases) {
        ApReqParts p = validParts(key);
        // The session key is chosen before the change; a changed session key
        // must still be the one the authenticator is sealed with, except
        // for the unusable one (sealed with the valid key below).
        Bytes sealKey = p.ticket.key.keyvalue;
        c.change(p);
        Bytes apReq;
        if (p.ticket.key.keyvalue.size() == 16 || p.ticket.key.keyvalue.size() == 32) {
            apReq = encode(p);
        } else {
            Krb5ApReq ap;
            ap.ticket.encCipher =
                Krb5Crypto::encrypt(p.serviceKey, Asn1Der::encodeEncTicketPart(p.ticket), Krb5KeyUsage::KDC_REP_TICKET);
            ap.authCipher = Krb5Crypto::encrypt(sealKey, Asn1Der::encodeAuthenticator(p.auth),
                                                Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
            apReq = Asn1Der::encodeApReq(ap);
        }
        EXPECT_EQ(verify(apReq), c.accepted) << c.what;
    }
}

TEST_F(ServiceVerify, AuthenticatorSealedWithAnotherKeyOrUsageIsRefused) {
    ApReqParts p = validParts(key);
    Krb5ApReq ap;
    ap.ticket.encCipher = Krb5Crypto::encrypt(key, Asn1Der::encodeEncTicketPart(p.ticket), Krb5KeyUsage::KDC_REP_TICKET);
    const Bytes authPlain = Asn1Der::encodeAuthenticator(p.auth);

    ap.authCipher = Krb5Crypto::encrypt(Krb5Crypto::generateSessionKey(AES256).keyvalue, authPlain,
                                        Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    EXPECT_FALSE(verify(Asn1Der::encodeApReq(ap))) << "another session key";
    // A TGS authenticator (usage 7) is not an application authenticator.
    ap.authCipher = Krb5Crypto::encrypt(p.ticket.key.keyvalue, authPlain, Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    EXPECT_FALSE(verify(Asn1Der::encodeApReq(ap))) << "usage 7";
    // A ticket sealed with usage 11 instead of 2.
    ap.ticket.encCipher =
        Krb5Crypto::encrypt(key, Asn1Der::encodeEncTicketPart(p.ticket), Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    ap.authCipher = Krb5Crypto::encrypt(p.ticket.key.keyvalue, authPlain, Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    EXPECT_FALSE(verify(Asn1Der::encodeApReq(ap))) << "ticket usage 11";
}

TEST_F(ServiceVerify, MalformedInputIsRefusedWithoutThrowing) {
    const Bytes good = encode(validParts(key));
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}},
        {"one byte", {0x6E}},
        {"AP-REP tag", {0x6F, 0x02, 0x30, 0x00}},
        {"empty AP-REQ", {0x6E, 0x02, 0x30, 0x00}},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
    };
    // Plaintexts that decrypt but are not the expected structures.
    ApReqParts p = validParts(key);
    Krb5ApReq ap;
    ap.ticket.encCipher = Krb5Crypto::encrypt(key, Bytes{0x30, 0x00}, Krb5KeyUsage::KDC_REP_TICKET);
    ap.authCipher = Krb5Crypto::encrypt(p.ticket.key.keyvalue, Asn1Der::encodeAuthenticator(p.auth),
                                        Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    inputs.emplace_back("ticket part is not an EncTicketPart", Asn1Der::encodeApReq(ap));
    ap.ticket.encCipher = Krb5Crypto::encrypt(key, Asn1Der::encodeEncTicketPart(p.ticket), Krb5KeyUsage::KDC_REP_TICKET);
    ap.authCipher = Krb5Crypto::encrypt(p.ticket.key.keyvalue, Bytes{0x62, 0x00}, Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
    inputs.emplace_back("authenticator is empty", Asn1Der::encodeApReq(ap));
    ap.authCipher.clear();
    inputs.emplace_back("no authenticator cipher", Asn1Der::encodeApReq(ap));

    for (const auto& [what, bytes] : inputs) EXPECT_FALSE(verify(bytes)) << what;
    // Refusals are not remembered: the untouched request is still good.
    EXPECT_TRUE(verify(good));

    // Damage anywhere never throws (a flip in clear-text parts such as the
    // ticket's sname may still verify, but then as a replay of `good`).
    for (std::size_t i = 0; i < good.size(); i += 3) {
        Bytes flipped = good;
        flipped[i] ^= 0x41;
        EXPECT_NO_THROW(verify(flipped)) << "flip at " << i;
    }
}

TEST_F(ServiceVerify, ApRepCarriesTheAuthenticatorTimeInTheStandardForm) {
    ApReqParts p = validParts(key);
    Krb5Principal who;
    Krb5SessionKey sk;
    Krb5Authenticator auth;
    ASSERT_TRUE(service.verifyApReq(encode(p), who, sk, auth));
    EXPECT_EQ(auth, p.auth);

    for (std::uint32_t cusec : {123456u, 0u}) {
        auth.cusec = cusec;
        const Bytes rep = service.buildApRep(auth, sk);
        ASSERT_FALSE(rep.empty());
        EXPECT_EQ(rep[0], Asn1Der::TAG_AP_REP);
        Krb5ApRep parsed;
        ASSERT_TRUE(Asn1Der::parseApRep(rep.data(), rep.size(), parsed));
        EXPECT_EQ(parsed.msgType, krb5msg::AP_REP);
        EXPECT_EQ(parsed.encEtype, sk.enctype);
        EXPECT_EQ(parsed.encKvno, 0u);

        const Bytes plain = Krb5Crypto::decrypt(sk.keyvalue, parsed.encCipher, Krb5KeyUsage::AP_REP_ENC_PART).plain;
        // [APPLICATION 27] SEQUENCE { [0] ctime, [1] cusec }, cusec present
        // even when it is 0.
        Bytes fields;
        Asn1Der::encodeContextTag(fields, 0, Asn1Der::encodeGeneralizedTime(NOW));
        Asn1Der::encodeContextTag(fields, 1, Asn1Der::encodeUInteger(cusec));
        Bytes expected;
        Asn1Der::encodeTLV(expected, Asn1Der::TAG_ENC_AP_REP_PART, Asn1Der::encodeSequence(fields));
        EXPECT_EQ(plain, expected) << cusec;
        // The wrong key usage does not open it.
        EXPECT_FALSE(Krb5Crypto::decrypt(sk.keyvalue, parsed.encCipher, Krb5KeyUsage::AS_REP_ENC_PART));
    }

    Krb5SessionKey unusable;
    EXPECT_TRUE(service.buildApRep(auth, unusable).empty());
}

}  // namespace
