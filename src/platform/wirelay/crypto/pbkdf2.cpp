#include "platform/wirelay/crypto/pbkdf2.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <new>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

EVP_KDF* pbkdf2Algorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    return kdf;
}

struct ThreadKdf {
    EVP_KDF_CTX* ctx = nullptr;
    ~ThreadKdf() { EVP_KDF_CTX_free(ctx); }
};
thread_local ThreadKdf t_kdf;

}  // namespace

std::vector<std::uint8_t> pbkdf2_hmac_sha1(std::string_view password, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations, std::size_t length) {
    if (iterations == 0) throw NetException("pbkdf2_hmac_sha1: iteration count must be at least 1");
    std::vector<std::uint8_t> out(length);
    if (length == 0) return out;
    if (!t_kdf.ctx) {
        EVP_KDF* kdf = pbkdf2Algorithm();
        if (!kdf) throw NetException("pbkdf2_hmac_sha1: PBKDF2 not available in OpenSSL");
        t_kdf.ctx = EVP_KDF_CTX_new(kdf);
        if (!t_kdf.ctx) throw std::bad_alloc();
    }
    static const char empty = 0;
    static char digest[] = "SHA1";
    // pkcs5 = 1 turns off the SP 800-132 minimums (they would refuse the
    // short salts and low counts that Kerberos test vectors use).
    int pkcs5 = 1;
    std::uint64_t iter = iterations;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                const_cast<char*>(password.empty() ? &empty : password.data()), password.size()),
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT,
                                const_cast<std::uint8_t*>(salt.empty() ? reinterpret_cast<const std::uint8_t*>(&empty)
                                                                       : salt.data()),
                                salt.size()),
        OSSL_PARAM_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 4),
        OSSL_PARAM_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_END,
    };
    if (EVP_KDF_derive(t_kdf.ctx, out.data(), out.size(), params) != 1)
        throw NetException("pbkdf2_hmac_sha1: OpenSSL failed");
    return out;
}

}  // namespace wirelay
