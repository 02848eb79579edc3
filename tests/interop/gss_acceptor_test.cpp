// Krb5Service as the acceptor of a real GSSAPI initiator: MIT kinit gets a
// TGT from our KDC, python3-gssapi (MIT's GSSAPI library) gets the service
// ticket from our KDC and makes the initiator token; its AP-REQ is verified
// with the key our KDC sealed the ticket with, and our AP-REP goes back to the
// initiator, which completes mutual authentication with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "client_interop_support.h"
#include "directory/domain.h"
#include "directory/service.h"
#include "directory/user.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/service.h"
#include "store/backend.h"

namespace interop_test {
namespace {

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

const std::string REALM = "GSS.TEST";
const std::string PASSWORD = "gss password";
const std::string SERVICE_HOST = "web.gss.test";
const std::string SERVICE_SECRET = "web service secret";

// Initiator and acceptor context tokens of the raw krb5 mechanism (RFC 1964
// section 1.1): [APPLICATION 0] { OID 1.2.840.113554.1.2.2, token id, body }.
const Bytes KRB5_MECH_OID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
const Bytes TOK_AP_REQ = {0x01, 0x00};
const Bytes TOK_AP_REP = {0x02, 0x00};

bool unwrapGssToken(const Bytes& token, const Bytes& tokenId, Bytes& body) {
    std::size_t pos = 0;
    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;
    std::size_t len = 0;
    if (!Asn1Der::parseTLV(token.data(), token.size(), pos, tag, value, len) || tag != 0x60) return false;
    const std::size_t head = KRB5_MECH_OID.size() + tokenId.size();
    if (len < head || !std::equal(KRB5_MECH_OID.begin(), KRB5_MECH_OID.end(), value) ||
        !std::equal(tokenId.begin(), tokenId.end(), value + KRB5_MECH_OID.size()))
        return false;
    body.assign(value + head, value + len);
    return true;
}

Bytes wrapGssToken(const Bytes& tokenId, const Bytes& body) {
    Bytes inner = KRB5_MECH_OID;
    inner.insert(inner.end(), tokenId.begin(), tokenId.end());
    inner.insert(inner.end(), body.begin(), body.end());
    Bytes out;
    Asn1Der::encodeTLV(out, 0x60, inner);
    return out;
}

class GssAcceptor : public ::testing::Test {
protected:
    void SetUp() override {
        admin = std::make_unique<AuthBackend>(0, dir.file("admin.db"), "ombrel");
        DomainData domain(uuid::uuid::generate());
        domain.setDomainName("gss.test");
        domain.setStorageType(0);
        domain.setStorageOptions(dir.file("gss.db"));
        Domain::create(*admin, &domain);
        {
            AuthBackend realm(0, dir.file("gss.db"), "gss.test");
            UserData alice(uuid::uuid::generate());
            alice.setUserName("alice");
            alice.setPwHash(sha512hex(PASSWORD));
            User::create(realm, &alice);
            ServiceData web(uuid::uuid::generate());
            web.setServiceName("host");
            web.setHostName(SERVICE_HOST.c_str());
            web.setClientId("web");
            web.setSecret(SERVICE_SECRET.c_str());
            ServiceManager::create(realm, &web);
        }

        testing::internal::CaptureStderr();  // the KDC's start-up lines
        plugin = ombrel_plugin_create(admin.get(), R"({"bind":"127.0.0.1","port":0})");
        testing::internal::GetCapturedStderr();
        ASSERT_NE(plugin, nullptr);
        kdc = dynamic_cast<Krb5KDC*>(plugin);
        ASSERT_NE(kdc, nullptr);
        plugin->init();
        loop = std::thread([this] { plugin->run(); });

        writeFile(dir.file("krb5.conf"), "[libdefaults]\n"
                                         " default_realm = " + REALM + "\n"
                                         " dns_lookup_kdc = false\n"
                                         " dns_lookup_realm = false\n"
                                         " dns_canonicalize_hostname = false\n"
                                         " rdns = false\n"
                                         " udp_preference_limit = 1\n"
                                         "[realms]\n " + REALM + " = {\n  kdc = 127.0.0.1:" +
                                             std::to_string(kdc->boundPort()) + "\n }\n");
        env = {{"KRB5_CONFIG", dir.file("krb5.conf")},
               {"KRB5CCNAME", "FILE:" + dir.file("ccache")},
               {"KRB5_TRACE", dir.file("trace")}};
    }

