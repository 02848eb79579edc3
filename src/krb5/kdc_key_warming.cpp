// Krb5KDC: warming the key cache in the background after the start.
//
// Every user and service whose long-term key is derived (no stored "krbkey",
// no current standard keys) is looked up as a request would look it up, and
// its aes256-cts-hmac-sha1-96 key, the one the exchanges seal with, is
// derived into the key cache. The look-ups are the exchanges' own, so a
// principal whose key a request would not derive is skipped; a password
// changed meanwhile simply gives a new cache entry (entries are keyed by the
// secret text). Jobs hold the realm table shared and a Shared guard only for
// their look-up, never while deriving.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "directory/service.h"
#include "directory/user.h"
#include "krb5/kdc.h"
#include "platform/diag/diag.h"
#include "store/backend.h"

namespace ombrel {

namespace {
constexpr Krb5EncType WARMED_ENCTYPE = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
// Records read under one guard while listing, so writers are not held up.
constexpr std::size_t LIST_BATCH = 256;
// One thread per four available CPUs, at least one and at most four: idle
// priority keeps them behind requests on a busy CPU, but where the host
// shares its CPU time between groups of processes they still spend this
// process's share, so they stay few.
constexpr unsigned CPUS_PER_WARMER = 4;
constexpr unsigned MAX_WARMERS = 4;
}  // namespace

std::vector<KeyWarmer::Job> Krb5KDC::keyWarmingJobs(const std::atomic<bool>& stop) {
    enum class Kind { User, Service };
    std::vector<KeyWarmer::Job> jobs;
    // Beyond half the cache, warming would only evict what it warmed.
    const std::size_t limit = keyCache.capacity() / 2;
    auto job = [this](std::string realm, Krb5Principal principal, Kind kind) {
        return [this, realm = std::move(realm), principal = std::move(principal), kind] {
            LongTermKeys keys;
            bool found = false;
            {
                std::shared_lock table(tableMutex);
                RealmInfo* info = resolveRealm(realm);
                if (info == nullptr || info->backend == nullptr) return;
                uuid::uuid id;
                found = kind == Kind::User ? lookupUser(*info->backend, principal, id, keys)
                                           : lookupService(*info->backend, principal, id, keys);
            }
            if (found && keys.source() == LongTermKeys::Source::Derived) keys.key(WARMED_ENCTYPE);
        };
    };

    std::vector<std::string> names;
    {
        std::shared_lock table(tableMutex);
        names = getRealmNames();
    }
    for (const std::string& realm : names) {
        std::vector<uuid::uuid> users, services;
        {
            std::shared_lock table(tableMutex);
            RealmInfo* info = resolveRealm(realm);
            if (info == nullptr || info->backend == nullptr) continue;
            AuthBackend& db = *info->backend;
            AuthBackend::Guard guard(db, AuthBackend::Shared);
            User::list(db, users);
            ServiceManager::list(db, services);
        }
        auto readBatches = [&](const std::vector<uuid::uuid>& ids, Kind kind) {
            for (std::size_t from = 0; from < ids.size() && !stop && jobs.size() < limit; from += LIST_BATCH) {
                std::shared_lock table(tableMutex);
                RealmInfo* info = resolveRealm(realm);
                if (info == nullptr || info->backend == nullptr) return;
                AuthBackend& db = *info->backend;
                AuthBackend::Guard guard(db, AuthBackend::Shared);
                for (std::size_t i = from; i < std::min(ids.size(), from + LIST_BATCH) && jobs.size() < limit; ++i) {
                    try {
                        unsigned long position = 0;
                        if (kind == Kind::User) {
                            UserData user(ids[i]);
                            User::info(db, user, position);
                            const std::string name = user.getUsername();
                            if (!name.empty())
                                jobs.push_back(job(realm, Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, realm, name),
                                                   kind));
                        } else {
                            ServiceData service(ids[i]);
                            ServiceManager::info(db, service, position);
                            const std::string name = service.getServiceName();
                            std::string host;
                            try {
                                host = service.getHostName();
                            } catch (const std::exception&) {
                                // A service without a host: its name alone.
                            }
                            jobs.push_back(job(realm, Krb5Principal(Krb5PrincipalType::NT_SRV_HST, realm, name, host),
                                               kind));
                        }
                    } catch (const std::exception&) {
                        // Gone or unreadable now: its first request derives it.
                    }
                }
            }
        };
        readBatches(services, Kind::Service);
        readBatches(users, Kind::User);
        if (stop) break;
    }
    diag::emit("kdc", "KDC: warming the keys of " + std::to_string(jobs.size()) + " principals in the background");
    return jobs;
}

void Krb5KDC::startKeyWarming() {
    if (!keyWarming || keyWarmer) return;
    const unsigned threads = std::clamp(KeyWarmer::availableCpus() / CPUS_PER_WARMER, 1u, MAX_WARMERS);
    const std::uint64_t before = keyCache.derivations();
    keyWarmer = std::make_unique<KeyWarmer>(
        [this](const std::atomic<bool>& stop) { return keyWarmingJobs(stop); },
        [this, before](std::size_t jobs, double seconds, bool stopped) {
            char took[32];
            std::snprintf(took, sizeof took, "%.1f", seconds);
            diag::emit("kdc", std::string("KDC: key warming ") + (stopped ? "stopped" : "done") + " after " +
                                  std::to_string(jobs) + " principals, " +
                                  std::to_string(keyCache.derivations() - before) + " keys derived, in " + took +
                                  " s");
        },
        threads);
}

}  // namespace ombrel
