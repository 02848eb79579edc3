#pragma once
// The server a new ticket is for, as the AS and TGS exchanges resolve it,
// with the key that seals the ticket, and the enctype choices of a reply.
//
// A server is a ticket-granting service (krbtgt/R of the realm itself, or
// krbtgt/OTHER of a trusted realm: sealed with the realm's ticket key or the
// shared cross-realm key) or a service principal of the realm's database: a
// service (NAME/HOST) or a client. A principal that is only a user is never a
// server: its key is a password's, and a ticket sealed with it could be
// attacked offline.
//
// Enctypes, all taken in the client's order of preference:
//   reply key   — the first requested enctype the client has a key for;
//   session key — the first requested enctype the server supports (any
//                 supported one for a ticket-granting service);
//   ticket      — the server's strongest key; for a server whose key is made
//                 from its secret on demand (a service's secret, a client's
//                 key), its aes256-cts-hmac-sha1-96 key, which is what its
//                 verifier and any keytab made for it hold.
// No common enctype: KDC_ERR_ETYPE_NOSUPP.
//
// The one place that seals a KDC reply, for the AS and the TGS exchange:
// the ticket's EncTicketPart under the server's key (key usage 2), then the
// EncKDCRepPart under the reply key (the client's long-term key with usage 3
// for an AS-REP; the TGT session key with usage 8, or an authenticator
// subkey with usage 9, for a TGS-REP). Both parts carry the same key, flags
// and times, so a client reads in its reply exactly what the server will
// find in the ticket.
//
// Stateless; the caller picks every value. Throws only what Krb5Crypto's
// encrypt throws (a key of an unusable length).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "krb5/long_term_keys.h"
#include "krb5/messages.h"
#include "krb5/types.h"

namespace ombrel {

// The enctype of the realms' ticket keys and the cross-realm keys (32 octets).
inline constexpr Krb5EncType REALM_KEY_ENCTYPE = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

// The enctype of tickets for servers whose keys are derived on demand.
inline constexpr Krb5EncType DERIVED_TICKET_ENCTYPE = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

struct ServerKeys {
    Krb5Principal principal;     // the ticket's sname with the ticket's realm
    bool ticketGranting = false;  // krbtgt: every supported session enctype
    LongTermKeys keys;            // a service's or client's keys
    std::vector<std::uint8_t> ticketKey;
    Krb5EncType ticketEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::int32_t ticketKvno = 1;

    bool supportsSession(Krb5EncType etype) const;
    // Picks the ticket's enctype and key: the strongest supported key.
    // False when the server has no usable key.
    bool chooseTicketKey();
};

// The first requested enctype this system supports and `usable` accepts.
std::optional<Krb5EncType> firstCommonEnctype(std::span<const Krb5EncType> requested,
                                              const std::function<bool(Krb5EncType)>& usable);

// What a new ticket grants.
struct TicketGrant {
    Krb5Principal client;  // cname, its realm the crealm
    Krb5Principal server;  // sname, its realm the ticket's realm
    Krb5SessionKey sessionKey;
    std::uint32_t flags = 0;
    std::string transited;
    std::int64_t authtime = 0;
    std::int64_t starttime = 0;
    std::int64_t endtime = 0;
    std::int64_t renewTill = 0;  // 0: not renewable
    // HostAddresses element (caddr), opaque; empty: an addressless ticket.
    std::vector<std::uint8_t> addresses;
};

// How the two parts are sealed.
struct ReplySeal {
    std::span<const std::uint8_t> ticketKey;
    Krb5EncType ticketEtype;
    std::span<const std::uint8_t> replyKey;
    Krb5EncType replyEtype;
    Krb5KeyUsage replyUsage;
    bool asReply;  // AS-REP with EncASRepPart, else TGS-REP with EncTGSRepPart
    std::int32_t ticketKvno = 1;  // version of ticketKey named in the ticket
};

Krb5KdcRep sealKdcReply(const TicketGrant& grant, std::uint32_t nonce, const ReplySeal& seal);

}  // namespace ombrel
