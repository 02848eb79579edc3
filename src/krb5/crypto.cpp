#include "krb5/crypto.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/wirelay/crypto/aes.h"
#include "platform/wirelay/crypto/hmac.h"
#include "platform/wirelay/crypto/pbkdf2.h"
#include "platform/wirelay/crypto/secure.h"
#include "krb5/crypto_sha2.h"

namespace ombrel {
namespace {

using Bytes = Krb5Crypto::Bytes;
using Block = wirelay::aes_block;
constexpr std::size_t BLOCK = wirelay::AES_BLOCK_SIZE;
constexpr std::size_t MAX_KEY = 32;

// n-fold into a caller's buffer. The loop walks the lcm(k, n) octets of the
// conceptual concatenation of rotated copies from the last to the first,
// adding each into the output with ones'-complement carry. The bit offset of
// each octet inside the rotated input is tracked incrementally instead of by
// division, since this runs twice for every encryption.
constexpr void nfoldInto(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const std::size_t k = in.size();
    const std::size_t n = out.size();
    std::fill(out.begin(), out.end(), 0);
    if (n == 0 || k == 0) return;
    const std::size_t lcm = std::lcm(k, n);
    const std::size_t bits = k * 8;

    // For octet i of the concatenation (copy q = i / k, position r = i % k)
    // the most significant bit comes from input bit
    //   msbit = (8k - 1 + (8k + 13) q + 8 (k - r)) mod 8k.
    // Going from i to i - 1 adds 8 (same copy) or subtracts 5 (previous copy).
    std::size_t q = lcm / k - 1;
    std::size_t r = k - 1;
    std::size_t o = n - 1;
    std::size_t msbit = (bits - 1 + (13 * q) % bits + 8 * (k - r)) % bits;
    unsigned carry = 0;
    for (std::size_t left = lcm; left > 0; --left) {
        const std::size_t byteIdx = msbit >> 3;  // 0 .. k-1
        const std::size_t hi = (k - 1) - byteIdx;
        const std::size_t lo = (k - byteIdx == k) ? 0 : k - byteIdx;
        const unsigned window = (static_cast<unsigned>(in[hi]) << 8) | in[lo];
        carry += (window >> ((msbit & 7) + 1)) & 0xFF;
        carry += out[o];
        out[o] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;

        if (left == 1) break;
        if (r == 0) {
            r = k - 1;
            --q;
            msbit = (msbit + bits - 5) % bits;
        } else {
            --r;
            msbit += 8;
            if (msbit >= bits) msbit -= bits;
        }
        o = (o == 0) ? n - 1 : o - 1;
    }
    // End-around carry.
    for (std::size_t i = n; carry != 0 && i > 0; --i) {
        carry += out[i - 1];
        out[i - 1] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
    }
}

constexpr std::array<std::uint8_t, 5> usageConstant(std::uint32_t u, std::uint8_t selector) {
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u), selector};
}
std::array<std::uint8_t, 5> usageConstant(Krb5KeyUsage usage, std::uint8_t selector) {
    return usageConstant(static_cast<std::uint32_t>(usage), selector);
}

// The 16-octet n-folds of the usage constants for the usage numbers in
// common use, computed at compile time (the fold costs more than the AES
// work of a derivation); other numbers are folded when asked for.
constexpr std::uint32_t FOLDED_USAGES = 64;
constexpr std::uint8_t SELECTORS[3] = {Krb5Crypto::KEY_ENCRYPTION, Krb5Crypto::KEY_INTEGRITY,
                                       Krb5Crypto::KEY_CHECKSUM};
using FoldedTable = std::array<std::array<Block, 3>, FOLDED_USAGES>;
constexpr FoldedTable makeFoldedTable() {
    FoldedTable t{};
    for (std::uint32_t u = 0; u < FOLDED_USAGES; ++u)
        for (int s = 0; s < 3; ++s) {
            const auto c = usageConstant(u, SELECTORS[s]);
            nfoldInto(c, t[u][s]);
        }
    return t;
}
constexpr FoldedTable FOLDED = makeFoldedTable();

wirelay::aes cipherFor(std::span<const std::uint8_t> key) {
    if (key.size() == wirelay::aes128::KEY_SIZE) return wirelay::aes128(key);
    return wirelay::aes256(key);
}

