#pragma once
// A KDC over real database files in a temporary directory, and helpers that
// build AS-REQ and TGS-REQ messages with the codec and read the replies, as
// a Kerberos client would.
//
// The KDC's clock is pinned (setTimeSource) to `clock`, so time-dependent
// checks are exact; tests move it by assigning to `clock`.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/client.h"
#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/service.h"
#include "directory/user.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/messages.h"
#include "krb5/user_password.h"
#include "store/backend.h"
#include "support/temp_dir.h"

namespace kdc_test {

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t T0 = 1750000000;
inline constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

inline std::string captureStderr(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

inline std::string pwhash(const std::string& password) {
    std::string out;
    Hash::hash(password, out);
    return out;
}

inline void addUser(AuthBackend& db, const std::string& name, const std::string& password,
                    const std::string& krbkey = "") {
    UserData user(uuid::uuid::generate());
    user.setUserName(name);
    user.setPwHash(pwhash(password));
    if (!krbkey.empty()) user.setKrbKey(krbkey);
    User::create(db, &user);
}

// A user as 'ombrel user add' makes one now: the digest and standard keys
// made from the plain password with salt realm + name.
inline void addStandardUser(AuthBackend& db, const std::string& name, const std::string& password,
                            const std::string& realm) {
    UserData user(uuid::uuid::generate());
    user.setUserName(name);
    UserPassword::fill(user, password, realm, true);
    User::create(db, &user);
}

inline void addService(AuthBackend& db, const std::string& name, const char* host, const std::string& secret,
                       const std::string& krbkey = "") {
    ServiceData service(uuid::uuid::generate());
    service.setServiceName(name.c_str());
    if (host) service.setHostName(host);
    service.setClientId("cid");
    service.setSecret(secret.c_str());
    if (!krbkey.empty()) service.setKrbKey(krbkey);
    ServiceManager::create(db, &service);
}

inline void addClient(AuthBackend& db, const std::string& name, const std::string& key) {
    ClientData client(uuid::uuid::generate());
    client.setName(name.c_str());
    client.setKey(key.c_str());
    Client::create(db, &client);
}

// The key the KDC derives for a user (salt realm + name, from the hash text).
inline Bytes userKey(const std::string& realm, const std::string& name, const std::string& password) {
    return Krb5Crypto::string2key(pwhash(password), realm + name, AES256);
}

// A user's standard aes256 key (string-to-key of the password itself).
inline Bytes standardKey(const std::string& realm, const std::string& name, const std::string& password) {
    return Krb5Crypto::string2key(password, realm + name, AES256);
}

// The SHA-1 enctype of a key's length (16: 17, else 18).
inline Krb5EncType sha1EtypeOf(const Bytes& key) {
    return key.size() == 16 ? Krb5EncType::AES128_CTS_HMAC_SHA1_96 : AES256;
}

inline Bytes encTimestampPadata(const Bytes& key, std::int64_t when, std::optional<Krb5EncType> etype = {}) {
    const Krb5EncType e = etype.value_or(sha1EtypeOf(key));
    Bytes ts = Asn1Der::encodePaEncTimestamp(when, 0);
    Bytes cipher = Krb5Crypto::encrypt(e, key, ts, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    return Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(e, 0, cipher));
}

inline Bytes sequenceOf(const std::vector<Bytes>& elements) {
    Bytes content;
    for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
    return Asn1Der::encodeSequence(content);
}

inline Krb5KdcReq asRequest(const std::string& realm, const Krb5Principal& client, std::uint32_t nonce = 42) {
    Krb5KdcReq req;
    req.msgType = krb5msg::AS_REQ;
    req.cname = client;
    req.cname.realm = realm;
    req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, "krbtgt", realm);
    req.nonce = nonce;
    req.etypes = {AES256};
    return req;
}

inline Krb5Principal principal(const std::string& name, const std::string& instance = "",
                               Krb5PrincipalType type = Krb5PrincipalType::NT_PRINCIPAL) {
    return Krb5Principal(type, "", name, instance);
}

// What came back: exactly one of the three is set.
struct Reply {
    std::optional<Krb5Error> error;
    std::optional<Krb5KdcRep> rep;
    Bytes raw;

