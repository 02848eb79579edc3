#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "directory/hash.h"
#include "directory/sha512.h"

using namespace ombrel;

namespace {

std::string opensslHex(const std::string& input) {
    unsigned char digest[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string randomBytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

TEST(Sha512, KnownDigestsOfTheEmptyMessageAndAbc) {
    std::string out = "left over";
    sha512 h;
    h.hash("", out);
    EXPECT_EQ(out,
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    h.hash("abc", out);
    EXPECT_EQ(out,
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Sha512, MatchesOpenSslForEveryLengthUpTo300) {
    std::mt19937 rng(7);
    sha512 h;
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string input = randomBytes(n, rng);
        std::string out;
        h.hash(input, out);
        ASSERT_EQ(out, opensslHex(input)) << "length " << n;
        ASSERT_EQ(out.size(), 128u);
        ASSERT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Sha512, StreamingInUnevenPiecesMatchesOneShotAcrossMegabytes) {
    std::mt19937 rng(11);
    const std::string input = randomBytes(3 * 1024 * 1024 + 77, rng);
    const std::string expected = opensslHex(input);

    std::string oneShot;
    Hash::hash(input, oneShot);
    EXPECT_EQ(oneShot, expected);

    // Piece sizes around the block size, so pending bytes, straight blocks and
    // remainders all occur.
    const unsigned int pieces[] = {1, 127, 128, 129, 255, 4096, 111, 65537, 0, 3};
    sha512 h;
    h.init();
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        unsigned int n = pieces[i % std::size(pieces)];
        if (n > input.size() - at) n = static_cast<unsigned int>(input.size() - at);
        h.update(reinterpret_cast<const unsigned char*>(input.data()) + at, n);
        at += n;
    }
    unsigned char digest[sha512::DIGEST_SIZE];
    h.final(digest);
    unsigned char want[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), want);
    EXPECT_EQ(0, memcmp(digest, want, sizeof want));
}

TEST(Sha512, ObjectIsReusableAndBothEntriesAgree) {
    sha512 h;
    std::string first, second, viaHash;
    h.hash("password", first);
    h.hash("password", second);
    Hash::hash("password", viaHash);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, viaHash);
    EXPECT_EQ(first, opensslHex("password"));

    // Through the interface, as callers that only know HashApi use it.
    HashApi& api = h;
    std::string out;
    api.hash(std::string("a\0b", 3), out);
    EXPECT_EQ(out, opensslHex(std::string("a\0b", 3)));
}
