// Krb5KDC: the Ticket-Granting Service exchange and cross-realm referrals.
//
// A TGS-REQ carries an AP-REQ (PA-TGS-REQ) with a ticket-granting ticket:
// either a local TGT of realm T sealed with T's ticket key, or a referral
// ticket krbtgt/I@T sealed with the key T and I share. Once the ticket and
// its authenticator check out, the KDC issues a service ticket from the
// requested realm's database, or, for a realm that another KDC realm serves,
// a referral ticket towards it.

#include <algorithm>
#include <cstdlib>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_log.h"
#include "krb5/kdc_reply.h"
#include "krb5/long_term_keys.h"
#include "krb5/padata_walk.h"
#include "platform/diag/diag.h"
#include "platform/wirelay/crypto/secret_bytes.h"
#include "store/backend.h"

namespace ombrel {

namespace {

constexpr std::int32_t PA_TGS_REQ = 1;

// Flags a service ticket takes over from its TGT, and those of a referral.
constexpr std::uint32_t KEPT_SERVICE_FLAGS = krb5flags::FORWARDABLE | krb5flags::RENEWABLE;

// renew-till of a new ticket: never later than the TGT's (a TGT without
// renew-till, 0, gives none).
std::int64_t earlierRenewTill(std::int64_t limit, std::int64_t tgtRenewTill) {
    return std::min(limit, tgtRenewTill);
}

// Seals a TGS-REP for `grant` (cname and authtime from the TGT): the ticket
// under serverKey, the reply part under the TGT session key.
Krb5KdcRep sealTgsReply(const Krb5KdcReq& request, const Krb5EncTicketPart& tgt, TicketGrant grant,
                        const std::vector<std::uint8_t>& serverKey, Krb5EncType etype, std::int32_t serverKvno = 1) {
    grant.client = tgt.cname;
    grant.authtime = tgt.authtime;
    ReplySeal seal{serverKey, etype, tgt.key.keyvalue, etype, Krb5KeyUsage::TGS_REP_ENC_PART, false};
    seal.ticketKvno = serverKvno;
    return sealKdcReply(grant, request.nonce, seal);
}

// Opens a ticket sealed with one version of `keys`: the version the ticket
// names first, then the other still-usable ones.
Krb5Crypto::Decrypted openTicket(const KeySet& keys, const Krb5Ticket& ticket, std::int64_t now) {
    Krb5Crypto::Decrypted opened(Krb5Crypto::Decrypted::Failure::BadIntegrity);
    for (const KeyVersion* version : keys.candidates(ticket.encKvno, now)) {
        opened = Krb5Crypto::decrypt(version->key, ticket.encCipher, Krb5KeyUsage::KDC_REP_TICKET);
        if (opened) break;
    }
    return opened;
}

}  // namespace

Krb5KDC::Bytes Krb5KDC::handleStandardTgsReq(const std::uint8_t* data, std::size_t len) {
    // No KDC-wide lock: exchanges run in parallel on the I/O threads (see
    // kdc.h, Threads).

    Krb5KdcReq request;
    if (!Asn1Der::parseKdcReq(data, len, request))
        return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::MALFORMED_TGS_REQ, defaultErrorRealm(),
                                  kdctext::KRBTGT, "");
    const std::string serviceRealm = request.sname.realm;
    if (request.pvno != 5)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_BAD_PVNO, kdctext::BAD_PVNO, serviceRealm, kdctext::KRBTGT,
                                  "");

    auto fail = [&](Krb5ErrorCode code, const std::string& text) {
        return buildStandardError(code, text, serviceRealm, request.sname.name, request.sname.instance);
    };

    // PA-TGS-REQ: the last AP-REQ that parses wins.
    Krb5ApReq apReq;
    bool haveApReq = false;
    walkPaData(request.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type != PA_TGS_REQ || value.empty()) return;
        Krb5ApReq parsed;
        if (Asn1Der::parseApReq(value.data(), value.size(), parsed)) {
            apReq = std::move(parsed);
            haveApReq = true;
        }
    });
    if (!haveApReq) return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::NO_PA_TGS_REQ);

    // Which key opens the ticket.
    const Krb5Principal& ticketName = apReq.ticket.sname;
    const std::string& tgtRealm = ticketName.realm;
    const bool crossRealm =
        ticketName.name == kdctext::KRBTGT && !ticketName.instance.empty() && ticketName.instance != tgtRealm;
    const KeySet* ticketKeys = nullptr;
    if (crossRealm) {
        const CrossRealmKey* shared = findCrossRealmKey(tgtRealm, ticketName.instance);
        if (shared == nullptr)
            return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN,
                        kdctext::NO_CROSS_REALM_TRUST + tgtRealm + " -> " + ticketName.instance);
        ticketKeys = &shared->keys;
    } else {
        RealmInfo* realm = resolveRealm(tgtRealm);
        if (realm == nullptr || realm->backend == nullptr)
            return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_TGT_REALM + tgtRealm);
        ticketKeys = &realm->ticketKeys;
    }

    const auto ticketPlain = openTicket(*ticketKeys, apReq.ticket, now());
    if (!ticketPlain) return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::TGT_DECRYPTION_FAILED);
    Krb5EncTicketPart tgt;
    if (!Asn1Der::parseEncTicketPart(ticketPlain.plain.data(), ticketPlain.plain.size(), tgt))
        return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::CANNOT_DECODE_TGT);
    currentRequestNote().client = tgt.cname.toString();  // for the request log

    const std::int64_t issued = now();
    if (issued > tgt.endtime) return fail(Krb5ErrorCode::KRB_AP_ERR_TKT_EXPIRED, kdctext::TGT_EXPIRED);
    if (issued < tgt.starttime - maxClockSkew)
        return fail(Krb5ErrorCode::KRB_AP_ERR_TKT_NYV, kdctext::TGT_NOT_YET_VALID);

    const auto authPlain =
        Krb5Crypto::decrypt(tgt.key.keyvalue, apReq.authCipher, Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    if (!authPlain) return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::AUTH_DECRYPTION_FAILED);
    Krb5Authenticator authenticator;
    if (!Asn1Der::parseAuthenticator(authPlain.plain.data(), authPlain.plain.size(), authenticator))
        return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::CANNOT_DECODE_AUTH);

    if (std::llabs(issued - authenticator.ctime) > maxClockSkew)
        return fail(Krb5ErrorCode::KRB_AP_ERR_SKEW, kdctext::CLOCK_SKEW);
    if (authenticator.cname.name != tgt.cname.name || authenticator.cname.realm != tgt.cname.realm)
        return fail(Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::AUTH_MISMATCH);

    const Krb5EncType etype = Krb5Crypto::selectEncType(request.etypes);

    if (!crossRealm && serviceRealm != tgtRealm) return buildCrossRealmReferral(request, tgt, serviceRealm, etype);

    RealmInfo* realm = resolveRealm(serviceRealm);
    if (realm == nullptr || realm->backend == nullptr) {
        if (serviceRealm == tgtRealm)
            return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_SERVICE_REALM + serviceRealm);
        return buildCrossRealmReferral(request, tgt, serviceRealm, etype);
    }

    AuthBackend& db = *realm->backend;
    const Krb5Principal& service = request.sname;
    uuid::uuid serviceId;
    LongTermKeys serviceKeys;
    {
        // The look-ups under one shared guard see one state of the
        // database; a key to derive is derived after it.
        AuthBackend::Guard guard(db, AuthBackend::Shared);
        if (!lookupService(db, service, serviceId, serviceKeys) && !lookupClient(db, service, serviceId, serviceKeys) &&
            !lookupUser(db, service, serviceId, serviceKeys))
            return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::SERVICE_NOT_FOUND + service.toString());
    }
    // The key tickets are sealed with, as the single-key look-ups choose it.
    const wirelay::secret_bytes serviceKey = serviceKeys.keyOrStrongest(Krb5EncType::AES256_CTS_HMAC_SHA1_96);

    // Service ticket.
    const Krb5SessionKey sessionKey = Krb5Crypto::generateSessionKey(etype);
    std::int64_t endtime = issued + ticketLifetime;
    if (request.till != 0 && request.till < endtime) endtime = request.till;
    endtime = std::min(endtime, tgt.endtime);
    const std::uint32_t flags = (tgt.flags & KEPT_SERVICE_FLAGS) | krb5flags::PRE_AUTHENT;
    const std::int64_t renewTill = earlierRenewTill(issued + renewableLifetime, tgt.renewTill);

    TicketGrant grant;
    grant.server = service;
    grant.sessionKey = sessionKey;
    grant.flags = flags;
    grant.transited = tgt.transited;
    grant.starttime = issued;
    grant.endtime = endtime;
    grant.renewTill = renewTill;
    return Asn1Der::encodeKdcRep(sealTgsReply(request, tgt, grant, serviceKey, etype));
}

