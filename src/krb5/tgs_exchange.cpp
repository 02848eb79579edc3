// Krb5KDC: the Ticket-Granting Service exchange and cross-realm referrals.
//
// A TGS-REQ carries an AP-REQ (PA-TGS-REQ) with a ticket-granting ticket:
// either a local TGT of realm T sealed with T's ticket key, or a referral
// ticket krbtgt/I@T sealed with the key T and I share. The authenticator
// must be fresh (within the clock skew, never seen before), name the
// ticket's client, and carry a keyed checksum over the request body (key
// usage 6, under the TGT session key), so a captured authenticator cannot
// be replayed or put in front of another request.
//
// Then, by the request's options and server:
//   RENEW              the TGT again with a new session key and end time;
//   krbtgt/B           a cross-realm TGT for a trusted realm B;
//   a service          its ticket from the request realm's database, or,
//                      asked with canonicalize or as NT-SRV-HST, a referral
//                      TGT towards the served realm that holds it;
//   another realm B    (our own client's form) a referral TGT towards B.
// FORWARDED and PROXY issue forwarded and proxy tickets from forwardable
// and proxiable TGTs. Postdating, validation, user-to-user and S4U are not
// offered (KDC_ERR_BADOPTION). The reply is sealed with the authenticator's
// subkey when it has one (key usage 9), else with the TGT session key (8).

#include <algorithm>
#include <cstdlib>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_log.h"
#include "krb5/kdc_reply.h"
#include "krb5/long_term_keys.h"
#include "platform/diag/diag.h"
#include "platform/wirelay/crypto/secret_bytes.h"
#include "store/backend.h"

namespace ombrel {

namespace {

constexpr std::int32_t PA_TGS_REQ = 1;
// Protocol transition (S4U2Self) asks with one of these.
constexpr std::int32_t PA_FOR_USER = 129;
constexpr std::int32_t PA_S4U_X509_USER = 130;

// Ticket flags a new ticket takes over from its TGT.
constexpr std::uint32_t KEPT_FLAGS =
    krb5flags::FORWARDABLE | krb5flags::PROXIABLE | krb5flags::FORWARDED | krb5flags::PROXY;

bool isTicketGranting(const Krb5Principal& p) { return p.name == kdctext::KRBTGT && !p.instance.empty(); }

// Opens a ticket sealed with one version of `keys`: the version the ticket
// names first, then the other still-usable ones.
Krb5Crypto::Decrypted openTicket(const KeySet& keys, const Krb5Ticket& ticket, std::int64_t now) {
    Krb5Crypto::Decrypted opened(Krb5Crypto::Decrypted::Failure::BadIntegrity);
    for (const KeyVersion* version : keys.candidates(ticket.encKvno, now)) {
        opened = Krb5Crypto::decrypt(REALM_KEY_ENCTYPE, version->key, ticket.encCipher, Krb5KeyUsage::KDC_REP_TICKET);
        if (opened) break;
    }
    return opened;
}

// Whether the TGT's client still has its record in the directory of its
// realm, found by the rule the AS found it with. A client of a realm this
// KDC does not serve has no record here to check.
bool clientStillListed(Krb5KDC& kdc, const Krb5Principal& client) {
    RealmInfo* realm = kdc.resolveRealm(client.realm);
    if (realm == nullptr || realm->backend == nullptr) return true;
    AuthBackend& db = *realm->backend;
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    uuid::uuid id;
    LongTermKeys keys;  // derived only when asked for: none is here
    return kdc.lookupRequestClient(db, client, id, keys);
}

}  // namespace

// What the steps of one TGS exchange hand on to each other.
struct Krb5KDC::TgsState {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    Krb5KdcReq request;
    std::string serviceRealm;  // the request realm
    Krb5ApReq apReq;
    bool s4u = false;
    std::string tgtRealm;  // the TGT's sname realm T
    bool crossRealm = false;
    // The current version of the key set that opened the TGT (a renewed
    // ticket is sealed with it).
    wirelay::secret_bytes ticketKey;
    std::int32_t ticketKvno = 1;
    Krb5EncTicketPart tgt;
    Krb5Authenticator authenticator;
    std::int64_t issued = 0;
    // The reply key: the subkey when the authenticator has one.
    Krb5SessionKey replyKey;
    Krb5KeyUsage replyUsage = Krb5KeyUsage::TGS_REP_ENC_PART;

