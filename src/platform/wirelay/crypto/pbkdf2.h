#pragma once
// wirelay::pbkdf2_hmac_sha1 — PBKDF2 (PKCS #5 v2, RFC 8018) with HMAC-SHA1.
//
// The password and salt are taken as raw bytes. No lower bounds are imposed on
// iterations, salt or output length beyond PBKDF2's own (iterations >= 1), so
// the published test vectors with one or two iterations can be reproduced.
// Thread-safe. Throws NetException for an iteration count of 0 and when
// OpenSSL fails. A length of 0 gives an empty result.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wirelay {

std::vector<std::uint8_t> pbkdf2_hmac_sha1(std::string_view password, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations, std::size_t length);

// The processor's SHA extensions are used where present (the default); false
// makes every later call take the portable path, so tests can check both on
// one machine.
void pbkdf2_allow_cpu_extensions(bool allow);

}  // namespace wirelay
