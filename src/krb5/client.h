#pragma once
// Krb5Client — obtains Kerberos tickets from a KDC over TCP: a
// ticket-granting ticket for a user (password) or a client (client key),
// then service tickets with it, following cross-realm referrals, and finally
// an AP-REQ to present to the service (Krb5Service verifies it).
//
// Keys are derived the way the KDC derives them from the store's records.
// A user logs in with the plain password whichever key it has: first its
// standard key, string-to-key (aes256) of the password with salt realm +
// name; when the KDC refuses that (pre-authentication failed), a second AS
// request with the key derived from the SHA-512 hex text of the password
// (or, when the refusal advertises another salt, the standard key with that
// salt). A user without standard keys so costs one more round trip. A
// client's key is string-to-key of the client key text with salt realm +
// "host/" + name.
//
// Ownership: every field is held by value; nothing the caller passes must
// outlive a call.
//
// Threads: no locking; one object serves one thread at a time.
//
// Failure: every operation reports failure by false or an empty result and
// throws nothing for protocol, crypto or network errors (std::bad_alloc
// aside). Diagnostics are single lines on standard error, prefixed
// "Krb5Client: " or "KDC Error: ". A failed operation leaves the tickets and
// keys it held, except that authenticateUser/authenticateClient replace
// realm, client principal and client key before they talk to the KDC, and a
// followed referral has already replaced the TGT and realm.
//
// Nonces: 31 random bits (the top bit clear, as MIT's KDC requires);
// authenticator sequence numbers: 32 random bits.
//
// Network: one TCP connection per request, framed with the 4-byte length of
// kdc_frame.h; connect and every receive wait at most 10 s. At most
// MAX_REFERRALS referrals are followed for one service ticket request.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "krb5/messages.h"
#include "krb5/types.h"
#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API Krb5Client {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Seconds since the epoch; replaceable so tests can move the client's clock.
    using TimeSource = std::function<std::int64_t()>;

    static constexpr int MAX_REFERRALS = 10;
    static constexpr long CONNECT_TIMEOUT_MS = 10000;
    static constexpr long RECEIVE_TIMEOUT_MS = 10000;
    // Size of each receive of a KDC reply.
    static constexpr std::size_t RECEIVE_CHUNK = 4096;

    // Options of every request: forwardable and renewable.
    static constexpr std::uint32_t KDC_OPTIONS = 0x40800000;
    // Lifetimes asked for: till = now + REQUEST_LIFETIME, AS rtime = now + REQUEST_RENEW_LIFETIME.
    static constexpr std::int64_t REQUEST_LIFETIME = 36000;
    static constexpr std::int64_t REQUEST_RENEW_LIFETIME = 604800;
    static constexpr std::int32_t PA_TGS_REQ = 1;
    static constexpr std::int32_t PA_ENC_TIMESTAMP = 2;

    Krb5Client(const std::string& kdcHost, int kdcPort);

    // Replaces the etype list sent in every request (default 18, 17, 20, 19).
    // Long-term keys are derived for enctype 18 whatever the list says.
    void setPreferredEtypes(const std::vector<Krb5EncType>& etypes);

    // AS exchange for the user `username@realm` with pre-authentication.
    bool authenticateUser(const std::string& username, const std::string& password, const std::string& realm);
    // AS exchange for the client `host/clientName@realm`.
    bool authenticateClient(const std::string& clientName, const std::string& clientKey, const std::string& realm);

    // TGS exchange for service/host in `realm` (empty: the realm currently
    // talked to). Needs a TGT that has not reached its endtime; without one
    // it returns false at once, without network traffic. Referrals to other
    // realms are followed (at most MAX_REFERRALS).
    bool requestServiceTicket(const std::string& serviceName, const std::string& hostName,
                              const std::string& realm = "");
    // requestServiceTicket(serviceName, hostName, realm).
    bool followReferral(const std::string& realm, const std::string& serviceName, const std::string& hostName);

    // True when a TGT is held and the current time is before its endtime.
    bool hasValidTGT() const;

    // An encoded AP-REQ for the last service ticket, with a fresh
    // authenticator. Empty when no usable service session key is held.
    Bytes buildApReq();

    const Krb5Ticket& getTGT() const { return tgt; }
    const Krb5Ticket& getServiceTicket() const { return serviceTicket; }
    const Krb5SessionKey& getSessionKey() const { return serviceSessionKey; }
    const std::string& getRealm() const { return realm; }
    const Krb5Principal& getClientPrincipal() const { return clientPrincipal; }
    std::int64_t getTgtEndtime() const { return tgtEndtime; }
    std::uint32_t getTgtFlags() const { return tgtFlags; }
    // The decrypted reply parts of the current TGT and of the last service
    // ticket (session key, flags, times, server name), for hosts that store
    // the tickets, e.g. in a credential cache.
    const Krb5EncKdcRepPart& getTgtReplyPart() const { return tgtPart; }
    const Krb5EncKdcRepPart& getServiceReplyPart() const { return servicePart; }

    // Sends one request (unframed) to the KDC and returns its reply
    // (unframed); empty on any failure.
    Bytes sendKdcRequest(const Bytes& request);

    void setTimeSource(TimeSource source);

private:
    std::int64_t now() const;
    // AS exchange with clientPrincipal/clientKey already set. With
    // `preauthFailed`, a KDC_ERR_PREAUTH_FAILED refusal is not logged but
    // reported there, with the salt its ETYPE-INFO2 advertises ("" if none).
    bool asExchange(bool isUser, bool* preauthFailed = nullptr, std::string* advertisedSalt = nullptr);
    bool requestServiceTicketBounded(const std::string& serviceName, const std::string& hostName,
                                     const std::string& target, int referralsLeft);
    // Encrypted authenticator for clientPrincipal under `key`.
    // With `body`, the authenticator carries its keyed checksum (TGS-REQ).
    Bytes sealAuthenticator(const Krb5SessionKey& key, Krb5KeyUsage usage, std::span<const std::uint8_t> body = {});
    // The encoded AP-REQ presenting `ticket` with an authenticator sealed by
    // sealAuthenticator(key, usage, body).
    Bytes encodeApRequest(const Krb5Ticket& ticket, const Krb5SessionKey& key, Krb5KeyUsage usage,
                          std::span<const std::uint8_t> body = {});
    // The enctype long-term keys are derived for: the first supported one
    // of preferredEtypes.
    Krb5EncType keyEtype() const;

    std::string kdcHost;
    std::int32_t kdcPort;
    std::string realm;
    std::vector<Krb5EncType> preferredEtypes;
    Krb5Ticket tgt;
    Krb5Ticket serviceTicket;
    Krb5SessionKey tgtSessionKey;
    Krb5SessionKey serviceSessionKey;
    Krb5Principal clientPrincipal;
    wirelay::secret_bytes clientKey;  // the long-term key, wiped with the client
    std::int64_t tgtEndtime = 0;
    std::uint32_t tgtFlags = 0;
    Krb5EncKdcRepPart tgtPart;
    Krb5EncKdcRepPart servicePart;

    TimeSource timeSource;
};

}  // namespace ombrel