// DK for one or more constants under the same base key at once: out[j] gets
// the first outLen (<= MAX_KEY) octets of DK(baseKey, constants[j]). One key
// schedule serves every block of every constant.
template <std::size_t N>
void dkMany(std::span<const std::uint8_t> baseKey, const std::array<Block, N>& folded, std::size_t outLen,
            std::array<std::array<std::uint8_t, MAX_KEY>, N>& out) {
    const std::size_t rounds = (outLen + BLOCK - 1) / BLOCK;  // at most MAX_KEY / BLOCK
    std::array<std::uint8_t, BLOCK * N> chain;
    std::array<std::uint8_t, BLOCK * N * (MAX_KEY / BLOCK)> produced;
    for (std::size_t j = 0; j < N; ++j) std::memcpy(chain.data() + j * BLOCK, folded[j].data(), BLOCK);
    cipherFor(baseKey).encryptIterated(chain, rounds, std::span<std::uint8_t>(produced.data(), rounds * chain.size()));
    for (std::size_t r = 0, done = 0; r < rounds; ++r, done += BLOCK) {
        const std::size_t take = std::min(BLOCK, outLen - done);
        for (std::size_t j = 0; j < N; ++j)
            std::memcpy(out[j].data() + done, produced.data() + r * chain.size() + j * BLOCK, take);
    }
    wirelay::secure_zero(chain);
    wirelay::secure_zero(produced);
}

Block foldedUsage(Krb5KeyUsage usage, std::uint8_t selector) {
    const auto u = static_cast<std::uint32_t>(usage);
    if (u < FOLDED_USAGES)
        for (int s = 0; s < 3; ++s)
            if (SELECTORS[s] == selector) return FOLDED[u][s];
    const auto c = usageConstant(usage, selector);
    Block b;
    nfoldInto(c, b);
    return b;
}

// Ke and Ki of a key for a usage, each keyLen octets.
struct EncryptionKeys {
    std::size_t len;
    std::array<std::array<std::uint8_t, MAX_KEY>, 2> keys;  // Ke, Ki
    std::span<const std::uint8_t> ke() const { return {keys[0].data(), len}; }
    std::span<const std::uint8_t> ki() const { return {keys[1].data(), len}; }
    ~EncryptionKeys() {
        for (auto& k : keys) wirelay::secure_zero(k);
    }
};

void deriveEncryptionKeys(std::span<const std::uint8_t> key, Krb5KeyUsage usage, EncryptionKeys& out) {
    out.len = key.size() > 16 ? 32 : 16;
    const std::array<Block, 2> folded{foldedUsage(usage, Krb5Crypto::KEY_ENCRYPTION),
                                      foldedUsage(usage, Krb5Crypto::KEY_INTEGRITY)};
    dkMany(key, folded, out.len, out.keys);
}

// Confounders: 16 octets for every encryption. One system call per
// confounder costs more than the whole rest of an encryption, so each thread
// keeps a small buffer of kernel randomness, refilled POOL_SIZE octets at a
// time. Octets are wiped as they are handed out, and a fork discards the
// buffer in the child (parent and child would otherwise hand out the same
// confounders). Keys and nonces never come from here: randomBytes draws
// those from the kernel on every call.
constexpr std::size_t POOL_SIZE = 512;
std::atomic<std::uint64_t> s_forkEpoch_{1};

void onFork() { s_forkEpoch_.fetch_add(1, std::memory_order_relaxed); }

struct ConfounderPool {
    std::array<std::uint8_t, POOL_SIZE> bytes;
    std::size_t available = 0;
    std::uint64_t epoch = 0;
    ~ConfounderPool() { wirelay::secure_zero(bytes); }
};
thread_local ConfounderPool t_confounders;

