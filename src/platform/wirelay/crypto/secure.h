#pragma once
// Helpers for handling secrets: a comparison whose time does not depend on
// where two values differ, a wipe the compiler may not optimise away, and
// the one source of random bytes for keys, nonces and ids. All are
// thread-safe; only the random source can throw.

#include <cstdint>
#include <span>

namespace wirelay {

// True when a and b have the same length and the same bytes; the time taken
// depends only on the lengths, never on where the first difference lies.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites the bytes with zeros.
void secure_zero(std::span<std::uint8_t> bytes);

// Fills out from the kernel's random device (getrandom, else /dev/urandom,
// else std::random_device with a fresh draw per byte). Throws
// std::system_error when every source fails.
void random_bytes(std::span<std::uint8_t> out);
// Eight random bytes as a number.
std::uint64_t random_u64();

}  // namespace wirelay
