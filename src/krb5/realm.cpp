#include "krb5/realm.h"

#include <openssl/crypto.h>

#include "krb5/crypto.h"

namespace ombrel {

namespace {
void wipe(std::vector<std::uint8_t>& key) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}
}  // namespace

RealmInfo::RealmInfo(AuthBackend* backend_, bool ownsBackend_, const std::string& domainName_)
    : backend(backend_), ownsBackend(ownsBackend_), domainName(domainName_) {
    setKeys(realmkeys::ephemeral());
}

RealmInfo::~RealmInfo() { wipe(ticketKey); }

void RealmInfo::setKeys(KeySet keys) {
    wipe(ticketKey);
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

CrossRealmKey::~CrossRealmKey() { wipe(key); }

}  // namespace ombrel
