#pragma once
// Kerberos 5 numbers shared by the codec, the crypto and the KDC: name types,
// encryption types, key usages, error codes and message types (RFC 4120,
// RFC 3961, RFC 3962).
//
// The enumerations have a fixed underlying type so that any number read off
// the wire can be carried unchanged, named or not.

#include <cstdint>

namespace ombrel {

// Principal name types (RFC 4120 6.2). Travels as one octet: other values
// keep only their low octet.
enum class Krb5PrincipalType : std::uint8_t {
    NT_UNKNOWN = 0,
    NT_PRINCIPAL = 1,
    NT_SRV_INST = 2,
    NT_SRV_HST = 3,
    NT_SRV_XHST = 4,
    NT_UID = 5,
    NT_X500_PRINCIPAL = 6,
    NT_SMTP_NAME = 7,
    NT_ENTERPRISE = 10,
};

// Encryption types. 19 and 20 are handled with the RFC 3962 procedures of
// 17 and 18 (see Krb5Crypto); other numbers are carried but not processed.
enum class Krb5EncType : std::int32_t {
    AES128_CTS_HMAC_SHA1_96 = 17,
    AES256_CTS_HMAC_SHA1_96 = 18,
    AES128_CTS_HMAC_SHA256_128 = 19,
    AES256_CTS_HMAC_SHA384_192 = 20,
};

// Key usage numbers (RFC 4120 7.5.1).
enum class Krb5KeyUsage : std::uint32_t {
    AS_REQ_PA_ENC_TIMESTAMP = 1,
    KDC_REP_TICKET = 2,
    AS_REP_ENC_PART = 3,
    TGS_REQ_AUTH_DATA_SESSION_KEY = 4,
    TGS_REQ_AUTH_DATA_SUBKEY = 5,
    TGS_REQ_PA_TGS_REQ_CKSUM = 6,
    TGS_REQ_AUTHENTICATOR = 7,
    TGS_REP_ENC_PART = 8,
    TGS_REP_ENC_PART_SUBKEY = 9,
    AP_REQ_AUTH_CKSUM = 10,
    AP_REQ_AUTHENTICATOR = 11,
    AP_REP_ENC_PART = 12,
};

// Error codes of KRB-ERROR (RFC 4120 7.5.9).
enum class Krb5ErrorCode : std::int32_t {
    KDC_ERR_NONE = 0,
    KDC_ERR_NAME_EXP = 1,
    KDC_ERR_SERVICE_EXP = 2,
    KDC_ERR_BAD_PVNO = 3,
    KDC_ERR_C_OLD_MAST_KVNO = 4,
    KDC_ERR_S_OLD_MAST_KVNO = 5,
    KDC_ERR_C_PRINCIPAL_UNKNOWN = 6,
    KDC_ERR_S_PRINCIPAL_UNKNOWN = 7,
    KDC_ERR_PRINCIPAL_NOT_UNIQUE = 8,
    KDC_ERR_NULL_KEY = 9,
    KDC_ERR_CANNOT_POSTDATE = 10,
    KDC_ERR_NEVER_VALID = 11,
    KDC_ERR_POLICY = 12,
    KDC_ERR_BADOPTION = 13,
    KDC_ERR_ETYPE_NOSUPP = 14,
    KDC_ERR_SUMTYPE_NOSUPP = 15,
    KDC_ERR_PADATA_TYPE_NOSUPP = 16,
    KDC_ERR_TRTYPE_NOSUPP = 17,
    KDC_ERR_CLIENT_REVOKED = 18,
    KDC_ERR_SERVICE_REVOKED = 19,
    KDC_ERR_TGT_REVOKED = 20,
    KDC_ERR_CLIENT_NOTYET = 21,
    KDC_ERR_SERVICE_NOTYET = 22,
    KDC_ERR_KEY_EXPIRED = 23,
    KDC_ERR_PREAUTH_FAILED = 24,
    KDC_ERR_PREAUTH_REQUIRED = 25,
    KDC_ERR_SERVER_NOMATCH = 26,
    KDC_ERR_MUST_USE_USER2USER = 27,
    KDC_ERR_PATH_NOT_ACCEPTED = 28,
    KDC_ERR_SVC_UNAVAILABLE = 29,
    KRB_AP_ERR_BAD_INTEGRITY = 31,
    KRB_AP_ERR_TKT_EXPIRED = 32,
    KRB_AP_ERR_TKT_NYV = 33,
    KRB_AP_ERR_REPEAT = 34,
    KRB_AP_ERR_NOT_US = 35,
    KRB_AP_ERR_BADMATCH = 36,
    KRB_AP_ERR_SKEW = 37,
    KRB_AP_ERR_BADADDR = 38,
    KRB_AP_ERR_BADVERSION = 39,
    KRB_AP_ERR_MSG_TYPE = 40,
    KRB_AP_ERR_MODIFIED = 41,
    KRB_AP_ERR_BADORDER = 42,
    KRB_AP_ERR_BADKEYVER = 44,
    KRB_AP_ERR_NOKEY = 45,
    KRB_AP_ERR_MUT_FAIL = 46,
    KRB_AP_ERR_BADDIRECTION = 47,
    KRB_AP_ERR_METHOD = 48,
    KRB_AP_ERR_BADSEQ = 49,
    KRB_AP_ERR_INAPP_CKSUM = 50,
    KRB_AP_PATH_NOT_ACCEPTED = 51,
    KRB_ERR_RESPONSE_TOO_BIG = 52,
    KRB_ERR_GENERIC = 60,
    KRB_ERR_FIELD_TOOLONG = 61,
    KDC_ERROR_CLIENT_NOT_TRUSTED = 62,
    KDC_ERROR_KDC_NOT_TRUSTED = 63,
    KDC_ERROR_INVALID_SIG = 64,
    KDC_ERR_KEY_TOO_WEAK = 65,
    KDC_ERR_CERTIFICATE_MISMATCH = 66,
    KRB_AP_ERR_NO_TGT = 67,
    KDC_ERR_WRONG_REALM = 68,
    KRB_AP_ERR_USER_TO_USER_REQUIRED = 69,
    KDC_ERR_CANT_VERIFY_CERTIFICATE = 70,
    KDC_ERR_INVALID_CERTIFICATE = 71,
    KDC_ERR_REVOKED_CERTIFICATE = 72,
    KDC_ERR_REVOCATION_STATUS_UNKNOWN = 73,
    KDC_ERR_REVOCATION_STATUS_UNAVAILABLE = 74,
    KDC_ERR_CLIENT_NAME_MISMATCH = 75,
    KDC_ERR_KDC_NAME_MISMATCH = 76,
};

// msg-type values (RFC 4120 5.10 and the message definitions).
namespace krb5msg {
inline constexpr std::uint8_t AS_REQ = 10;
inline constexpr std::uint8_t AS_REP = 11;
inline constexpr std::uint8_t TGS_REQ = 12;
inline constexpr std::uint8_t TGS_REP = 13;
inline constexpr std::uint8_t AP_REQ = 14;
inline constexpr std::uint8_t AP_REP = 15;
inline constexpr std::uint8_t KRB_ERROR = 30;
}  // namespace krb5msg

// KerberosFlags bit k has the value 1 << (31 - k) (bit 0 is the most
// significant), so ticket flags and options can be combined with |.
constexpr std::uint32_t krb5Flag(unsigned bit) { return 1u << (31 - bit); }

namespace krb5flags {
inline constexpr std::uint32_t FORWARDABLE = krb5Flag(1);
inline constexpr std::uint32_t FORWARDED = krb5Flag(2);
inline constexpr std::uint32_t PROXIABLE = krb5Flag(3);
inline constexpr std::uint32_t PROXY = krb5Flag(4);
inline constexpr std::uint32_t MAY_POSTDATE = krb5Flag(5);
inline constexpr std::uint32_t POSTDATED = krb5Flag(6);
inline constexpr std::uint32_t INVALID = krb5Flag(7);
inline constexpr std::uint32_t RENEWABLE = krb5Flag(8);
inline constexpr std::uint32_t INITIAL = krb5Flag(9);
inline constexpr std::uint32_t PRE_AUTHENT = krb5Flag(10);
inline constexpr std::uint32_t HW_AUTHENT = krb5Flag(11);
inline constexpr std::uint32_t TRANSITED_POLICY_CHECKED = krb5Flag(12);
inline constexpr std::uint32_t OK_AS_DELEGATE = krb5Flag(13);
inline constexpr std::uint32_t ENC_PA_REP = krb5Flag(15);
}  // namespace krb5flags

// KDC-options of a KDC-REQ (RFC 4120 5.4.1, RFC 6806 for canonicalize).
namespace kdcopt {
inline constexpr std::uint32_t FORWARDABLE = krb5Flag(1);
inline constexpr std::uint32_t FORWARDED = krb5Flag(2);
inline constexpr std::uint32_t PROXIABLE = krb5Flag(3);
inline constexpr std::uint32_t PROXY = krb5Flag(4);
inline constexpr std::uint32_t ALLOW_POSTDATE = krb5Flag(5);
inline constexpr std::uint32_t POSTDATED = krb5Flag(6);
inline constexpr std::uint32_t RENEWABLE = krb5Flag(8);
inline constexpr std::uint32_t CNAME_IN_ADDL_TKT = krb5Flag(14);
inline constexpr std::uint32_t CANONICALIZE = krb5Flag(15);
inline constexpr std::uint32_t REQUEST_ANONYMOUS = krb5Flag(16);
inline constexpr std::uint32_t DISABLE_TRANSITED_CHECK = krb5Flag(26);
inline constexpr std::uint32_t RENEWABLE_OK = krb5Flag(27);
inline constexpr std::uint32_t ENC_TKT_IN_SKEY = krb5Flag(28);
inline constexpr std::uint32_t RENEW = krb5Flag(30);
inline constexpr std::uint32_t VALIDATE = krb5Flag(31);
}  // namespace kdcopt

}  // namespace ombrel
