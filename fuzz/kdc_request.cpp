// The KDC's handleStandardRequest on a store with a few principals: realm
// A.TEST (users alice and bob, a service, a client) and B.TEST (a service,
// reached by referral). The KDC's clock is pinned, so a valid encrypted
// timestamp from the seed corpus stays valid from run to run.
//
// Input modes, by the first byte:
//   0xF0  an AS-REQ built from the rest: principal choices, options, times,
//         etypes and a pre-authentication that is valid, skewed, garbled or
//         missing — so the fuzzer gets past the cryptography the raw mode
//         cannot forge;
//   0xF1  a TGS-REQ on a real TGT for alice (fetched at start-up), with
//         fuzzed authenticator time, names, options and a tampered ticket;
//   else  the raw bytes as one unframed message.
// Every reply must be a KRB-ERROR or a KDC-REP that our parsers read.

#include <memory>

#include "directory/client.h"
#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/service.h"
#include "directory/user.h"
#include "fuzz_support.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/messages.h"
#include "store/backend.h"

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::int64_t T0 = 1750000000;
constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

std::string pwhash(const std::string& password) {
    std::string out;
    Hash::hash(password, out);
    return out;
}

struct Realm {
    std::unique_ptr<AuthBackend> admin;
    std::vector<std::unique_ptr<AuthBackend>> domains;
    std::unique_ptr<Krb5KDC> kdc;
    Bytes aliceKey;
    Krb5Ticket tgt;
    Bytes tgtSessionKey;
    Krb5Principal alice;

    AuthBackend& addDomain(const std::string& name) {
        std::string path = fuzz::scratchFile(name + ".db");
        DomainData domain(uuid::uuid::generate());
        domain.setDomainName(name);
        domain.setStorageType(0);
        domain.setStorageOptions(path);
        Domain::create(*admin, &domain);
        domains.push_back(std::make_unique<AuthBackend>(0, path, name));
        return *domains.back();
    }

    Realm() {
        fuzz::silenceStdout();
        admin = std::make_unique<AuthBackend>(0, fuzz::scratchFile("admin.db"), "ombrel");
        AuthBackend& a = addDomain("a.test");
        for (const char* name : {"alice", "bob"}) {
            UserData user(uuid::uuid::generate());
            user.setUserName(name);
            user.setPwHash(pwhash(std::string(name) + "-pw"));
            if (std::string(name) == "bob")
                user.setKrbKey("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
            User::create(a, &user);
        }
        ServiceData web(uuid::uuid::generate());
        web.setServiceName("host");
        web.setHostName("web.a.test");
        web.setClientId("cid");
        web.setSecret("web-secret");
        ServiceManager::create(a, &web);
        ClientData client(uuid::uuid::generate());
        client.setName("app");
        client.setKey("app-key");
        Client::create(a, &client);
        AuthBackend& b = addDomain("b.test");
        ServiceData db(uuid::uuid::generate());
        db.setServiceName("host");
        db.setHostName("db.b.test");
        db.setClientId("cid");
        db.setSecret("db-secret");
        ServiceManager::create(b, &db);

        kdc = std::make_unique<Krb5KDC>(*admin, "127.0.0.1", 0, 16);
        kdc->setTimeSource([] { return T0; });
        aliceKey = Krb5Crypto::string2key(pwhash("alice-pw"), "A.TESTalice", AES256);

        // A TGT for alice, as a client would hold it.
        Krb5KdcReq req = asRequest(Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "A.TEST", "alice"), "A.TEST");
        req.padata = sequenceOf({timestamp(aliceKey, T0)});
        Bytes wire = Asn1Der::encodeKdcReq(req);
        Bytes reply = kdc->handleStandardRequest(wire.data(), wire.size());
        Krb5KdcRep rep;
        FUZZ_CHECK(Asn1Der::parseKdcRep(reply.data(), reply.size(), rep), "no AS-REP for alice at start-up");
        Bytes plain = Krb5Crypto::decrypt(aliceKey, rep.encCipher, Krb5KeyUsage::AS_REP_ENC_PART).plain;
        Krb5EncKdcRepPart part;
        FUZZ_CHECK(Asn1Der::parseEncKdcRepPart(plain.data(), plain.size(), part), "AS-REP part");
        tgt = rep.ticket;
        tgtSessionKey = part.key.keyvalue;
        alice = rep.cname;
    }

