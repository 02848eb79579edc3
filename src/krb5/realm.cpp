#include "krb5/realm.h"

#include "krb5/crypto.h"

namespace ombrel {

RealmInfo::RealmInfo(AuthBackend* backend_, bool ownsBackend_, const std::string& domainName_)
    : backend(backend_),
      ownsBackend(ownsBackend_),
      ticketKey(Krb5Crypto::randomBytes(REALM_KEY_SIZE)),
      domainName(domainName_) {}

CrossRealmKey::CrossRealmKey(const std::string& fromRealm_, const std::string& toRealm_,
                             const std::vector<std::uint8_t>& key_)
    : fromRealm(fromRealm_), toRealm(toRealm_), key(key_) {}

}  // namespace ombrel