void fillConfounder(std::span<std::uint8_t> out) {
    static const bool registered = (pthread_atfork(nullptr, nullptr, onFork) == 0);
    auto& pool = t_confounders;
    const std::uint64_t epoch = s_forkEpoch_.load(std::memory_order_relaxed);
    if (!registered || out.size() > POOL_SIZE) {
        wirelay::random_bytes(out);
        return;
    }
    if (pool.epoch != epoch || pool.available < out.size()) {
        wirelay::random_bytes(pool.bytes);
        pool.available = POOL_SIZE;
        pool.epoch = epoch;
    }
    const auto from = std::span<std::uint8_t>(pool.bytes).subspan(POOL_SIZE - pool.available, out.size());
    std::memcpy(out.data(), from.data(), out.size());
    wirelay::secure_zero(from);
    pool.available -= out.size();
}

}  // namespace

std::size_t Krb5Crypto::keyLength(Krb5EncType etype) {
    return (etype == Krb5EncType::AES256_CTS_HMAC_SHA1_96 || etype == Krb5EncType::AES256_CTS_HMAC_SHA384_192) ? 32
                                                                                                               : 16;
}

Krb5EncType Krb5Crypto::selectEncType(std::span<const Krb5EncType> etypes) {
    if (etypes.empty()) return Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    for (auto wanted : {Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96,
                        Krb5EncType::AES256_CTS_HMAC_SHA384_192, Krb5EncType::AES128_CTS_HMAC_SHA256_128})
        for (auto e : etypes)
            if (e == wanted) return wanted;
    return etypes.front();
}

Bytes Krb5Crypto::nfold(std::span<const std::uint8_t> input, std::size_t outLen) {
    Bytes out(outLen);
    nfoldInto(input, out);
    return out;
}

