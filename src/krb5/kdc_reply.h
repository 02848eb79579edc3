#pragma once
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
#include <span>
#include <string>
#include <vector>

#include "krb5/messages.h"
#include "krb5/types.h"

namespace ombrel {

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
