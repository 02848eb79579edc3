#pragma once
// wirelay::hmac_sha256 / hmac_sha384 (RFC 2104 over SHA-2) and PBKDF2 with
// them (RFC 8018), over OpenSSL: the primitives of the Kerberos AES-SHA2
// encryption types.
//
// Any key, password, salt and data length is accepted (empty included).
// Thread-safe. Throws NetException for an iteration count of 0 and when
// OpenSSL fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wirelay {

inline constexpr std::size_t SHA256_SIZE = 32;
inline constexpr std::size_t SHA384_SIZE = 48;

std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::vector<std::uint8_t> hmac_sha384(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length);
std::vector<std::uint8_t> pbkdf2_hmac_sha384(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length);

}  // namespace wirelay
