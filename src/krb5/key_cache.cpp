#include "krb5/key_cache.h"

#include <cstring>

#include "krb5/crypto.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/crypto/sha256.h"

namespace ombrel {

namespace {
void appendField(std::vector<std::uint8_t>& out, std::string_view text) {
    std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
}
}  // namespace

KeyCache::KeyCache(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), pepper_(Krb5Crypto::randomBytes(32)) {}

KeyCache::~KeyCache() { clear(); }

std::size_t KeyCache::DigestHash::operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

KeyCache::Digest KeyCache::digestOf(std::string_view secret, std::string_view salt, Krb5EncType etype) const {
    std::vector<std::uint8_t> input(pepper_);
    appendField(input, secret);
    appendField(input, salt);
    auto type = static_cast<std::uint32_t>(etype);
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
    std::vector<std::uint8_t> digest = wirelay::sha256_hash(input);
    wirelay::secure_zero(input);
    Digest out{};
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

std::optional<KeyCache::Bytes> KeyCache::find(std::string_view secret, std::string_view salt, Krb5EncType etype) {
    Digest d = digestOf(secret, salt, etype);
    std::lock_guard lock(mutex_);
    auto it = map_.find(d);
    if (it == map_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->key;
}

void KeyCache::insert(std::string_view secret, std::string_view salt, Krb5EncType etype, const Bytes& key) {
    Digest d = digestOf(secret, salt, etype);
    std::lock_guard lock(mutex_);
    auto it = map_.find(d);
    if (it != map_.end()) {
        it->second->key = key;
        lru_.splice(lru_.begin(), lru_, it->second);
        return;
    }
    lru_.push_front(Entry{d, key});
    map_.emplace(d, lru_.begin());
    while (map_.size() > capacity_) {
        Entry& last = lru_.back();
        map_.erase(last.digest);
        wirelay::secure_zero(last.key);
        lru_.pop_back();
    }
}

KeyCache::Bytes KeyCache::derive(std::string_view secret, std::string_view salt, Krb5EncType etype) {
    if (auto hit = find(secret, salt, etype)) return std::move(*hit);
    Bytes key = Krb5Crypto::string2key(secret, salt, etype);
    insert(secret, salt, etype, key);
    return key;
}

std::size_t KeyCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

void KeyCache::clear() {
    std::lock_guard lock(mutex_);
    for (Entry& e : lru_) wirelay::secure_zero(e.key);
    lru_.clear();
    map_.clear();
}

}  // namespace ombrel