Krb5KDC::Bytes Krb5KDC::buildCrossRealmReferral(const Krb5KdcReq& request, const Krb5EncTicketPart& tgt,
                                                const std::string& targetRealm, Krb5EncType etype) {
    const std::string& clientRealm = tgt.cname.realm;
    const CrossRealmKey* shared = findCrossRealmKey(clientRealm, targetRealm);
    if (shared == nullptr)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::NO_TRUST_PATH + targetRealm,
                                  clientRealm, kdctext::KRBTGT, targetRealm);

    const std::int64_t issued = now();
    std::int64_t endtime = issued + ticketLifetime;
    if (request.till != 0 && request.till < endtime) endtime = request.till;
    endtime = std::min(endtime, tgt.endtime);

    Krb5SessionKey sessionKey;
    sessionKey.enctype = etype;
    sessionKey.keyvalue = Krb5Crypto::randomBytes(Krb5Crypto::keyLength(etype));

    const std::string transited = tgt.transited.empty() ? clientRealm : tgt.transited + "," + clientRealm;
    const std::uint32_t flags =
        (tgt.flags & krb5flags::FORWARDABLE) | krb5flags::RENEWABLE | krb5flags::PRE_AUTHENT;
    const std::int64_t renewTill = earlierRenewTill(issued + renewableLifetime, tgt.renewTill);
    const Krb5Principal referral(Krb5PrincipalType::NT_SRV_INST, clientRealm, kdctext::KRBTGT, targetRealm);

    TicketGrant grant;
    grant.server = referral;
    grant.sessionKey = sessionKey;
    grant.flags = flags;
    grant.transited = transited;
    grant.starttime = issued;
    grant.endtime = endtime;
    grant.renewTill = renewTill;
    const Krb5KdcRep reply = sealTgsReply(request, tgt, grant, shared->key, etype, shared->kvno);

    diag::emit("kdc", "KDC: cross-realm referral " + clientRealm + " -> " + targetRealm + " for client " +
                          tgt.cname.toString());
    return Asn1Der::encodeKdcRep(reply);
}

}  // namespace ombrel
