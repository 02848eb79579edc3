#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

TEST(Uuid, DefaultIsAllZeroAndEmpty) {
    uuid::uuid id;
    EXPECT_TRUE(id.empty());
    EXPECT_STREQ(id.c_str(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, TextRoundTripsThroughParseInEitherCase) {
    bool ok = false;
    auto id = uuid::uuid::parse("2F4A1C3E-9B7D-4E21-8C6A-0D1E2F3A4B5C", &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(id.c_str(), "2f4a1c3e-9b7d-4e21-8c6a-0d1e2f3a4b5c");
    EXPECT_EQ(id.bytes()[0], 0x2f);
    EXPECT_EQ(id.bytes()[15], 0x5c);
    EXPECT_EQ(uuid::uuid::parse(id.c_str()), id);
}

TEST(Uuid, InvalidTextParsesAsZeroAndReportsIt) {
    for (const char* bad : {"", "not-a-uuid", "2f4a1c3e-9b7d-4e21-8c6a-0d1e2f3a4b5", "2f4a1c3e-9b7d-4e21-8c6a-0d1e2f3a4b5cx",
                            "2f4a1c3e-9b7d-4e21-8c6a-0d1e2f3a4bzz"}) {
        bool ok = true;
        auto id = uuid::uuid::parse(bad, &ok);
        EXPECT_FALSE(ok) << bad;
        EXPECT_TRUE(id.empty()) << bad;
    }
}

TEST(Uuid, GenerateGivesDistinctVersion4Values) {
    std::set<uuid::uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = uuid::uuid::generate();
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Uuid, ComparesWithRawBytesAndClears) {
    auto id = uuid::uuid::generate();
    unsigned char raw[16];
    std::copy(id.bytes(), id.bytes() + 16, raw);
    EXPECT_TRUE(id == raw);
    uuid::uuid copy(raw);
    EXPECT_EQ(copy, id);
    EXPECT_STREQ(copy.c_str(), id.c_str());
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_NE(copy, id);
}

TEST(Uuid, HashFoldsBytesFirstByteFirst) {
    unsigned char raw[16] = {1, 2};
    std::uint64_t expected = 0;
    for (unsigned char b : raw) expected = expected * 131 + b;
    EXPECT_EQ(uuid::hash{}(uuid::uuid(raw)), expected);
    std::unordered_set<uuid::uuid, uuid::hash> set{uuid::uuid(raw)};
    EXPECT_EQ(set.count(uuid::uuid(raw)), 1u);
}
