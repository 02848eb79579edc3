#pragma once
// Krb5Service — the service side of Kerberos application authentication. A
// service that knows its own long-term key checks an AP-REQ (as made by
// Krb5Client::buildApReq or a GSSAPI initiator, around a ticket from the
// KDC's TGS exchange), learns the client principal and the session key, and
// can answer with an AP-REP.
//
// Checks of verifyApReq, in order: the AP-REQ decodes; the ticket decrypts
// with the service key (key usage 2) and decodes; now <= endtime and
// now >= starttime - MAX_SKEW; the authenticator decrypts with the ticket's
// session key (key usage 11) and decodes; |now - ctime| <= MAX_SKEW; the
// authenticator names the ticket's client (name components and realm); the
// authenticator has not been accepted before by this object. Any failed
// check gives false and leaves the outputs untouched; nothing is thrown for
// bad input (std::bad_alloc aside). Which check failed is not said.
//
// Replays: every accepted authenticator is remembered (a SHA-256 digest of
// its ciphertext) until its time stamp leaves the skew window, and the same
// authenticator presented again is refused. The memory is per object: one
// object per service, shared by every connection that service accepts.
//
// Ownership: the principal and key are copies held by value. The principal
// names the service; the checks use only the key.
//
// Threads: one thread at a time per object; separate objects are
// independent.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krb5/messages.h"
#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API Krb5Service {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Seconds since the epoch; replaceable so tests can fix the service's clock.
    using TimeSource = std::function<std::int64_t()>;

    // Allowed distance between the service's clock and ticket/authenticator times.
    static constexpr std::int64_t MAX_SKEW = 300;

    Krb5Service(const std::string& serviceName, const std::string& hostName, const std::string& realm,
                const Bytes& key);
    ~Krb5Service();

    // On success sets `client` (the ticket's cname with its realm) and
    // `sessionKey` (the ticket's session key) and returns true.
    bool verifyApReq(const Bytes& apReq, Krb5Principal& client, Krb5SessionKey& sessionKey);
    // The same, also handing out the decrypted authenticator (for buildApRep).
    bool verifyApReq(const Bytes& apReq, Krb5Principal& client, Krb5SessionKey& sessionKey,
                     Krb5Authenticator& authenticator);

    // The encoded AP-REP answering `authenticator`: an EncAPRepPart
    // ([APPLICATION 27] SEQUENCE { [0] ctime, [1] cusec }) encrypted with the
    // session key and key usage 12. Empty when the key is not usable.
    Bytes buildApRep(const Krb5Authenticator& authenticator, const Krb5SessionKey& sessionKey);

    const Krb5Principal& getPrincipal() const { return principal; }
    void setTimeSource(TimeSource source);

private:
    using Digest = std::array<std::uint8_t, 32>;

    std::int64_t now() const;
    void forgetExpired(std::int64_t now);

    Krb5Principal principal;
    Bytes key;

    TimeSource timeSource;
    // Accepted authenticators (digests of their ciphertexts), and the same
    // digests by the time after which a replay would fail the skew check
    // anyway, so expired entries leave from the front.
    std::set<Digest> seen;
    std::multimap<std::int64_t, Digest> expiries;
};

}  // namespace ombrel
