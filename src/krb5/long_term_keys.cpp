#include "krb5/long_term_keys.h"

#include <algorithm>

#include "directory/standard_keys.h"
#include "krb5/key_cache.h"
#include "krb5/user_password.h"
#include "platform/wirelay/crypto/secure.h"

namespace ombrel {

namespace {

// Position of an enctype in the preference order (unknown ones last).
std::size_t rank(Krb5EncType etype) {
    const std::vector<Krb5EncType> order = standardKeyEnctypes();
    auto it = std::find(order.begin(), order.end(), etype);
    return static_cast<std::size_t>(it - order.begin());
}

bool known(Krb5EncType etype) { return rank(etype) < standardKeyEnctypes().size(); }

}  // namespace

LongTermKeys::~LongTermKeys() { wipe(); }

void LongTermKeys::wipe() {
    for (Entry& e : keys_) wirelay::secure_zero(e.key);
    wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(secret_.data()), secret_.size()});
}

LongTermKeys LongTermKeys::stored(Bytes key, std::string salt) {
    LongTermKeys keys;
    keys.source_ = Source::StoredKey;
    keys.salt_ = std::move(salt);
    const Krb5EncType etype =
        key.size() == 16 ? Krb5EncType::AES128_CTS_HMAC_SHA1_96 : Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    keys.keys_.push_back(Entry{etype, std::move(key)});
    return keys;
}

LongTermKeys LongTermKeys::standard(const StandardKeys& stored) {
    LongTermKeys keys;
    keys.source_ = Source::Standard;
    keys.salt_ = stored.salt();
    for (const StandardKey& k : stored.keys()) {
        const auto etype = static_cast<Krb5EncType>(k.enctype);
        if (known(etype)) keys.keys_.push_back(Entry{etype, k.key});
    }
    std::stable_sort(keys.keys_.begin(), keys.keys_.end(),
                     [](const Entry& a, const Entry& b) { return rank(a.etype) < rank(b.etype); });
    return keys;
}

LongTermKeys LongTermKeys::derived(std::string secret, std::string salt, KeyCache& cache) {
    LongTermKeys keys;
    keys.source_ = Source::Derived;
    keys.salt_ = std::move(salt);
    keys.secret_ = std::move(secret);
    keys.cache_ = &cache;
    return keys;
}

std::vector<Krb5EncType> LongTermKeys::enctypes() const {
    if (source_ == Source::Derived) return standardKeyEnctypes();
    std::vector<Krb5EncType> out;
    for (const Entry& e : keys_) out.push_back(e.etype);
    return out;
}

bool LongTermKeys::has(Krb5EncType etype) const {
    if (source_ == Source::Derived) return known(etype);
    return std::any_of(keys_.begin(), keys_.end(), [&](const Entry& e) { return e.etype == etype; });
}

std::optional<LongTermKeys::Bytes> LongTermKeys::key(Krb5EncType etype) {
    for (const Entry& e : keys_)
        if (e.etype == etype) return e.key;
    if (source_ != Source::Derived || !known(etype)) return std::nullopt;
    Bytes k = cache_->derive(secret_, salt_, etype);
    keys_.push_back(Entry{etype, k});
    return k;
}

LongTermKeys::Bytes LongTermKeys::keyOrStrongest(Krb5EncType etype) {
    if (std::optional<Bytes> k = key(etype)) return std::move(*k);
    return strongest();
}

LongTermKeys::Bytes LongTermKeys::strongest() {
    const std::vector<Krb5EncType> etypes = enctypes();
    if (etypes.empty()) return {};
    return key(etypes.front()).value_or(Bytes{});
}

}  // namespace ombrel
