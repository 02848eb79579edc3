// Krb5Client: the AS and TGS exchanges seen from the client, the AP-REQ for
// a service, and the one-connection-per-request TCP transport.

#include "krb5/client.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "directory/sha512.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc_frame.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/diag/diag.h"
#include "platform/wirelay/crypto/aes.h"
#include "platform/wirelay/net/buffer.h"
#include "platform/wirelay/net/tcp.h"

namespace ombrel {

namespace {

const char* const KRBTGT = "krbtgt";
constexpr std::uint32_t NONCE_MASK = 0x7FFFFFFF;

std::uint32_t randomNumber() {
    const auto b = Krb5Crypto::randomBytes(4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// Request nonces keep the top bit clear. The wire type is UInt32, but MIT's
// KDC decodes the nonce as a signed 32-bit number and drops any request
// whose nonce is 2^31 or more ("ASN.1 value too large"); MIT's own clients
// send 31-bit nonces for the same reason.
std::uint32_t requestNonce() { return randomNumber() & NONCE_MASK; }

// One diagnostic line, written in one piece so lines of other threads do not
// cut into it.
void logLine(const std::string& line) { diag::emit("krb5-client", line); }

// SEQUENCE OF PA-DATA holding one element.
Krb5Client::Bytes singlePaData(std::int32_t type, std::span<const std::uint8_t> value) {
    return Asn1Der::encodeSequence(Asn1Der::encodePaData(type, value));
}

// A KRB-ERROR reply, when the bytes hold one that parses.
bool readKrbError(const Krb5Client::Bytes& reply, Krb5Error& err) {
    return !reply.empty() && reply[0] == Asn1Der::TAG_KRB_ERROR &&
           Asn1Der::parseKrbError(reply.data(), reply.size(), err);
}

// Decrypts and parses a KDC reply's encrypted part. On a decryption failure
// writes `what` + " decryption failed: " + the reason.
bool openReplyPart(const Krb5KdcRep& rep, Krb5EncType etype, std::span<const std::uint8_t> key, Krb5KeyUsage usage,
                   const char* what, Krb5EncKdcRepPart& part) {
    const auto opened = Krb5Crypto::decrypt(etype, key, rep.encCipher, usage);
    if (!opened) {
        logLine(std::string("Krb5Client: ") + what + " decryption failed: " + opened.reason());
        return false;
    }
    return Asn1Der::parseEncKdcRepPart(opened.plain.data(), opened.plain.size(), part);
}

// The salt of the first ETYPE-INFO2 entry in a KRB-ERROR's e-data
// (METHOD-DATA), or "" when there is none.
std::string etypeInfo2Salt(const Krb5Client::Bytes& eData) {
    constexpr std::int32_t PA_ETYPE_INFO2 = 19;
    std::string salt;
    bool found = false;
    walkPaData(eData, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (found || type != PA_ETYPE_INFO2 || value.empty()) return;
        std::vector<Asn1Der::EtypeInfo2Entry> entries;
        if (!Asn1Der::parseEtypeInfo2(value.data(), value.size(), entries)) return;
        found = true;
        salt = entries.front().salt;
    });
    return salt;
}

// Session keys the crypto layer can use: 16 or 32 bytes. Anything else would
// only fail later, inside the next encryption.
bool usableKey(const Krb5SessionKey& key) { return key.keyvalue.size() == 16 || key.keyvalue.size() == 32; }

}  // namespace

Krb5Client::Krb5Client(const std::string& host, int port)
    : kdcHost(host),
      kdcPort(port),
      preferredEtypes{Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96,
                      Krb5EncType::AES256_CTS_HMAC_SHA384_192, Krb5EncType::AES128_CTS_HMAC_SHA256_128} {}

void Krb5Client::setPreferredEtypes(const std::vector<Krb5EncType>& etypes) { preferredEtypes = etypes; }

void Krb5Client::setTimeSource(TimeSource source) { timeSource = std::move(source); }

std::int64_t Krb5Client::now() const {
    if (timeSource) return timeSource();
    return static_cast<std::int64_t>(std::time(nullptr));
}

// ---- AS exchange ---------------------------------------------------------------

bool Krb5Client::authenticateUser(const std::string& username, const std::string& password,
                                  const std::string& realmName) {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    realm = realmName;
    clientPrincipal = Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, realm, username);
    const std::string salt = realm + username;
    // A user has standard keys (string-to-key of the password itself, as
    // every stock client makes them) or only the key derived from the SHA-512
    // hex text of the password that the store keeps. The standard key is
    // tried first; when the KDC refuses it (pre-authentication failed), one
    // more request follows: with the standard key again when the refusal
    // advertises another salt (keys made before a rename), else with the
    // digest-derived key.
    clientKey = Krb5Crypto::string2key(password, salt, keyEtype());
    std::string advertisedSalt;
    bool refused = false;
    if (asExchange(true, &refused, &advertisedSalt)) return true;
    if (!refused) return false;
    if (!advertisedSalt.empty() && advertisedSalt != salt) {
        clientKey = Krb5Crypto::string2key(password, advertisedSalt, keyEtype());
    } else {
        std::string pwhash;
        sha512().hash(password, pwhash);
        clientKey = Krb5Crypto::string2key(pwhash, salt, keyEtype());
        wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(pwhash.data()), pwhash.size()});
    }
    return asExchange(true);
}

