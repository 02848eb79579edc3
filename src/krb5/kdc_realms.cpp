// Krb5KDC: the realm table and the cross-realm keys.

#include <cctype>
#include <exception>
#include <memory>

#include "directory/domain.h"
#include "platform/diag/diag.h"
#include "krb5/crypto.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "store/backend.h"

namespace ombrel {

namespace {
std::string upper(const std::string& name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void logLine(const std::string& line) { diag::emit("kdc", line); }
}  // namespace

void Krb5KDC::releaseOwnedRealms() {
    for (auto it = realms.begin(); it != realms.end();) {
        if (it->second.ownsBackend) {
            delete it->second.backend;
            it = realms.erase(it);
        } else {
            ++it;
        }
    }
}

void Krb5KDC::loadRealms() {
    releaseOwnedRealms();

    const std::string adminRealm = upper(adminDomainName);
    if (realms.find(adminRealm) == realms.end()) realms.emplace(adminRealm, RealmInfo(&backend, false, adminDomainName));

    std::vector<uuid::uuid> ids;
    Domain::list(backend, ids);
    for (const uuid::uuid& id : ids) {
        try {
            DomainData domain(id);
            unsigned long position = 0;
            Domain::info(backend, domain, position);
            const std::string domainName = domain.getDomainName();
            const std::string realm = upper(domainName);
            if (realms.find(realm) != realms.end()) continue;
            auto database = std::make_unique<AuthBackend>(domain.getStorageType(), domain.getStorageOptions(),
                                                          domain.getDomainName());
            realms.emplace(realm, RealmInfo(database.get(), true, domainName));
            database.release();
            logLine("KDC: loaded realm " + realm + " for domain " + domainName);
        } catch (const std::exception& e) {
            logLine(std::string("KDC: failed to load domain: ") + e.what());
        }
    }
}

void Krb5KDC::generateCrossRealmKeys() {
    crossRealmKeys.clear();
    const std::vector<std::string> names = getRealmNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            Bytes key = Krb5Crypto::randomBytes(REALM_KEY_SIZE);
            crossRealmKeys.emplace_back(names[i], names[j], key);
            crossRealmKeys.emplace_back(names[j], names[i], key);
            logLine("KDC: cross-realm trust established: " + names[i] + " <-> " + names[j]);
        }
    }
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
    for (const CrossRealmKey& entry : crossRealmKeys) {
        if (entry.fromRealm == from && entry.toRealm == to) {
            out = entry.key;
            return true;
        }
    }
    return false;
}

std::string Krb5KDC::defaultErrorRealm() const {
    return realms.empty() ? std::string(kdctext::NO_REALM) : realms.begin()->first;
}

}  // namespace ombrel