    Bytes fail(Krb5KDC& kdc, Krb5ErrorCode code, const std::string& text) const {
        return kdc.buildStandardError(code, text, serviceRealm, request.sname.name, request.sname.instance);
    }
};

Krb5KDC::Bytes Krb5KDC::handleStandardTgsReq(const std::uint8_t* data, std::size_t len) {
    // No KDC-wide lock: exchanges run in parallel on the I/O threads (see
    // kdc.h, Threads).
    TgsState tgs;
    tgs.data = data;
    tgs.len = len;
    if (auto refused = openTgsTicket(tgs)) return std::move(*refused);
    if (auto refused = checkTgsAuthenticator(tgs)) return std::move(*refused);
    // A TGT outlives its client's record: once the user (or client, or
    // service) is removed, nothing more is issued on it, renewals included.
    if (!clientStillListed(*this, tgs.tgt.cname))
        return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN,
                        kdctext::PRINCIPAL_NOT_FOUND + tgs.tgt.cname.toString());
    return issueTgsReply(tgs);
}

std::optional<Krb5KDC::Bytes> Krb5KDC::openTgsTicket(TgsState& tgs) {
    Krb5KdcReq& request = tgs.request;
    if (!Asn1Der::parseKdcReq(tgs.data, tgs.len, request))
        return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::MALFORMED_TGS_REQ, defaultErrorRealm(),
                                  kdctext::KRBTGT, "");
    tgs.serviceRealm = request.sname.realm;
    if (request.pvno != 5)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_BAD_PVNO, kdctext::BAD_PVNO, tgs.serviceRealm,
                                  kdctext::KRBTGT, "");

    // PA-TGS-REQ: the last AP-REQ that parses wins.
    bool haveApReq = false;
    walkPaData(request.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type == PA_FOR_USER || type == PA_S4U_X509_USER) tgs.s4u = true;
        if (type != PA_TGS_REQ || value.empty()) return;
        Krb5ApReq parsed;
        if (Asn1Der::parseApReq(value.data(), value.size(), parsed)) {
            tgs.apReq = std::move(parsed);
            haveApReq = true;
        }
    });
    if (!haveApReq) return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::NO_PA_TGS_REQ);

    // Which key opens the ticket.
    const Krb5Principal& ticketName = tgs.apReq.ticket.sname;
    tgs.tgtRealm = ticketName.realm;
    tgs.crossRealm = isTicketGranting(ticketName) && ticketName.instance != tgs.tgtRealm;
    const KeySet* ticketKeys = nullptr;
    if (tgs.crossRealm) {
        const CrossRealmKey* shared = findCrossRealmKey(tgs.tgtRealm, ticketName.instance);
        if (shared == nullptr)
            return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN,
                            kdctext::NO_CROSS_REALM_TRUST + tgs.tgtRealm + " -> " + ticketName.instance);
        ticketKeys = &shared->keys;
        tgs.ticketKey = shared->key;
        tgs.ticketKvno = shared->kvno;
    } else {
        RealmInfo* realm = resolveRealm(tgs.tgtRealm);
        if (realm == nullptr || realm->backend == nullptr)
            return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_TGT_REALM + tgs.tgtRealm);
        ticketKeys = &realm->ticketKeys;
        tgs.ticketKey = realm->ticketKey;
        tgs.ticketKvno = realm->ticketKvno;
    }

    const auto opened = openTicket(*ticketKeys, tgs.apReq.ticket, now());
    if (!opened) return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::TGT_DECRYPTION_FAILED);
    if (!Asn1Der::parseEncTicketPart(opened.plain.data(), opened.plain.size(), tgs.tgt))
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::CANNOT_DECODE_TGT);
    currentRequestNote().client = tgs.tgt.cname.toString();  // for the request log
    // A TGT sealed by realm T (its own or a cross-realm one from T) speaks
    // for clients of T only: every realm here trusts the others directly, so
    // no ticket T issues names a client of another realm. T's keys are in
    // T's database (and those of the pairs it holds), so this is what keeps
    // whoever can read that database from passing as another realm's user.
    if (tgs.tgt.cname.realm != tgs.tgtRealm)
        return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_POLICY,
                        kdctext::FOREIGN_CLIENT_IN_TGT + tgs.tgtRealm + kdctext::FOREIGN_CLIENT_OF +
                            tgs.tgt.cname.realm);
    // A cross-realm TGT is good in the realm it is for, and only there.
    if (tgs.crossRealm && tgs.serviceRealm != ticketName.instance)
        return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_POLICY,
                        kdctext::CROSS_TGT_FOR + ticketName.instance + kdctext::CROSS_TGT_USED_IN + tgs.serviceRealm);

    tgs.issued = now();
    if (tgs.issued > tgs.tgt.endtime) return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_TKT_EXPIRED, kdctext::TGT_EXPIRED);
    if (tgs.issued < tgs.tgt.starttime - maxClockSkew)
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_TKT_NYV, kdctext::TGT_NOT_YET_VALID);
    return std::nullopt;
}

