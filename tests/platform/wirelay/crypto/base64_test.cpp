#include "platform/wirelay/crypto/base64.h"

#include <gtest/gtest.h>

#include "hex.h"

using namespace wirelay_test;

// RFC 4648 section 10.
TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, text] : cases) {
        wirelay::base64 enc;
        enc << bytesOf(plain);
        EXPECT_EQ(enc.encoded(), text);
        wirelay::base64 dec;
        ASSERT_TRUE(dec.setEncodedData(text)) << text;
        std::vector<std::uint8_t> out{1, 2, 3};
        dec >> out;
        EXPECT_EQ(out, bytesOf(plain)) << text;
    }
}

TEST(Base64, PiecesFedInTurnAreJoinedAndEveryByteValueRoundTrips) {
    wirelay::base64 b;
    b << bytesOf("u1") << std::vector<std::uint8_t>{0};
    EXPECT_EQ(b.encoded(), "dTEA");
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t n = 0; n <= all.size(); n += 17) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + n), back;
        ASSERT_TRUE(wirelay::base64::decode(wirelay::base64::encode(part), back));
        EXPECT_EQ(back, part);
    }
    EXPECT_EQ(wirelay::base64::encode(fromHex("fbff")), "+/8=");
}

TEST(Base64, MalformedTextGivesFalseAndNoBytes) {
    for (const char* bad : {"Z", "Zm9vY", "Zm=v", "Zg===", "=", "====", "Zm9v\n", "Zm 9v", "Zm9v-_", "Zg=a", "Z===",
                            "\xff\xfe"}) {
        wirelay::base64 b;
        b << bytesOf("stale");
        EXPECT_FALSE(b.setEncodedData(bad)) << bad;
        EXPECT_FALSE(b.valid());
        std::vector<std::uint8_t> out{9};
        b >> out;
        EXPECT_TRUE(out.empty()) << bad;
    }
    // Unpadded text is accepted; text with an embedded NUL is not.
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(wirelay::base64::decode("Zm8", out));
    EXPECT_EQ(out, bytesOf("fo"));
    EXPECT_FALSE(wirelay::base64::decode(std::string_view("Zm\0v", 4), out));
}

TEST(Base64, ValidTextAfterMalformedTextDecodesAgain) {
    wirelay::base64 b;
    EXPECT_FALSE(b.setEncodedData("!!"));
    EXPECT_TRUE(b.setEncodedData("Zm9v"));
    std::vector<std::uint8_t> out;
    b >> out;
    EXPECT_EQ(out, bytesOf("foo"));
}
