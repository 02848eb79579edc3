#pragma once
// RealmInfo and CrossRealmKey — the KDC's in-memory realm table entries.
//
// A RealmInfo names the database that holds one realm's principals and the
// random key that seals the realm's ticket-granting tickets. It is a plain
// value: copying it copies the pointer, never the database. Whether the KDC
// must close that database is recorded in ownsBackend; the KDC (not this
// type) frees it. The ticket key lives only in memory, so every start of the
// KDC invalidates all tickets issued before.
//
// A CrossRealmKey is the key one realm's KDC uses to seal a referral ticket
// (krbtgt/to@from) that the other realm then opens. Both directions of a pair
// of realms hold the same key.

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {

class AuthBackend;

// Length of every ticket key and cross-realm key.
inline constexpr std::size_t REALM_KEY_SIZE = 32;

struct RealmInfo {
    AuthBackend* backend = nullptr;
    bool ownsBackend = false;
    std::vector<std::uint8_t> ticketKey;
    std::string domainName;

    RealmInfo() = default;
    // Copies the arguments and draws a fresh random ticket key.
    RealmInfo(AuthBackend* backend, bool ownsBackend, const std::string& domainName);
};

struct CrossRealmKey {
    std::string fromRealm;
    std::string toRealm;
    std::vector<std::uint8_t> key;

    CrossRealmKey(const std::string& fromRealm, const std::string& toRealm, const std::vector<std::uint8_t>& key);
};

}  // namespace ombrel
