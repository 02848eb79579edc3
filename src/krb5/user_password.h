#pragma once
// UserPassword — setting a user's password where the plain password is at
// hand, and what the stored fields say about the user's Kerberos key.
//
// A password set here writes "pwhash" (the SHA-512 digest, Hash::hash) and,
// unless the realm's setting turns them off, the user's standard Kerberos
// keys in "stdkeys": string-to-key of the plain password with the standard
// salt realm + user name, one key per enctype of standardKeyEnctypes(),
// bound to that digest (directory/standard_keys.h). Stock clients (MIT and
// Heimdal kinit, pam_krb5, GSSAPI password logins, kpasswd) then log in with
// the real password. A user without current standard keys keeps the key
// derived from the digest text.
//
// The realm setting is the policy object STANDARD_KEYS_GPO of the realm's
// database ("Kerberos: Standard Keys"): absent, standard keys are made; its
// value for a user (the default, flipped for members of its allowed groups,
// as in sessions) says whether that user's keys are made.
//
// Every operation takes its own Exclusive or Shared guard on `db` and may be
// called with one held. Errors are AuthBackendError (store failures pass
// through); the plain password is never stored, logged or kept.

#include <cstdint>
#include <string>
#include <vector>

#include "directory/standard_keys.h"
#include "directory/user.h"
#include "krb5/types.h"
#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"

namespace ombrel {

// The enctypes standard keys are made for, strongest first: every enctype
// the crypto layer supports (Krb5Crypto::supportedEnctypes).
OMBREL_API std::vector<Krb5EncType> standardKeyEnctypes();

// What kind of long-term key the KDC uses for a user.
enum class UserKeyKind {
    None,      // no "pwhash" and no "krbkey": the user cannot log in with Kerberos
    StoredKey, // an administrator-set "krbkey"
    Standard,  // current standard keys
    Digest,    // derived from the "pwhash" text (no standard keys, or stale ones)
};

struct OMBREL_API UserKeyInfo {
    UserKeyKind kind = UserKeyKind::None;
    // Standard keys are stored but were made for another digest.
    bool staleStandardKeys = false;
    // Enctypes of the current standard keys (Standard only).
    std::vector<std::int32_t> enctypes;
};

class OMBREL_API UserPassword {
public:
    static constexpr const char* STANDARD_KEYS_GPO = "5d0b7e2a-6f3c-4c1e-9a52-8e7d61c4b0f3";
    static constexpr const char* STANDARD_KEYS_TITLE = "Kerberos: Standard Keys";

    UserPassword() = delete;

    // The standard salt of user `name` in `realm`: the realm followed by the
    // name.
    static std::string standardSalt(const std::string& realm, const std::string& name);
    // Standard keys of `password` with `salt`, bound to `pwhash`.
    static StandardKeys makeKeys(const std::string& password, const std::string& salt, const std::string& pwhash);

    // For a user not yet stored: sets "pwhash" and, when `standardKeys`, the
    // keys (salt: realm + the user's "username", which must be set).
    static void fill(UserData& user, const std::string& password, const std::string& realm, bool standardKeys);

    // Sets the password of the stored user `id` in one write under one
    // Exclusive guard: "pwhash", the new standard keys (or, when the realm's
    // setting says none, the old ones are erased), and an administrator-set
    // "krbkey" is erased so the new password is what counts. `realm` empty:
    // the database's domain name upper-cased. Unknown user: "user not found
    // !"; a user without a login name: "username data not found !".
    // Returns whether standard keys were made.
    static bool set(AuthBackend& db, const uuid::uuid& id, const std::string& password,
                    const std::string& realm = "");

    // The realm setting for user `id` (all zero: the setting's default).
    static bool standardKeysFor(AuthBackend& db, const uuid::uuid& id);
    // The value of policy object `gpo` for user `user` as sessions evaluate
    // it (its default, flipped for members of its allowed groups); `absent`
    // when the database has no such object.
    static bool policyFor(AuthBackend& db, const uuid::uuid& gpo, const uuid::uuid& user, bool absent);
    // Writes the setting's default value (creating the policy object).
    static void setStandardKeysDefault(AuthBackend& db, bool enabled);

    // Reads the loaded user's fields (quietly: missing fields are no error).
    static UserKeyInfo describe(UserData& user);
};

}  // namespace ombrel
