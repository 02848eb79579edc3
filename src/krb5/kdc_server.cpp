// Krb5KDC: which server a ticket is for, and the key that seals it.

#include "krb5/kdc_server.h"

#include "krb5/crypto.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"

namespace ombrel {

bool ServerKeys::supportsSession(Krb5EncType etype) const {
    if (!Krb5Crypto::isSupported(etype)) return false;
    return ticketGranting || keys.has(etype);
}

bool ServerKeys::chooseTicketKey() {
    if (ticketGranting) return !ticketKey.empty();
    std::vector<Krb5EncType> order = keys.enctypes();
    // A key made from a secret on demand exists for every enctype; tickets
    // take its aes256-cts-hmac-sha1-96 form, the key every verifier and
    // keytab of such a service holds. Stored key lists give their strongest.
    if (keys.source() == LongTermKeys::Source::Derived && keys.has(DERIVED_TICKET_ENCTYPE))
        order.insert(order.begin(), DERIVED_TICKET_ENCTYPE);
    for (Krb5EncType etype : order) {
        if (!Krb5Crypto::isSupported(etype)) continue;
        auto key = keys.key(etype);
        if (!key || key->size() != Krb5Crypto::keyLength(etype)) continue;
        ticketKey = std::move(*key);
        ticketEtype = etype;
        return true;
    }
    return false;
}

std::optional<Krb5EncType> firstCommonEnctype(std::span<const Krb5EncType> requested,
                                              const std::function<bool(Krb5EncType)>& usable) {
    for (Krb5EncType etype : requested)
        if (Krb5Crypto::isSupported(etype) && usable(etype)) return etype;
    return std::nullopt;
}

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