bool Krb5Client::authenticateClient(const std::string& clientName, const std::string& key,
                                    const std::string& realmName) {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    realm = realmName;
    clientPrincipal = Krb5Principal(Krb5PrincipalType::NT_SRV_HST, realm, "host", clientName);
    clientKey = Krb5Crypto::string2key(key, realm + "host/" + clientName, keyEtype());
    return asExchange(false);
}

bool Krb5Client::asExchange(bool isUser, bool* preauthFailed, std::string* advertisedSalt) {
    const std::int64_t t = now();

    const Bytes timestamp = Asn1Der::encodePaEncTimestamp(t, 0);
    const Krb5EncType etype = keyEtype();
    const Bytes sealed = Krb5Crypto::encrypt(etype, clientKey, timestamp, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    const Bytes encTimestamp = Asn1Der::encodeEncryptedData(etype, 0, sealed);

    Krb5KdcReq req;
    req.pvno = 5;
    req.msgType = krb5msg::AS_REQ;
    req.kdcOptions = KDC_OPTIONS;
    req.cname = clientPrincipal;
    req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, KRBTGT, realm);
    req.till = t + REQUEST_LIFETIME;
    req.rtime = t + REQUEST_RENEW_LIFETIME;
    req.nonce = requestNonce();
    req.etypes = preferredEtypes;
    req.padata = singlePaData(PA_ENC_TIMESTAMP, encTimestamp);

    const Bytes reply = sendKdcRequest(Asn1Der::encodeKdcReq(req));
    if (reply.empty()) return false;

    if (reply[0] == Asn1Der::TAG_KRB_ERROR) {
        Krb5Error err;
        if (Asn1Der::parseKrbError(reply.data(), reply.size(), err)) {
            // A refused key the caller will retry with another: no line yet.
            if (preauthFailed && err.errorCode == Krb5ErrorCode::KDC_ERR_PREAUTH_FAILED) {
                *preauthFailed = true;
                if (advertisedSalt) *advertisedSalt = etypeInfo2Salt(err.eData);
                return false;
            }
            std::string line = "KDC Error: " + diag::visible(err.eText);
            if (isUser) line += " (code " + std::to_string(static_cast<std::int32_t>(err.errorCode)) + ")";
            logLine(line);
        }
        return false;
    }

    Krb5KdcRep rep;
    if (!Asn1Der::parseKdcRep(reply.data(), reply.size(), rep)) return false;
    if (isUser && rep.msgType != krb5msg::AS_REP) return false;

    Krb5EncKdcRepPart part;
    if (!openReplyPart(rep, etype, clientKey, Krb5KeyUsage::AS_REP_ENC_PART, "AS-REP", part)) return false;
    if (part.nonce != req.nonce || !usableKey(part.key)) return false;

    tgt = rep.ticket;
    tgtSessionKey = part.key;
    tgtEndtime = part.endtime;
    tgtFlags = part.flags;
    tgtPart = part;
    return true;
}