    void TearDown() override {
        if (kdc) kdc->stop();
        if (loop.joinable()) loop.join();
        ombrel_plugin_destroy(plugin);
    }

    int kinit() {
        Child child({"/usr/bin/kinit", "alice@" + REALM}, env, dir.file("kinit.out"), true);
        child.writeLine(sha512hex(PASSWORD));
        return child.wait(30000);
    }

    std::string diagnostics() { return readFile(dir.file("kinit.out")) + readFile(dir.file("initiator.err")) +
                                       "\n--- trace\n" + readFile(dir.file("trace")); }

    // The key our KDC seals tickets for host/web.gss.test with.
    static Bytes serviceKey() {
        return Krb5Crypto::string2key(SERVICE_SECRET, REALM + "host/" + SERVICE_HOST,
                                      Krb5EncType::AES256_CTS_HMAC_SHA1_96);
    }

    TempDir dir;
    std::unique_ptr<AuthBackend> admin;
    KdcPlugin* plugin = nullptr;
    Krb5KDC* kdc = nullptr;
    std::thread loop;
    std::map<std::string, std::string> env;
};

TEST_F(GssAcceptor, VerifiesAMitGssapiInitiatorAndAnswersItsMutualAuthentication) {
    ASSERT_EQ(kinit(), 0) << diagnostics();

    Child initiator({"/usr/bin/python3", GSS_INITIATOR_SCRIPT, "host/" + SERVICE_HOST + "@" + REALM}, env,
                    dir.file("initiator.err"), true);
    const std::string first = initiator.readLine(30000);
    ASSERT_FALSE(first.empty()) << diagnostics();
    ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first << diagnostics();

    Bytes apReq;
    ASSERT_TRUE(unwrapGssToken(bytesOfHex(first), TOK_AP_REQ, apReq)) << first;
    ASSERT_FALSE(apReq.empty());
    EXPECT_EQ(apReq[0], Asn1Der::TAG_AP_REQ);

    // A service with another key does not accept it.
    Krb5Service stranger("host", SERVICE_HOST, REALM,
                         Krb5Crypto::string2key("other secret", REALM + "host/" + SERVICE_HOST,
                                                Krb5EncType::AES256_CTS_HMAC_SHA1_96));
    Krb5Principal who;
    Krb5SessionKey sessionKey;
    EXPECT_FALSE(stranger.verifyApReq(apReq, who, sessionKey));

    Krb5Service service("host", SERVICE_HOST, REALM, serviceKey());
    Krb5Authenticator authenticator;
    ASSERT_TRUE(service.verifyApReq(apReq, who, sessionKey, authenticator));
    EXPECT_EQ(who.toString(), "alice@" + REALM);
    EXPECT_EQ(sessionKey.keyvalue.size(), 32u);
    EXPECT_EQ(authenticator.cname.toString(), "alice@" + REALM);
    // The same token again is a replay.
    Krb5Principal again;
    Krb5SessionKey againKey;
    EXPECT_FALSE(service.verifyApReq(apReq, again, againKey));

    // MIT's initiator reads our AP-REP ([APPLICATION 27] encrypted part) and
    // completes mutual authentication.
    const Bytes apRep = service.buildApRep(authenticator, sessionKey);
    ASSERT_FALSE(apRep.empty());
    ASSERT_TRUE(initiator.writeLine(hexOf(wrapGssToken(TOK_AP_REP, apRep))));
    EXPECT_EQ(initiator.readLine(30000), "established") << diagnostics();
    EXPECT_EQ(initiator.wait(10000), 0) << diagnostics();
}

}  // namespace
}  // namespace interop_test