Bytes Krb5Crypto::dk(std::span<const std::uint8_t> baseKey, std::span<const std::uint8_t> constant,
                     std::size_t outLen) {
    Bytes out;
    if (outLen == 0) return out;
    out.reserve((outLen + BLOCK - 1) / BLOCK * BLOCK);
    const wirelay::aes cipher = cipherFor(baseKey);
    Block block;
    nfoldInto(constant, block);
    while (out.size() < outLen) {
        block = cipher.encrypt(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    wirelay::secure_zero(block);
    out.resize(outLen);
    return out;
}

Bytes Krb5Crypto::pbkdf2HmacSha1(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations, std::size_t keyLen) {
    return wirelay::pbkdf2_hmac_sha1(password, salt, iterations, keyLen);
}

Bytes Krb5Crypto::string2key(std::string_view password, std::string_view salt, Krb5EncType etype) {
    if (rfc8009::handles(etype)) return rfc8009::string2key(password, salt, etype);
    static constexpr std::uint8_t KERBEROS[] = {'k', 'e', 'r', 'b', 'e', 'r', 'o', 's'};
    const std::size_t len = keyLength(etype);
    Bytes tkey = pbkdf2HmacSha1(
        password, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
        STRING2KEY_ITERATIONS, len);
    Bytes key = dk(tkey, KERBEROS, len);
    wirelay::secure_zero(tkey);
    return key;
}

Bytes Krb5Crypto::deriveKey(std::span<const std::uint8_t> key, Krb5KeyUsage usage, Krb5EncType etype) {
    const std::size_t len = keyLength(etype);
    const std::array<Block, 1> folded{foldedUsage(usage, KEY_ENCRYPTION)};
    std::array<std::array<std::uint8_t, MAX_KEY>, 1> out;
    dkMany(key, folded, len, out);
    Bytes key2(out[0].begin(), out[0].begin() + static_cast<std::ptrdiff_t>(len));
    wirelay::secure_zero(out[0]);
    return key2;
}

Krb5SessionKey Krb5Crypto::generateSessionKey(Krb5EncType etype) {
    Krb5SessionKey key;
    key.enctype = etype;
    key.keyvalue = randomBytes(keyLength(etype));
    return key;
}

Bytes Krb5Crypto::randomBytes(std::size_t count) {
    Bytes out(count);
    wirelay::random_bytes(out);
    return out;
}

std::uint32_t Krb5Crypto::randomNonce() {
    std::uint8_t b[4];
    wirelay::random_bytes(b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

namespace {

// RFC 3962 encryption; `confounder` null: a fresh random one.
Bytes encryptSha1(std::span<const std::uint8_t> key, const std::uint8_t* confounder,
                  std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage) {
    constexpr std::size_t CONFOUNDER_SIZE = Krb5Crypto::CONFOUNDER_SIZE;
    constexpr std::size_t HMAC_SIZE = Krb5Crypto::HMAC_SIZE;
    EncryptionKeys keys;
    deriveEncryptionKeys(key, usage, keys);

    // data = confounder || plaintext; the ciphertext is CTS(data) || H.
    Bytes out(CONFOUNDER_SIZE + plaintext.size() + HMAC_SIZE);
    std::span<std::uint8_t> data(out.data(), CONFOUNDER_SIZE + plaintext.size());
    if (confounder != nullptr)
        std::memcpy(data.data(), confounder, CONFOUNDER_SIZE);
    else
        fillConfounder(data.first(CONFOUNDER_SIZE));
    if (!plaintext.empty()) std::memcpy(data.data() + CONFOUNDER_SIZE, plaintext.data(), plaintext.size());

    std::array<std::uint8_t, wirelay::SHA1_SIZE> mac;
    wirelay::hmac_sha1(keys.ki(), data, mac);
    static constexpr std::uint8_t ZERO_IV[BLOCK] = {};
    cipherFor(keys.ke()).encryptCTS(data, ZERO_IV, data);  // in place
    std::memcpy(out.data() + data.size(), mac.data(), HMAC_SIZE);
    return out;
}

}  // namespace

Bytes Krb5Crypto::encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                          Krb5KeyUsage usage) {
    return encryptSha1(key, nullptr, plaintext, usage);
}

// ---- per enctype ---------------------------------------------------------------

std::span<const Krb5EncType> Krb5Crypto::supportedEnctypes() {
    static constexpr Krb5EncType LIST[] = {Krb5EncType::AES256_CTS_HMAC_SHA384_192, Krb5EncType::AES256_CTS_HMAC_SHA1_96,
                                           Krb5EncType::AES128_CTS_HMAC_SHA256_128,
                                           Krb5EncType::AES128_CTS_HMAC_SHA1_96};
    return LIST;
}

bool Krb5Crypto::isSupported(Krb5EncType etype) {
    for (Krb5EncType e : supportedEnctypes())
        if (e == etype) return true;
    return false;
}

std::int32_t Krb5Crypto::checksumType(Krb5EncType etype) {
    switch (etype) {
        case Krb5EncType::AES128_CTS_HMAC_SHA1_96: return 15;  // hmac-sha1-96-aes128
        case Krb5EncType::AES256_CTS_HMAC_SHA1_96: return 16;  // hmac-sha1-96-aes256
        case Krb5EncType::AES128_CTS_HMAC_SHA256_128: return 19;  // hmac-sha256-128-aes128
        case Krb5EncType::AES256_CTS_HMAC_SHA384_192: return 20;  // hmac-sha384-192-aes256
    }
    return 0;
}

std::size_t Krb5Crypto::ciphertextOverhead(Krb5EncType etype) {
    return rfc8009::handles(etype) ? CONFOUNDER_SIZE + rfc8009::macSize(etype) : CIPHERTEXT_OVERHEAD;
}

std::size_t Krb5Crypto::checksumSize(Krb5EncType etype) {
    return rfc8009::handles(etype) ? rfc8009::macSize(etype) : CHECKSUM_SIZE;
}

Bytes Krb5Crypto::encrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage) {
    if (!rfc8009::handles(etype)) return encrypt(key, plaintext, usage);
    std::array<std::uint8_t, CONFOUNDER_SIZE> confounder;
    fillConfounder(confounder);
    Bytes out = rfc8009::encrypt(etype, key, confounder, plaintext, usage);
    wirelay::secure_zero(confounder);
    return out;
}

Bytes Krb5Crypto::encryptWithConfounder(Krb5EncType etype, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> confounder,
                                        std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage) {
    if (confounder.size() != CONFOUNDER_SIZE)
        throw std::invalid_argument("Krb5Crypto::encryptWithConfounder: the confounder must have 16 octets");
    if (rfc8009::handles(etype)) return rfc8009::encrypt(etype, key, confounder, plaintext, usage);
    return encryptSha1(key, confounder.data(), plaintext, usage);
}

Krb5Crypto::Decrypted Krb5Crypto::decrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> ciphertext, Krb5KeyUsage usage) {
    if (!rfc8009::handles(etype)) return decrypt(key, ciphertext, usage);
    return rfc8009::decrypt(etype, key, ciphertext, usage);
}

Bytes Krb5Crypto::checksum(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                           Krb5KeyUsage usage) {
    if (!rfc8009::handles(etype)) return checksum(key, data, usage);
    return rfc8009::checksum(etype, key, data, usage);
}

bool Krb5Crypto::verifyChecksum(Krb5EncType etype, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> data, std::span<const std::uint8_t> expected,
                                Krb5KeyUsage usage) {
    if (!rfc8009::handles(etype)) return verifyChecksum(key, data, expected, usage);
    const Bytes actual = rfc8009::checksum(etype, key, data, usage);
    return wirelay::constant_time_equal(actual, expected);
}

Krb5Crypto::Decrypted::Decrypted(Bytes p) : plain(std::move(p)) {}

Krb5Crypto::Decrypted::~Decrypted() { wirelay::secure_zero(plain); }

const char* Krb5Crypto::Decrypted::reason() const {
    switch (failure) {
        case Failure::None: return "";
        case Failure::CiphertextTooShort: return "Krb5Crypto::decrypt: ciphertext too short";
        case Failure::BadIntegrity: return "Krb5Crypto::decrypt: HMAC-SHA1-96 verification failed";
        case Failure::DataTooShort: return "Krb5Crypto::decrypt: decrypted data too short";
        case Failure::UnusableKey: return "Krb5Crypto::decrypt: unusable key length";
        case Failure::BadSha2Integrity: return "Krb5Crypto::decrypt: HMAC-SHA2 verification failed";
    }
    return "Krb5Crypto::decrypt: failed";
}

Krb5Crypto::Decrypted Krb5Crypto::decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext,
                                          Krb5KeyUsage usage) {
    using Failure = Decrypted::Failure;
    if (ciphertext.size() < CIPHERTEXT_OVERHEAD) return Decrypted(Failure::CiphertextTooShort);
    if (key.size() != 16 && key.size() != 32) return Decrypted(Failure::UnusableKey);
    EncryptionKeys keys;
    deriveEncryptionKeys(key, usage, keys);

    const std::size_t cLen = ciphertext.size() - HMAC_SIZE;
    Bytes plain(cLen);
    static constexpr std::uint8_t ZERO_IV[BLOCK] = {};
    cipherFor(keys.ke()).decryptCTS(ciphertext.first(cLen), ZERO_IV, plain);

    std::array<std::uint8_t, wirelay::SHA1_SIZE> mac;
    wirelay::hmac_sha1(keys.ki(), plain, mac);
    if (!wirelay::constant_time_equal(std::span<const std::uint8_t>(mac.data(), HMAC_SIZE),
                                      ciphertext.subspan(cLen, HMAC_SIZE))) {
        wirelay::secure_zero(plain);
        return Decrypted(Failure::BadIntegrity);
    }
    if (plain.size() < CONFOUNDER_SIZE) {
        wirelay::secure_zero(plain);
        return Decrypted(Failure::DataTooShort);
    }
    Bytes out(plain.begin() + CONFOUNDER_SIZE, plain.end());
    wirelay::secure_zero(plain);
    return Decrypted(std::move(out));
}

Bytes Krb5Crypto::checksum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                           Krb5KeyUsage usage) {
    const std::array<Block, 1> folded{foldedUsage(usage, KEY_CHECKSUM)};
    std::array<std::array<std::uint8_t, MAX_KEY>, 1> kc;
    const std::size_t kcLen = std::min(key.size(), MAX_KEY);
    dkMany(key, folded, kcLen, kc);
    std::array<std::uint8_t, wirelay::SHA1_SIZE> mac;
    wirelay::hmac_sha1(std::span<const std::uint8_t>(kc[0].data(), kcLen), data, mac);
    wirelay::secure_zero(kc[0]);
    return Bytes(mac.begin(), mac.begin() + CHECKSUM_SIZE);
}

bool Krb5Crypto::verifyChecksum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                std::span<const std::uint8_t> expected, Krb5KeyUsage usage) {
    const Bytes actual = checksum(key, data, usage);
    return wirelay::constant_time_equal(actual, expected);
}

}  // namespace ombrel
