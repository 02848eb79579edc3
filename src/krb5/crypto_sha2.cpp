#include "krb5/crypto_sha2.h"

#include <array>
#include <cstring>

#include "platform/wirelay/crypto/aes.h"
#include "platform/wirelay/crypto/hmac_sha2.h"
#include "platform/wirelay/crypto/secure.h"

namespace ombrel::rfc8009 {
namespace {

constexpr std::size_t BLOCK = 16;
constexpr std::uint32_t ITERATIONS = 32768;
constexpr std::uint8_t ZERO_IV[BLOCK] = {};

bool is256(Krb5EncType etype) { return etype == Krb5EncType::AES256_CTS_HMAC_SHA384_192; }

Bytes hmac(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return is256(etype) ? wirelay::hmac_sha384(key, data) : wirelay::hmac_sha256(key, data);
}

std::array<std::uint8_t, 5> usageLabel(Krb5KeyUsage usage, std::uint8_t selector) {
    const auto u = static_cast<std::uint32_t>(usage);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u), selector};
}

std::size_t keyBits(Krb5EncType etype) { return is256(etype) ? 256 : 128; }
std::size_t macBits(Krb5EncType etype) { return is256(etype) ? 192 : 128; }

wirelay::aes cipherFor(std::span<const std::uint8_t> key) {
    if (key.size() == wirelay::aes128::KEY_SIZE) return wirelay::aes128(key);
    return wirelay::aes256(key);
}

bool keyFits(Krb5EncType etype, std::span<const std::uint8_t> key) { return key.size() * 8 == keyBits(etype); }

}  // namespace

bool handles(Krb5EncType etype) {
    return etype == Krb5EncType::AES128_CTS_HMAC_SHA256_128 || etype == Krb5EncType::AES256_CTS_HMAC_SHA384_192;
}

std::size_t macSize(Krb5EncType etype) { return macBits(etype) / 8; }

Bytes kdf(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> label,
          std::size_t bits) {
    Bytes input{0, 0, 0, 1};
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(0);
    const auto k = static_cast<std::uint32_t>(bits);
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(k >> shift));
    Bytes out = hmac(etype, key, input);
    out.resize(bits / 8);
    return out;
}

Bytes string2key(std::string_view password, std::string_view salt, Krb5EncType etype) {
    const std::string_view name = is256(etype) ? "aes256-cts-hmac-sha384-192" : "aes128-cts-hmac-sha256-128";
    Bytes saltp(name.begin(), name.end());
    saltp.push_back(0);
    saltp.insert(saltp.end(), salt.begin(), salt.end());
    const std::size_t len = keyBits(etype) / 8;
    Bytes tkey = is256(etype) ? wirelay::pbkdf2_hmac_sha384(password, saltp, ITERATIONS, len)
                              : wirelay::pbkdf2_hmac_sha256(password, saltp, ITERATIONS, len);
    static constexpr std::uint8_t KERBEROS[] = {'k', 'e', 'r', 'b', 'e', 'r', 'o', 's'};
    Bytes key = kdf(etype, tkey, KERBEROS, keyBits(etype));
    wirelay::secure_zero(tkey);
    return key;
}

Bytes encrypt(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> confounder,
              std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage) {
    Bytes ke = kdf(etype, key, usageLabel(usage, Krb5Crypto::KEY_ENCRYPTION), keyBits(etype));
    Bytes ki = kdf(etype, key, usageLabel(usage, Krb5Crypto::KEY_INTEGRITY), macBits(etype));

    // IV | C, so that the MAC runs over exactly the bytes RFC 8009 names.
    Bytes ivAndC(BLOCK + confounder.size() + plaintext.size());
    std::span<std::uint8_t> data(ivAndC.data() + BLOCK, confounder.size() + plaintext.size());
    std::memcpy(data.data(), confounder.data(), confounder.size());
    if (!plaintext.empty()) std::memcpy(data.data() + confounder.size(), plaintext.data(), plaintext.size());
    cipherFor(ke).encryptCTS(data, ZERO_IV, data);
    const Bytes mac = hmac(etype, ki, ivAndC);

    Bytes out(data.begin(), data.end());
    out.insert(out.end(), mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(macSize(etype)));
    wirelay::secure_zero(ke);
    wirelay::secure_zero(ki);
    return out;
}

Krb5Crypto::Decrypted decrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> ciphertext, Krb5KeyUsage usage) {
    using Failure = Krb5Crypto::Decrypted::Failure;
    const std::size_t h = macSize(etype);
    if (ciphertext.size() < BLOCK + h) return Krb5Crypto::Decrypted(Failure::CiphertextTooShort);
    if (!keyFits(etype, key)) return Krb5Crypto::Decrypted(Failure::UnusableKey);
    Bytes ke = kdf(etype, key, usageLabel(usage, Krb5Crypto::KEY_ENCRYPTION), keyBits(etype));
    Bytes ki = kdf(etype, key, usageLabel(usage, Krb5Crypto::KEY_INTEGRITY), macBits(etype));

    const auto c = ciphertext.first(ciphertext.size() - h);
    Bytes ivAndC(ZERO_IV, ZERO_IV + BLOCK);
    ivAndC.insert(ivAndC.end(), c.begin(), c.end());
    const Bytes mac = hmac(etype, ki, ivAndC);
    const bool intact =
        wirelay::constant_time_equal(std::span<const std::uint8_t>(mac.data(), h), ciphertext.last(h));
    Krb5Crypto::Decrypted result(Failure::BadSha2Integrity);
    if (intact) {
        Bytes data(c.size());
        cipherFor(ke).decryptCTS(c, ZERO_IV, data);
        result = Krb5Crypto::Decrypted(Bytes(data.begin() + BLOCK, data.end()));
        wirelay::secure_zero(data);
    }
    wirelay::secure_zero(ke);
    wirelay::secure_zero(ki);
    return result;
}

Bytes checksum(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               Krb5KeyUsage usage) {
    Bytes kc = kdf(etype, key, usageLabel(usage, Krb5Crypto::KEY_CHECKSUM), macBits(etype));
    Bytes mac = hmac(etype, kc, data);
    mac.resize(macSize(etype));
    wirelay::secure_zero(kc);
    return mac;
}

}  // namespace ombrel::rfc8009
