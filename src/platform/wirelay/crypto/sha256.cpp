#include "platform/wirelay/crypto/sha256.h"

#include <openssl/evp.h>

#include "platform/wirelay/net_exception.h"

namespace wirelay {

std::vector<std::uint8_t> sha256_hash(std::span<const std::uint8_t> data) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw NetException("sha256_hash: SHA-256 not available in OpenSSL");
    std::vector<std::uint8_t> out(SHA256_SIZE);
    unsigned int len = 0;
    static const std::uint8_t none = 0;
    if (EVP_Digest(data.empty() ? &none : data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
        len != SHA256_SIZE)
        throw NetException("sha256_hash: OpenSSL failed");
    return out;
}

}  // namespace wirelay
