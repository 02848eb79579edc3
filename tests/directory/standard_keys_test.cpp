// The "stdkeys" field text: what is written reads back, anything malformed
// is refused, and keys count only for the digest they were made for.

#include <gtest/gtest.h>

#include "directory/standard_keys.h"

using namespace ombrel;

namespace {

const std::string DIGEST(128, 'a');

StandardKeys sample() {
    return StandardKeys(DIGEST, "EXAMPLE.ORGalice",
                        {StandardKey{18, std::vector<std::uint8_t>(32, 0xAB)},
                         StandardKey{17, std::vector<std::uint8_t>(16, 0x01)}});
}

}  // namespace

TEST(StandardKeysText, EncodesAndDecodesEveryPart) {
    const std::string text = sample().encode();
    EXPECT_EQ(text.rfind("v1;" + DIGEST + ";4558414d504c452e4f5247616c696365;18:abab", 0), 0u) << text;
    auto back = StandardKeys::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->madeFor(), DIGEST);
    EXPECT_EQ(back->salt(), "EXAMPLE.ORGalice");
    ASSERT_EQ(back->keys().size(), 2u);
    ASSERT_NE(back->find(17), nullptr);
    EXPECT_EQ(back->find(17)->key, std::vector<std::uint8_t>(16, 0x01));
    EXPECT_EQ(back->find(18)->key, std::vector<std::uint8_t>(32, 0xAB));
    EXPECT_EQ(back->find(20), nullptr);
    EXPECT_EQ(back->encode(), text);
    // A salt with the separators in it survives (it is carried as hex).
    StandardKeys odd(DIGEST, "R;x:y", {StandardKey{18, std::vector<std::uint8_t>(32, 7)}});
    ASSERT_TRUE(StandardKeys::decode(odd.encode()));
    EXPECT_EQ(StandardKeys::decode(odd.encode())->salt(), "R;x:y");
}

TEST(StandardKeysText, MalformedValuesAreRefused) {
    const std::string key32(64, 'b');
    const std::string good = "v1;" + DIGEST + ";52;18:" + key32;
    ASSERT_TRUE(StandardKeys::decode(good));
    const std::string cases[] = {
        "",
        "v1",
        "v2;" + DIGEST + ";52;18:" + key32,                 // unknown version
        "v1;" + DIGEST.substr(1) + ";52;18:" + key32,       // digest too short
        "v1;" + std::string(128, 'A') + ";52;18:" + key32,  // digest not lowercase hex
        "v1;" + DIGEST + ";5;18:" + key32,                  // odd salt hex
        "v1;" + DIGEST + ";52",                             // no key
        "v1;" + DIGEST + ";52;18" + key32,                  // no colon
        "v1;" + DIGEST + ";52;x8:" + key32,                 // enctype not a number
        "v1;" + DIGEST + ";52;-18:" + key32,                // negative enctype
        "v1;" + DIGEST + ";52;18:" + key32.substr(2),       // 31-octet key
        "v1;" + DIGEST + ";52;18:" + key32 + "g0",          // not hex
        "v1;" + DIGEST + ";52;18:" + key32 + ";18:" + key32,  // enctype twice
        "v1;" + DIGEST + ";52;18:" + key32 + ";",           // empty entry
    };
    for (const std::string& text : cases) EXPECT_FALSE(StandardKeys::decode(text)) << text;
}

TEST(StandardKeysText, CurrentOnlyForTheDigestTheyWereMadeFor) {
    const StandardKeys keys = sample();
    EXPECT_TRUE(keys.currentFor(DIGEST));
    EXPECT_FALSE(keys.currentFor(std::string(128, 'b')));
    EXPECT_FALSE(keys.currentFor(DIGEST.substr(0, 127)));
    EXPECT_FALSE(keys.currentFor(""));
    EXPECT_FALSE(StandardKeys(DIGEST, "s", {}).currentFor(DIGEST));
}
