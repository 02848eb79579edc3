#include "platform/wirelay/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

constexpr std::size_t SHA1_BLOCK = 64;

const EVP_MD* sha1() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!md) throw NetException("hmac_sha1: SHA-1 not available in OpenSSL");
    return md;
}

// One digest context per thread, reused for the inner and the outer hash.
// HMAC is composed here (RFC 2104) over the EVP digest rather than through
// OpenSSL's HMAC object, whose re-keying sets up three digest contexts per
// call; Kerberos re-keys for every single message.
struct ThreadDigest {
    EVP_MD_CTX* ctx = nullptr;
    ~ThreadDigest() { EVP_MD_CTX_free(ctx); }
};
thread_local ThreadDigest t_digest;

EVP_MD_CTX* digestContext() {
    if (!t_digest.ctx) {
        t_digest.ctx = EVP_MD_CTX_new();
        if (!t_digest.ctx) throw std::bad_alloc();
    }
    return t_digest.ctx;
}

// pad = key (or SHA-1 of a key longer than a block) XOR byte, zero-filled.
void padKey(EVP_MD_CTX* ctx, std::span<const std::uint8_t> key, std::uint8_t (&pad)[SHA1_BLOCK]) {
    std::memset(pad, 0, sizeof pad);
    if (key.size() > SHA1_BLOCK) {
        unsigned int n = 0;
        if (EVP_DigestInit_ex2(ctx, sha1(), nullptr) != 1 || EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, pad, &n) != 1)
            throw NetException("hmac_sha1: OpenSSL failed");
    } else if (!key.empty()) {
        std::memcpy(pad, key.data(), key.size());
    }
}

void hashWithPad(EVP_MD_CTX* ctx, const std::uint8_t (&pad)[SHA1_BLOCK], const std::uint8_t* data, std::size_t len,
                 std::uint8_t* out) {
    unsigned int n = 0;
    if (EVP_DigestInit_ex2(ctx, sha1(), nullptr) != 1 || EVP_DigestUpdate(ctx, pad, SHA1_BLOCK) != 1 ||
        (len > 0 && EVP_DigestUpdate(ctx, data, len) != 1) || EVP_DigestFinal_ex(ctx, out, &n) != 1 ||
        n != SHA1_SIZE)
        throw NetException("hmac_sha1: OpenSSL failed");
}

}  // namespace

void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::span<std::uint8_t, SHA1_SIZE> out) {
    EVP_MD_CTX* ctx = digestContext();
    std::uint8_t pad[SHA1_BLOCK];
    std::uint8_t inner[SHA1_SIZE];
    padKey(ctx, key, pad);
    for (auto& b : pad) b ^= 0x36;
    hashWithPad(ctx, pad, data.data(), data.size(), inner);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    hashWithPad(ctx, pad, inner, sizeof inner, out.data());
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(SHA1_SIZE);
    hmac_sha1(key, data, std::span<std::uint8_t, SHA1_SIZE>(out.data(), SHA1_SIZE));
    return out;
}

}  // namespace wirelay
