// UserPassword: the plain-password path that writes "pwhash" and the user's
// standard Kerberos keys, the realm setting that turns the keys off, and the
// description of a user's key for the command.

#include "krb5/user_password.h"

#include <cctype>

#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/hash.h"
#include "krb5/crypto.h"
#include "platform/wirelay/crypto/secure.h"
#include "store/data.h"
#include "store/error.h"
#include "store/image_format.h"

namespace ombrel {

namespace {

constexpr const char* STANDARD_KEYS_DESC =
    "Users get standard Kerberos keys (made from the plain password) when their password is set, so stock "
    "Kerberos clients log in with the real password; false keeps only the key derived from the password digest";

// A text field of a loaded chain, "" when absent, without the getters'
// message on standard error.
std::string quietText(AuthData& chain, const char* field) {
    AuthData::Record* slot = nullptr;
    try {
        return getAuthData<char>(image::RECORD_USER, image::DATA_TEXT, &chain, &slot, field);
    } catch (const AuthBackendError&) {
        return {};
    }
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string digestOf(const std::string& password) {
    std::string digest;
    Hash::hash(password, digest);
    return digest;
}

// A policy object's value for `user` (nullopt when the database has none).
std::optional<bool> policyValue(AuthBackend& db, const uuid::uuid& id, const uuid::uuid& user) {
    int code = 0;
    if (!Gpo::exists(db, id, nullptr, code)) return std::nullopt;
    GpoData gpo(id);
    unsigned long position = image::HEADER_SIZE;
    Gpo::info(db, gpo, position);
    bool value = true;
    try {
        value = gpo.getGpoValue();
    } catch (const AuthBackendError&) {
        return std::nullopt;
    }
    if (user.empty()) return value;
    std::vector<uuid::uuid> allowed;
    gpo.getAlowed(allowed);
    for (const uuid::uuid& gid : allowed) {
        GroupData group(gid);
        Group::info(db, group, position);
        if (group.isMember(user)) return !value;
    }
    return value;
}

}  // namespace

std::vector<Krb5EncType> standardKeyEnctypes() {
    const auto supported = Krb5Crypto::supportedEnctypes();
    return {supported.begin(), supported.end()};
}

std::string UserPassword::standardSalt(const std::string& realm, const std::string& name) { return realm + name; }

StandardKeys UserPassword::makeKeys(const std::string& password, const std::string& salt, const std::string& pwhash) {
    std::vector<StandardKey> keys;
    for (Krb5EncType etype : standardKeyEnctypes()) {
        StandardKey k;
        k.enctype = static_cast<std::int32_t>(etype);
        k.key = Krb5Crypto::string2key(password, salt, etype);
        keys.push_back(std::move(k));
    }
    return StandardKeys(pwhash, salt, std::move(keys));
}

void UserPassword::fill(UserData& user, const std::string& password, const std::string& realm, bool standardKeys) {
    const std::string pwhash = digestOf(password);
    user.setPwHash(pwhash);
    if (!standardKeys) return;
    const std::string name = quietText(user, schema::USERNAME);
    if (name.empty()) throw AuthBackendError("username data not found !");
    std::string text = makeKeys(password, standardSalt(realm, name), pwhash).encode();
    user.setStdKeys(text);
    wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

bool UserPassword::set(AuthBackend& db, const uuid::uuid& id, const std::string& password, const std::string& realm) {
    if (id.empty()) throw AuthBackendError("user info uid required!");
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    int code = 0;
    if (!User::exits(db, id, "", code)) throw AuthBackendError("user not found !");
    UserData stored(id);
    unsigned long position = image::HEADER_SIZE;
    User::info(db, stored, position);
    const std::string name = quietText(stored, schema::USERNAME);
    if (name.empty()) throw AuthBackendError("username data not found !");

    const bool makeKeys = standardKeysFor(db, id);
    const std::string pwhash = digestOf(password);

    // The keys go first and name the new digest, so whatever the order an
    // interrupted change leaves, the KDC finds either the old digest with
    // keys made for another one (stale: the old digest key counts) or the
    // new digest with its keys.
    UserData change(id);
    if (makeKeys) {
        std::string text =
            UserPassword::makeKeys(password, standardSalt(realm.empty() ? upper(db.getDomainName()) : realm, name),
                                   pwhash)
                .encode();
        change.setStdKeys(text);
        wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        User::edit(db, change, position);
    } else if (!quietText(stored, schema::STDKEYS).empty()) {
        db.eraseField(id, schema::STDKEYS);
    }
    // A key set by hand would outlive the password; the password decides now.
    if (!quietText(stored, schema::KRBKEY).empty()) db.eraseField(id, schema::KRBKEY);

    UserData digest(id);
    digest.setPwHash(pwhash);
    User::edit(db, digest, position);
    return makeKeys;
}

bool UserPassword::standardKeysFor(AuthBackend& db, const uuid::uuid& id) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    return policyValue(db, uuid::uuid::parse(STANDARD_KEYS_GPO), id).value_or(true);
}

bool UserPassword::policyFor(AuthBackend& db, const uuid::uuid& gpo, const uuid::uuid& user, bool absent) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    return policyValue(db, gpo, user).value_or(absent);
}

void UserPassword::setStandardKeysDefault(AuthBackend& db, bool enabled) {
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    const uuid::uuid id = uuid::uuid::parse(STANDARD_KEYS_GPO);
    int code = 0;
    GpoData gpo(id);
    gpo.setGpoValue(enabled);
    if (Gpo::exists(db, id, nullptr, code)) {
        Gpo::edit(db, gpo);
        return;
    }
    gpo.setName(STANDARD_KEYS_TITLE);
    gpo.setDesc(STANDARD_KEYS_DESC);
    Gpo::create(db, &gpo);
}

UserKeyInfo UserPassword::describe(UserData& user) {
    UserKeyInfo info;
    const std::string pwhash = quietText(user, schema::PWHASH);
    const std::string stdkeys = quietText(user, schema::STDKEYS);
    std::optional<StandardKeys> keys;
    if (!stdkeys.empty()) keys = StandardKeys::decode(stdkeys);
    const bool current = keys && !pwhash.empty() && keys->currentFor(pwhash);
    info.staleStandardKeys = !stdkeys.empty() && !current;
    if (!quietText(user, schema::KRBKEY).empty()) {
        info.kind = UserKeyKind::StoredKey;
    } else if (current) {
        info.kind = UserKeyKind::Standard;
        for (const StandardKey& k : keys->keys()) info.enctypes.push_back(k.enctype);
    } else if (!pwhash.empty()) {
        info.kind = UserKeyKind::Digest;
    }
    return info;
}

}  // namespace ombrel
