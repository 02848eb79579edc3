// PBKDF2-HMAC-SHA1 on OpenSSL's SHA-1 block function.
//
// The generic KDF of OpenSSL runs a full HMAC (context copies, padding, a
// final) for every one of the thousands of iterations. Here the inner and
// outer HMAC states are computed once per password; each iteration is then
// exactly two SHA-1 block operations on a fixed, pre-padded 64-byte block
// (20 bytes of the previous value, the padding and the bit length of a
// 64 + 20 byte message). OpenSSL's block function picks the SHA instructions
// of the processor where they exist.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Transform: the raw block function is what this needs
#endif
#include "platform/wirelay/crypto/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

constexpr std::size_t BLOCK = 64;
constexpr std::size_t DIGEST = 20;

using State = std::array<std::uint32_t, 5>;

State stateOf(const SHA_CTX& c) { return {c.h0, c.h1, c.h2, c.h3, c.h4}; }

// work := the SHA-1 state `from` after absorbing one 64-byte block; its
// digest bytes go to out.
void afterBlock(SHA_CTX& work, const State& from, const std::uint8_t* block, std::uint8_t* out) {
    work.h0 = from[0];
    work.h1 = from[1];
    work.h2 = from[2];
    work.h3 = from[3];
    work.h4 = from[4];
    SHA1_Transform(&work, block);
    const std::uint32_t words[5] = {__builtin_bswap32(work.h0), __builtin_bswap32(work.h1),
                                    __builtin_bswap32(work.h2), __builtin_bswap32(work.h3),
                                    __builtin_bswap32(work.h4)};
    std::memcpy(out, words, DIGEST);
}

// A block holding a 20-byte value at its start, padded as the last block of
// a 64 + 20 byte message (the HMAC key block comes first).
struct PaddedDigest {
    std::uint8_t bytes[BLOCK] = {};
    PaddedDigest() {
        bytes[DIGEST] = 0x80;
        constexpr std::uint64_t bits = (BLOCK + DIGEST) * 8;
        for (int i = 0; i < 8; ++i) bytes[BLOCK - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    ~PaddedDigest() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

std::vector<std::uint8_t> pbkdf2_hmac_sha1(std::string_view password, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations, std::size_t length) {
    if (iterations == 0) throw NetException("pbkdf2_hmac_sha1: iteration count must be at least 1");
    std::vector<std::uint8_t> out(length);
    if (length == 0) return out;

    // HMAC key block: the password, or its digest when longer than a block.
    std::uint8_t key[BLOCK] = {};
    if (password.size() > BLOCK)
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    else if (!password.empty())
        std::memcpy(key, password.data(), password.size());
    SHA_CTX inner, outer;
    SHA1_Init(&inner);
    SHA1_Init(&outer);
    std::uint8_t pad[BLOCK];
    for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = key[i] ^ 0x36;
    SHA1_Update(&inner, pad, BLOCK);
    for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
    SHA1_Update(&outer, pad, BLOCK);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    const State innerStart = stateOf(inner);
    const State outerStart = stateOf(outer);

    PaddedDigest u;  // U(j) in its padded block
    PaddedDigest h;  // the inner hash of the current iteration
    std::uint8_t t[DIGEST];
    for (std::uint32_t blockIndex = 1, done = 0; done < length; ++blockIndex) {
        // U1 = HMAC(P, S || INT(i)), through the full-message path.
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(blockIndex >> 24),
                                         static_cast<std::uint8_t>(blockIndex >> 16),
                                         static_cast<std::uint8_t>(blockIndex >> 8),
                                         static_cast<std::uint8_t>(blockIndex)};
        SHA_CTX c = inner;
        if (!salt.empty()) SHA1_Update(&c, salt.data(), salt.size());
        SHA1_Update(&c, counter, sizeof counter);
        SHA1_Final(h.bytes, &c);
        c = outer;
        SHA1_Update(&c, h.bytes, DIGEST);
        SHA1_Final(u.bytes, &c);
        OPENSSL_cleanse(&c, sizeof c);
        std::memcpy(t, u.bytes, DIGEST);

        // U(j) = HMAC(P, U(j-1)): two block operations each.
        SHA_CTX work;
        SHA1_Init(&work);
        for (std::uint32_t j = 1; j < iterations; ++j) {
            afterBlock(work, innerStart, u.bytes, h.bytes);
            afterBlock(work, outerStart, h.bytes, u.bytes);
            for (std::size_t k = 0; k < DIGEST; ++k) t[k] ^= u.bytes[k];
        }
        OPENSSL_cleanse(&work, sizeof work);
        const std::size_t take = std::min(DIGEST, length - done);
        std::memcpy(out.data() + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    return out;
}

}  // namespace wirelay
