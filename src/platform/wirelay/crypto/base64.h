#pragma once
// wirelay::base64 — standard Base64 (RFC 4648 section 4, alphabet A-Z a-z 0-9
// + /, "=" padding) in both directions.
//
// Encoding: feed bytes with operator<< (repeatable; the pieces are joined),
// then take encoded(). Decoding: setEncodedData(text), then operator>> gives
// the decoded bytes.
//
// Malformed text has one defined result: setEncodedData returns false,
// valid() turns false and operator>> yields an empty byte vector. Text is
// malformed when it holds a character outside the alphabet (whitespace
// included), padding anywhere but at the end, more than two padding
// characters, or a length that cannot come from whole bytes (a single
// character left over after the last full group). Unpadded text is accepted
// ("dTE" reads as "dTE="). Leftover bits in the last character are ignored.
// Decoding never reads outside the given text.
//
// Bytes fed after a malformed decode start from empty again.
//
// A base64 object is a plain value; one object must not be used from two
// threads at once without the caller's own locking.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wirelay {

class base64 {
public:
    base64() = default;

    base64& operator<<(std::span<const std::uint8_t> bytes);
    base64& operator<<(std::string_view text);  // the text's bytes, unchanged

    // Base64 of every byte held (fed bytes, or the result of the last decode).
    std::string encoded() const;

    // Replaces the held bytes by the decoding of text; false when malformed.
    bool setEncodedData(std::string_view text);
    bool valid() const { return valid_; }

    // Copies the held bytes into out (replacing its content); empty when the
    // last setEncodedData was given malformed text.
    const base64& operator>>(std::vector<std::uint8_t>& out) const;
    const std::vector<std::uint8_t>& data() const { return data_; }

    void clear();

    // One-shot helpers.
    static std::string encode(std::span<const std::uint8_t> bytes);
    // Returns false (and leaves out empty) for malformed text.
    static bool decode(std::string_view text, std::vector<std::uint8_t>& out);

private:
    std::vector<std::uint8_t> data_;
    bool valid_ = true;
};

}  // namespace wirelay
