#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>

#include "hex.h"
#include "platform/wirelay/crypto/hmac.h"
#include "platform/wirelay/crypto/pbkdf2.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/crypto/sha256.h"
#include "platform/wirelay/net_exception.h"

using namespace wirelay_test;

// RFC 2202 section 3.
TEST(HmacSha1, MatchesRfc2202) {
    const struct {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytesOf("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(wirelay::hmac_sha1(c.key, bytesOf(c.data))), c.mac);
        std::array<std::uint8_t, 20> out{};
        wirelay::hmac_sha1(c.key, bytesOf(c.data), out);
        EXPECT_EQ(toHex(out), c.mac);
    }
}

TEST(HmacSha1, EmptyKeyAndEmptyDataWork) {
    // HMAC-SHA1 with an empty key over an empty message.
    EXPECT_EQ(toHex(wirelay::hmac_sha1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// RFC 6070.
TEST(Pbkdf2HmacSha1, MatchesRfc6070) {
    const struct {
        std::string password, salt;
        std::uint32_t iterations;
        std::size_t len;
        const char* out;
    } cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(wirelay::pbkdf2_hmac_sha1(c.password, bytesOf(c.salt), c.iterations, c.len)), c.out)
            << c.password << " " << c.iterations;
}

TEST(Pbkdf2HmacSha1, EdgeArguments) {
    EXPECT_TRUE(wirelay::pbkdf2_hmac_sha1("password", bytesOf("salt"), 1, 0).empty());
    EXPECT_THROW(wirelay::pbkdf2_hmac_sha1("password", bytesOf("salt"), 0, 16), wirelay::NetException);
    // Empty password and salt are legal PBKDF2 inputs.
    EXPECT_EQ(wirelay::pbkdf2_hmac_sha1("", {}, 1, 16).size(), 16u);
    EXPECT_NE(wirelay::pbkdf2_hmac_sha1("", {}, 1, 16), wirelay::pbkdf2_hmac_sha1("a", {}, 1, 16));
}

// The block-level PBKDF2 against OpenSSL's generic one, over the shapes that
// take different paths: passwords around the 64-byte block (longer ones are
// hashed first), salts spanning several blocks, outputs of several 20-byte
// blocks and a partial last one; on the processor's SHA extensions and on
// the portable path.
TEST(Pbkdf2HmacSha1, AgreesWithOpenSslOnEveryShape) {
    struct Restore {
        ~Restore() { wirelay::pbkdf2_allow_cpu_extensions(true); }
    } restore;
    std::mt19937 rng(7);
    for (bool extensions : {true, false}) {
        wirelay::pbkdf2_allow_cpu_extensions(extensions);
        for (std::size_t passwordLen : {0u, 1u, 19u, 20u, 55u, 63u, 64u, 65u, 100u, 200u}) {
            for (std::size_t saltLen : {0u, 1u, 51u, 52u, 64u, 130u}) {
                std::string password(passwordLen, '\0');
                for (auto& c : password) c = static_cast<char>(rng());
                std::vector<std::uint8_t> salt(saltLen);
                for (auto& b : salt) b = static_cast<std::uint8_t>(rng());
                for (std::uint32_t iterations : {1u, 2u, 37u}) {
                    const std::size_t len = 1 + rng() % 70;
                    std::vector<std::uint8_t> expected(len);
                    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                                     static_cast<int>(salt.size()), static_cast<int>(iterations),
                                                     static_cast<int>(len), expected.data()),
                              1);
                    EXPECT_EQ(wirelay::pbkdf2_hmac_sha1(password, salt, iterations, len), expected)
                        << passwordLen << " " << saltLen << " " << iterations << " " << len << " " << extensions;
                }
            }
        }
    }
}

TEST(Sha256, MatchesFips180Examples) {
    EXPECT_EQ(toHex(wirelay::sha256_hash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(wirelay::sha256_hash(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(wirelay::sha256_hash(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const auto a = fromHex("0102030405");
    EXPECT_TRUE(wirelay::constant_time_equal(a, fromHex("0102030405")));
    EXPECT_FALSE(wirelay::constant_time_equal(a, fromHex("0102030406")));
    EXPECT_FALSE(wirelay::constant_time_equal(a, fromHex("8102030405")));
    EXPECT_FALSE(wirelay::constant_time_equal(a, fromHex("01020304")));
    EXPECT_TRUE(wirelay::constant_time_equal({}, {}));
    auto secret = fromHex("ffff");
    wirelay::secure_zero(secret);
    EXPECT_EQ(toHex(secret), "0000");
}
