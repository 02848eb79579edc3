// Krb5KDC: finding a principal's record and long-term key in a realm's
// database, and the server a ticket is for (findServer: a ticket-granting
// service from the realm table, else a service or client record).
//
// A principal maps to a record by its whole name: a user by its user name, a
// client by its client name or as host/NAME (never NAME/other or other/NAME),
// a service NAME/HOST by the service of that host, else by the name's
// host-less service. User and client names are unique per kind within a
// database, so the record index answers each candidate name with at most one
// object; only that object is loaded. Services share names across hosts; the
// index lists those holders. The result is the one a scan of every record of
// the kind would give in some list order (list order carries no meaning).
// Should the indexed object not carry the name after all, the look-up falls
// back to that scan.
//
// Keys come from the record's "krbkey" hex text when it has one; for a user,
// else from its standard keys while they are current (made for the stored
// "pwhash"); else from string-to-key of the secret text (the "pwhash" text,
// the client's key, the service's secret), through the KDC's key cache.
// An empty secret gives no key: its string-to-key is a key anyone can make,
// so a record with neither a stored key nor a secret is no principal.

#include <cstring>
#include <functional>
#include <optional>

#include "directory/client.h"
#include "directory/standard_keys.h"
#include "directory/service.h"
#include "directory/user.h"
#include "krb5/crypto.h"
#include "krb5/hex_key.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_reply.h"
#include "krb5/long_term_keys.h"
#include "krb5/principal_lookup.h"
#include "store/data.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel {

namespace {

// First component of the principal a client logs in as: host/CLIENTNAME.
constexpr const char* CLIENT_HOST_PREFIX = "host";

// A record's text field, or "" when it has none. Read without the
// directory getter, which reports a missing field on standard error: most
// principals have no stored key, and a line per request would flood the log.
// The chain is walked here rather than asked and caught: a missing field is
// the usual case, and an exception per request would cost more than the
// look-up itself. The same node getAuthData would find, by the same rule.
std::string quietField(AuthData& record, int recordType, const char* field) {
    for (AuthData* node = &record; node != nullptr; node = node->next()) {
        const AuthData::Record& r = node->record();
        if (r.recordType != recordType || r.dataType != image::DATA_TEXT ||
            std::strncmp(r.name, field, sizeof r.name) != 0)
            continue;
        if (r.size < 1 || r.data == nullptr) return {};
        return std::string(reinterpret_cast<const char*>(r.data));
    }
    return {};
}

std::string storedKrbKey(AuthData& record, int recordType) { return quietField(record, recordType, schema::KRBKEY); }

// The key the byte-vector look-ups hand out: the aes256-cts-hmac-sha1-96
// one, which is what the exchanges that take a single key seal with, else
// the strongest the record has (a 16-octet "krbkey").
bool strongestKey(bool found, LongTermKeys& keys, Krb5KDC::Bytes& key) {
    if (found) key = keys.keyOrStrongest(Krb5EncType::AES256_CTS_HMAC_SHA1_96);
    return found;
}

// The UUID the index holds for (type, name), if any. Caller holds a guard.
std::optional<uuid::uuid> indexed(AuthBackend& db, int recordType, const char* field, const std::string& name) {
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    uuid::uuid id;
    if (!index->findByName(recordType, field, name, id)) return std::nullopt;
    return id;
}

// Every object of the kind, in list order: the slow path.
template <typename List>
std::vector<uuid::uuid> everyObject(AuthBackend& db, List list) {
    std::vector<uuid::uuid> ids;
    list(db, ids);
    return ids;
}

// Text of an optional field: nullopt when the record has none.
template <typename Getter>
std::optional<std::string> optionalText(Getter get) {
    try {
        return std::string(get());
    } catch (const AuthBackendError&) {
        return std::nullopt;
    }
}

}  // namespace

bool Krb5KDC::lookupUser(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key) {
    LongTermKeys keys;
    return strongestKey(lookupUser(db, principal, id, keys), keys, key);
}

bool Krb5KDC::lookupClient(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key) {
    LongTermKeys keys;
    return strongestKey(lookupClient(db, principal, id, keys), keys, key);
}

bool Krb5KDC::lookupService(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key) {
    LongTermKeys keys;
    return strongestKey(lookupService(db, principal, id, keys), keys, key);
}

