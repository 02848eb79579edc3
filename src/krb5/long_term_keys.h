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
//
// KeyCache — a bounded cache of long-term keys derived with string-to-key.
//
// Deriving a key costs a PBKDF2 run of 4096 iterations; the KDC derives the
// key of every principal without a stored key, so it keeps the results here.
// An entry is found by a SHA-256 digest over a per-cache random value, the
// secret text, the salt and the enctype (each length-prefixed), so a changed
// password or salt never meets a stale entry and the cache holds no secret
// text. When full, the least recently used entry goes. Keys are wiped when
// they leave the cache.
//
// Thread-safe. Entries are spread over shards by digest, each with its own
// mutex and its own share of the capacity, so look-ups from many threads
// rarely meet (a small cache is one shard, so its order of eviction is the
// exact least-recently-used one). derive() is
// single-flight: string-to-key runs outside every lock, and a thread that
// asks for a key another thread is deriving waits for that result instead of
// deriving it again, so one (secret, salt, enctype) is derived once however
// many requests arrive for it at the same moment. derive() throws what
// Krb5Crypto::string2key throws (to every thread that waited for it); the
// failed derivation leaves nothing behind.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    bool contains(std::string_view secret, std::string_view salt, Krb5EncType etype);
    void insert(std::string_view secret, std::string_view salt, Krb5EncType etype, const Bytes& key);

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // String-to-key runs so far (cache misses that derived); for tests and
    // diagnostics.
    std::uint64_t derivations() const;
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
    // One derivation in progress; waiters hold a reference until they have
    // read the result.
    struct Flight {
        bool done = false;
        Bytes key;
        std::exception_ptr error;
        std::condition_variable finished;
        ~Flight();  // wipes the key
    };
    struct Shard {
        mutable std::mutex mutex;
        std::list<Entry> lru;  // most recently used first
        std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> map;
        std::unordered_map<Digest, std::shared_ptr<Flight>, DigestHash> flights;
        std::size_t capacity = 1;
        std::uint64_t derivations = 0;
    };
    static constexpr std::size_t SHARDS = 16;

    Digest digestOf(std::string_view secret, std::string_view salt, Krb5EncType etype) const;
    Shard& shardOf(const Digest& d) { return shards_[d[0] % shardCount_]; }
    // Caller holds shard.mutex.
    static void insertLocked(Shard& shard, const Digest& d, const Bytes& key);

    const std::size_t capacity_;
    const std::size_t shardCount_;
    Bytes pepper_;
    std::array<Shard, SHARDS> shards_;
};

}  // namespace ombrel
