// Krb5KDC: the Authentication Service exchange. An AS-REQ with a valid
// encrypted timestamp (PA-ENC-TIMESTAMP) gets an AS-REP holding a
// ticket-granting ticket krbtgt/REALM@REALM sealed with the realm's ticket
// key; the reply part is sealed with the client's long-term key.

#include <cstdlib>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/padata_walk.h"

namespace ombrel {

namespace {

constexpr std::int32_t PA_ENC_TIMESTAMP = 2;
constexpr std::int32_t PA_ETYPE_INFO2 = 19;

enum class Preauth { Valid, Failed, Missing };

bool timestampValid(std::span<const std::uint8_t> value, const std::vector<std::uint8_t>& key, std::int64_t now,
                    int maxClockSkew) {
    Krb5EncType etype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t kvno = 0;
    std::vector<std::uint8_t> cipher;
    if (!Asn1Der::parseEncryptedData(value.data(), value.size(), etype, kvno, cipher)) return false;
    std::vector<std::uint8_t> plain;
    try {
        plain = Krb5Crypto::decrypt(key, cipher, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    } catch (const std::exception&) {
        return false;
    }
    std::int64_t stamp = 0;
    std::uint32_t usec = 0;
    if (!Asn1Der::parsePaEncTimestamp(plain.data(), plain.size(), stamp, usec)) return false;
    std::int64_t delta = now - stamp;
    if (delta < 0) delta = -delta;
    return delta <= maxClockSkew;
}

}  // namespace

Krb5KDC::Bytes Krb5KDC::preauthRequired(const Krb5KdcReq& request, const char* eText, Krb5EncType etype) {
    const std::string& realm = request.sname.realm;
    Krb5Error error;
    error.pvno = 5;
    error.msgType = krb5msg::KRB_ERROR;
    error.stime = now();
    error.susec = 0;
    error.errorCode = Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED;
    error.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, kdctext::KRBTGT, realm);
    error.eText = eText;
    Bytes methods = Asn1Der::encodePaData(PA_ENC_TIMESTAMP, {});
    Bytes info = Asn1Der::encodePaData(PA_ETYPE_INFO2, Asn1Der::encodeEtypeInfo2(etype, request.cname.salt()));
    methods.insert(methods.end(), info.begin(), info.end());
    error.eData = Asn1Der::encodeSequence(methods);
    return Asn1Der::encodeKrbError(error);
}

Krb5KDC::Bytes Krb5KDC::handleStandardAsReq(const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(requestMutex);

    Krb5KdcReq request;
    if (!Asn1Der::parseKdcReq(data, len, request))
        return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::MALFORMED_AS_REQ, defaultErrorRealm(),
                                  kdctext::KRBTGT, "");
    const std::string realmName = request.sname.realm;
    if (request.pvno != 5)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_BAD_PVNO, kdctext::BAD_PVNO, realmName, kdctext::KRBTGT, "");

    RealmInfo* realm = resolveRealm(realmName);
    if (realm == nullptr || realm->backend == nullptr)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN, kdctext::UNKNOWN_REALM + realmName,
                                  realmName, kdctext::KRBTGT, "");

    const Krb5EncType etype = Krb5Crypto::selectEncType(request.etypes);

    // The request record carries the body realm in both principals.
    Krb5Principal client = request.cname;
    client.realm = realmName;
    uuid::uuid clientId;
    Bytes clientKey;
    AuthBackend& db = *realm->backend;
    bool found = false;
    switch (client.nameType) {
        case Krb5PrincipalType::NT_SRV_INST:
        case Krb5PrincipalType::NT_SRV_HST:
            found = lookupService(db, client, clientId, clientKey) || lookupClient(db, client, clientId, clientKey);
            break;
        case Krb5PrincipalType::NT_PRINCIPAL:
        case Krb5PrincipalType::NT_ENTERPRISE:
            if (client.instance.empty())
                found = lookupUser(db, client, clientId, clientKey);
            else
                found = lookupService(db, client, clientId, clientKey) ||
                        lookupClient(db, client, clientId, clientKey) || lookupUser(db, client, clientId, clientKey);
            break;
        default:
            found = lookupUser(db, client, clientId, clientKey) || lookupService(db, client, clientId, clientKey) ||
                    lookupClient(db, client, clientId, clientKey);
            break;
    }
    if (!found)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_C_PRINCIPAL_UNKNOWN,
                                  kdctext::PRINCIPAL_NOT_FOUND + client.toString(), realmName, kdctext::KRBTGT, "");

    if (request.padata.empty()) return preauthRequired(request, kdctext::PREAUTH_REQUIRED, etype);

    Preauth preauth = Preauth::Missing;
    const std::int64_t checkTime = now();
    bool seen = false;
    bool valid = false;
    bool readable = walkPaData(request.padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        if (type != PA_ENC_TIMESTAMP || value.empty()) return;
        seen = true;
        if (!valid && timestampValid(value, clientKey, checkTime, maxClockSkew)) valid = true;
    });
    if (readable) preauth = valid ? Preauth::Valid : (seen ? Preauth::Failed : Preauth::Missing);
    if (preauth == Preauth::Failed)
        return buildStandardError(Krb5ErrorCode::KDC_ERR_PREAUTH_FAILED, kdctext::PREAUTH_FAILED, realmName,
                                  kdctext::KRBTGT, "");
    if (preauth == Preauth::Missing) return preauthRequired(request, kdctext::ADDITIONAL_PREAUTH, etype);

    // Ticket and reply.
    const Krb5SessionKey sessionKey = Krb5Crypto::generateSessionKey(etype);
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

    const Krb5Principal tgs(Krb5PrincipalType::NT_SRV_INST, realmName, kdctext::KRBTGT, realmName);

    Krb5EncTicketPart part;
    part.flags = flags;
    part.key = sessionKey;
    part.cname = client;
    part.transited.clear();
    part.authtime = issued;
    part.starttime = issued;
    part.endtime = endtime;
    part.renewTill = renewTill;

    Krb5Ticket ticket;
    ticket.tktVno = 5;
    ticket.sname = tgs;
    ticket.encEtype = etype;
    ticket.encKvno = 1;
    ticket.encCipher = Krb5Crypto::encrypt(realm->ticketKey, Asn1Der::encodeEncTicketPart(part),
                                           Krb5KeyUsage::KDC_REP_TICKET);

    Krb5EncKdcRepPart repPart;
    repPart.key = sessionKey;
    repPart.nonce = request.nonce;
    repPart.flags = flags;
    repPart.authtime = issued;
    repPart.starttime = issued;
    repPart.endtime = endtime;
    repPart.renewTill = renewTill;
    repPart.sname = tgs;

    Krb5KdcRep reply;
    reply.pvno = 5;
    reply.msgType = krb5msg::AS_REP;
    reply.cname = client;
    reply.ticket = ticket;
    reply.encEtype = etype;
    reply.encKvno = 1;
    reply.encCipher = Krb5Crypto::encrypt(clientKey, Asn1Der::encodeEncKdcRepPart(repPart, true),
                                          Krb5KeyUsage::AS_REP_ENC_PART);
    return Asn1Der::encodeKdcRep(reply);
}

}  // namespace ombrel
