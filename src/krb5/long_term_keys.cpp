#include "krb5/long_term_keys.h"

#include <algorithm>
#include <cstring>

#include "directory/standard_keys.h"
#include "krb5/crypto.h"
#include "krb5/user_password.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/crypto/sha256.h"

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

// ---- KeyCache -------------------------------------------------------------------

namespace {
void appendField(std::vector<std::uint8_t>& out, std::string_view text) {
    std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
}

// Below this capacity the cache is one shard.
constexpr std::size_t SHARDED_FROM = 1024;
}  // namespace

KeyCache::KeyCache(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      shardCount_(capacity_ >= SHARDED_FROM ? SHARDS : 1),
      pepper_(Krb5Crypto::randomBytes(32)) {
    for (std::size_t i = 0; i < shardCount_; ++i) shards_[i].capacity = (capacity_ + shardCount_ - 1) / shardCount_;
}

KeyCache::~KeyCache() { clear(); }

KeyCache::Flight::~Flight() { wirelay::secure_zero(key); }

std::size_t KeyCache::DigestHash::operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data() + 1, sizeof h);  // byte 0 picks the shard
    return h;
}

KeyCache::Digest KeyCache::digestOf(std::string_view secret, std::string_view salt, Krb5EncType etype) const {
    std::vector<std::uint8_t> input;
    input.reserve(pepper_.size() + secret.size() + salt.size() + 20);
    input.insert(input.end(), pepper_.begin(), pepper_.end());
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

void KeyCache::insertLocked(Shard& shard, const Digest& d, const Bytes& key) {
    auto it = shard.map.find(d);
    if (it != shard.map.end()) {
        it->second->key = key;
        shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
        return;
    }
    shard.lru.push_front(Entry{d, key});
    shard.map.emplace(d, shard.lru.begin());
    while (shard.map.size() > shard.capacity) {
        Entry& last = shard.lru.back();
        shard.map.erase(last.digest);
        wirelay::secure_zero(last.key);
        shard.lru.pop_back();
    }
}

std::optional<KeyCache::Bytes> KeyCache::find(std::string_view secret, std::string_view salt, Krb5EncType etype) {
    const Digest d = digestOf(secret, salt, etype);
    Shard& shard = shardOf(d);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(d);
    if (it == shard.map.end()) return std::nullopt;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return it->second->key;
}

bool KeyCache::contains(std::string_view secret, std::string_view salt, Krb5EncType etype) {
    const Digest d = digestOf(secret, salt, etype);
    Shard& shard = shardOf(d);
    std::lock_guard lock(shard.mutex);
    return shard.map.count(d) != 0;
}

void KeyCache::insert(std::string_view secret, std::string_view salt, Krb5EncType etype, const Bytes& key) {
    const Digest d = digestOf(secret, salt, etype);
    Shard& shard = shardOf(d);
    std::lock_guard lock(shard.mutex);
    insertLocked(shard, d, key);
}

KeyCache::Bytes KeyCache::derive(std::string_view secret, std::string_view salt, Krb5EncType etype) {
    const Digest d = digestOf(secret, salt, etype);
    Shard& shard = shardOf(d);
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(shard.mutex);
        auto it = shard.map.find(d);
        if (it != shard.map.end()) {
            shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
            return it->second->key;
        }
        auto running = shard.flights.find(d);
        if (running != shard.flights.end()) {
            // Another thread derives this key: wait for its result.
            std::shared_ptr<Flight> other = running->second;
            other->finished.wait(lock, [&] { return other->done; });
            if (other->error) std::rethrow_exception(other->error);
            return other->key;
        }
        flight = std::make_shared<Flight>();
        shard.flights.emplace(d, flight);
        ++shard.derivations;
    }

    Bytes key;
    std::exception_ptr error;
    try {
        key = Krb5Crypto::string2key(secret, salt, etype);
    } catch (...) {
        error = std::current_exception();
    }

    {
        std::lock_guard lock(shard.mutex);
        if (!error) insertLocked(shard, d, key);
        flight->done = true;
        flight->error = error;
        if (!error) flight->key = key;
        shard.flights.erase(d);
    }
    flight->finished.notify_all();
    if (error) std::rethrow_exception(error);
    return key;
}

std::size_t KeyCache::size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        n += shards_[i].map.size();
    }
    return n;
}

std::uint64_t KeyCache::derivations() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        n += shards_[i].derivations;
    }
    return n;
}

void KeyCache::clear() {
    for (std::size_t i = 0; i < shardCount_; ++i) {
        Shard& shard = shards_[i];
        std::lock_guard lock(shard.mutex);
        for (Entry& e : shard.lru) wirelay::secure_zero(e.key);
        shard.lru.clear();
        shard.map.clear();
    }
}

}  // namespace ombrel