    int code() const { return error ? static_cast<int>(error->errorCode) : 0; }
    std::string text() const { return error ? error->eText : std::string(); }
};

inline Reply readReply(const Bytes& bytes) {
    Reply r;
    r.raw = bytes;
    if (!bytes.empty() && bytes[0] == Asn1Der::TAG_KRB_ERROR) {
        Krb5Error e;
        if (Asn1Der::parseKrbError(bytes.data(), bytes.size(), e)) r.error = e;
    } else {
        Krb5KdcRep rep;
        if (Asn1Der::parseKdcRep(bytes.data(), bytes.size(), rep)) r.rep = rep;
    }
    return r;
}

inline Krb5EncKdcRepPart openRepPart(const Krb5KdcRep& rep, const Bytes& key, Krb5KeyUsage usage,
                                     std::optional<Krb5EncType> etype = {}) {
    const auto opened = Krb5Crypto::decrypt(etype.value_or(rep.encEtype), key, rep.encCipher, usage);
    EXPECT_TRUE(opened) << opened.reason();
    const Bytes& plain = opened.plain;
    Krb5EncKdcRepPart part;
    EXPECT_TRUE(Asn1Der::parseEncKdcRepPart(plain.data(), plain.size(), part));
    return part;
}

inline Krb5EncTicketPart openTicket(const Krb5Ticket& ticket, const Bytes& key) {
    const auto opened = Krb5Crypto::decrypt(key, ticket.encCipher, Krb5KeyUsage::KDC_REP_TICKET);
    EXPECT_TRUE(opened) << opened.reason();
    const Bytes& plain = opened.plain;
    Krb5EncTicketPart part;
    EXPECT_TRUE(Asn1Der::parseEncTicketPart(plain.data(), plain.size(), part));
    return part;
}

// A TGT and its session key, as a client holds them.
struct Credentials {
    Krb5Ticket ticket;
    Krb5Principal client;  // with its realm
    Bytes sessionKey;
    Krb5EncKdcRepPart part;
};

// The KDC-REQ-BODY octets of a request as the encoder writes them.
inline Bytes requestBody(const Krb5KdcReq& req) {
    const Bytes whole = Asn1Der::encodeKdcReq(req);
    const std::uint8_t* body = nullptr;
    std::size_t len = 0;
    EXPECT_TRUE(Asn1Der::findKdcReqBody(whole.data(), whole.size(), body, len));
    return Bytes(body, body + len);
}

// The session key's enctype (18 when the credentials hold no reply part).
inline Krb5EncType sessionEtype(const Credentials& tgt) {
    return tgt.part.key.keyvalue.empty() ? AES256 : tgt.part.key.enctype;
}

// Seals `auth` into the request's PA-TGS-REQ with the TGT.
inline void attachAuthenticator(Krb5KdcReq& req, const Credentials& tgt, const Krb5Authenticator& auth) {
    const Krb5EncType etype = sessionEtype(tgt);
    Krb5ApReq ap;
    ap.ticket = tgt.ticket;
    ap.authEtype = etype;
    ap.authCipher = Krb5Crypto::encrypt(etype, tgt.sessionKey, Asn1Der::encodeAuthenticator(auth),
                                        Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    req.padata = sequenceOf({Asn1Der::encodePaData(1, Asn1Der::encodeApReq(ap))});
}

// An authenticator of the TGT's client with the keyed checksum (usage 6)
// over the request's body, as clients send it.
inline Krb5Authenticator authenticatorFor(const Krb5KdcReq& req, const Credentials& tgt, std::int64_t ctime) {
    Krb5Authenticator auth;
    auth.cname = tgt.client;
    auth.ctime = ctime;
    const Krb5EncType etype = sessionEtype(tgt);
    auth.cksumType = Krb5Crypto::checksumType(etype);
    auth.cksum = Krb5Crypto::checksum(etype, tgt.sessionKey, requestBody(req), Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM);
    return auth;
}

inline Krb5KdcReq tgsRequest(const Credentials& tgt, const Krb5Principal& service, std::int64_t ctime,
                             const std::string& requestRealm, std::uint32_t nonce = 77) {
    Krb5KdcReq req;
    req.msgType = krb5msg::TGS_REQ;
    req.cname.realm = requestRealm;
    req.sname = service;
    req.sname.realm = requestRealm;
    req.nonce = nonce;
    req.etypes = {AES256};
    attachAuthenticator(req, tgt, authenticatorFor(req, tgt, ctime));
    return req;
}

// Re-seals a request whose body was changed after tgsRequest, with a fresh
// checksum over the new body.
inline void resign(Krb5KdcReq& req, const Credentials& tgt, std::int64_t ctime) {
    attachAuthenticator(req, tgt, authenticatorFor(req, tgt, ctime));
}

// Admin database "ombrel" (realm OMBREL) plus domains with their own files.
class KdcTest : public ::testing::Test {
protected:
    ombrel::test::TempDir dir;
    std::unique_ptr<AuthBackend> admin = std::make_unique<AuthBackend>(0, dir.file("admin.db"), "ombrel");
    std::vector<std::unique_ptr<AuthBackend>> domainDbs;
    std::unique_ptr<Krb5KDC> kdc;
    std::int64_t clock = T0;

    // Registers a domain in the admin database and returns a handle on its
    // own database (the KDC opens a second one).
    AuthBackend& addDomain(const std::string& name) {
        std::string path = dir.file(name + ".db");
        DomainData domain(uuid::uuid::generate());
        domain.setDomainName(name);
        domain.setStorageType(0);
        domain.setStorageOptions(path);
        Domain::create(*admin, &domain);
        domainDbs.push_back(std::make_unique<AuthBackend>(0, path, name));
        return *domainDbs.back();
    }

    void startKdc() {
        kdc = std::make_unique<Krb5KDC>(*admin, "127.0.0.1", 0, 16);
        kdc->setTimeSource([this] { return clock; });
    }
    void startKdcQuietly() {
        captureStderr([&] { startKdc(); });
    }
    // A KDC made from settings (listening on 127.0.0.1, a port of its choice).
    std::unique_ptr<Krb5KDC> makeKdc(KdcConfig config) {
        config.bind = "127.0.0.1";
        config.port = 0;
        std::unique_ptr<Krb5KDC> made;
        captureStderr([&] { made = std::make_unique<Krb5KDC>(*admin, config); });
        made->setTimeSource([this] { return clock; });
        return made;
    }

    Reply send(const Krb5KdcReq& req) {
        Bytes bytes = Asn1Der::encodeKdcReq(req);
        return readReply(kdc->handleStandardRequest(bytes.data(), bytes.size()));
    }

    Reply asExchange(const std::string& realm, const Krb5Principal& client, const Bytes& key,
                     std::int64_t when, Krb5KdcReq* out = nullptr) {
        Krb5KdcReq req = asRequest(realm, client);
        req.padata = sequenceOf({encTimestampPadata(key, when)});
        if (out) *out = req;
        return send(req);
    }
    // The same with the client's etype list; the timestamp is sealed with
    // `key` as the first of them.
    Reply asExchange(const std::string& realm, const Krb5Principal& client, const Bytes& key,
                     std::int64_t when, const std::vector<Krb5EncType>& etypes) {
        Krb5KdcReq req = asRequest(realm, client);
        req.etypes = etypes;
        Krb5EncType sealAs = sha1EtypeOf(key);
        for (Krb5EncType e : etypes)
            if (Krb5Crypto::isSupported(e)) {
                sealAs = e;
                break;
            }
        req.padata = sequenceOf({encTimestampPadata(key, when, sealAs)});
        return send(req);
    }

    Credentials login(const std::string& realm, const std::string& user, const Bytes& key,
                      std::uint32_t kdcOptions = 0) {
        Krb5KdcReq req = asRequest(realm, principal(user));
        req.kdcOptions = kdcOptions;
        req.padata = sequenceOf({encTimestampPadata(key, clock)});
        Reply r = send(req);
        EXPECT_TRUE(r.rep.has_value()) << r.text();
        Credentials c;
        if (!r.rep) return c;
        c.ticket = r.rep->ticket;
        c.client = r.rep->cname;
        c.part = openRepPart(*r.rep, key, Krb5KeyUsage::AS_REP_ENC_PART);
        c.sessionKey = c.part.key.keyvalue;
        return c;
    }

    // Credentials from a TGS-REP (a referral ticket).
    static Credentials fromTgsRep(const Krb5KdcRep& rep, const Bytes& tgtSessionKey) {
        Credentials c;
        c.ticket = rep.ticket;
        c.client = rep.cname;
        c.part = openRepPart(rep, tgtSessionKey, Krb5KeyUsage::TGS_REP_ENC_PART);
        c.sessionKey = c.part.key.keyvalue;
        return c;
    }
};

// Two realms for the ticket exchanges: A.TEST with alice and host/web.a.test,
// B.TEST with host/db.b.test. The KDC is started by the test.
class TwoRealmKdcTest : public KdcTest {
protected:
    // Adds both realms and returns A.TEST's database.
    AuthBackend& addTwoRealms() {
        AuthBackend& a = addDomain("a.test");
        addUser(a, "alice", "alice-pw");
        addService(a, "host", "web.a.test", "web-secret");
        AuthBackend& b = addDomain("b.test");
        addService(b, "host", "db.b.test", "db-secret");
        aliceKey = userKey("A.TEST", "alice", "alice-pw");
        return a;
    }
    static Krb5Principal web() { return Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "web.a.test"); }
    static Bytes webKey() { return Krb5Crypto::string2key("web-secret", "A.TESThost/web.a.test", AES256); }

    Bytes aliceKey;
};

}  // namespace kdc_test
