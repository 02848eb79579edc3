#pragma once
// wirelay::hmac_sha1 — HMAC-SHA1 (RFC 2104) over OpenSSL.
//
// Stateless from the caller's view and safe from any number of threads: the
// digest context is kept per thread and reused by every call. Any key length is
// accepted (an empty key included). Throws NetException when OpenSSL fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wirelay {

inline constexpr std::size_t SHA1_SIZE = 20;

// The 20-byte HMAC-SHA1 of data under key.
std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// The same, written into a caller's buffer (no allocation).
void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::span<std::uint8_t, SHA1_SIZE> out);

}  // namespace wirelay
