#pragma once
// sha512 — SHA-512 (FIPS 180-4), the only HashApi implementation.
//
// init/update/final is the streaming form; hash() digests a whole string and
// formats it as 128 lowercase hexadecimal digits. One object holds the state
// of one digest and is not shared between threads.
//
// The message length is counted in 64 bits and encoded as the standard
// 128-bit bit count, so digests are correct for inputs of any size.

#include <cstdint>
#include <string>

#include "directory/hash.h"
#include "ombrel_export.h"

namespace ombrel {

// The 80 round constants of FIPS 180-4, section 4.2.3.
OMBREL_API extern const std::uint64_t sha512_k[80];

class OMBREL_API sha512 : public HashApi {
public:
    static constexpr unsigned int DIGEST_SIZE = 64;
    static constexpr unsigned int BLOCK_SIZE = 128;

    sha512();

    void hash(std::string input, std::string& output) override;

    // Resets to the initial hash words of FIPS 180-4, section 5.3.5.
    void init();
    // Adds `length` bytes to the message.
    void update(const unsigned char* message, unsigned int length);
    // Pads, processes the last one or two blocks and writes the 64-byte
    // digest (each state word big-endian, H0 first). Call init() before
    // reusing the object.
    void final(unsigned char* digest);
    // The compression function over `blockCount` consecutive 128-byte blocks.
    void transform(const unsigned char* message, unsigned int blockCount);

private:
    std::uint64_t totalLength_ = 0;  // bytes processed in whole blocks
    unsigned int pendingLength_ = 0; // bytes waiting in block_ (0..127)
    unsigned char block_[2 * BLOCK_SIZE] = {};
    std::uint64_t state_[8] = {};
};

}  // namespace ombrel
