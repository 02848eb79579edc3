// Krb5KDC: the Authentication Service exchange. An AS-REQ with a valid
// encrypted timestamp (PA-ENC-TIMESTAMP) gets an AS-REP holding a
// ticket-granting ticket krbtgt/REALM@REALM sealed with the realm's ticket
// key; the reply part is sealed with the client's long-term key.
//
// The exchange runs in four steps, each of which may end it with a
// KRB-ERROR: parse (the request, its realm and the reply enctype), look-up
// (the client's record and long-term key), pre-authentication (the encrypted
// timestamp) and issue (the ticket and the sealed reply).

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_reply.h"
#include "krb5/padata_walk.h"
#include "platform/wirelay/crypto/secret_bytes.h"
#include "store/backend.h"

namespace ombrel {

namespace {

constexpr std::int32_t PA_ENC_TIMESTAMP = 2;
constexpr std::int32_t PA_ETYPE_INFO2 = 19;

bool timestampValid(std::span<const std::uint8_t> value, const std::vector<std::uint8_t>& key, std::int64_t now,
                    int maxClockSkew) {
    Krb5EncType etype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t kvno = 0;
    std::vector<std::uint8_t> cipher;
    if (!Asn1Der::parseEncryptedData(value.data(), value.size(), etype, kvno, cipher)) return false;
    const auto opened = Krb5Crypto::decrypt(key, cipher, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    if (!opened) return false;
    std::int64_t stamp = 0;
    std::uint32_t usec = 0;
    if (!Asn1Der::parsePaEncTimestamp(opened.plain.data(), opened.plain.size(), stamp, usec)) return false;
    std::int64_t delta = now - stamp;
    if (delta < 0) delta = -delta;
    return delta <= maxClockSkew;
}

}  // namespace

// What the steps of one AS exchange hand on to each other.
struct Krb5KDC::AsState {
    Krb5KdcReq request;
    std::string realmName;
    RealmInfo* realm = nullptr;
    Krb5EncType etype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    Krb5Principal client;  // the request's cname in the request realm
    uuid::uuid clientId;
    LongTermKeys clientKeys;                  // every key of the client, with their salt
    wirelay::secret_bytes clientKey;          // the one for etype; wiped with the state
};

Krb5KDC::Bytes Krb5KDC::handleStandardAsReq(const std::uint8_t* data, std::size_t len) {
    // No KDC-wide lock: exchanges run in parallel on the I/O threads (see
    // kdc.h, Threads).
    AsState as;
    if (auto refused = parseAsRequest(data, len, as)) return std::move(*refused);
    if (auto refused = lookUpAsClient(as)) return std::move(*refused);
    if (auto refused = preauthenticate(as)) return std::move(*refused);
    return issueAsReply(as);
}

std::optional<Krb5KDC::Bytes> Krb5KDC::parseAsRequest(const std::uint8_t* data, std::size_t len, AsState& as) {
    if (!Asn1Der::parseKdcReq(data, len, as.request))
        return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::MALFORMED_AS_REQ, defaultErrorRealm(),
                                  kdctext::KRBTGT, "");
    as.realmName = as.request.sname.realm;
    if (as.request.pvno != 5)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_BAD_PVNO, kdctext::BAD_PVNO, as.realmName, kdctext::KRBTGT,
                                  "");
    as.realm = resolveRealm(as.realmName);
    if (as.realm == nullptr || as.realm->backend == nullptr)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_REALM + as.realmName,
                                  as.realmName, kdctext::KRBTGT, "");
    as.etype = Krb5Crypto::selectEncType(as.request.etypes);
    // The request record carries the body realm in both principals.
    as.client = as.request.cname;
    as.client.realm = as.realmName;
    return std::nullopt;
}

