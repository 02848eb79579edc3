// Krb5Kpasswd: reading RFC 3244 requests, checking who asks, changing the
// password and sealing the answer.

#include "krb5/kpasswd.h"

#include <ctime>

#include "directory/gpo.h"
#include "directory/service.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/service.h"
#include "krb5/user_password.h"
#include "platform/diag/diag.h"
#include "platform/wirelay/crypto/secure.h"
#include "store/error.h"

namespace ombrel {

namespace {

using Bytes = Krb5Kpasswd::Bytes;
using Result = Krb5Kpasswd::Result;
using Span = std::span<const std::uint8_t>;

constexpr auto KRB_PRIV_ENC_PART = static_cast<Krb5KeyUsage>(13);
constexpr std::uint8_t TAG_AUTHENTICATOR = 0x62;      // [APPLICATION 2]
constexpr std::uint8_t TAG_KRB_PRIV = 0x75;           // [APPLICATION 21]
constexpr std::uint8_t TAG_ENC_KRB_PRIV_PART = 0x7C;  // [APPLICATION 28]
constexpr std::int32_t MSG_KRB_PRIV = 21;
constexpr std::int32_t ADDRTYPE_INET = 2;
constexpr std::int32_t ADDRTYPE_INET6 = 24;
constexpr std::size_t HEADER_SIZE = 6;
// "Ombrel: Can Change Password", a built-in policy object.
constexpr const char* CAN_CHANGE_PASSWORD = "a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e01";

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void putBe16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// ---- DER reading on top of Asn1Der's primitives ----------------------------

// The content of the element at the start of `in` when its identifier is `tag`.
bool open(Span in, std::uint8_t tag, Span& content) {
    std::size_t pos = 0;
    std::uint8_t t = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    if (!Asn1Der::parseTLV(in.data(), in.size(), pos, t, v, n) || t != tag) return false;
    content = Span(v, n);
    return true;
}

// The element inside context field [n] of a SEQUENCE's content.
bool field(Span sequence, std::uint8_t n, Span& element) {
    const std::uint8_t* v = nullptr;
    std::size_t len = 0;
    if (!Asn1Der::findContextTag(sequence.data(), sequence.size(), n, v, len)) return false;
    element = Span(v, len);
    return true;
}

// Content of an [APPLICATION] wrapper around a SEQUENCE.
bool openApplication(Span in, std::uint8_t tag, Span& sequence) {
    Span app;
    return open(in, tag, app) && open(app, Asn1Der::TAG_SEQUENCE, sequence);
}

bool intField(Span sequence, std::uint8_t n, std::int32_t& value) {
    Span element, content;
    return field(sequence, n, element) && open(element, Asn1Der::TAG_INTEGER, content) &&
           Asn1Der::parseInteger(content.data(), content.size(), value);
}

bool octetsField(Span sequence, std::uint8_t n, Bytes& value) {
    Span element, content;
    if (!field(sequence, n, element) || !open(element, Asn1Der::TAG_OCTET_STRING, content)) return false;
    value.assign(content.begin(), content.end());
    return true;
}

// ---- messages --------------------------------------------------------------

// The EncryptedData of a KRB-PRIV.
bool readKrbPriv(Span message, Krb5EncType& etype, Bytes& cipher) {
    Span seq, enc;
    std::int32_t pvno = 0, type = 0;
    if (!openApplication(message, TAG_KRB_PRIV, seq)) return false;
    if (!intField(seq, 0, pvno) || pvno != 5 || !intField(seq, 1, type) || type != MSG_KRB_PRIV) return false;
    if (!field(seq, 3, enc)) return false;
    std::uint32_t kvno = 0;
    return Asn1Der::parseEncryptedData(enc.data(), enc.size(), etype, kvno, cipher);
}

Bytes hostAddress(Span local) {
    Bytes content;
    const bool v6 = local.size() == 16;
    Bytes address = local.size() == 4 || v6 ? Bytes(local.begin(), local.end()) : Bytes(4, 0);
    Asn1Der::encodeContextTag(content, 0, Asn1Der::encodeInteger(v6 ? ADDRTYPE_INET6 : ADDRTYPE_INET));
    Asn1Der::encodeContextTag(content, 1, Asn1Der::encodeOctetString(address));
    return Asn1Der::encodeSequence(content);
}

Bytes krbPriv(const Krb5SessionKey& key, Span userData, std::uint32_t seqNumber, Span local) {
    Bytes part;
    Asn1Der::encodeContextTag(part, 0, Asn1Der::encodeOctetString(userData));
    Asn1Der::encodeContextTag(part, 3, Asn1Der::encodeUInteger(seqNumber));
    Asn1Der::encodeContextTag(part, 4, hostAddress(local));
    Bytes encPart;
    Asn1Der::encodeTLV(encPart, TAG_ENC_KRB_PRIV_PART, Asn1Der::encodeSequence(part));
    const Bytes cipher = Krb5Crypto::encrypt(key.enctype, key.keyvalue, encPart, KRB_PRIV_ENC_PART);
    Bytes body;
    Asn1Der::encodeContextTag(body, 0, Asn1Der::encodeInteger(5));
    Asn1Der::encodeContextTag(body, 1, Asn1Der::encodeInteger(MSG_KRB_PRIV));
    Asn1Der::encodeContextTag(body, 3, Asn1Der::encodeEncryptedData(key.enctype, 0, cipher));
    Bytes out;
    Asn1Der::encodeTLV(out, TAG_KRB_PRIV, Asn1Der::encodeSequence(body));
    return out;
}

// AP-REP answering the authenticator, carrying our sequence number (MIT's
// client takes it as the number the KRB-PRIV reply must bear).
Bytes apRep(const Krb5Authenticator& auth, const Krb5SessionKey& sessionKey, std::uint32_t seqNumber) {
    Bytes part;
    Asn1Der::encodeContextTag(part, 0, Asn1Der::encodeGeneralizedTime(auth.ctime));
    Asn1Der::encodeContextTag(part, 1, Asn1Der::encodeInteger(static_cast<std::int32_t>(auth.cusec)));
    Asn1Der::encodeContextTag(part, 3, Asn1Der::encodeUInteger(seqNumber));
    Bytes encPart;
    Asn1Der::encodeTLV(encPart, Asn1Der::TAG_ENC_AP_REP_PART, Asn1Der::encodeSequence(part));
    Krb5ApRep rep;
    rep.encEtype = sessionKey.enctype;
    rep.encCipher = Krb5Crypto::encrypt(sessionKey.enctype, sessionKey.keyvalue, encPart,
                                        Krb5KeyUsage::AP_REP_ENC_PART);
    return Asn1Der::encodeApRep(rep);
}

Bytes resultData(Result code, const std::string& text) {
    Bytes out;
    putBe16(out, static_cast<std::uint16_t>(code));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes frame(Span apRepBytes, Span rest) {
    Bytes out;
    putBe16(out, HEADER_SIZE + apRepBytes.size() + rest.size());
    putBe16(out, Krb5Kpasswd::VERSION_CHANGE);
    putBe16(out, apRepBytes.size());
    out.insert(out.end(), apRepBytes.begin(), apRepBytes.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Number of characters of UTF-8 text, or -1 when it is not UTF-8.
long utf8Length(Span text) {
    long count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::uint8_t c = text[i];
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        if (extra == 9 || (extra > 0 && i + extra >= text.size())) return -1;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((text[i + k] & 0xC0) != 0x80) return -1;
        if (c == 0) return -1;
        i += extra + 1;
        ++count;
    }
    return count;
}

const char* resultName(Result r) {
    switch (r) {
        case Result::SUCCESS: return "changed";
        case Result::MALFORMED: return "malformed request";
        case Result::HARDERROR: return "server error";
        case Result::AUTHERROR: return "authentication failed";
        case Result::SOFTERROR: return "password refused";
        case Result::ACCESSDENIED: return "access denied";
        case Result::BAD_VERSION: return "bad version";
        case Result::INITIAL_FLAG_NEEDED: return "initial ticket needed";
    }
    return "?";
}

// The answer to a request that could not be authenticated or read: an
// AP-REP length of 0 and a KRB-ERROR carrying the result in its e-data.
Bytes refusal(std::int64_t now, const std::string& realm, Result result, const std::string& text) {
    Krb5Error error;
    error.stime = now;
    error.errorCode = result == Result::AUTHERROR ? Krb5ErrorCode::KRB_AP_ERR_MODIFIED : Krb5ErrorCode::KRB_ERR_GENERIC;
    error.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, Krb5Kpasswd::SERVICE_NAME,
                                Krb5Kpasswd::SERVICE_HOST);
    error.eText = text;
    error.eData = resultData(result, text);
    return frame({}, Asn1Der::encodeKrbError(error));
}

}  // namespace

Krb5Kpasswd::Krb5Kpasswd(Krb5KDC& kdc, std::size_t minLength) : kdc_(kdc), minLength_(minLength) {}

Krb5Kpasswd::~Krb5Kpasswd() = default;

void Krb5Kpasswd::setTimeSource(TimeSource source) {
    std::lock_guard lock(mutex_);
    timeSource_ = std::move(source);
    verifiers_.clear();
}

std::int64_t Krb5Kpasswd::now() const {
    return timeSource_ ? timeSource_() : static_cast<std::int64_t>(std::time(nullptr));
}

void Krb5Kpasswd::ensurePrincipals() {
    const auto table = kdc_.lockRealmTable();
    for (const std::string& realmName : kdc_.getRealmNames()) {
        RealmInfo* realm = kdc_.resolveRealm(realmName);
        if (realm == nullptr || realm->backend == nullptr) continue;
        try {
            AuthBackend& db = *realm->backend;
            AuthBackend::Guard guard(db, AuthBackend::Exclusive);
            uuid::uuid id;
            Bytes key;
            const Krb5Principal principal(Krb5PrincipalType::NT_SRV_INST, realmName, SERVICE_NAME, SERVICE_HOST);
            if (kdc_.lookupService(db, principal, id, key)) continue;
            // A random secret only this KDC's keys come from; nobody types it.
            Bytes secretBytes = Krb5Crypto::randomBytes(32);
            std::string secret;
            static const char digits[] = "0123456789abcdef";
            for (std::uint8_t b : secretBytes) {
                secret.push_back(digits[b >> 4]);
                secret.push_back(digits[b & 0xF]);
            }
            wirelay::secure_zero(secretBytes);
            ServiceData service(uuid::uuid::generate());
            service.setServiceName(SERVICE_NAME);
            service.setHostName(SERVICE_HOST);
            service.setClientId("kpasswd");
            service.setSecret(secret.c_str());
            ServiceManager::create(db, &service);
            wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()});
            diag::emit("kdc", "KDC: created kadmin/changepw@" + realmName + " for password changes");
        } catch (const std::exception& e) {
            diag::emit("kdc", "KDC: cannot create kadmin/changepw@" + realmName + ": " + e.what());
        }
    }
}

