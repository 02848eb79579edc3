// Krb5KDC: the Authentication Service exchange. An AS-REQ with a valid
// encrypted timestamp (PA-ENC-TIMESTAMP) gets an AS-REP holding an initial
// ticket for the requested server: the realm's ticket-granting service
// krbtgt/REALM@REALM (sealed with the realm's ticket key), or a service of
// the realm (kinit -S, kpasswd's kadmin/changepw), sealed with that
// service's strongest key. The reply part is sealed with the client's
// long-term key.
//
// The exchange runs in five steps, each of which may end it with a
// KRB-ERROR: parse (the request and its realm), look-up of the client (its
// record, keys and the reply enctype), look-up of the server (its key and the
// session enctype), pre-authentication (the encrypted timestamp) and issue
// (times, flags, the ticket and the sealed reply).
//
// A principal resolves by its whole name (principal_lookup.cpp): a
// one-component name is a user or a client; NAME/HOST is a service or a
// client's host/NAME. Names of three or more components are refused.

#include <algorithm>
#include <vector>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_reply.h"
#include "platform/wirelay/crypto/secret_bytes.h"
#include "store/backend.h"

namespace ombrel {

namespace {

constexpr std::int32_t PA_ENC_TIMESTAMP = 2;
constexpr std::int32_t PA_ETYPE_INFO2 = 19;

// Options that only a TGS request may carry.
constexpr std::uint32_t TGS_ONLY_OPTIONS = kdcopt::FORWARDED | kdcopt::PROXY | kdcopt::RENEW | kdcopt::VALIDATE |
                                           kdcopt::ENC_TKT_IN_SKEY | kdcopt::CNAME_IN_ADDL_TKT;

}  // namespace

// What the steps of one AS exchange hand on to each other.
struct Krb5KDC::AsState {
    Krb5KdcReq request;
    std::string realmName;
    RealmInfo* realm = nullptr;
    Krb5Principal client;  // the request's cname in the request realm
    uuid::uuid clientId;
    LongTermKeys clientKeys;  // every key of the client, with their salt
    Krb5EncType replyEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    wirelay::secret_bytes clientKey;  // the one for replyEtype, made when first needed; wiped with the state
    ServerKeys server;
    Krb5EncType sessionEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

    // The requested enctypes the client has keys for, in the client's order.
    std::vector<Krb5EncType> clientEnctypes() const {
        std::vector<Krb5EncType> out;
        for (Krb5EncType e : request.etypes)
            if (Krb5Crypto::isSupported(e) && clientKeys.has(e) &&
                std::find(out.begin(), out.end(), e) == out.end())
                out.push_back(e);
        return out;
    }
};

Krb5KDC::Bytes Krb5KDC::handleStandardAsReq(const std::uint8_t* data, std::size_t len) {
    // No KDC-wide lock: exchanges run in parallel on the I/O threads (see
    // kdc.h, Threads).
    AsState as;
    if (auto refused = parseAsRequest(data, len, as)) return std::move(*refused);
    {
        // The client's and the server's look-ups under one Shared guard: both
        // come from one state of the realm's database. Keys are made after it.
        AuthBackend::Guard guard(*as.realm->backend, AuthBackend::Shared);
        if (auto refused = lookUpAsClient(as)) return std::move(*refused);
        if (auto refused = lookUpAsServer(as)) return std::move(*refused);
    }
    if (auto refused = chooseAsServerKey(as)) return std::move(*refused);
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
    // The request record carries the body realm in both principals.
    as.client = as.request.cname;
    as.client.realm = as.realmName;
    if (as.request.cnameDropped > 0)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN,
                                  kdctext::NAME_TOO_LONG + as.client.toString() + " and more", as.realmName,
                                  kdctext::KRBTGT, "");
    return std::nullopt;
}

