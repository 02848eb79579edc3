// Krb5Service: AP-REQ verification with the service's long-term key, the
// replay memory, and the AP-REP answer.

#include "krb5/service.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "platform/wirelay/crypto/aes.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/crypto/sha256.h"

namespace ombrel {

namespace {

// Decrypts, or reports false for any failure of the crypto layer (bad
// integrity, short input, a key of an unusable length).
bool tryDecrypt(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> cipher,
                Krb5KeyUsage usage, Krb5Service::Bytes& plain) {
    auto opened = Krb5Crypto::decrypt(etype, key, cipher, usage);
    if (!opened) return false;
    plain = std::move(opened.plain);
    return true;
}

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Krb5Service::Krb5Service(const std::string& serviceName, const std::string& hostName, const std::string& realm,
                         const Bytes& key_)
    : principal(Krb5PrincipalType::NT_SRV_HST, realm, serviceName, hostName), key(key_) {}

Krb5Service::~Krb5Service() { wirelay::secure_zero(key); }

void Krb5Service::setTimeSource(TimeSource source) { timeSource = std::move(source); }

std::int64_t Krb5Service::now() const {
    if (timeSource) return timeSource();
    return static_cast<std::int64_t>(std::time(nullptr));
}

void Krb5Service::forgetExpired(std::int64_t t) {
    while (!expiries.empty() && expiries.begin()->first < t) {
        seen.erase(expiries.begin()->second);
        expiries.erase(expiries.begin());
    }
}

bool Krb5Service::verifyApReq(const Bytes& apReq, Krb5Principal& client, Krb5SessionKey& sessionKey) {
    Krb5Authenticator ignored;
    return verifyApReq(apReq, client, sessionKey, ignored);
}

bool Krb5Service::verifyApReq(const Bytes& apReq, Krb5Principal& client, Krb5SessionKey& sessionKey,
                              Krb5Authenticator& authenticator) {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    Krb5ApReq req;
    if (!Asn1Der::parseApReq(apReq.data(), apReq.size(), req)) return false;

    Bytes plain;
    if (!tryDecrypt(req.ticket.encEtype, key, req.ticket.encCipher, Krb5KeyUsage::KDC_REP_TICKET, plain)) return false;
    Krb5EncTicketPart ticket;
    if (!Asn1Der::parseEncTicketPart(plain.data(), plain.size(), ticket)) return false;

    const std::int64_t t = now();
    if (t > ticket.endtime || t < ticket.starttime - MAX_SKEW) return false;

    if (!tryDecrypt(ticket.key.enctype, ticket.key.keyvalue, req.authCipher, Krb5KeyUsage::AP_REQ_AUTHENTICATOR,
                    plain))
        return false;
    Krb5Authenticator auth;
    if (!Asn1Der::parseAuthenticator(plain.data(), plain.size(), auth)) return false;

    if (distance(t, auth.ctime) > MAX_SKEW) return false;
    // The authenticator must speak for the ticket's client: same name
    // components, same realm (the name type is not compared).
    if (auth.cname.name != ticket.cname.name || auth.cname.instance != ticket.cname.instance ||
        auth.cname.realm != ticket.cname.realm)
        return false;

    // An authenticator is accepted once. Each one carries a fresh random
    // confounder, so its ciphertext identifies it; it needs remembering only
    // while its time stamp would still pass the skew check.
    forgetExpired(t);
    const auto digestBytes = wirelay::sha256_hash(req.authCipher);
    Digest digest{};
    std::copy_n(digestBytes.begin(), digest.size(), digest.begin());
    if (!seen.insert(digest).second) return false;
    expiries.emplace(auth.ctime + MAX_SKEW, digest);

    client = ticket.cname;
    sessionKey = ticket.key;
    authenticator = std::move(auth);
    return true;
}

Krb5Service::Bytes Krb5Service::buildApRep(const Krb5Authenticator& authenticator, const Krb5SessionKey& sessionKey) {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    if (sessionKey.keyvalue.size() != 16 && sessionKey.keyvalue.size() != 32) return {};

    // EncAPRepPart ::= [APPLICATION 27] SEQUENCE { ctime [0], cusec [1], ... }.
    // cusec is not optional here (unlike in PA-ENC-TS-ENC), so it is written
    // even when 0.
    Bytes fields;
    Asn1Der::encodeContextTag(fields, 0, Asn1Der::encodeGeneralizedTime(authenticator.ctime));
    Asn1Der::encodeContextTag(fields, 1, Asn1Der::encodeUInteger(authenticator.cusec));
    Bytes encPart;
    Asn1Der::encodeTLV(encPart, Asn1Der::TAG_ENC_AP_REP_PART, Asn1Der::encodeSequence(fields));

    Krb5ApRep rep;
    rep.pvno = 5;
    rep.msgType = krb5msg::AP_REP;
    rep.encEtype = sessionKey.enctype;
    rep.encKvno = 0;
    rep.encCipher = Krb5Crypto::encrypt(sessionKey.enctype, sessionKey.keyvalue, encPart, Krb5KeyUsage::AP_REP_ENC_PART);
    return Asn1Der::encodeApRep(rep);
}

}  // namespace ombrel