    static Krb5KdcReq asRequest(const Krb5Principal& client, const std::string& realm) {
        Krb5KdcReq req;
        req.msgType = krb5msg::AS_REQ;
        req.cname = client;
        req.cname.realm = realm;
        req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, "krbtgt", realm);
        req.nonce = 42;
        req.etypes = {AES256};
        return req;
    }
    static Bytes timestamp(const Bytes& key, std::int64_t when) {
        Bytes ts = Asn1Der::encodePaEncTimestamp(when, 0);
        Bytes cipher = Krb5Crypto::encrypt(key, ts, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
        return Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(AES256, 0, cipher));
    }
    static Bytes sequenceOf(const std::vector<Bytes>& elements) {
        Bytes content;
        for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
        return Asn1Der::encodeSequence(content);
    }
};

Realm& realm() {
    static Realm r;
    return r;
}

std::string pickRealm(fuzz::Input& in) {
    switch (in.u8() % 5) {
        case 0: return "A.TEST";
        case 1: return "B.TEST";
        case 2: return "OMBREL";
        case 3: return "";
        default: return in.text();
    }
}

Krb5Principal pickPrincipal(fuzz::Input& in) {
    switch (in.u8() % 8) {
        case 0: return Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "", "alice");
        case 1: return Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "", "bob");
        case 2: return Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "", "host", "web.a.test");
        case 3: return Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "", "host", "db.b.test");
        case 4: return Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "", "krbtgt", "A.TEST");
        case 5: return Krb5Principal(Krb5PrincipalType::NT_SRV_INST, "", "krbtgt", "B.TEST");
        case 6: return Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "", "app");
        default: {
            auto type = static_cast<Krb5PrincipalType>(in.u8());
            std::string name = in.text();
            return Krb5Principal(type, "", name, in.text());
        }
    }
}

void fillBody(fuzz::Input& in, Krb5KdcReq& req) {
    req.kdcOptions = in.u32();
    std::uint8_t times = in.u8();
    if (times & 1) req.from = T0 + static_cast<std::int32_t>(in.u32());
    if (times & 2) req.till = T0 + static_cast<std::int32_t>(in.u32());
    if (times & 4) req.rtime = T0 + static_cast<std::int32_t>(in.u32());
    if (times & 8) req.till = static_cast<std::int64_t>(in.u64());
    req.nonce = in.u32();
    std::uint8_t etypes = in.u8();
    if (etypes & 0x80) {
        req.etypes.clear();
        for (int i = 0; i < (etypes & 7); ++i) req.etypes.push_back(static_cast<Krb5EncType>(static_cast<std::int32_t>(in.u32())));
    }
}

Bytes structuredAs(fuzz::Input& in) {
    Realm& r = realm();
    std::string realmName = pickRealm(in);
    Krb5Principal client = pickPrincipal(in);
    Krb5KdcReq req = Realm::asRequest(client, realmName);
    if (in.flag()) req.sname = pickPrincipal(in);
    req.sname.realm = realmName;
    fillBody(in, req);
    std::vector<Bytes> padata;
    std::uint8_t pa = in.u8();
    static const Bytes wrongKey = Krb5Crypto::string2key("wrong", "A.TESTalice", AES256);
    const Bytes& key = (pa & 0x10) ? r.aliceKey : wrongKey;
    switch (pa & 3) {
        case 0: break;  // none: KDC_ERR_PREAUTH_REQUIRED
        case 1: padata.push_back(Realm::timestamp(key, T0 + static_cast<std::int16_t>(in.u16()))); break;
        case 2: padata.push_back(Asn1Der::encodePaData(static_cast<std::int32_t>(in.u32()), in.bytes())); break;
        case 3: {
            Bytes ts = Asn1Der::encodePaEncTimestamp(T0, 0);
            Bytes cipher = Krb5Crypto::encrypt(key, in.bytes().empty() ? ts : in.bytes(),
                                               Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
            padata.push_back(Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(AES256, 0, cipher)));
            break;
        }
    }
    if (pa & 4) padata.push_back(Realm::timestamp(r.aliceKey, T0));
    if (pa & 8) padata.insert(padata.begin(), Asn1Der::encodePaData(in.u8(), in.bytes()));
    if (!padata.empty()) req.padata = Realm::sequenceOf(padata);
    if (pa & 0x20) req.padata = in.bytes();  // raw padata
    return Asn1Der::encodeKdcReq(req);
}