// ---- TGS exchange --------------------------------------------------------------

bool Krb5Client::hasValidTGT() const { return !tgt.encCipher.empty() && now() < tgtEndtime; }

bool Krb5Client::requestServiceTicket(const std::string& serviceName, const std::string& hostName,
                                      const std::string& realmArg) {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    return requestServiceTicketBounded(serviceName, hostName, realmArg.empty() ? realm : realmArg, MAX_REFERRALS);
}

bool Krb5Client::followReferral(const std::string& realmArg, const std::string& serviceName,
                                const std::string& hostName) {
    return requestServiceTicket(serviceName, hostName, realmArg);
}

Krb5EncType Krb5Client::keyEtype() const {
    for (Krb5EncType etype : preferredEtypes)
        if (Krb5Crypto::isSupported(etype)) return etype;
    return Krb5EncType::AES256_CTS_HMAC_SHA1_96;
}

Krb5Client::Bytes Krb5Client::sealAuthenticator(const Krb5SessionKey& key, Krb5KeyUsage usage,
                                                std::span<const std::uint8_t> body) {
    Krb5Authenticator auth;
    auth.authenticatorVno = 5;
    auth.cname = clientPrincipal;
    auth.ctime = now();
    auth.cusec = 0;
    auth.seqNumber = randomNumber();
    if (!body.empty()) {
        // A TGS request's authenticator carries a keyed checksum of the
        // request body (key usage 6), as every KDC requires.
        auth.cksumType = Krb5Crypto::checksumType(key.enctype);
        auth.cksum = Krb5Crypto::checksum(key.enctype, key.keyvalue, body, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM);
    }
    return Krb5Crypto::encrypt(key.enctype, key.keyvalue, Asn1Der::encodeAuthenticator(auth), usage);
}

Krb5Client::Bytes Krb5Client::encodeApRequest(const Krb5Ticket& ticket, const Krb5SessionKey& key,
                                               Krb5KeyUsage usage, std::span<const std::uint8_t> body) {
    Krb5ApReq ap;
    ap.pvno = 5;
    ap.msgType = krb5msg::AP_REQ;
    ap.apOptions = 0;
    ap.ticket = ticket;
    ap.authEtype = key.enctype;
    ap.authKvno = 0;
    ap.authCipher = sealAuthenticator(key, usage, body);
    return Asn1Der::encodeApReq(ap);
}

