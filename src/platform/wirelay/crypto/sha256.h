#pragma once
// wirelay::sha256_hash — SHA-256 (FIPS 180-4) over OpenSSL. Thread-safe;
// throws NetException when OpenSSL fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wirelay {

inline constexpr std::size_t SHA256_SIZE = 32;

// The 32-byte digest of data.
std::vector<std::uint8_t> sha256_hash(std::span<const std::uint8_t> data);

}  // namespace wirelay