std::optional<Krb5KDC::Bytes> Krb5KDC::lookUpAsClient(AsState& as) {
    const Krb5Principal& client = as.client;
    AuthBackend& db = *as.realm->backend;
    uuid::uuid& id = as.clientId;
    LongTermKeys& keys = as.clientKeys;
    // Every look-up of the exchange under one shared guard: they see one
    // state of the database. A key that must be derived is derived later,
    // after the guard, and only when the request needs it.
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    const bool found = lookupRequestClient(db, client, id, keys);
    if (!found)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN,
                                  kdctext::PRINCIPAL_NOT_FOUND + client.toString(), as.realmName, kdctext::KRBTGT,
                                  "");
    const std::vector<Krb5EncType> usable = as.clientEnctypes();
    if (!usable.empty()) {
        as.replyEtype = usable.front();
        return std::nullopt;
    }
    return buildStandardError(Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP, as.realmName,
                              kdctext::KRBTGT, "");
}

Krb5KDC::Bytes Krb5KDC::unknownAsServer(const AsState& as) {
    const Krb5Principal& sname = as.request.sname;
    Krb5Principal named = sname;
    named.realm = as.realmName;
    return buildStandardError(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::SERVICE_NOT_FOUND + named.toString(),
                              as.realmName, sname.name, sname.instance);
}

std::optional<Krb5KDC::Bytes> Krb5KDC::lookUpAsServer(AsState& as) {
    // No sname at all: the realm's ticket-granting service, as before.
    Krb5Principal wanted = as.request.sname;
    if (wanted.name.empty())
        wanted = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, as.realmName, kdctext::KRBTGT, as.realmName);
    if (as.request.snameDropped > 0) return unknownAsServer(as);
    AuthBackend::Guard guard(*as.realm->backend, AuthBackend::Shared);
    if (!findServer(*as.realm, as.realmName, wanted, as.server)) return unknownAsServer(as);
    return std::nullopt;
}

std::optional<Krb5KDC::Bytes> Krb5KDC::chooseAsServerKey(AsState& as) {
    // A service's key derived from its secret is made here, after the guard.
    if (!as.server.chooseTicketKey()) return unknownAsServer(as);
    const auto session =
        firstCommonEnctype(as.request.etypes, [&](Krb5EncType e) { return as.server.supportsSession(e); });
    if (!session)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP, as.realmName,
                                  kdctext::KRBTGT, "");
    as.sessionEtype = *session;
    return std::nullopt;
}

std::optional<Krb5KDC::Bytes> Krb5KDC::preauthenticate(AsState& as) {
    if (as.request.padata.empty()) return preauthRequired(as, kdctext::PREAUTH_REQUIRED);

    const std::int64_t checkTime = now();
    bool seen = false;
    bool valid = false;
    const bool readable = walkPaData(as.request.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type != PA_ENC_TIMESTAMP || value.empty()) return;
        seen = true;
        if (valid) return;
        // The timestamp is sealed with the client's key of the enctype it names.
        Krb5EncType etype = as.replyEtype;
        std::uint32_t kvno = 0;
        Bytes cipher;
        if (!Asn1Der::parseEncryptedData(value.data(), value.size(), etype, kvno, cipher)) return;
        if (!Krb5Crypto::isSupported(etype) || !as.clientKeys.has(etype)) return;
        std::optional<wirelay::secret_bytes> other;
        if (etype == as.replyEtype) {
            if (as.clientKey.empty()) as.clientKey = as.clientKeys.key(as.replyEtype).value_or(wirelay::secret_bytes{});
        } else {
            other = as.clientKeys.key(etype);
            if (!other) return;
        }
        const auto& key = other ? *other : as.clientKey;
        const auto opened = Krb5Crypto::decrypt(etype, key, cipher, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
        if (!opened) return;
        std::int64_t stamp = 0;
        std::uint32_t usec = 0;
        if (!Asn1Der::parsePaEncTimestamp(opened.plain.data(), opened.plain.size(), stamp, usec)) return;
        const std::int64_t delta = checkTime > stamp ? checkTime - stamp : stamp - checkTime;
        valid = delta <= maxClockSkew;
    });
    if (readable && valid) {
        if (as.clientKey.empty()) as.clientKey = as.clientKeys.key(as.replyEtype).value_or(wirelay::secret_bytes{});
        if (as.clientKey.size() != Krb5Crypto::keyLength(as.replyEtype))
            return buildStandardError(Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP, as.realmName,
                                      kdctext::KRBTGT, "");
        return std::nullopt;
    }
    // As MIT's KDC does, the refusal says again which enctypes and salt the
    // keys are made with, so a client that tried another salt can retry once.
    if (readable && seen)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_PREAUTH_FAILED, kdctext::PREAUTH_FAILED, as.realmName,
                                  kdctext::KRBTGT, "",
                                  Asn1Der::encodeSequence(Asn1Der::encodePaData(
                                      PA_ETYPE_INFO2,
                                      Asn1Der::encodeEtypeInfo2(as.clientEnctypes(), as.clientKeys.salt()))));
    return preauthRequired(as, kdctext::ADDITIONAL_PREAUTH);
}

