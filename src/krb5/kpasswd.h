#pragma once
// Krb5Kpasswd — the password-change service of RFC 3244 (what MIT's and
// Heimdal's kpasswd speak) for the users of the KDC's realms.
//
// A request is one message, a whole UDP datagram or a TCP message after its
// 4-octet length: a 2-octet message length, a 2-octet version (1: change
// one's password, the KRB-PRIV carries the new password; 0xFF80: set, the
// KRB-PRIV carries ChangePasswdData), a 2-octet AP-REQ length, the AP-REQ
// and a KRB-PRIV. The AP-REQ must hold an initial ticket (from the AS, not
// the TGS) for kadmin/changepw@REALM, verified with that principal's key
// and the service verifier (time, skew, replays). The new password is taken
// from the KRB-PRIV, sealed (key usage 13) with the authenticator's subkey
// when it has one, else the ticket's session key.
//
// The user named by the ticket's client gets the new password through
// UserPassword::set ("pwhash" and, as the realm's setting says, standard
// keys). Refused: a password shorter than the minimum length (characters
// of UTF-8 text; SOFTERROR), one that is not UTF-8 (SOFTERROR), setting
// another principal's password (ACCESSDENIED), a client that is not a user
// of the realm (ACCESSDENIED), a user whose "Ombrel: Can Change Password"
// permission is false (ACCESSDENIED), a ticket that is not initial
// (INITIAL_FLAG_NEEDED).
//
// Replies: version 1, an AP-REP (with a sequence number) and a KRB-PRIV
// holding the 2-octet result code and a UTF-8 text; when the AP-REQ cannot
// be verified or the request cannot be read, an AP-REP length of 0 and a
// KRB-ERROR whose e-data holds the result code and text instead.
//
// The realm's kadmin/changepw principal is a service record of the realm's
// database with a random secret; ensurePrincipals() makes it where it is
// missing. The AS issues initial tickets for it like for any service.
//
// Threads: handle() may be called from any thread; calls are serialised by
// an internal mutex. The KDC must outlive this object. Nothing is logged but
// one line per change attempt (client, result; never a password).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ombrel_export.h"

namespace ombrel {

class Krb5KDC;
class Krb5Service;

class OMBREL_API Krb5Kpasswd {
public:
    using Bytes = std::vector<std::uint8_t>;
    using TimeSource = std::function<std::int64_t()>;

    // RFC 3244 result codes.
    enum class Result : std::uint16_t {
        SUCCESS = 0,
        MALFORMED = 1,
        HARDERROR = 2,
        AUTHERROR = 3,
        SOFTERROR = 4,
        ACCESSDENIED = 5,
        BAD_VERSION = 6,
        INITIAL_FLAG_NEEDED = 7,
    };

    static constexpr int DEFAULT_PORT = 464;
    static constexpr std::size_t DEFAULT_MIN_LENGTH = 8;
    static constexpr std::uint16_t VERSION_CHANGE = 0x0001;
    static constexpr std::uint16_t VERSION_SET = 0xFF80;
    static constexpr const char* SERVICE_NAME = "kadmin";
    static constexpr const char* SERVICE_HOST = "changepw";

    Krb5Kpasswd(Krb5KDC& kdc, std::size_t minLength = DEFAULT_MIN_LENGTH);
    ~Krb5Kpasswd();
    Krb5Kpasswd(const Krb5Kpasswd&) = delete;
    Krb5Kpasswd& operator=(const Krb5Kpasswd&) = delete;

    // Creates kadmin/changepw in every realm of the KDC whose database has
    // none; failures are logged and leave that realm without the service.
    void ensurePrincipals();

    // One request in, the reply out (never empty). `localAddress` is this
    // side's IP address (4 or 16 octets) for the reply's KRB-PRIV; empty
    // writes 0.0.0.0.
    Bytes handle(std::span<const std::uint8_t> request, std::span<const std::uint8_t> localAddress = {});

    std::size_t minLength() const { return minLength_; }
    void setTimeSource(TimeSource source);

private:
    struct Outcome;
    std::int64_t now() const;
    Bytes process(std::span<const std::uint8_t> request, std::span<const std::uint8_t> localAddress);

    Krb5KDC& kdc_;
    const std::size_t minLength_;
    TimeSource timeSource_;
    std::mutex mutex_;
    // One verifier per realm (its replay memory), remade when the key moves.
    std::map<std::string, std::pair<Bytes, std::unique_ptr<Krb5Service>>> verifiers_;
};

}  // namespace ombrel