std::optional<Krb5KDC::Bytes> Krb5KDC::checkTgsAuthenticator(TgsState& tgs) {
    const Krb5SessionKey& sessionKey = tgs.tgt.key;
    const auto opened = Krb5Crypto::decrypt(sessionKey.enctype, sessionKey.keyvalue, tgs.apReq.authCipher,
                                            Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    if (!opened) return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::AUTH_DECRYPTION_FAILED);
    Krb5Authenticator& auth = tgs.authenticator;
    if (!Asn1Der::parseAuthenticator(opened.plain.data(), opened.plain.size(), auth))
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::CANNOT_DECODE_AUTH);

    if (std::llabs(tgs.issued - auth.ctime) > maxClockSkew)
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_SKEW, kdctext::CLOCK_SKEW);
    const Krb5Principal& owner = tgs.tgt.cname;
    if (auth.cname.name != owner.name || auth.cname.instance != owner.instance || auth.cname.realm != owner.realm)
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_BAD_INTEGRITY, kdctext::AUTH_MISMATCH);

    // The checksum binds the authenticator to this request body.
    if (auth.cksum.empty() || auth.cksumType != Krb5Crypto::checksumType(sessionKey.enctype))
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_INAPP_CKSUM, kdctext::INAPPROPRIATE_CHECKSUM);
    const std::uint8_t* body = nullptr;
    std::size_t bodyLen = 0;
    if (!Asn1Der::findKdcReqBody(tgs.data, tgs.len, body, bodyLen) ||
        !Krb5Crypto::verifyChecksum(sessionKey.enctype, sessionKey.keyvalue, std::span(body, bodyLen), auth.cksum,
                                    Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM))
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_MODIFIED, kdctext::CHECKSUM_MISMATCH);

    if (!tgsReplays.firstSeen(owner.toString(), auth.ctime, auth.cusec, auth.cksum, auth.ctime + maxClockSkew,
                              tgs.issued - maxClockSkew))
        return tgs.fail(*this, Krb5ErrorCode::KRB_AP_ERR_REPEAT, kdctext::REPLAY);

    if (!auth.subkey.keyvalue.empty()) {
        if (!Krb5Crypto::isSupported(auth.subkey.enctype) ||
            auth.subkey.keyvalue.size() != Krb5Crypto::keyLength(auth.subkey.enctype))
            return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP);
        tgs.replyKey = auth.subkey;
        tgs.replyUsage = Krb5KeyUsage::TGS_REP_ENC_PART_SUBKEY;
    } else {
        tgs.replyKey = sessionKey;
        tgs.replyUsage = Krb5KeyUsage::TGS_REP_ENC_PART;
    }
    return std::nullopt;
}

