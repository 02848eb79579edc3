// SHA-512 after FIPS 180-4: message schedule of 80 words, 80 rounds per
// 128-byte block, padding with 0x80, zeros and the 128-bit bit length.

#include "directory/sha512.h"

#include <cstring>

namespace ombrel {

const std::uint64_t sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

namespace {

constexpr std::uint64_t INITIAL_STATE[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Bytes at the end of the padded message that carry the bit length.
constexpr unsigned int LENGTH_BYTES = 16;

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t loadBig64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

inline void storeBig64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

}  // namespace

sha512::sha512() { init(); }

void sha512::init() {
    std::memcpy(state_, INITIAL_STATE, sizeof state_);
    totalLength_ = 0;
    pendingLength_ = 0;
}

void sha512::transform(const unsigned char* message, unsigned int blockCount) {
    std::uint64_t w[80];
    for (unsigned int b = 0; b < blockCount; ++b) {
        const unsigned char* block = message + static_cast<std::size_t>(b) * BLOCK_SIZE;
        for (int t = 0; t < 16; ++t) w[t] = loadBig64(block + 8 * t);
        for (int t = 16; t < 80; ++t) {
            std::uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
            std::uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint64_t a = state_[0], b2 = state_[1], c = state_[2], d = state_[3];
        std::uint64_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int t = 0; t < 80; ++t) {
            std::uint64_t S1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
            std::uint64_t ch = (e & f) ^ (~e & g);
            std::uint64_t t1 = h + S1 + ch + sha512_k[t] + w[t];
            std::uint64_t S0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
            std::uint64_t maj = (a & b2) ^ (a & c) ^ (b2 & c);
            std::uint64_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b2;
            b2 = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b2;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }
}

void sha512::update(const unsigned char* message, unsigned int length) {
    if (length == 0) return;
    // Fill the pending block first.
    unsigned int room = BLOCK_SIZE - pendingLength_;
    unsigned int take = length < room ? length : room;
    std::memcpy(block_ + pendingLength_, message, take);
    if (pendingLength_ + length < BLOCK_SIZE) {
        pendingLength_ += length;
        return;
    }
    transform(block_, 1);
    totalLength_ += BLOCK_SIZE;

    // Whole blocks straight from the input, then keep the remainder.
    const unsigned char* rest = message + take;
    unsigned int restLength = length - take;
    unsigned int blocks = restLength / BLOCK_SIZE;
    transform(rest, blocks);
    totalLength_ += static_cast<std::uint64_t>(blocks) * BLOCK_SIZE;
    pendingLength_ = restLength % BLOCK_SIZE;
    std::memcpy(block_, rest + static_cast<std::size_t>(blocks) * BLOCK_SIZE, pendingLength_);
}

void sha512::final(unsigned char* digest) {
    // One block when the 0x80 byte and the length still fit after the
    // pending bytes, otherwise two.
    unsigned int blocks = pendingLength_ < BLOCK_SIZE - LENGTH_BYTES ? 1 : 2;
    unsigned int paddedLength = blocks * BLOCK_SIZE;
    std::memset(block_ + pendingLength_, 0, paddedLength - pendingLength_);
    block_[pendingLength_] = 0x80;

    std::uint64_t bytes = totalLength_ + pendingLength_;
    storeBig64(block_ + paddedLength - 16, bytes >> 61);  // high 64 bits of the bit count
    storeBig64(block_ + paddedLength - 8, bytes << 3);
    transform(block_, blocks);

    for (int i = 0; i < 8; ++i) storeBig64(digest + 8 * i, state_[i]);
}

void sha512::hash(std::string input, std::string& output) {
    static const char HEX[] = "0123456789abcdef";
    init();
    // update() counts in unsigned int; feed very large inputs in pieces.
    constexpr std::size_t CHUNK = std::size_t(1) << 30;
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    for (std::size_t left = input.size(); left > 0;) {
        std::size_t n = left < CHUNK ? left : CHUNK;
        update(p, static_cast<unsigned int>(n));
        p += n;
        left -= n;
    }
    unsigned char digest[DIGEST_SIZE];
    final(digest);
    output.assign(2 * DIGEST_SIZE, '0');
    for (unsigned int i = 0; i < DIGEST_SIZE; ++i) {
        output[2 * i] = HEX[digest[i] >> 4];
        output[2 * i + 1] = HEX[digest[i] & 15];
    }
}

}  // namespace ombrel
