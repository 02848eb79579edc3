// The server a ticket is for (its key and enctypes) and the sealing of a KDC
// reply, for the AS and the TGS exchange.

#include "krb5/kdc_reply.h"

#include "krb5/crypto.h"
#include "krb5/der.h"

namespace ombrel {

bool ServerKeys::supportsSession(Krb5EncType etype) const {
    if (!Krb5Crypto::isSupported(etype)) return false;
    return ticketGranting || keys.has(etype);
}

bool ServerKeys::chooseTicketKey() {
    if (ticketGranting) return !ticketKey.empty();
    std::vector<Krb5EncType> order = keys.enctypes();
    // A key made from a secret on demand exists for every enctype; tickets
    // take its aes256-cts-hmac-sha1-96 form, the key every verifier and
    // keytab of such a service holds. Stored key lists give their strongest.
    if (keys.source() == LongTermKeys::Source::Derived && keys.has(DERIVED_TICKET_ENCTYPE))
        order.insert(order.begin(), DERIVED_TICKET_ENCTYPE);
    for (Krb5EncType etype : order) {
        if (!Krb5Crypto::isSupported(etype)) continue;
        auto key = keys.key(etype);
        if (!key || key->size() != Krb5Crypto::keyLength(etype)) continue;
        ticketKey = std::move(*key);
        ticketEtype = etype;
        return true;
    }
    return false;
}

std::optional<Krb5EncType> firstCommonEnctype(std::span<const Krb5EncType> requested,
                                              const std::function<bool(Krb5EncType)>& usable) {
    for (Krb5EncType etype : requested)
        if (Krb5Crypto::isSupported(etype) && usable(etype)) return etype;
    return std::nullopt;
}

namespace {

// What the ticket and the reply part both carry, so the client reads in its
// reply exactly what the server finds in the ticket.
template <typename Part>
void copyGrant(const TicketGrant& grant, Part& part) {
    part.key = grant.sessionKey;
    part.flags = grant.flags;
    part.authtime = grant.authtime;
    part.starttime = grant.starttime;
    part.endtime = grant.endtime;
    part.renewTill = grant.renewTill;
    part.caddr = grant.addresses;
}

}  // namespace

Krb5KdcRep sealKdcReply(const TicketGrant& grant, std::uint32_t nonce, const ReplySeal& seal) {
    Krb5EncTicketPart part;
    copyGrant(grant, part);
    part.cname = grant.client;
    part.transited = grant.transited;

    Krb5Ticket ticket;
    ticket.tktVno = 5;
    ticket.sname = grant.server;
    ticket.encEtype = seal.ticketEtype;
    ticket.encKvno = seal.ticketKvno;
    ticket.encCipher = Krb5Crypto::encrypt(seal.ticketEtype, seal.ticketKey, Asn1Der::encodeEncTicketPart(part),
                                           Krb5KeyUsage::KDC_REP_TICKET);

    Krb5EncKdcRepPart repPart;
    copyGrant(grant, repPart);
    repPart.nonce = nonce;
    repPart.sname = grant.server;

    Krb5KdcRep reply;
    reply.pvno = 5;
    reply.msgType = seal.asReply ? krb5msg::AS_REP : krb5msg::TGS_REP;
    reply.cname = grant.client;
    reply.ticket = std::move(ticket);
    reply.encEtype = seal.replyEtype;
    reply.encKvno = 1;
    reply.encCipher = Krb5Crypto::encrypt(seal.replyEtype, seal.replyKey,
                                          Asn1Der::encodeEncKdcRepPart(repPart, seal.asReply), seal.replyUsage);
    return reply;
}

}  // namespace ombrel