bool Krb5KDC::lookupUser(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    // Keys derived from the digest are salted with the realm and the first
    // component only.
    const std::string digestSalt = principal.realm + principal.name;
    bool keyless = false;
    auto keysOf = [&](UserData& user) {
        std::string krbkey = storedKrbKey(user, image::RECORD_USER);
        if (!krbkey.empty()) return LongTermKeys::stored(hexDecode(krbkey), digestSalt);
        std::string pwhash = user.getPwHash();
        const std::string stdkeys = quietField(user, image::RECORD_USER, schema::STDKEYS);
        if (!stdkeys.empty()) {
            // Keys made for another digest are stale: "pwhash" changed by a
            // path that had no password to make new keys with.
            std::optional<StandardKeys> standard = StandardKeys::decode(stdkeys);
            if (standard && standard->currentFor(pwhash)) {
                LongTermKeys found = LongTermKeys::standard(*standard);
                if (!found.enctypes().empty()) return found;
            }
        }
        keyless = pwhash.empty();
        return LongTermKeys::derived(std::move(pwhash), digestSalt, keyCache);
    };
    auto tryUser = [&](const uuid::uuid& candidate) {
        UserData user(candidate);
        unsigned long position = 0;
        User::info(db, user, position);
        if (user.getUsername() != principal.name) return false;
        id = candidate;
        keys = keysOf(user);
        return true;
    };

    if (auto hit = indexed(db, image::RECORD_USER, schema::USERNAME, principal.name)) {
        if (tryUser(*hit)) return !keyless;
    } else {
        return false;
    }
    for (const uuid::uuid& candidate : everyObject(db, User::list))
        if (tryUser(candidate)) return !keyless;
    return false;
}

bool Krb5KDC::lookupClient(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    // A client answers for its whole name, and for host/NAME (the form a
    // client logs in with); never for NAME/other or other/NAME.
    const std::string full = principal.instance.empty() ? principal.name : principal.name + "/" + principal.instance;
    const bool hostForm = principal.name == CLIENT_HOST_PREFIX && !principal.instance.empty();
    auto matches = [&](const std::string& name) { return name == full || (hostForm && name == principal.instance); };
    bool keyless = false;
    auto tryClient = [&](const uuid::uuid& candidate) {
        ClientData client(candidate);
        unsigned long position = 0;
        Client::info(db, client, position);
        auto name = optionalText([&] { return client.getName(); });
        if (!name || !matches(*name)) return false;
        id = candidate;
        std::string krbkey = storedKrbKey(client, image::RECORD_CLIENT);
        if (!krbkey.empty())
            keys = LongTermKeys::stored(hexDecode(krbkey), principal.salt());
        else {
            std::string secret = client.getKey();
            keyless = secret.empty();
            keys = LongTermKeys::derived(std::move(secret), principal.salt(), keyCache);
        }
        return true;
    };

    std::vector<std::string> candidates{full};
    if (hostForm) candidates.push_back(principal.instance);
    bool anyIndexed = false;
    for (const std::string& name : candidates) {
        if (auto hit = indexed(db, image::RECORD_CLIENT, schema::CLIENTNAME, name)) {
            anyIndexed = true;
            if (tryClient(*hit)) return !keyless;
        }
    }
    if (!anyIndexed) return false;
    for (const uuid::uuid& candidate : everyObject(db, Client::list))
        if (tryClient(candidate)) return !keyless;
    return false;
}

std::optional<uuid::uuid> findServiceRecord(AuthBackend& db, const std::string& name, const std::string& host) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    // NAME/HOST is the service of that host, else the name's host-less one.
    uuid::uuid found;
    if (!ServiceManager::resolve(db, name, host, found)) return std::nullopt;
    return found;
}

bool Krb5KDC::lookupRequestClient(AuthBackend& db, const Krb5Principal& client, uuid::uuid& id,
                                  LongTermKeys& keys) {
    return client.instance.empty()
               ? lookupUser(db, client, id, keys) || lookupClient(db, client, id, keys) ||
                     lookupService(db, client, id, keys)
               : lookupService(db, client, id, keys) || lookupClient(db, client, id, keys);
}

bool Krb5KDC::lookupService(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    // The record as the resolution read it: the same state, read once.
    ServiceData service{uuid::uuid()};
    uuid::uuid match;
    if (!ServiceManager::resolve(db, principal.name, principal.instance, match, &service)) return false;
    id = match;
    std::string krbkey = storedKrbKey(service, image::RECORD_SERVICE);
    if (!krbkey.empty()) {
        keys = LongTermKeys::stored(hexDecode(krbkey), principal.salt());
    } else {
        std::string secret = optionalText([&] { return service.getSecret(); }).value_or("");
        if (secret.empty()) return false;
        keys = LongTermKeys::derived(std::move(secret), principal.salt(), keyCache);
    }
    return true;
}

// ---- The server of a ticket --------------------------------------------------------

bool Krb5KDC::findServer(RealmInfo& realm, const std::string& realmName, const Krb5Principal& sname,
                         ServerKeys& out) {
    out.principal = sname;
    out.principal.realm = realmName;
    if (sname.name == kdctext::KRBTGT && !sname.instance.empty()) {
        out.ticketGranting = true;
        out.ticketEtype = REALM_KEY_ENCTYPE;
        if (sname.instance == realmName) {
            out.ticketKey = realm.ticketKey;
            out.ticketKvno = realm.ticketKvno;
            return true;
        }
        const CrossRealmKey* shared = findCrossRealmKey(realmName, sname.instance);
        if (shared == nullptr) return false;
        out.ticketKey = shared->key;
        out.ticketKvno = shared->kvno;
        return true;
    }
    if (realm.backend == nullptr) return false;
    uuid::uuid id;
    return lookupService(*realm.backend, out.principal, id, out.keys) ||
           lookupClient(*realm.backend, out.principal, id, out.keys);
}

}  // namespace ombrel