bool Krb5Client::requestServiceTicketBounded(const std::string& serviceName, const std::string& hostName,
                                             const std::string& target, int referralsLeft) {
    if (tgt.encCipher.empty()) return false;
    const std::int64_t t = now();
    if (t >= tgtEndtime) return false;

    Krb5KdcReq req;
    req.pvno = 5;
    req.msgType = krb5msg::TGS_REQ;
    req.kdcOptions = KDC_OPTIONS;
    req.cname = clientPrincipal;  // kept in the record; a TGS-REQ carries no cname
    req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, target, serviceName, hostName);
    req.till = t + REQUEST_LIFETIME;
    req.rtime = 0;
    req.nonce = requestNonce();
    req.etypes = preferredEtypes;

    // The checksum covers the body exactly as it is sent: the encoder writes
    // the same body whatever the padata.
    const Bytes withoutPadata = Asn1Der::encodeKdcReq(req);
    const std::uint8_t* body = nullptr;
    std::size_t bodyLen = 0;
    if (!Asn1Der::findKdcReqBody(withoutPadata.data(), withoutPadata.size(), body, bodyLen)) return false;
    req.padata = singlePaData(PA_TGS_REQ, encodeApRequest(tgt, tgtSessionKey, Krb5KeyUsage::TGS_REQ_AUTHENTICATOR,
                                                          std::span(body, bodyLen)));

    const Bytes reply = sendKdcRequest(Asn1Der::encodeKdcReq(req));
    if (reply.empty()) return false;

    Krb5Error err;
    if (readKrbError(reply, err)) {
        logLine("KDC Error: " + diag::visible(err.eText));
        return false;
    }
    if (reply[0] == Asn1Der::TAG_KRB_ERROR) return false;

    Krb5KdcRep rep;
    if (!Asn1Der::parseKdcRep(reply.data(), reply.size(), rep)) return false;
    Krb5EncKdcRepPart part;
    if (!openReplyPart(rep, tgtSessionKey.enctype, tgtSessionKey.keyvalue, Krb5KeyUsage::TGS_REP_ENC_PART,
                       "TGS-REP", part))
        return false;
    if (part.nonce != req.nonce || !usableKey(part.key)) return false;

    const std::string& referred = part.sname.instance;
    if (part.sname.name == KRBTGT && !referred.empty() && referred != realm) {
        if (referralsLeft <= 0) {
            logLine("Krb5Client: too many cross-realm referrals, giving up at " + referred);
            return false;
        }
        tgt = rep.ticket;
        tgtSessionKey = part.key;
        tgtEndtime = part.endtime;
        tgtFlags = part.flags;
        tgtPart = part;
        realm = referred;
        logLine("Krb5Client: following cross-realm referral to " + referred);
        return requestServiceTicketBounded(serviceName, hostName, target, referralsLeft - 1);
    }

    serviceTicket = rep.ticket;
    serviceSessionKey = part.key;
    servicePart = part;
    return true;
}

// ---- AP-REQ --------------------------------------------------------------------

Krb5Client::Bytes Krb5Client::buildApReq() {
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    // Before any service ticket the session key has no bytes to encrypt with.
    if (!usableKey(serviceSessionKey)) return {};
    return encodeApRequest(serviceTicket, serviceSessionKey, Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
}

// ---- transport -----------------------------------------------------------------

Krb5Client::Bytes Krb5Client::sendKdcRequest(const Bytes& request) {
    try {
        wirelay::tcp sock;
        sock.setTimeouts(CONNECT_TIMEOUT_MS, RECEIVE_TIMEOUT_MS);
        sock.connect(kdcHost, kdcPort, false);

        const Bytes framed = kdcframe::frame(request);
        std::size_t sent = 0;
        while (sent < framed.size()) {
            wirelay::buffer view(framed.size() - sent, false, static_cast<const void*>(framed.data() + sent));
            const long n = sock.sendData(view, 0);
            if (n <= 0) throw std::runtime_error("connection closed while sending");
            sent += static_cast<std::size_t>(n);
        }

        // The length prefix may arrive split over several segments; read
        // until it is complete or the peer ends the stream.
        Bytes received;
        bool open = true;
        auto receiveChunk = [&] {
            wirelay::buffer chunk(RECEIVE_CHUNK);
            const long n = sock.recvData(chunk, 0);
            if (n <= 0) {
                open = false;
                return;
            }
            received.insert(received.end(), chunk.data(), chunk.data() + n);
        };
        while (open && received.size() < kdcframe::LENGTH_SIZE) receiveChunk();
        if (received.size() < kdcframe::LENGTH_SIZE) {
            sock.close();
            return {};
        }
        const std::size_t length = kdcframe::readLength(received.data());
        while (open && received.size() - kdcframe::LENGTH_SIZE < length) receiveChunk();
        sock.close();

        // One frame: bytes past the announced length are not part of the reply.
        const std::size_t have = std::min(received.size() - kdcframe::LENGTH_SIZE, length);
        return Bytes(received.begin() + kdcframe::LENGTH_SIZE,
                     received.begin() + static_cast<std::ptrdiff_t>(kdcframe::LENGTH_SIZE + have));
    } catch (const std::exception& e) {
        logLine(std::string("Krb5Client: KDC communication error: ") + e.what());
        return {};
    }
}

}  // namespace ombrel
