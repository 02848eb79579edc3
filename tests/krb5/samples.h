#pragma once
// Fully populated message records for round-trip and malformed-input tests.

#include "krb5/messages.h"

namespace krb5_test {

using namespace ombrel;

inline constexpr std::int64_t T0 = 1709208000;  // 2024-02-29 12:00:00 UTC

inline Krb5Principal user() { return {Krb5PrincipalType::NT_PRINCIPAL, "OMBREL.TEST", "alice", ""}; }
inline Krb5Principal tgs() { return {Krb5PrincipalType::NT_SRV_INST, "OMBREL.TEST", "krbtgt", "OMBREL.TEST"}; }

inline Krb5Ticket sampleTicket() {
    Krb5Ticket t;
    t.sname = tgs();
    t.encEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    t.encKvno = 2;
    t.encCipher = std::vector<std::uint8_t>(60, 0xC7);
    return t;
}

inline Krb5KdcReq sampleAsReq() {
    Krb5KdcReq r;
    r.msgType = krb5msg::AS_REQ;
    r.kdcOptions = 0x40810010;
    r.cname = user();
    r.sname = tgs();
    r.from = T0 - 10;
    r.till = T0 + 36000;
    r.rtime = T0 + 7 * 86400;
    r.nonce = 0x89ABCDEF;
    r.etypes = {Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96,
                static_cast<Krb5EncType>(23)};
    // SEQUENCE OF PA-DATA { PA-DATA { [1] 149, [2] "" } }
    r.padata = {0x30, 0x0C, 0x30, 0x0A, 0xA1, 0x04, 0x02, 0x02, 0x00, 0x95, 0xA2, 0x02, 0x04, 0x00};
    return r;
}

inline Krb5KdcReq sampleTgsReq() {
    Krb5KdcReq r;
    r.msgType = krb5msg::TGS_REQ;
    r.kdcOptions = 0x00800000;
    r.cname.realm = "OMBREL.TEST";  // a TGS-REQ carries no cname; the realm comes from the body
    r.sname = {Krb5PrincipalType::NT_SRV_HST, "OMBREL.TEST", "host", "web.ombrel.test"};
    r.till = T0 + 3600;
    r.nonce = 7;
    r.etypes = {Krb5EncType::AES128_CTS_HMAC_SHA1_96};
    r.padata = {0x30, 0x09, 0x30, 0x07, 0xA1, 0x03, 0x02, 0x01, 0x01, 0xA2, 0x00};
    return r;
}

inline Krb5KdcRep sampleAsRep() {
    Krb5KdcRep r;
    r.msgType = krb5msg::AS_REP;
    r.cname = user();
    r.ticket = sampleTicket();
    r.encEtype = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
    r.encKvno = 1;
    r.encCipher = std::vector<std::uint8_t>(90, 0x3A);
    return r;
}

inline Krb5EncTicketPart sampleEncTicketPart() {
    Krb5EncTicketPart p;
    p.flags = 0x40E10000;
    p.key = {Krb5EncType::AES256_CTS_HMAC_SHA1_96, std::vector<std::uint8_t>(32, 0x11)};
    p.cname = user();
    p.transited = "OTHER.TEST,";
    p.authtime = T0;
    p.starttime = T0 + 1;
    p.endtime = T0 + 36000;
    p.renewTill = T0 + 86400;
    return p;
}

inline Krb5EncKdcRepPart sampleEncKdcRepPart() {
    Krb5EncKdcRepPart p;
    p.key = {Krb5EncType::AES128_CTS_HMAC_SHA1_96, std::vector<std::uint8_t>(16, 0x22)};
    p.nonce = 0xFFFFFFFF;
    p.flags = 0x00600000;
    p.authtime = T0;
    p.starttime = T0 + 5;
    p.endtime = T0 + 36000;
    p.renewTill = T0 + 86400;
    p.sname = tgs();
    return p;
}

inline Krb5Authenticator sampleAuthenticator() {
    Krb5Authenticator a;
    a.cname = user();
    a.ctime = T0;
    a.cusec = 999999;
    a.seqNumber = 0x80000001;
    return a;
}

inline Krb5ApReq sampleApReq() {
    Krb5ApReq r;
    r.apOptions = 0x20000000;
    r.ticket = sampleTicket();
    r.authEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    r.authKvno = 0;
    r.authCipher = std::vector<std::uint8_t>(70, 0x5E);
    return r;
}

inline Krb5ApRep sampleApRep() {
    Krb5ApRep r;
    r.encCipher = std::vector<std::uint8_t>(40, 0x6F);
    return r;
}

inline Krb5Error sampleError() {
    Krb5Error e;
    e.stime = T0;
    e.susec = 12345;
    e.errorCode = Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED;
    e.sname = tgs();
    e.eText = "Pre-authentication required";
    e.eData = {0x30, 0x00};
    return e;
}

}  // namespace krb5_test
