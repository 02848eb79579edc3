#include "platform/wirelay/crypto/aes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <atomic>

#include "hex.h"
#include "platform/wirelay/net_exception.h"

using namespace wirelay_test;

namespace {
const std::vector<std::uint8_t> ZERO_IV(16, 0);
}

TEST(Aes, SingleBlockMatchesFips197) {
    const auto plain = fromHex("00112233445566778899aabbccddeeff");
    const std::span<const std::uint8_t, 16> block(plain.data(), 16);
    wirelay::aes128 a128(fromHex("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(toHex(a128.encrypt(block)), "69c4e0d86a7b0430d8cdb78070b4c55a");
    wirelay::aes256 a256(fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    EXPECT_EQ(toHex(a256.encrypt(block)), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(Aes, EncryptBlocksIsIndependentPerBlockAndWorksInPlace) {
    wirelay::aes128 a(fromHex("000102030405060708090a0b0c0d0e0f"));
    auto two = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    a.encryptBlocks(two, two);
    EXPECT_EQ(toHex(two), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
    std::vector<std::uint8_t> odd(17), out(17);
    EXPECT_THROW(a.encryptBlocks(odd, out), wirelay::NetException);
}

TEST(Aes, EncryptIteratedFeedsEachRoundIntoTheNext) {
    wirelay::aes256 a(fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    auto state = fromHex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
    const auto start = state;
    std::vector<std::uint8_t> out(3 * 32);
    a.encryptIterated(state, 3, out);
    std::vector<std::uint8_t> expect = start, chain;
    for (int r = 0; r < 3; ++r) {
        a.encryptBlocks(expect, expect);
        chain.insert(chain.end(), expect.begin(), expect.end());
    }
    EXPECT_EQ(out, chain);
    EXPECT_EQ(toHex(std::vector<std::uint8_t>(out.begin(), out.begin() + 16)), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_EQ(state, expect);
    std::vector<std::uint8_t> small(16);
    EXPECT_THROW(a.encryptIterated(state, 3, small), wirelay::NetException);
}

TEST(Aes, WrongKeyLengthsAreRefused) {
    for (std::size_t n : {0, 15, 17, 24, 32}) EXPECT_THROW(wirelay::aes128(std::vector<std::uint8_t>(n)), wirelay::NetException) << n;
    for (std::size_t n : {0, 16, 24, 31, 33}) EXPECT_THROW(wirelay::aes256(std::vector<std::uint8_t>(n)), wirelay::NetException) << n;
}

// RFC 3962 appendix B: AES-128-CTS with the key "chicken teriyaki" and a zero IV.
TEST(Aes, CtsMatchesRfc3962Vectors) {
    const std::string text = "I would like the General Gau's Chicken, please, and wonton soup.";
    const struct {
        std::size_t len;
        const char* cipher;
    } cases[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
        {47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5"},
        {48, "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8"},
        {64, "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc8409dad8bbb96c4cdc03bc103e1a194bbd8"},
    };
    wirelay::aes128 a(bytesOf("chicken teriyaki"));
    for (const auto& c : cases) {
        const auto plain = bytesOf(std::string_view(text).substr(0, c.len));
        const auto cipher = a.encryptCTS(plain, ZERO_IV);
        EXPECT_EQ(toHex(cipher), c.cipher) << c.len;
        EXPECT_EQ(a.decryptCTS(cipher, ZERO_IV), plain) << c.len;
        // In place gives the same bytes.
        auto buf = plain;
        a.encryptCTS(buf, ZERO_IV, buf);
        EXPECT_EQ(buf, cipher) << c.len;
        a.decryptCTS(buf, ZERO_IV, buf);
        EXPECT_EQ(buf, plain) << c.len;
    }
}

// Forgetting the thread's keys loads zero keys into its contexts; the next
// operation of any key, mode and direction still gives the right bytes.
TEST(Aes, ResultsStayRightAfterTheThreadForgetsItsKeys) {
    const std::string text = "I would like the General Gau's Chicken, please, and wonton soup.";
    const auto plain = bytesOf(std::string_view(text).substr(0, 47));
    const auto expected = fromHex(
        "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5");
    const auto block = fromHex("00112233445566778899aabbccddeeff");
    const std::span<const std::uint8_t, 16> one(block.data(), 16);
    wirelay::aes128 cts(bytesOf("chicken teriyaki"));
    wirelay::aes256 ecb(fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(cts.encryptCTS(plain, ZERO_IV), expected);
        EXPECT_EQ(cts.decryptCTS(expected, ZERO_IV), plain);
        EXPECT_EQ(toHex(ecb.encrypt(one)), "8ea2b7ca516745bfeafc49904b496089");
        wirelay::aes::forget_thread_keys();
        wirelay::aes::forget_thread_keys();  // twice is harmless
    }
    {
        const wirelay::forget_thread_keys_on_exit scope;
        EXPECT_EQ(cts.decryptCTS(expected, ZERO_IV), plain);
    }
    EXPECT_EQ(cts.decryptCTS(expected, ZERO_IV), plain);
}

TEST(Aes, CtsOfOneBlockIsPlainCbcAndOfLessIsRefused) {
    wirelay::aes256 a(fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    const auto block = fromHex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(toHex(a.encryptCTS(block, ZERO_IV)), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_THROW(a.encryptCTS(std::vector<std::uint8_t>(15), ZERO_IV), wirelay::NetException);
    EXPECT_THROW(a.decryptCTS(std::vector<std::uint8_t>(0), ZERO_IV), wirelay::NetException);
    EXPECT_THROW(a.encryptCTS(block, std::vector<std::uint8_t>(8)), wirelay::NetException);
}

TEST(Aes, CtsRoundTripsEveryLengthForBothKeySizesAndIvsMatter) {
    wirelay::aes128 a128(std::vector<std::uint8_t>(16, 0x42));
    wirelay::aes256 a256(std::vector<std::uint8_t>(32, 0x24));
    std::vector<std::uint8_t> iv(16, 0);
    iv[3] = 1;
    for (std::size_t n = 16; n <= 100; ++n) {
        std::vector<std::uint8_t> plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
        for (const wirelay::aes* a : {static_cast<const wirelay::aes*>(&a128), static_cast<const wirelay::aes*>(&a256)}) {
            const auto c = a->encryptCTS(plain, ZERO_IV);
            ASSERT_EQ(c.size(), n);
            EXPECT_NE(c, plain);
            EXPECT_EQ(a->decryptCTS(c, ZERO_IV), plain) << n;
            EXPECT_NE(a->encryptCTS(plain, iv), c) << n;
        }
    }
}

TEST(Aes, ThreadsUseTheirOwnContexts) {
    wirelay::aes128 a(bytesOf("chicken teriyaki"));
    const auto plain = bytesOf("I would like the General Gau's Chicken, please, and wonton soup.");
    const auto expected = a.encryptCTS(plain, ZERO_IV);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            wirelay::aes256 other(std::vector<std::uint8_t>(32, 7));
            for (int i = 0; i < 200; ++i) {
                if (a.encryptCTS(plain, ZERO_IV) != expected) ++mismatches;
                other.encryptCTS(plain, ZERO_IV);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
