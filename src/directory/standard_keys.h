#pragma once
// StandardKeys — a user's standard Kerberos keys as kept in the user's
// "stdkeys" field: string-to-key of the plain password (not of its digest)
// with the principal's standard salt, one key per enctype, together with the
// "pwhash" digest they were made for and the salt they were made with.
//
// Keys are current only while the user's "pwhash" is still the digest they
// were made for: a path that changes "pwhash" without the plain password at
// hand (a plain setter, an import) cannot make new keys, and the stored ones
// then no longer count (currentFor() is false), so a stale key is never used.
//
// The field is text, so exports and imports carry it as an ordinary field
// record:
//     "v1;" <pwhash digest> ";" <salt as hex> { ";" <enctype> ":" <key as hex> }
// e.g. v1;3c9909af…;4558414d504c452e4f5247616c696365;18:5f1d…;17:a03b…
// decode() refuses anything else (unknown version, bad hex, a key that is not
// 16 or 32 octets, an enctype twice, no key at all).
//
// A plain value; key octets are wiped when the object goes. Not thread-safe
// per object; no shared state. Nothing here throws but std::bad_alloc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel_export.h"

namespace ombrel {

struct OMBREL_API StandardKey {
    std::int32_t enctype = 0;
    std::vector<std::uint8_t> key;
};

class OMBREL_API StandardKeys {
public:
    StandardKeys() = default;
    StandardKeys(std::string madeFor, std::string salt, std::vector<StandardKey> keys);
    StandardKeys(const StandardKeys&) = default;
    StandardKeys(StandardKeys&&) noexcept = default;
    StandardKeys& operator=(const StandardKeys&) = default;
    StandardKeys& operator=(StandardKeys&&) noexcept = default;
    ~StandardKeys();

    // The field text (see above).
    std::string encode() const;
    // nullopt for text that is not a well-formed "stdkeys" value.
    static std::optional<StandardKeys> decode(std::string_view text);

    // True when these keys were made for exactly this digest (compared in
    // constant time) and there is at least one key.
    bool currentFor(std::string_view pwhash) const;

    const std::string& madeFor() const { return madeFor_; }
    const std::string& salt() const { return salt_; }
    const std::vector<StandardKey>& keys() const { return keys_; }
    // The key for one enctype, or nullptr.
    const StandardKey* find(std::int32_t enctype) const;

private:
    void wipe();

    std::string madeFor_;
    std::string salt_;
    std::vector<StandardKey> keys_;
};

}  // namespace ombrel