std::optional<Krb5KDC::Bytes> Krb5KDC::lookUpAsClient(AsState& as) {
    const Krb5Principal& client = as.client;
    AuthBackend& db = *as.realm->backend;
    uuid::uuid& id = as.clientId;
    LongTermKeys& key = as.clientKeys;
    bool found = false;
    // Every look-up of the exchange under one shared guard: they see one
    // state of the database. A key that must be derived is derived later,
    // after the guard, and only when the request needs it.
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    switch (client.nameType) {
        case Krb5PrincipalType::NT_SRV_INST:
        case Krb5PrincipalType::NT_SRV_HST:
            found = lookupService(db, client, id, key) || lookupClient(db, client, id, key);
            break;
        case Krb5PrincipalType::NT_PRINCIPAL:
        case Krb5PrincipalType::NT_ENTERPRISE:
            if (client.instance.empty())
                found = lookupUser(db, client, id, key);
            else
                found = lookupService(db, client, id, key) || lookupClient(db, client, id, key) ||
                        lookupUser(db, client, id, key);
            break;
        default:
            found = lookupUser(db, client, id, key) || lookupService(db, client, id, key) ||
                    lookupClient(db, client, id, key);
            break;
    }
    if (found) return std::nullopt;
    return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN,
                              kdctext::PRINCIPAL_NOT_FOUND + client.toString(), as.realmName, kdctext::KRBTGT, "");
}

std::optional<Krb5KDC::Bytes> Krb5KDC::preauthenticate(AsState& as) {
    if (as.request.padata.empty()) return preauthRequired(as, kdctext::PREAUTH_REQUIRED);

    const std::int64_t checkTime = now();
    bool seen = false;
    bool valid = false;
    const bool readable = walkPaData(as.request.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type != PA_ENC_TIMESTAMP || value.empty()) return;
        seen = true;
        if (as.clientKey.empty()) as.clientKey = as.clientKeys.keyOrStrongest(as.etype);
        if (!valid && timestampValid(value, as.clientKey, checkTime, maxClockSkew)) valid = true;
    });
    if (readable && valid) return std::nullopt;
    // As MIT's KDC does, the refusal says again which enctype and salt the
    // key is made with, so a client that tried another salt can retry once.
    if (readable && seen)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_PREAUTH_FAILED, kdctext::PREAUTH_FAILED, as.realmName,
                                  kdctext::KRBTGT, "",
                                  Asn1Der::encodeSequence(Asn1Der::encodePaData(
                                      PA_ETYPE_INFO2, Asn1Der::encodeEtypeInfo2(as.etype, as.clientKeys.salt()))));
    return preauthRequired(as, kdctext::ADDITIONAL_PREAUTH);
}

// KDC_ERR_PREAUTH_REQUIRED: the methods offered (PA-ENC-TIMESTAMP) and the
// enctype and salt to derive the key with (PA-ETYPE-INFO2): the salt the
// client's keys were made with (a user's standard keys keep theirs).
Krb5KDC::Bytes Krb5KDC::preauthRequired(const AsState& as, const char* eText) {
    Bytes methods = Asn1Der::encodePaData(PA_ENC_TIMESTAMP, {});
    const Bytes info =
        Asn1Der::encodePaData(PA_ETYPE_INFO2, Asn1Der::encodeEtypeInfo2(as.etype, as.clientKeys.salt()));
    methods.insert(methods.end(), info.begin(), info.end());
    return buildStandardError(Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED, eText, as.realmName, kdctext::KRBTGT,
                              as.realmName, Asn1Der::encodeSequence(methods));
}

Krb5KDC::Bytes Krb5KDC::issueAsReply(AsState& as) {
    const Krb5KdcReq& request = as.request;
    const std::int64_t issued = now();
    std::int64_t endtime = issued + ticketLifetime;
    if (request.till != 0 && request.till < endtime) endtime = request.till;
    std::uint32_t flags = (request.kdcOptions & krb5flags::FORWARDABLE) | krb5flags::INITIAL | krb5flags::PRE_AUTHENT;
    std::int64_t renewTill = 0;
    if (request.kdcOptions & krb5flags::RENEWABLE) {
        flags |= krb5flags::RENEWABLE;
        renewTill = issued + renewableLifetime;
        if (request.rtime > 0 && request.rtime < renewTill) renewTill = request.rtime;
    }

    TicketGrant grant;
    grant.client = as.client;
    grant.server = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, as.realmName, kdctext::KRBTGT, as.realmName);
    grant.sessionKey = Krb5Crypto::generateSessionKey(as.etype);
    grant.flags = flags;
    grant.authtime = issued;
    grant.starttime = issued;
    grant.endtime = endtime;
    grant.renewTill = renewTill;
    ReplySeal seal{as.realm->ticketKey, as.etype, as.clientKey, as.etype, Krb5KeyUsage::AS_REP_ENC_PART, true};
    seal.ticketKvno = as.realm->ticketKvno;
    return Asn1Der::encodeKdcRep(sealKdcReply(grant, request.nonce, seal));
}

}  // namespace ombrel
