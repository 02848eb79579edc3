#include "krb5/kdc_reply.h"

#include "krb5/crypto.h"
#include "krb5/der.h"

namespace ombrel {

Krb5KdcRep sealKdcReply(const TicketGrant& grant, std::uint32_t nonce, const ReplySeal& seal) {
    Krb5EncTicketPart part;
    part.flags = grant.flags;
    part.key = grant.sessionKey;
    part.cname = grant.client;
    part.transited = grant.transited;
    part.authtime = grant.authtime;
    part.starttime = grant.starttime;
    part.endtime = grant.endtime;
    part.renewTill = grant.renewTill;
    part.caddr = grant.addresses;

    Krb5Ticket ticket;
    ticket.tktVno = 5;
    ticket.sname = grant.server;
    ticket.encEtype = seal.ticketEtype;
    ticket.encKvno = seal.ticketKvno;
    ticket.encCipher = Krb5Crypto::encrypt(seal.ticketEtype, seal.ticketKey, Asn1Der::encodeEncTicketPart(part),
                                           Krb5KeyUsage::KDC_REP_TICKET);

    Krb5EncKdcRepPart repPart;
    repPart.key = grant.sessionKey;
    repPart.nonce = nonce;
    repPart.flags = grant.flags;
    repPart.authtime = grant.authtime;
    repPart.starttime = grant.starttime;
    repPart.endtime = grant.endtime;
    repPart.renewTill = grant.renewTill;
    repPart.sname = grant.server;
    repPart.caddr = grant.addresses;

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
