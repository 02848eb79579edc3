#pragma once
// KeyCache — a bounded cache of long-term keys derived with string-to-key.
//
// Deriving a key costs a PBKDF2 run of 4096 iterations; the KDC derives the
// key of every principal without a stored "krbkey" on every request, so it
// keeps the results here. An entry is found by a SHA-256 digest over a
// per-cache random value, the secret text, the salt and the enctype (each
// length-prefixed), so a changed password or salt never meets a stale entry
// and the cache holds no secret text. When full, the least recently used
// entry goes. Keys are wiped when they leave the cache.
//
// Thread-safe (one internal mutex). derive() runs string-to-key outside the
// lock; it throws what Krb5Crypto::string2key throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "krb5/types.h"

namespace ombrel {

class KeyCache {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Large enough for every principal of a realm of a few hundred thousand.
    static constexpr std::size_t DEFAULT_CAPACITY = 1u << 19;

    explicit KeyCache(std::size_t capacity = DEFAULT_CAPACITY);
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // The cached key, or string-to-key of the three arguments (then cached).
    Bytes derive(std::string_view secret, std::string_view salt, Krb5EncType etype);

    std::optional<Bytes> find(std::string_view secret, std::string_view salt, Krb5EncType etype);
    void insert(std::string_view secret, std::string_view salt, Krb5EncType etype, const Bytes& key);

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    void clear();

private:
    using Digest = std::array<std::uint8_t, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept;
    };
    struct Entry {
        Digest digest;
        Bytes key;
    };

    Digest digestOf(std::string_view secret, std::string_view salt, Krb5EncType etype) const;

    const std::size_t capacity_;
    Bytes pepper_;
    mutable std::mutex mutex_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> map_;
};

}  // namespace ombrel
