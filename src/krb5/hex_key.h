#pragma once
// hexDecode — turns the hexadecimal text of a stored "krbkey" field into key
// bytes. Pairs of digits (either case) from the start give one byte each;
// the first pair holding any other character ends the decoding and a final
// single digit is ignored, so the result is the bytes decoded so far
// ("0A1b" → 0A 1B, "0A1g22" → 0A, "ABC" → AB). No length check is made.

#include <cstdint>
#include <string>
#include <vector>

#include "ombrel_export.h"

namespace ombrel {

OMBREL_API std::vector<std::uint8_t> hexDecode(const std::string& text);

}  // namespace ombrel