Krb5KDC::Bytes Krb5KDC::issueTgsReply(TgsState& tgs) {
    const Krb5KdcReq& request = tgs.request;
    const std::uint32_t options = request.kdcOptions;
    auto fail = [&](Krb5ErrorCode code, const std::string& text) { return tgs.fail(*this, code, text); };

    if (tgs.s4u || (options & kdcopt::CNAME_IN_ADDL_TKT)) return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NO_S4U);
    if (options & kdcopt::VALIDATE) return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NO_VALIDATE);
    if (options & (kdcopt::POSTDATED | kdcopt::ALLOW_POSTDATE))
        return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NO_POSTDATE);
    if (options & kdcopt::ENC_TKT_IN_SKEY) return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NO_USER_TO_USER);
    if (request.from > tgs.issued + maxClockSkew)
        return fail(Krb5ErrorCode::KDC_ERR_CANNOT_POSTDATE, kdctext::CANNOT_POSTDATE);
    if (request.snameDropped > 0)
        return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN,
                    kdctext::NAME_TOO_LONG + request.sname.toString() + " and more");

    if (options & kdcopt::RENEW) return renewTicket(tgs);

    const std::string& S = tgs.serviceRealm;
    const std::string& T = tgs.tgtRealm;
    // Our own client names the service's realm in the request; a local TGT
    // for another realm is referred there.
    if (!tgs.crossRealm && S != T) return crossRealmReferral(tgs, S);

    RealmInfo* realm = resolveRealm(S);
    if (realm == nullptr || realm->backend == nullptr) {
        if (S == T) return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_SERVICE_REALM + S);
        return crossRealmReferral(tgs, S);
    }

    // krbtgt/B@S: a cross-realm TGT for a realm S trusts.
    const Krb5Principal& sname = request.sname;
    if (isTicketGranting(sname) && sname.instance != S) {
        if (findCrossRealmKey(tgs.tgt.cname.realm, sname.instance) == nullptr)
            return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::SERVICE_NOT_FOUND + sname.toString());
        return crossRealmReferral(tgs, sname.instance);
    }

    ServerKeys server;
    bool found = false;
    {
        // The look-ups under one shared guard see one state of the
        // database; a key to derive is derived after it.
        AuthBackend::Guard guard(*realm->backend, AuthBackend::Shared);
        found = findServer(*realm, S, sname, server);
    }
    if (!found) {
        // RFC 6806: a service held by another served realm is referred there
        // when the client allows it (canonicalize) or names a host.
        if ((options & kdcopt::CANONICALIZE) || sname.nameType == Krb5PrincipalType::NT_SRV_HST) {
            const std::string holder = realmHoldingService(sname, tgs.tgt.cname.realm);
            if (!holder.empty() && holder != S) return crossRealmReferral(tgs, holder);
        }
        return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::SERVICE_NOT_FOUND + sname.toString());
    }
    if (!server.chooseTicketKey())
        return fail(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::SERVICE_NOT_FOUND + sname.toString());
    return issueTicket(tgs, server, tgs.tgt.transited);
}

