// PBKDF2-HMAC-SHA1 on OpenSSL's SHA-1 block function.
//
// The generic KDF of OpenSSL runs a full HMAC (context copies, padding, a
// final) for every one of the thousands of iterations. Here the inner and
// outer HMAC states are computed once per password; each iteration is then
// exactly two SHA-1 block operations on a fixed, pre-padded 64-byte block
// (20 bytes of the previous value, the padding and the bit length of a
// 64 + 20 byte message). On processors with the SHA extensions the
// iterations run on them directly, the value kept in registers from one
// iteration to the next and the independent chains of a longer output (two
// for a 32-byte key) interleaved; elsewhere OpenSSL's block function does
// the block operations.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Transform: the raw block function is what this needs
#endif
#include "platform/wirelay/crypto/pbkdf2.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// ---- the SHA extensions -------------------------------------------------------
//
// A SHA-1 state in two registers as the instructions use it: abcd holds
// (A, B, C, D) from the top lane down, e holds E in its top lane and zeros
// below. A 20-byte value in that form is also the first 20 bytes of the next
// block's message words, so an iteration needs no conversion at all.

struct Lane {
    __m128i abcd, e;
};

__attribute__((target("sha,sse4.1"))) inline __m128i rounds(__m128i abcd, __m128i e, int group) {
    switch (group / 5) {
        case 0: return _mm_sha1rnds4_epu32(abcd, e, 0);
        case 1: return _mm_sha1rnds4_epu32(abcd, e, 1);
        case 2: return _mm_sha1rnds4_epu32(abcd, e, 2);
        default: return _mm_sha1rnds4_epu32(abcd, e, 3);
    }
}

// The state `from` after the block of the 20-byte value `value` with the
// padding of a 64 + 20 byte message.
__attribute__((target("sha,sse4.1"))) inline Lane compressDigestBlock(const Lane& from, const Lane& value) {
    const __m128i padding = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    __m128i w[4] = {value.abcd, _mm_or_si128(value.e, padding), _mm_setzero_si128(),
                    _mm_set_epi32(0, 0, 0, static_cast<int>((BLOCK + DIGEST) * 8))};
    __m128i abcd = from.abcd;
    __m128i previous = abcd;
    abcd = rounds(abcd, _mm_add_epi32(from.e, w[0]), 0);
#pragma GCC unroll 19
    for (int i = 1; i < 20; ++i) {
        if (i >= 4)
            w[i & 3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[i & 3], w[(i + 1) & 3]), w[(i + 2) & 3]),
                                          w[(i + 3) & 3]);
        const __m128i e = _mm_sha1nexte_epu32(previous, w[i & 3]);
        previous = abcd;
        abcd = rounds(abcd, e, i);
    }
    return Lane{_mm_add_epi32(abcd, from.abcd), _mm_sha1nexte_epu32(previous, from.e)};
}

Lane laneOf(const std::uint32_t (&words)[5]) {
    return Lane{_mm_set_epi32(static_cast<int>(words[0]), static_cast<int>(words[1]), static_cast<int>(words[2]),
                              static_cast<int>(words[3])),
                _mm_set_epi32(static_cast<int>(words[4]), 0, 0, 0)};
}

void wordsOf(const Lane& lane, std::uint32_t (&words)[5]) {
    alignas(16) std::uint32_t abcd[4], e[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(abcd), lane.abcd);
    _mm_store_si128(reinterpret_cast<__m128i*>(e), lane.e);
    words[0] = abcd[3];
    words[1] = abcd[2];
    words[2] = abcd[1];
    words[3] = abcd[0];
    words[4] = e[3];
    OPENSSL_cleanse(abcd, sizeof abcd);
    OPENSSL_cleanse(e, sizeof e);
}

// Iterations 2..n of N chains at once: u[k] holds U1 of chain k and the
// running XOR is accumulated into t[k] (both as big-endian words).
template <int N>
__attribute__((target("sha,sse4.1"))) void iterateShaExtensions(const State& innerStart, const State& outerStart,
                                                                 std::uint32_t (&u)[N][5], std::uint32_t (&t)[N][5],
                                                                 std::uint32_t iterations) {
    const std::uint32_t innerWords[5] = {innerStart[0], innerStart[1], innerStart[2], innerStart[3], innerStart[4]};
    const std::uint32_t outerWords[5] = {outerStart[0], outerStart[1], outerStart[2], outerStart[3], outerStart[4]};
    const Lane inner = laneOf(innerWords);
    const Lane outer = laneOf(outerWords);
    Lane value[N], sum[N];
    for (int k = 0; k < N; ++k) {
        value[k] = laneOf(u[k]);
        sum[k] = laneOf(t[k]);
    }
    for (std::uint32_t j = 1; j < iterations; ++j) {
        Lane h[N];
        for (int k = 0; k < N; ++k) h[k] = compressDigestBlock(inner, value[k]);
        for (int k = 0; k < N; ++k) value[k] = compressDigestBlock(outer, h[k]);
        for (int k = 0; k < N; ++k) {
            sum[k].abcd = _mm_xor_si128(sum[k].abcd, value[k].abcd);
            sum[k].e = _mm_xor_si128(sum[k].e, value[k].e);
        }
    }
    for (int k = 0; k < N; ++k) {
        wordsOf(sum[k], t[k]);
        value[k] = sum[k] = Lane{_mm_setzero_si128(), _mm_setzero_si128()};
    }
}

