// The realm table: its entries (RealmInfo, CrossRealmKey) and Krb5KDC's
// table of them with the cross-realm keys.

#include <unistd.h>

#include <cctype>
#include <exception>
#include <memory>

#include "directory/domain.h"
#include "platform/diag/diag.h"
#include "krb5/crypto.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_realms.h"
#include "krb5/realm_keys.h"
#include "platform/wirelay/crypto/secure.h"
#include "store/backend.h"

namespace ombrel {

namespace {
std::string upper(const std::string& name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void logLine(const std::string& line) { diag::emit("kdc", line); }

std::uint64_t revisionOf(AuthBackend& db) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    return db.getRevesion();
}
}  // namespace

// ---- Realm table entries ----------------------------------------------------------

RealmInfo::RealmInfo(AuthBackend* backend_, bool ownsBackend_, const std::string& domainName_)
    : backend(backend_), ownsBackend(ownsBackend_), domainName(domainName_) {
    setKeys(realmkeys::ephemeral());
}

RealmInfo::~RealmInfo() { wirelay::secure_zero(ticketKey); }

void RealmInfo::setKeys(KeySet keys) {
    wirelay::secure_zero(ticketKey);
    ticketKeys = std::move(keys);
    ticketKey = ticketKeys.current().key;
    ticketKvno = ticketKeys.current().kvno;
}

CrossRealmKey::CrossRealmKey(const std::string& fromRealm_, const std::string& toRealm_,
                             const std::vector<std::uint8_t>& key_)
    : fromRealm(fromRealm_), toRealm(toRealm_), key(key_), kvno(1), keys({KeyVersion{1, key_, 0}}) {}

CrossRealmKey::CrossRealmKey(const std::string& fromRealm_, const std::string& toRealm_, KeySet keys_)
    : fromRealm(fromRealm_),
      toRealm(toRealm_),
      key(keys_.current().key),
      kvno(keys_.current().kvno),
      keys(std::move(keys_)) {}

CrossRealmKey::~CrossRealmKey() { wirelay::secure_zero(key); }

// ---- Krb5KDC's realm table -------------------------------------------------------

void Krb5KDC::releaseOwned(RealmTable& table) {
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.ownsBackend) {
            delete it->second.backend;
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

void Krb5KDC::releaseOwnedRealms() { releaseOwned(realms); }

void Krb5KDC::attachStoredKeys(const std::string& realmName, RealmInfo& realm) {
    if (ephemeralKeys_ || realm.backend == nullptr) return;
    try {
        // Read before the keys: a change in between shows as a newer
        // revision at the next refresh.
        const std::uint64_t revision = revisionOf(*realm.backend);
        realm.setKeys(realmkeys::readOrCreate(*realm.backend, realmName));
        realm.keysRevision = revision;
    } catch (const std::exception& e) {
        logLine("KDC: cannot keep the ticket key of realm " + realmName + " in its database (" + e.what() +
                "); its tickets last only while this process runs");
    }
}

Krb5KDC::RealmTable Krb5KDC::buildRealmTable(const RealmTable& previous) {
    RealmTable table;
    const std::string adminRealm = upper(adminDomainName);
    if (auto kept = previous.find(adminRealm); kept != previous.end() && !kept->second.ownsBackend) {
        table.emplace(adminRealm, kept->second);
    } else {
        auto [it, added] = table.emplace(adminRealm, RealmInfo(&backend, false, adminDomainName));
        attachStoredKeys(adminRealm, it->second);
    }

    std::vector<uuid::uuid> ids;
    Domain::list(backend, ids);
    for (const uuid::uuid& id : ids) {
        try {
            DomainData domain(id);
            unsigned long position = 0;
            Domain::info(backend, domain, position);
            const std::string domainName = domain.getDomainName();
            const std::string realm = upper(domainName);
            if (auto served = table.find(realm); served != table.end()) {
                logLine("KDC: domain " + domainName + " left out: its realm " + realm + " is already served by domain " +
                        served->second.domainName);
                continue;
            }
            // A domain's file that is gone (moved, an unmounted disk, a
            // mistyped --path) is not made anew: an empty realm would be
            // served in place of its users.
            if (domain.getStorageType() == STORAGE_FILE && ::access(domain.getStorageOptions().c_str(), F_OK) != 0) {
                logLine("KDC: domain " + domainName + " left out: its database " + domain.getStorageOptions() +
                        " does not exist");
                continue;
            }
            auto database = std::make_unique<AuthBackend>(domain.getStorageType(), domain.getStorageOptions(),
                                                          domain.getDomainName());
            auto [it, added] = table.emplace(realm, RealmInfo(database.get(), true, domainName));
            database.release();
            attachStoredKeys(realm, it->second);
            if (previous.find(realm) == previous.end()) logLine("KDC: loaded realm " + realm + " for domain " + domainName);
        } catch (const std::exception& e) {
            logLine(std::string("KDC: failed to load domain: ") + e.what());
        }
    }
    return table;
}

void Krb5KDC::loadRealms() {
    releaseOwnedRealms();
    // Only the administration realm is left: its entry and keys are kept.
    RealmTable previous;
    previous.swap(realms);
    realms = buildRealmTable(previous);
}

std::vector<CrossRealmKey> Krb5KDC::buildCrossRealmKeys(const RealmTable& table, bool log) {
    std::vector<CrossRealmKey> keys;
    std::vector<std::string> names;
    for (const auto& [name, info] : table) names.push_back(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            // The pair's key lives in the database of the realm that sorts first.
            KeySet set;
            AuthBackend* home = table.at(names[i]).backend;
            if (!ephemeralKeys_ && home != nullptr) {
                try {
                    set = realmkeys::readOrCreate(*home, names[j]);
                } catch (const std::exception& e) {
                    logLine("KDC: cannot keep the cross-realm key " + names[i] + " <-> " + names[j] +
                            " in its database (" + e.what() + "); its referrals last only while this process runs");
                }
            }
            if (set.empty()) set = realmkeys::ephemeral();
            keys.emplace_back(names[i], names[j], set);
            keys.emplace_back(names[j], names[i], std::move(set));
            if (log) logLine("KDC: cross-realm trust established: " + names[i] + " <-> " + names[j]);
        }
    }
    return keys;
}

void Krb5KDC::generateCrossRealmKeys() { crossRealmKeys = buildCrossRealmKeys(realms, true); }

void Krb5KDC::reload() {
    reopenLog();
    std::lock_guard serial(maintenanceMutex);
    RealmTable current;
    {
        std::shared_lock read(tableMutex);
        current = realms;  // copies pointers; only this thread ever frees them
    }
    const std::uint64_t revision = revisionOf(backend);
    RealmTable table = buildRealmTable(current);
    // A pair's trust line is logged once, when the pair is new.
    std::vector<CrossRealmKey> keys = buildCrossRealmKeys(table, false);
    for (std::size_t i = 0; i < keys.size(); i += 2)
        if (current.count(keys[i].fromRealm) == 0 || current.count(keys[i].toRealm) == 0)
            logLine("KDC: cross-realm trust established: " + keys[i].fromRealm + " <-> " + keys[i].toRealm);
    for (const auto& [name, info] : current)
        if (table.count(name) == 0) logLine("KDC: dropped realm " + name);
    {
        std::unique_lock write(tableMutex);
        realms.swap(table);
        crossRealmKeys.swap(keys);
        adminRevision = revision;
    }
    releaseOwned(table);  // the previous table's databases: no request uses them any more
}

void Krb5KDC::refreshKeys() {
    if (ephemeralKeys_) return;
    std::lock_guard serial(maintenanceMutex);
    struct Update {
        std::string realm;
        KeySet keys;
        std::uint64_t revision;
    };
    std::vector<Update> ticketUpdates;
    std::vector<CrossRealmKey> cross;
    bool crossChanged = false;
    {
        std::shared_lock read(tableMutex);
        for (const auto& [name, info] : realms) {
            if (info.backend == nullptr) continue;
            try {
                const std::uint64_t revision = revisionOf(*info.backend);
                if (revision == info.keysRevision) continue;
                if (std::optional<KeySet> stored = realmkeys::read(*info.backend, name))
                    ticketUpdates.push_back({name, std::move(*stored), revision});
                // Cross-realm keys stored in this database.
                for (const CrossRealmKey& k : crossRealmKeys) {
                    if (k.fromRealm != name || k.toRealm < k.fromRealm) continue;
                    std::optional<KeySet> pair = realmkeys::read(*info.backend, k.toRealm);
                    if (!pair || pair->current().kvno == k.kvno) continue;
                    cross.emplace_back(k.fromRealm, k.toRealm, *pair);
                    cross.emplace_back(k.toRealm, k.fromRealm, std::move(*pair));
                    crossChanged = true;
                }
            } catch (const std::exception& e) {
                logLine("KDC: cannot read the keys of realm " + name + ": " + e.what());
            }
        }
    }
    if (ticketUpdates.empty() && !crossChanged) return;
    std::unique_lock write(tableMutex);
    for (Update& u : ticketUpdates) {
        auto it = realms.find(u.realm);
        if (it == realms.end()) continue;
        it->second.setKeys(std::move(u.keys));
        it->second.keysRevision = u.revision;
    }
    for (CrossRealmKey& updated : cross)
        for (CrossRealmKey& k : crossRealmKeys)
            if (k.fromRealm == updated.fromRealm && k.toRealm == updated.toRealm) k = updated;
}

std::vector<std::string> Krb5KDC::getRealmNames() const {
    std::vector<std::string> names;
    names.reserve(realms.size());
    for (const auto& [name, info] : realms) names.push_back(name);
    return names;
}

RealmInfo* Krb5KDC::resolveRealm(const std::string& name) {
    auto it = realms.find(name);
    return it == realms.end() ? nullptr : &it->second;
}

bool Krb5KDC::getCrossRealmKey(const std::string& from, const std::string& to, Bytes& out) const {
    const CrossRealmKey* entry = findCrossRealmKey(from, to);
    if (entry == nullptr) return false;
    out = entry->key;
    return true;
}

const CrossRealmKey* Krb5KDC::findCrossRealmKey(const std::string& from, const std::string& to) const {
    for (const CrossRealmKey& entry : crossRealmKeys)
        if (entry.fromRealm == from && entry.toRealm == to) return &entry;
    return nullptr;
}

std::string Krb5KDC::defaultErrorRealm() const {
    return realms.empty() ? std::string(kdctext::NO_REALM) : realms.begin()->first;
}

}  // namespace ombrel
