#pragma once
// HashApi — the password-hash interface — and Hash, its convenience entry.
//
// A user's "pwhash" field holds the SHA-512 digest of the password as 128
// lowercase hexadecimal digits (no salt, one round). The Kerberos client
// derives its key from that same text, so both sides meet without the KDC
// ever seeing the password. Nothing here throws.

#include <string>

#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API HashApi {
public:
    // Replaces `output` with the digest of the bytes of `input`, as lowercase
    // hexadecimal text.
    virtual void hash(std::string input, std::string& output) = 0;
    virtual ~HashApi();
};

class OMBREL_API Hash {
public:
    // Same result as sha512::hash, through a sha512 object of its own; safe to
    // call from any number of threads at once.
    static void hash(std::string input, std::string& output);
};

}  // namespace ombrel
