#pragma once
// LongTermKeys — the long-term keys of one principal as the KDC's look-ups
// found them, and the salt to advertise for them in ETYPE-INFO2.
//
// Three sources, by what the record holds:
//   StoredKey — a "krbkey" hex text: one ready key, its enctype following
//               its length (32 octets: 18, 16: 17);
//   Standard  — a user's current standard keys: one key per stored enctype,
//               made from the plain password with the stored salt;
//   Derived   — string-to-key of a secret text (a user's "pwhash", a
//               client's key, a service's secret) for any enctype of
//               standardKeyEnctypes(), derived on first use through the
//               KDC's key cache.
//
// The object holds the secret text of a Derived source until it goes (then
// wiped) and points at the key cache, which must outlive it. One thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "krb5/types.h"
#include "platform/wirelay/crypto/secret_bytes.h"

namespace ombrel {

class KeyCache;
class StandardKeys;

class LongTermKeys {
public:
    using Bytes = wirelay::secret_bytes;  // keys handed out wipe themselves too
    enum class Source { None, StoredKey, Standard, Derived };

    LongTermKeys() = default;
    LongTermKeys(const LongTermKeys&) = default;
    LongTermKeys& operator=(const LongTermKeys&) = default;
    ~LongTermKeys();

    static LongTermKeys stored(Bytes key, std::string salt);
    static LongTermKeys standard(const StandardKeys& keys);
    static LongTermKeys derived(std::string secret, std::string salt, KeyCache& cache);

    Source source() const { return source_; }
    // The salt the keys were made with (ETYPE-INFO2).
    const std::string& salt() const { return salt_; }
    // Enctypes a key exists for, strongest first.
    std::vector<Krb5EncType> enctypes() const;
    bool has(Krb5EncType etype) const;
    // The key for `etype`, or nullopt when there is none.
    std::optional<Bytes> key(Krb5EncType etype);
    // The key for the strongest enctype (empty when there is none).
    Bytes strongest();
    // The key for `etype` when there is one, else the strongest; derives at
    // most one key (a derived source makes only the one it hands out).
    Bytes keyOrStrongest(Krb5EncType etype);

private:
    struct Entry {
        Krb5EncType etype;
        Bytes key;
    };
    void wipe();

    Source source_ = Source::None;
    std::string salt_;
    std::vector<Entry> keys_;  // StoredKey and Standard
    std::string secret_;       // Derived
    KeyCache* cache_ = nullptr;
};

}  // namespace ombrel
