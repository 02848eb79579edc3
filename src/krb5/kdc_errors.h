#pragma once
// The e-texts of the KRB-ERROR replies the KDC sends, one place for the AS
// exchange, the TGS exchange and the transport. Texts that name a realm or a
// principal are prefixes; the name (Krb5Principal::toString for principals)
// follows directly.
//
//  code  name                         text
//   3    KDC_ERR_BAD_PVNO             BAD_PVNO
//   6    KDC_ERR_C_PRINCIPAL_UNKNOWN  UNKNOWN_REALM, PRINCIPAL_NOT_FOUND (also a TGT whose client was
//                                     removed), NAME_TOO_LONG
//   7    KDC_ERR_S_PRINCIPAL_UNKNOWN  UNKNOWN_TGT_REALM, NO_CROSS_REALM_TRUST
//                                     (realm " -> " realm), UNKNOWN_SERVICE_REALM,
//                                     SERVICE_NOT_FOUND, NO_TRUST_PATH
//  10    KDC_ERR_CANNOT_POSTDATE      CANNOT_POSTDATE
//  12    KDC_ERR_POLICY               FORWARDING_REFUSED, PROXYING_REFUSED, FOREIGN_CLIENT_IN_TGT
//                                     (realm FOREIGN_CLIENT_OF realm), CROSS_TGT_FOR (realm
//                                     CROSS_TGT_USED_IN realm), NO_ONWARD_REFERRAL
//  13    KDC_ERR_BADOPTION            NO_POSTDATE, NO_VALIDATE, TGS_ONLY_OPTION, NO_USER_TO_USER, NO_S4U,
//                                     NOT_RENEWABLE, RENEW_EXPIRED, NOT_FORWARDABLE, NOT_PROXIABLE,
//                                     PROXY_FOR_TGS
//  14    KDC_ERR_ETYPE_NOSUPP         ETYPE_NOSUPP
//  24    KDC_ERR_PREAUTH_FAILED       PREAUTH_FAILED
//  25    KDC_ERR_PREAUTH_REQUIRED     PREAUTH_REQUIRED, ADDITIONAL_PREAUTH (both with e-data)
//  31    KRB_AP_ERR_BAD_INTEGRITY     NO_PA_TGS_REQ, TGT_DECRYPTION_FAILED, CANNOT_DECODE_TGT,
//                                     AUTH_DECRYPTION_FAILED, CANNOT_DECODE_AUTH, AUTH_MISMATCH
//  32    KRB_AP_ERR_TKT_EXPIRED       TGT_EXPIRED
//  33    KRB_AP_ERR_TKT_NYV           TGT_NOT_YET_VALID
//  34    KRB_AP_ERR_REPEAT            REPLAY
//  37    KRB_AP_ERR_SKEW              CLOCK_SKEW
//  41    KRB_AP_ERR_MODIFIED          CHECKSUM_MISMATCH
//  50    KRB_AP_ERR_INAPP_CKSUM       INAPPROPRIATE_CHECKSUM
//  60    KRB_ERR_GENERIC              MALFORMED_AS_REQ, MALFORMED_TGS_REQ, MESSAGE_TOO_SHORT,
//                                     UNKNOWN_MESSAGE_TYPE, FRAME_TOO_LARGE, or the message
//                                     of an exception caught while handling a request