Bytes structuredTgs(fuzz::Input& in) {
    Realm& r = realm();
    std::uint8_t how = in.u8();
    Krb5Authenticator auth;
    auth.cname = r.alice;
    if (how & 1) {
        auth.cname = pickPrincipal(in);
        auth.cname.realm = pickRealm(in);
    }
    auth.ctime = T0 + static_cast<std::int16_t>(in.u16());
    auth.cusec = in.u32();
    auth.seqNumber = in.u32();
    Bytes authPlain = Asn1Der::encodeAuthenticator(auth);
    if (how & 2) authPlain = in.bytes();
    Krb5KeyUsage usage = (how & 4) ? Krb5KeyUsage::AP_REQ_AUTHENTICATOR : Krb5KeyUsage::TGS_REQ_AUTHENTICATOR;
    Krb5ApReq ap;
    ap.ticket = r.tgt;
    if (how & 8 && !ap.ticket.encCipher.empty()) {
        std::uint16_t at = in.u16();
        ap.ticket.encCipher[at % ap.ticket.encCipher.size()] ^= static_cast<std::uint8_t>(in.u8() | 1);
    }
    if (how & 0x10) {
        ap.ticket.sname = pickPrincipal(in);
        ap.ticket.sname.realm = pickRealm(in);
    }
    if (how & 0x20) ap.ticket.encEtype = static_cast<Krb5EncType>(static_cast<std::int32_t>(in.u32()));
    ap.authEtype = AES256;
    ap.apOptions = in.u32();

    Krb5KdcReq req;
    req.msgType = krb5msg::TGS_REQ;
    std::string realmName = (how & 0x40) ? pickRealm(in) : "A.TEST";
    req.sname = pickPrincipal(in);
    req.sname.realm = realmName;
    req.cname.realm = realmName;
    fillBody(in, req);
    // Most requests carry the keyed checksum over their body, as clients
    // send it, so the input reaches the exchange past the checksum test; some
    // leave it out or damage it.
    const std::uint8_t sum = in.u8();
    if (!(how & 2) && !(sum & 1)) {
        const Bytes whole = Asn1Der::encodeKdcReq(req);
        const std::uint8_t* body = nullptr;
        std::size_t bodyLength = 0;
        if (Asn1Der::findKdcReqBody(whole.data(), whole.size(), body, bodyLength)) {
            auth.cksumType = Krb5Crypto::checksumType(AES256);
            auth.cksum = Krb5Crypto::checksum(AES256, r.tgtSessionKey, std::span(body, bodyLength),
                                              Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM);
            if ((sum & 2) && !auth.cksum.empty()) auth.cksum[in.u8() % auth.cksum.size()] ^= 1;
        }
        authPlain = Asn1Der::encodeAuthenticator(auth);
    }
    ap.authCipher = Krb5Crypto::encrypt(r.tgtSessionKey, authPlain, usage);
    std::vector<Bytes> padata{Asn1Der::encodePaData(1, Asn1Der::encodeApReq(ap))};
    if (how & 0x80) padata.insert(padata.begin(), Asn1Der::encodePaData(static_cast<std::int32_t>(in.u32()), in.bytes()));
    req.padata = Realm::sequenceOf(padata);
    return Asn1Der::encodeKdcReq(req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    realm();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Realm& r = realm();
    Bytes message;
    if (size > 0 && (data[0] == 0xF0 || data[0] == 0xF1)) {
        fuzz::Input in(data + 1, size - 1);
        message = data[0] == 0xF0 ? structuredAs(in) : structuredTgs(in);
        data = message.data();
        size = message.size();
    }
    Bytes reply;
    try {
        reply = r.kdc->handleStandardRequest(data, size);
    } catch (const std::exception&) {
        // The transport turns these into KRB_ERR_GENERIC; not a crash.
        return 0;
    }
    FUZZ_CHECK(!reply.empty(), "empty reply");
    if (reply[0] == Asn1Der::TAG_KRB_ERROR) {
        Krb5Error err;
        FUZZ_CHECK(Asn1Der::parseKrbError(reply.data(), reply.size(), err), "unreadable KRB-ERROR");
    } else {
        Krb5KdcRep rep;
        FUZZ_CHECK(Asn1Der::parseKdcRep(reply.data(), reply.size(), rep), "reply is neither KRB-ERROR nor KDC-REP");
        FUZZ_CHECK(!rep.ticket.encCipher.empty(), "KDC-REP without a ticket");
    }
    return 0;
}
