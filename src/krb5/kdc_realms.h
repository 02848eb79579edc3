#pragma once
// RealmInfo and CrossRealmKey — the KDC's in-memory realm table entries.
//
// A RealmInfo names the database that holds one realm's principals and the
// key that seals the realm's ticket-granting tickets. It is a plain value:
// copying it copies the pointer, never the database. Whether the KDC must
// close that database is recorded in ownsBackend; the KDC (not this type)
// frees it. The constructor draws a random key (version 1) that lives only
// in memory; a KDC that keeps its keys in the realm's database (realm_keys.h)
// replaces it with the stored versions through setKeys. ticketKey and
// ticketKvno are always the current version of ticketKeys.
//
// A CrossRealmKey is the key one realm's KDC uses to seal a referral ticket
// (krbtgt/to@from) that the other realm then opens. Both directions of a pair
// of realms hold the same key; key and kvno are the current version of keys.

#include <cstdint>
#include <string>
#include <vector>

#include "krb5/realm_keys.h"

namespace ombrel {

class AuthBackend;

// Length of every ticket key and cross-realm key.
inline constexpr std::size_t REALM_KEY_SIZE = 32;

struct RealmInfo {
    AuthBackend* backend = nullptr;
    bool ownsBackend = false;
    std::vector<std::uint8_t> ticketKey;
    std::string domainName;
    std::int32_t ticketKvno = 0;
    KeySet ticketKeys;
    // The realm database's revision when ticketKeys were read (0: never).
    std::uint64_t keysRevision = 0;

    RealmInfo() = default;
    // Copies the arguments and draws a fresh random ticket key.
    RealmInfo(AuthBackend* backend, bool ownsBackend, const std::string& domainName);
    ~RealmInfo();
    RealmInfo(const RealmInfo&) = default;
    RealmInfo& operator=(const RealmInfo&) = default;
    // Replaces every version of the ticket key. Precondition: !keys.empty().
    void setKeys(KeySet keys);
};

struct CrossRealmKey {
    std::string fromRealm;
    std::string toRealm;
    std::vector<std::uint8_t> key;
    std::int32_t kvno = 1;
    KeySet keys;

    // A single version 1 holding `key`.
    CrossRealmKey(const std::string& fromRealm, const std::string& toRealm, const std::vector<std::uint8_t>& key);
    // Every version; precondition: !keys.empty().
    CrossRealmKey(const std::string& fromRealm, const std::string& toRealm, KeySet keys);
    ~CrossRealmKey();
    CrossRealmKey(const CrossRealmKey&) = default;
    CrossRealmKey& operator=(const CrossRealmKey&) = default;
};

}  // namespace ombrel
