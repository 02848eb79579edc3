#pragma once
// RFC 8009: aes128-cts-hmac-sha256-128 (19) and aes256-cts-hmac-sha384-192
// (20), the procedures behind Krb5Crypto for those two enctypes.
//
//   KDF(key, label, k)  first k bits of HMAC-SHA2(key, 00000001 | label | 00 | k)
//                       (SHA-256 for 19, SHA-384 for 20; k in bits, 4 octets)
//   string-to-key       tkey = PBKDF2-HMAC-SHA2(password, name | 00 | salt,
//                       32768, key length); key = KDF(tkey, "kerberos", length)
//   Ke, Ki, Kc          KDF(key, usage | AA / 55 / 99, 128 / 128 / 128 for 19,
//                       256 / 192 / 192 for 20)
//   encryption          C = AES-CTS(Ke, confounder | plaintext, zero IV);
//                       result C | first h octets of HMAC(Ki, zero IV | C),
//                       h = 16 (19) or 24 (20)
//   checksum            first h octets of HMAC(Kc, data)
//
// Internal to the crypto layer; callers use Krb5Crypto.

#include <cstdint>
#include <span>
#include <string_view>

#include "krb5/crypto.h"

namespace ombrel::rfc8009 {

using Bytes = Krb5Crypto::Bytes;

bool handles(Krb5EncType etype);
// Octets of the truncated MAC: 16 for 19, 24 for 20.
std::size_t macSize(Krb5EncType etype);
Bytes string2key(std::string_view password, std::string_view salt, Krb5EncType etype);
Bytes kdf(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> label,
          std::size_t bits);
Bytes encrypt(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> confounder,
              std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage);
Krb5Crypto::Decrypted decrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> ciphertext, Krb5KeyUsage usage);
Bytes checksum(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               Krb5KeyUsage usage);

}  // namespace ombrel::rfc8009