// The ticket for `server`, with the options' forwarding and proxy rules,
// the TGT's life and renewal limits and the negotiated session enctype.
Krb5KDC::Bytes Krb5KDC::issueTicket(TgsState& tgs, ServerKeys& server, const std::string& transited) {
    const Krb5KdcReq& request = tgs.request;
    const Krb5EncTicketPart& tgt = tgs.tgt;
    const std::uint32_t options = request.kdcOptions;
    auto fail = [&](Krb5ErrorCode code, const std::string& text) { return tgs.fail(*this, code, text); };

    const auto session =
        firstCommonEnctype(request.etypes, [&](Krb5EncType e) { return server.supportsSession(e); });
    if (!session) return fail(Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP);

    std::uint32_t flags = (tgt.flags & KEPT_FLAGS) | krb5flags::PRE_AUTHENT;
    if (!allowForwardable) flags &= ~krb5flags::FORWARDABLE;
    if (!allowProxiable) flags &= ~krb5flags::PROXIABLE;
    std::vector<std::uint8_t> addresses = tgt.caddr;
    if (options & kdcopt::FORWARDED) {
        if (!(tgt.flags & krb5flags::FORWARDABLE))
            return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NOT_FORWARDABLE);
        if (!allowForwardable) return fail(Krb5ErrorCode::KDC_ERR_POLICY, kdctext::FORWARDING_REFUSED);
        flags |= krb5flags::FORWARDED;
        addresses = request.addresses;
    }
    if (options & kdcopt::PROXY) {
        if (!(tgt.flags & krb5flags::PROXIABLE)) return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NOT_PROXIABLE);
        if (!allowProxiable) return fail(Krb5ErrorCode::KDC_ERR_POLICY, kdctext::PROXYING_REFUSED);
        if (server.ticketGranting) return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::PROXY_FOR_TGS);
        flags |= krb5flags::PROXY;
        addresses = request.addresses;
    }
    // A forwardable ticket is forwardable further only when asked for.
    if (!(options & kdcopt::FORWARDABLE) && (options & kdcopt::FORWARDED)) flags &= ~krb5flags::FORWARDABLE;

    std::int64_t endtime = tgs.issued + ticketLifetime;
    if (request.till != 0 && request.till < endtime) endtime = request.till;
    endtime = std::min(endtime, tgt.endtime);
    // Renewable when the TGT is, never past its renew-till (nor an earlier
    // rtime the request asks for).
    std::int64_t renewTill = 0;
    if ((tgt.flags & krb5flags::RENEWABLE) && tgt.renewTill > 0 && renewableLifetime > 0) {
        renewTill = std::min<std::int64_t>(tgs.issued + renewableLifetime, tgt.renewTill);
        if ((options & kdcopt::RENEWABLE) && request.rtime > 0 && request.rtime < renewTill) renewTill = request.rtime;
        flags |= krb5flags::RENEWABLE;
    }

    TicketGrant grant;
    grant.client = tgt.cname;
    grant.server = server.principal;
    grant.sessionKey = Krb5Crypto::generateSessionKey(*session);
    grant.flags = flags;
    grant.transited = transited;
    grant.authtime = tgt.authtime;
    grant.starttime = tgs.issued;
    grant.endtime = endtime;
    grant.renewTill = renewTill;
    grant.addresses = std::move(addresses);
    ReplySeal seal{server.ticketKey, server.ticketEtype, tgs.replyKey.keyvalue, tgs.replyKey.enctype,
                   tgs.replyUsage,   false};
    seal.ticketKvno = server.ticketKvno;
    return Asn1Der::encodeKdcRep(sealKdcReply(grant, request.nonce, seal));
}

