#pragma once
// Hex helpers for the crypto tests.

#include "support/hex.h"

namespace wirelay_test {
using test_hex::bytesOf;
using test_hex::fromHex;
using test_hex::toHex;
}  // namespace wirelay_test
