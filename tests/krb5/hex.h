#pragma once
// Hex helpers for the Kerberos tests.

#include "support/hex.h"

namespace krb5_test {
using test_hex::bytesOf;
using test_hex::fromHex;
using test_hex::spaced;
using test_hex::toHex;
}  // namespace krb5_test