// RENEW: the presented ticket again, with a new session key, a start time of
// now and its original life, never past its renew-till.
Krb5KDC::Bytes Krb5KDC::renewTicket(TgsState& tgs) {
    const Krb5EncTicketPart& tgt = tgs.tgt;
    auto fail = [&](Krb5ErrorCode code, const std::string& text) { return tgs.fail(*this, code, text); };
    if (!(tgt.flags & krb5flags::RENEWABLE) || tgt.renewTill == 0)
        return fail(Krb5ErrorCode::KDC_ERR_BADOPTION, kdctext::NOT_RENEWABLE);
    if (tgs.issued > tgt.renewTill) return fail(Krb5ErrorCode::KRB_AP_ERR_TKT_EXPIRED, kdctext::RENEW_EXPIRED);

    const auto session = firstCommonEnctype(tgs.request.etypes, [](Krb5EncType) { return true; });
    if (!session) return fail(Krb5ErrorCode::KDC_ERR_ETYPE_NOSUPP, kdctext::ETYPE_NOSUPP);
    const std::int64_t start = tgt.starttime > 0 ? tgt.starttime : tgt.authtime;
    const std::int64_t life = std::max<std::int64_t>(tgt.endtime - start, 0);

    TicketGrant grant;
    grant.client = tgt.cname;
    grant.server = tgs.apReq.ticket.sname;
    grant.sessionKey = Krb5Crypto::generateSessionKey(*session);
    // Issued by the TGS now, so no longer an initial ticket.
    grant.flags = tgt.flags & ~krb5flags::INITIAL;
    grant.transited = tgt.transited;
    grant.authtime = tgt.authtime;
    grant.starttime = tgs.issued;
    grant.endtime = std::min(tgs.issued + life, tgt.renewTill);
    grant.renewTill = tgt.renewTill;
    grant.addresses = tgt.caddr;
    ReplySeal seal{tgs.ticketKey,    REALM_KEY_ENCTYPE, tgs.replyKey.keyvalue, tgs.replyKey.enctype,
                   tgs.replyUsage, false};
    seal.ticketKvno = tgs.ticketKvno;
    return Asn1Der::encodeKdcRep(sealKdcReply(grant, tgs.request.nonce, seal));
}

std::string Krb5KDC::realmHoldingService(const Krb5Principal& sname, const std::string& from) {
    for (auto& [name, info] : realms) {
        // The client's own realm is never a referral's target: the client
        // asks it with the TGT it has.
        if (name == from || info.backend == nullptr) continue;
        if (findCrossRealmKey(from, name) == nullptr) continue;
        ServerKeys candidate;
        AuthBackend::Guard guard(*info.backend, AuthBackend::Shared);
        if (findServer(info, name, sname, candidate) && !candidate.ticketGranting) return name;
    }
    return {};
}

Krb5KDC::Bytes Krb5KDC::crossRealmReferral(TgsState& tgs, const std::string& targetRealm) {
    // Every realm here trusts every other directly: a client's referrals come
    // from its own realm. One made from a cross-realm TGT would be sealed as
    // its client's realm's, on the word of whoever sealed that TGT.
    if (tgs.crossRealm)
        return tgs.fail(*this, Krb5ErrorCode::KDC_ERR_POLICY, kdctext::NO_ONWARD_REFERRAL + targetRealm);
    const Krb5EncTicketPart& tgt = tgs.tgt;
    const std::string& clientRealm = tgt.cname.realm;
    ServerKeys server;
    server.ticketGranting = true;
    server.ticketEtype = REALM_KEY_ENCTYPE;
    server.principal = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, clientRealm, kdctext::KRBTGT, targetRealm);
    const CrossRealmKey* shared = findCrossRealmKey(clientRealm, targetRealm);
    if (shared == nullptr)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_S_PRINCIPAL_UNKNOWN, kdctext::NO_TRUST_PATH + targetRealm,
                                  clientRealm, kdctext::KRBTGT, targetRealm);
    server.ticketKey = shared->key;
    server.ticketKvno = shared->kvno;
    const std::string transited = tgt.transited.empty() ? clientRealm : tgt.transited + "," + clientRealm;
    Bytes reply = issueTicket(tgs, server, transited);
    if (!reply.empty() && reply[0] != Asn1Der::TAG_KRB_ERROR)
        diag::emit("kdc", "KDC: cross-realm referral " + clientRealm + " -> " + targetRealm + " for client " +
                              tgt.cname.toString());
    return reply;
}

Krb5KDC::Bytes Krb5KDC::buildCrossRealmReferral(const Krb5KdcReq& request, const Krb5EncTicketPart& tgt,
                                                const std::string& targetRealm, Krb5EncType etype) {
    TgsState tgs;
    tgs.request = request;
    tgs.request.etypes = {etype};
    tgs.serviceRealm = request.sname.realm;
    tgs.tgt = tgt;
    tgs.issued = now();
    tgs.replyKey = tgt.key;
    return crossRealmReferral(tgs, targetRealm);
}

}  // namespace ombrel