std::atomic<bool> s_allowExtensions_{true};

bool haveShaExtensions() {
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & bit_SHA) != 0;
    }();
    return have && s_allowExtensions_.load(std::memory_order_relaxed);
}

void loadWords(const std::uint8_t* bytes, std::uint32_t (&words)[5]) {
    for (int i = 0; i < 5; ++i)
        words[i] = (std::uint32_t{bytes[4 * i]} << 24) | (std::uint32_t{bytes[4 * i + 1]} << 16) |
                   (std::uint32_t{bytes[4 * i + 2]} << 8) | bytes[4 * i + 3];
}

void storeWords(const std::uint32_t (&words)[5], std::uint8_t* bytes) {
    for (int i = 0; i < 5; ++i) {
        bytes[4 * i] = static_cast<std::uint8_t>(words[i] >> 24);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 16);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[4 * i + 3] = static_cast<std::uint8_t>(words[i]);
    }
}

}  // namespace

void pbkdf2_allow_cpu_extensions(bool allow) { s_allowExtensions_.store(allow, std::memory_order_relaxed); }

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

    // U1 = HMAC(P, S || INT(i)) of every output block, through the
    // full-message path.
    const std::size_t blocks = (length + DIGEST - 1) / DIGEST;
    std::vector<std::uint8_t> chains(blocks * DIGEST);  // U1, then T, of each block
    PaddedDigest u;  // U(j) in its padded block
    PaddedDigest h;  // the inner hash of the current iteration
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint32_t blockIndex = static_cast<std::uint32_t>(b + 1);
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
        SHA1_Final(chains.data() + b * DIGEST, &c);
        OPENSSL_cleanse(&c, sizeof c);
    }

    if (haveShaExtensions()) {
        // Chains two at a time, then the odd one.
        for (std::size_t b = 0; b < blocks; b += 2) {
            if (b + 1 < blocks) {
                std::uint32_t uw[2][5], tw[2][5];
                loadWords(chains.data() + b * DIGEST, uw[0]);
                loadWords(chains.data() + (b + 1) * DIGEST, uw[1]);
                std::memcpy(tw, uw, sizeof tw);
                iterateShaExtensions<2>(innerStart, outerStart, uw, tw, iterations);
                storeWords(tw[0], chains.data() + b * DIGEST);
                storeWords(tw[1], chains.data() + (b + 1) * DIGEST);
                OPENSSL_cleanse(uw, sizeof uw);
                OPENSSL_cleanse(tw, sizeof tw);
            } else {
                std::uint32_t uw[1][5], tw[1][5];
                loadWords(chains.data() + b * DIGEST, uw[0]);
                std::memcpy(tw, uw, sizeof tw);
                iterateShaExtensions<1>(innerStart, outerStart, uw, tw, iterations);
                storeWords(tw[0], chains.data() + b * DIGEST);
                OPENSSL_cleanse(uw, sizeof uw);
                OPENSSL_cleanse(tw, sizeof tw);
            }
        }
    } else {
        // U(j) = HMAC(P, U(j-1)): two block operations each.
        SHA_CTX work;
        SHA1_Init(&work);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint8_t* t = chains.data() + b * DIGEST;
            std::memcpy(u.bytes, t, DIGEST);
            for (std::uint32_t j = 1; j < iterations; ++j) {
                afterBlock(work, innerStart, u.bytes, h.bytes);
                afterBlock(work, outerStart, h.bytes, u.bytes);
                for (std::size_t k = 0; k < DIGEST; ++k) t[k] ^= u.bytes[k];
            }
        }
        OPENSSL_cleanse(&work, sizeof work);
    }
    std::memcpy(out.data(), chains.data(), length);
    OPENSSL_cleanse(chains.data(), chains.size());
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    return out;
}

}  // namespace wirelay