// KDC_ERR_PREAUTH_REQUIRED: the methods offered (PA-ENC-TIMESTAMP) and, in
// PA-ETYPE-INFO2, the requested enctypes the client has keys for, in the
// client's order, with the salt its keys were made with (a user's standard
// keys keep theirs).
Krb5KDC::Bytes Krb5KDC::preauthRequired(const AsState& as, const char* eText) {
    Bytes methods = Asn1Der::encodePaData(PA_ENC_TIMESTAMP, {});
    const Bytes info =
        Asn1Der::encodePaData(PA_ETYPE_INFO2, Asn1Der::encodeEtypeInfo2(as.clientEnctypes(), as.clientKeys.salt()));
    methods.insert(methods.end(), info.begin(), info.end());
    return buildStandardError(Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED, eText, as.realmName, kdctext::KRBTGT,
                              as.realmName, Asn1Der::encodeSequence(methods));
}

Krb5KDC::Bytes Krb5KDC::issueAsReply(AsState& as) {
    const Krb5KdcReq& request = as.request;
    const std::uint32_t options = request.kdcOptions;
    auto refuse = [&](Krb5ErrorCode code, const char* text) {
        return buildStandardError(code, text, as.realmName, kdctext::KRBTGT, "");
    };
    const std::int64_t issued = now();

    if (options & TGS_ONLY_OPTIONS) return refuse(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::TGS_ONLY_OPTION);
    if (options & (kdcopt::POSTDATED | kdcopt::ALLOW_POSTDATE))
        return refuse(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NO_POSTDATE);
    if (request.from > issued + maxClockSkew)
        return refuse(Krb5ErrorCode::KDC_ERR_CANNOT_POSTDATE, kdctext::CANNOT_POSTDATE);

    std::int64_t endtime = issued + ticketLifetime;
    const bool tillBeyondLife = request.till == 0 || request.till > endtime;
    if (request.till != 0 && request.till < endtime) endtime = request.till;

    std::uint32_t flags = krb5flags::INITIAL | krb5flags::PRE_AUTHENT;
    if ((options & kdcopt::FORWARDABLE) && allowForwardable) flags |= krb5flags::FORWARDABLE;
    if ((options & kdcopt::PROXIABLE) && allowProxiable) flags |= krb5flags::PROXIABLE;

    // Renewable when asked for; RENEWABLE-OK turns a request for a longer
    // life than the realm gives into a renewable ticket up to that time.
    std::int64_t renewTill = 0;
    if (renewableLifetime > 0) {
        const std::int64_t limit = issued + renewableLifetime;
        if (options & kdcopt::RENEWABLE) {
            renewTill = limit;
            if (request.rtime > 0 && request.rtime < renewTill) renewTill = request.rtime;
        } else if ((options & kdcopt::RENEWABLE_OK) && tillBeyondLife) {
            renewTill = request.till == 0 ? limit : std::min(limit, request.till);
        }
        if (renewTill != 0) flags |= krb5flags::RENEWABLE;
    }

    TicketGrant grant;
    grant.client = as.client;
    grant.server = as.server.principal;
    grant.sessionKey = Krb5Crypto::generateSessionKey(as.sessionEtype);
    grant.flags = flags;
    grant.authtime = issued;
    grant.starttime = issued;
    grant.endtime = endtime;
    grant.renewTill = renewTill;
    grant.addresses = request.addresses;
    ReplySeal seal{as.server.ticketKey, as.server.ticketEtype,   as.clientKey,
                   as.replyEtype,       Krb5KeyUsage::AS_REP_ENC_PART, true};
    seal.ticketKvno = as.server.ticketKvno;
    return Asn1Der::encodeKdcRep(sealKdcReply(grant, request.nonce, seal));
}

}  // namespace ombrel
