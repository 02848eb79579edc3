#include "platform/wirelay/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <new>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// The per-thread context is bound to SHA-1 once; every call then only loads
// its key, which costs the two pad-block compressions and nothing else.
struct ThreadMac {
    EVP_MAC_CTX* ctx = nullptr;
    ~ThreadMac() { EVP_MAC_CTX_free(ctx); }
};
thread_local ThreadMac t_mac;

EVP_MAC_CTX* macContext() {
    if (t_mac.ctx) return t_mac.ctx;
    EVP_MAC* mac = hmacAlgorithm();
    if (!mac) throw NetException("hmac_sha1: HMAC not available in OpenSSL");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) throw std::bad_alloc();
    static char digest[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 4),
        OSSL_PARAM_END,
    };
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        throw NetException("hmac_sha1: SHA-1 not available in OpenSSL");
    }
    t_mac.ctx = ctx;
    return ctx;
}

}  // namespace

void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::span<std::uint8_t, SHA1_SIZE> out) {
    EVP_MAC_CTX* ctx = macContext();
    // OpenSSL refuses a null key pointer even with length 0.
    static const std::uint8_t none = 0;
    const std::uint8_t* k = key.empty() ? &none : key.data();
    std::size_t outLen = 0;
    if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &outLen, out.size()) != 1 || outLen != SHA1_SIZE)
        throw NetException("hmac_sha1: OpenSSL failed");
}

std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(SHA1_SIZE);
    hmac_sha1(key, data, std::span<std::uint8_t, SHA1_SIZE>(out.data(), SHA1_SIZE));
    return out;
}

}  // namespace wirelay
