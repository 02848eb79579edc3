#pragma once
// Helpers for handling secrets: a comparison whose time does not depend on
// where two values differ, and a wipe the compiler may not optimise away.
// Both are thread-safe and never throw.

#include <cstdint>
#include <span>

namespace wirelay {

// True when a and b have the same length and the same bytes; the time taken
// depends only on the lengths, never on where the first difference lies.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites the bytes with zeros.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace wirelay
