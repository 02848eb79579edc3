#pragma once
// The cryptography of the block-store channel, over OpenSSL: HMAC-SHA256 and
// AES-256-GCM with an implicit per-frame counter nonce. Throws
// wirelay::NetException when OpenSSL fails. Random bytes and constant-time
// comparison come from platform/wirelay/crypto/secure.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace stripefold::crypto {

using digest = std::array<std::uint8_t, 32>;

// HMAC-SHA256 under key of the concatenated parts.
digest hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// One direction of a sealed channel. The nonce of frame n is the 4-byte
// direction label followed by n (64-bit little-endian); n counts up from 0
// and the key is never used past 2^64 - 1 frames.
class gcm_direction {
public:
    gcm_direction(std::span<const std::uint8_t, 32> key, std::uint32_t label);
    ~gcm_direction();
    gcm_direction(const gcm_direction&) = delete;
    gcm_direction& operator=(const gcm_direction&) = delete;

    // Encrypts in into out (same size) and writes the 16-byte tag.
    void seal(std::span<const std::uint8_t> aad, std::span<const std::span<const std::uint8_t>> in,
              std::uint8_t* out, std::uint8_t* tag);
    // The same in steps, for a frame sealed slice by slice: begin, any
    // number of updates (out has in's size), then finish with the tag.
    void seal_begin(std::span<const std::uint8_t> aad);
    void seal_update(std::span<const std::uint8_t> in, std::uint8_t* out);
    void seal_finish(std::uint8_t* tag);
    // Decrypts in place; false (and the counter unchanged) when the tag fails.
    bool open(std::span<const std::uint8_t> aad, std::span<std::uint8_t> data, const std::uint8_t* tag);
    // The same for a frame whose plain bytes lie in several buffers, in order.
    bool open(std::span<const std::uint8_t> aad, std::span<const std::span<std::uint8_t>> data,
              const std::uint8_t* tag);
    // The same in steps, for a frame opened as its bytes arrive: begin, any
    // number of updates (in place), then finish, false when the tag fails.
    // Nothing an update wrote may be used before finish returned true.
    void open_begin(std::span<const std::uint8_t> aad);
    void open_update(std::span<std::uint8_t> data);
    bool open_finish(const std::uint8_t* tag);

private:
    void nonce(std::uint8_t* out) const;
    void* ctx_ = nullptr;
    std::uint32_t label_;
    std::uint64_t counter_ = 0;
};

}  // namespace stripefold::crypto