namespace ombrel::kdctext {

inline constexpr const char* BAD_PVNO = "Unsupported protocol version";
inline constexpr const char* UNKNOWN_REALM = "Unknown realm: ";
inline constexpr const char* PRINCIPAL_NOT_FOUND = "Principal not found: ";
inline constexpr const char* UNKNOWN_TGT_REALM = "Unknown TGT realm: ";
inline constexpr const char* NO_CROSS_REALM_TRUST = "No cross-realm trust: ";
inline constexpr const char* UNKNOWN_SERVICE_REALM = "Unknown service realm: ";
inline constexpr const char* SERVICE_NOT_FOUND = "Service not found: ";
inline constexpr const char* NO_TRUST_PATH = "No cross-realm trust path to ";
inline constexpr const char* PREAUTH_FAILED = "Pre-authentication failed";
inline constexpr const char* PREAUTH_REQUIRED = "Pre-authentication required";
inline constexpr const char* ADDITIONAL_PREAUTH = "Additional pre-authentication required";
inline constexpr const char* NO_PA_TGS_REQ = "No PA-TGS-REQ found in TGS-REQ";
inline constexpr const char* TGT_DECRYPTION_FAILED = "TGT decryption failed";
inline constexpr const char* CANNOT_DECODE_TGT = "Cannot decode TGT";
inline constexpr const char* AUTH_DECRYPTION_FAILED = "Authenticator decryption failed";
inline constexpr const char* CANNOT_DECODE_AUTH = "Cannot decode authenticator";
inline constexpr const char* AUTH_MISMATCH = "Authenticator principal mismatch";
inline constexpr const char* TGT_EXPIRED = "TGT has expired";
inline constexpr const char* TGT_NOT_YET_VALID = "TGT not yet valid";
inline constexpr const char* CLOCK_SKEW = "Clock skew too great";
inline constexpr const char* MALFORMED_AS_REQ = "Malformed AS-REQ";
inline constexpr const char* MALFORMED_TGS_REQ = "Malformed TGS-REQ";
inline constexpr const char* MESSAGE_TOO_SHORT = "Message too short";
inline constexpr const char* UNKNOWN_MESSAGE_TYPE = "Unknown message type";
inline constexpr const char* FRAME_TOO_LARGE = "Message too long";
inline constexpr const char* INAPPROPRIATE_CHECKSUM = "Authenticator lacks a keyed checksum of the request body";
inline constexpr const char* CHECKSUM_MISMATCH = "Request body does not match the authenticator's checksum";
inline constexpr const char* REPLAY = "Request is a replay";
inline constexpr const char* ETYPE_NOSUPP = "KDC has no support for encryption type";
inline constexpr const char* NAME_TOO_LONG = "Principal names have at most two components: ";
inline constexpr const char* NO_POSTDATE = "Postdated tickets are not issued";
inline constexpr const char* CANNOT_POSTDATE = "Requested start time is in the future";
inline constexpr const char* NO_VALIDATE = "Tickets are never postdated, so none needs validating";
inline constexpr const char* TGS_ONLY_OPTION = "Option valid only in a TGS request";
inline constexpr const char* NO_USER_TO_USER = "User-to-user tickets are not issued";
inline constexpr const char* NO_S4U = "S4U (protocol transition and constrained delegation) is not supported";
inline constexpr const char* NOT_RENEWABLE = "Ticket is not renewable";
inline constexpr const char* RENEW_EXPIRED = "Ticket's renewable life has ended";
inline constexpr const char* NOT_FORWARDABLE = "Ticket is not forwardable";
inline constexpr const char* NOT_PROXIABLE = "Ticket is not proxiable";
inline constexpr const char* PROXY_FOR_TGS = "Proxy tickets are not issued for a ticket-granting service";
inline constexpr const char* FORWARDING_REFUSED = "Forwarding is not allowed in this realm";
inline constexpr const char* FOREIGN_CLIENT_IN_TGT = "A TGT of ";
inline constexpr const char* FOREIGN_CLIENT_OF = " cannot name a client of ";
inline constexpr const char* CROSS_TGT_FOR = "A cross-realm TGT for ";
inline constexpr const char* CROSS_TGT_USED_IN = " is not valid in ";
inline constexpr const char* NO_ONWARD_REFERRAL = "A cross-realm TGT is not referred further, to ";
inline constexpr const char* PROXYING_REFUSED = "Proxy tickets are not allowed in this realm";

// Realm named in errors when the KDC serves none.
inline constexpr const char* NO_REALM = "UNKNOWN";
// First name component of the KDC's own service principal.
inline constexpr const char* KRBTGT = "krbtgt";

}  // namespace ombrel::kdctext