// What one request came to: the result for the user, and whether the AP-REQ
// was good enough to answer with an AP-REP and KRB-PRIV.
struct Krb5Kpasswd::Outcome {
    Result result = Result::MALFORMED;
    std::string text;
    bool authenticated = false;
    Krb5Authenticator authenticator;
    Krb5SessionKey sessionKey;
    Krb5SessionKey privKey;
    std::string realm;
    std::string client;
};

Bytes Krb5Kpasswd::handle(Span request, Span localAddress) {
    std::lock_guard lock(mutex_);
    const auto table = kdc_.lockRealmTable();
    try {
        return process(request, localAddress);
    } catch (const std::exception& e) {
        // A store failure or a key the crypto layer cannot use: answered,
        // never let out into the server's thread.
        diag::emit("kdc", std::string("KDC: kpasswd: request failed: ") + e.what());
        return refusal(now(), "", Result::HARDERROR, "Server error");
    }
}

Bytes Krb5Kpasswd::process(Span request, Span localAddress) {
    Outcome out;
    auto refuse = [&](Result r, std::string text) {
        out.result = r;
        out.text = std::move(text);
    };

    [&] {
        if (request.size() < HEADER_SIZE || be16(request.data()) != request.size())
            return refuse(Result::MALFORMED, "Malformed request");
        const std::uint16_t version = be16(request.data() + 2);
        const std::size_t apLength = be16(request.data() + 4);
        if (version != VERSION_CHANGE && version != VERSION_SET)
            return refuse(Result::BAD_VERSION, "Unsupported protocol version");
        if (apLength == 0 || HEADER_SIZE + apLength >= request.size())
            return refuse(Result::MALFORMED, "Malformed request");
        const Bytes apReqBytes(request.begin() + HEADER_SIZE, request.begin() + HEADER_SIZE + apLength);
        const Span privBytes = request.subspan(HEADER_SIZE + apLength);

        // Who asks: an AP-REQ for kadmin/changepw of a realm we serve.
        Krb5ApReq apReq;
        if (!Asn1Der::parseApReq(apReqBytes.data(), apReqBytes.size(), apReq))
            return refuse(Result::MALFORMED, "Malformed request");
        const Krb5Principal& sname = apReq.ticket.sname;
        out.realm = sname.realm;
        RealmInfo* realm = kdc_.resolveRealm(sname.realm);
        if (sname.name != SERVICE_NAME || sname.instance != SERVICE_HOST || realm == nullptr ||
            realm->backend == nullptr)
            return refuse(Result::AUTHERROR, "The ticket is not for kadmin/changepw of a realm served here");
        AuthBackend& db = *realm->backend;
        uuid::uuid serviceId;
        LongTermKeys serviceKeys;
        const Krb5Principal changepw(Krb5PrincipalType::NT_SRV_INST, sname.realm, SERVICE_NAME, SERVICE_HOST);
        if (!kdc_.lookupService(db, changepw, serviceId, serviceKeys))
            return refuse(Result::AUTHERROR, "kadmin/changepw is not set up in this realm");
        const Bytes serviceKey = serviceKeys.key(apReq.ticket.encEtype).value_or(serviceKeys.strongest());

        auto& slot = verifiers_[sname.realm];
        if (!slot.second || slot.first != serviceKey) {
            slot.first = serviceKey;
            slot.second = std::make_unique<Krb5Service>(SERVICE_NAME, SERVICE_HOST, sname.realm, serviceKey);
            if (timeSource_) slot.second->setTimeSource(timeSource_);
        }
        Krb5Principal client;
        if (!slot.second->verifyApReq(apReqBytes, client, out.sessionKey, out.authenticator))
            return refuse(Result::AUTHERROR, "Authentication failed");
        out.authenticated = true;
        out.client = client.toString();

        // The ticket must come from the AS: a TGS-issued one proves only
        // that someone holds a TGT, not that they know the password now.
        const auto ticketPlain =
            Krb5Crypto::isSupported(apReq.ticket.encEtype)
                ? Krb5Crypto::decrypt(apReq.ticket.encEtype, serviceKey, apReq.ticket.encCipher,
                                      Krb5KeyUsage::KDC_REP_TICKET)
                : Krb5Crypto::decrypt(serviceKey, apReq.ticket.encCipher, Krb5KeyUsage::KDC_REP_TICKET);
        Krb5EncTicketPart ticket;
        if (!ticketPlain || !Asn1Der::parseEncTicketPart(ticketPlain.plain.data(), ticketPlain.plain.size(), ticket))
            return refuse(Result::AUTHERROR, "Authentication failed");

        // The KRB-PRIV is sealed with the authenticator's subkey, if any.
        out.privKey = out.sessionKey;
        const auto authPlain = Krb5Crypto::decrypt(out.sessionKey.enctype, out.sessionKey.keyvalue, apReq.authCipher,
                                                   Krb5KeyUsage::AP_REQ_AUTHENTICATOR);
        Span authSeq, subkeyField;
        if (authPlain && openApplication(authPlain.plain, TAG_AUTHENTICATOR, authSeq) && field(authSeq, 6, subkeyField)) {
            Krb5SessionKey subkey;
            if (!Asn1Der::parseEncryptionKey(subkeyField.data(), subkeyField.size(), subkey) ||
                !Krb5Crypto::isSupported(subkey.enctype) ||
                subkey.keyvalue.size() != Krb5Crypto::keyLength(subkey.enctype))
                return refuse(Result::MALFORMED, "Unusable subkey");
            out.privKey = subkey;
        }
        if (!(ticket.flags & krb5flags::INITIAL))
            return refuse(Result::INITIAL_FLAG_NEEDED, "An initial ticket (from kinit, not from a TGT) is required");

        Krb5EncType privEtype{};
        Bytes privCipher;
        if (!readKrbPriv(privBytes, privEtype, privCipher)) return refuse(Result::MALFORMED, "Malformed request");
        auto privPlain = Krb5Crypto::decrypt(out.privKey.enctype, out.privKey.keyvalue, privCipher, KRB_PRIV_ENC_PART);
        Span privSeq;
        Bytes userData;
        if (!privPlain || !openApplication(privPlain.plain, TAG_ENC_KRB_PRIV_PART, privSeq) ||
            !octetsField(privSeq, 0, userData))
            return refuse(Result::MALFORMED, "Malformed request");

        Bytes password;
        if (version == VERSION_SET) {
            // ChangePasswdData: newpasswd [0], targname [1], targrealm [2].
            Span data, target;
            if (!open(userData, Asn1Der::TAG_SEQUENCE, data) || !octetsField(data, 0, password))
                return refuse(Result::MALFORMED, "Malformed request");
            if (field(data, 1, target)) {
                Krb5PrincipalType type{};
                std::vector<std::string> components;
                std::string targetRealm = client.realm;
                Span realmField, realmText;
                if (field(data, 2, realmField) && open(realmField, Asn1Der::TAG_GENERAL_STRING, realmText))
                    targetRealm.assign(realmText.begin(), realmText.end());
                if (!Asn1Der::parsePrincipalName(target.data(), target.size(), type, components))
                    return refuse(Result::MALFORMED, "Malformed request");
                std::string name = components.empty() ? "" : components[0];
                for (std::size_t i = 1; i < components.size(); ++i) name += "/" + components[i];
                if (name + "@" + targetRealm != client.toString())
                    return refuse(Result::ACCESSDENIED, "Only your own password can be changed here");
            }
        } else {
            password = std::move(userData);
        }
        wirelay::secure_zero(userData);
        wirelay::secure_zero(privPlain.plain);
        struct Wipe {
            Bytes& b;
            ~Wipe() { wirelay::secure_zero(b); }
        } wipe{password};

        if (client.realm != sname.realm || !client.instance.empty())
            return refuse(Result::ACCESSDENIED, "Only users of this realm can change their password here");
        uuid::uuid userId;
        LongTermKeys userKeys;
        const Krb5Principal user(Krb5PrincipalType::NT_PRINCIPAL, client.realm, client.name);
        if (!kdc_.lookupUser(db, user, userId, userKeys))
            return refuse(Result::ACCESSDENIED, "Only users of this realm can change their password here");
        if (!UserPassword::policyFor(db, uuid::uuid::parse(CAN_CHANGE_PASSWORD), userId, true))
            return refuse(Result::ACCESSDENIED, "You are not allowed to change your password");

        const long length = utf8Length(password);
        if (length < 0) return refuse(Result::SOFTERROR, "The password must be UTF-8 text");
        if (static_cast<std::size_t>(length) < minLength_)
            return refuse(Result::SOFTERROR,
                          "The password must contain at least " + std::to_string(minLength_) + " characters");

        std::string text(password.begin(), password.end());
        try {
            UserPassword::set(db, userId, text, sname.realm);
        } catch (const std::exception& e) {
            wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
            diag::emit("kdc", std::string("KDC: kpasswd: storing the password failed: ") + e.what());
            return refuse(Result::HARDERROR, "The password could not be stored");
        }
        wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        refuse(Result::SUCCESS, "Password changed");
    }();

    diag::emit("kdc", "KDC: kpasswd " + diag::visible(out.client.empty() ? "(unauthenticated)" : out.client) + ": " +
                          resultName(out.result));

    const Bytes data = resultData(out.result, out.text);
    if (out.authenticated) {
        const std::uint32_t seq = Krb5Crypto::randomNonce() & 0x7FFFFFFF;
        const Bytes rep = apRep(out.authenticator, out.sessionKey, seq);
        return frame(rep, krbPriv(out.privKey, data, seq, localAddress));
    }
    return refusal(now(), out.realm, out.result, out.text);
}

}  // namespace ombrel
