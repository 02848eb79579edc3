#pragma once
// The e-texts of the KRB-ERROR replies the KDC sends, one place for the AS
// exchange, the TGS exchange and the transport. Texts that name a realm or a
// principal are prefixes; the name (Krb5Principal::toString for principals)
// follows directly.
//
//  code  name                         text
//   3    KDC_ERR_BAD_PVNO             BAD_PVNO
//   6    KDC_ERR_C_PRINCIPAL_UNKNOWN  UNKNOWN_REALM, PRINCIPAL_NOT_FOUND
//   7    KDC_ERR_S_PRINCIPAL_UNKNOWN  UNKNOWN_TGT_REALM, NO_CROSS_REALM_TRUST
//                                     (realm " -> " realm), UNKNOWN_SERVICE_REALM,
//                                     SERVICE_NOT_FOUND, NO_TRUST_PATH
//  24    KDC_ERR_PREAUTH_FAILED       PREAUTH_FAILED
//  25    KDC_ERR_PREAUTH_REQUIRED     PREAUTH_REQUIRED, ADDITIONAL_PREAUTH (both with e-data)
//  31    KRB_AP_ERR_BAD_INTEGRITY     NO_PA_TGS_REQ, TGT_DECRYPTION_FAILED, CANNOT_DECODE_TGT,
//                                     AUTH_DECRYPTION_FAILED, CANNOT_DECODE_AUTH, AUTH_MISMATCH
//  32    KRB_AP_ERR_TKT_EXPIRED       TGT_EXPIRED
//  33    KRB_AP_ERR_TKT_NYV           TGT_NOT_YET_VALID
//  37    KRB_AP_ERR_SKEW              CLOCK_SKEW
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

// Realm named in errors when the KDC serves none.
inline constexpr const char* NO_REALM = "UNKNOWN";
// First name component of the KDC's own service principal.
inline constexpr const char* KRBTGT = "krbtgt";

}  // namespace ombrel::kdctext
