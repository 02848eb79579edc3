#pragma once
// Realm ticket keys and cross-realm keys, kept in the realms' databases so
// that tickets outlive a KDC process and every KDC serving a database (a
// second process, a cluster node) opens the tickets of the others.
//
// A key set is stored as the service record krbtgt/TARGET:
//   krbtgt/R in R's database     R's ticket key, sealing R's ticket-granting
//                                tickets;
//   krbtgt/B in A's database     the key realms A and B share for referral
//   (A < B, byte-wise)           tickets either way (krbtgt/B@A, krbtgt/A@B).
// Its fields: "servicename" "krbtgt", "hostname" TARGET, "clientid" "krbtgt",
// "servicesecret" "" (no secret: the key is random), "krbkey" the current key
// as 64 hex digits, "krbkvno" (int) its version number, and "krboldkeys"
// (text) the older versions that still open tickets, "KVNO:HEX:UNTIL"
// entries joined by ';' with UNTIL in seconds since the epoch (see
// docs/formats.md). Export, import and the image check treat these as the
// ordinary fields they are; the database's modes protect them as they
// protect every other secret it holds.
//
// A KDC makes version 1 when the record is missing (readOrCreate); two KDCs
// starting at once on one database end up with the one record the database
// took first. rotate() adds a version and keeps the previous one usable for
// a given time (the longest ticket life), so tickets issued before keep
// working until they expire. Functions that touch the database take their
// own guards and throw AuthBackendError (store failures) or
// std::runtime_error (a damaged key record).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel_export.h"
#include "store/schema.h"

namespace ombrel {

class AuthBackend;

struct KeyVersion {
    std::int32_t kvno = 0;
    std::vector<std::uint8_t> key;
    // Last second (since the epoch) at which this version still opens
    // tickets; 0 for the current version, which has no end.
    std::int64_t until = 0;
};

// One key's versions, the current one first, then older ones newest first.
// Key bytes are wiped when the set is released.
class OMBREL_API KeySet {
public:
    KeySet() = default;
    explicit KeySet(std::vector<KeyVersion> versions);
    KeySet(const KeySet&) = default;
    KeySet(KeySet&&) noexcept = default;
    KeySet& operator=(const KeySet& other);
    KeySet& operator=(KeySet&& other) noexcept;
    ~KeySet();

    bool empty() const { return versions_.empty(); }
    // The sealing version. Precondition: !empty().
    const KeyVersion& current() const { return versions_.front(); }
    const std::vector<KeyVersion>& versions() const { return versions_; }
    // The versions to try on a ticket that names `kvno`, at time `now`: that
    // version first, then the other still-usable ones. Older versions past
    // their time are left out.
    std::vector<const KeyVersion*> candidates(std::int32_t kvno, std::int64_t now) const;

private:
    void wipe();
    std::vector<KeyVersion> versions_;
};

namespace realmkeys {

inline constexpr const char* SERVICE_NAME = "krbtgt";
inline constexpr const char* KVNO_FIELD = schema::KRBKVNO;
inline constexpr const char* OLD_KEYS_FIELD = schema::KRBOLDKEYS;
inline constexpr std::size_t KEY_SIZE = 32;

// A random version 1 that lives only in memory.
OMBREL_API KeySet ephemeral();
// The key set stored as krbtgt/target in db; nullopt when there is none.
OMBREL_API std::optional<KeySet> read(AuthBackend& db, const std::string& target);
// The stored key set, made (version 1) and stored when there is none.
OMBREL_API KeySet readOrCreate(AuthBackend& db, const std::string& target);
// Adds a new current version (the highest kvno + 1); the previous current
// version stays usable until now + keepSeconds, older versions keep their
// times, versions already past their time are dropped. Makes version 1 when
// nothing is stored yet. Returns the stored result.
OMBREL_API KeySet rotate(AuthBackend& db, const std::string& target, std::int64_t now, std::int64_t keepSeconds);

// The stored "krboldkeys" text of older versions and back; parse throws
// std::runtime_error on damaged text.
OMBREL_API std::string encodeOlder(const std::vector<KeyVersion>& older);
OMBREL_API std::vector<KeyVersion> parseOlder(const std::string& text);

}  // namespace realmkeys

}  // namespace ombrel
