#include "platform/wirelay/crypto/hmac_sha2.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

// OpenSSL wants a non-null pointer even for an empty buffer.
const unsigned char* bytesOf(std::span<const std::uint8_t> s) {
    static const unsigned char EMPTY = 0;
    return s.empty() ? &EMPTY : s.data();
}

std::vector<std::uint8_t> hmac(const EVP_MD* md, std::size_t size, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data, const char* what) {
    if (key.size() > INT_MAX) throw NetException(std::string(what) + ": key too long");
    std::vector<std::uint8_t> out(size);
    unsigned int n = 0;
    if (HMAC(md, bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(), out.data(), &n) == nullptr ||
        n != size)
        throw NetException(std::string(what) + ": OpenSSL failed");
    return out;
}

std::vector<std::uint8_t> pbkdf2(const EVP_MD* md, std::string_view password, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations, std::size_t length, const char* what) {
    if (iterations == 0) throw NetException(std::string(what) + ": iteration count must be at least 1");
    if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX || iterations > INT_MAX)
        throw NetException(std::string(what) + ": argument too large");
    std::vector<std::uint8_t> out(length);
    if (length == 0) return out;
    static const char EMPTY = 0;
    if (PKCS5_PBKDF2_HMAC(password.empty() ? &EMPTY : password.data(), static_cast<int>(password.size()),
                          bytesOf(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(length), out.data()) != 1)
        throw NetException(std::string(what) + ": OpenSSL failed");
    return out;
}

}  // namespace

std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return hmac(EVP_sha256(), SHA256_SIZE, key, data, "hmac_sha256");
}
std::vector<std::uint8_t> hmac_sha384(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return hmac(EVP_sha384(), SHA384_SIZE, key, data, "hmac_sha384");
}
std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length) {
    return pbkdf2(EVP_sha256(), password, salt, iterations, length, "pbkdf2_hmac_sha256");
}
std::vector<std::uint8_t> pbkdf2_hmac_sha384(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length) {
    return pbkdf2(EVP_sha384(), password, salt, iterations, length, "pbkdf2_hmac_sha384");
}

}  // namespace wirelay
