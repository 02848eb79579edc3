#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster/blocks.h"
#include "platform/wirelay/crypto/sha256.h"
#include "session/session_data.h"
#include "store/data.h"

using namespace ombrel;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Parsed {
    bool ok = false;
    uuid::uuid sid, uid, did;
    std::vector<uuid::uuid> members;
    std::string name;
    std::vector<std::pair<uuid::uuid, bool>> results;
    std::int64_t written = -1;
};

Parsed parse(const Bytes& block) {
    Parsed p;
    p.ok = SessionBlock::deserialize(block, p.sid, p.uid, p.did, p.members, p.name, p.results, p.written);
    return p;
}

SessionData makeSession(std::size_t members, const std::string& name, std::size_t results) {
    std::vector<uuid::uuid> m;
    for (std::size_t i = 0; i < members; ++i) m.push_back(uuid::uuid::generate());
    SessionData s(uuid::uuid::generate(), uuid::uuid::generate(), uuid::uuid::generate(), m);
    s.setUsername(name);
    std::vector<std::pair<uuid::uuid, bool>> r;
    for (std::size_t i = 0; i < results; ++i) r.emplace_back(uuid::uuid::generate(), i % 2 == 0);
    s.setGPOResults(r);
    return s;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace

TEST(SessionBlockFormat, EmptySessionIsSeventyTwoBytesAndRoundTrips) {
    SessionData s = makeSession(0, "", 0);
    const Bytes block = SessionBlock::serialize(s, 1700000000);
    ASSERT_EQ(block.size(), SESB_EMPTY_SIZE);
    EXPECT_EQ(std::memcmp(block.data(), "SESB", 4), 0);
    const Parsed p = parse(block);
    ASSERT_TRUE(p.ok);
    uuid::uuid sid;
    s.getSid(sid);
    EXPECT_EQ(p.sid, sid);
    EXPECT_TRUE(p.members.empty());
    EXPECT_TRUE(p.name.empty());
    EXPECT_TRUE(p.results.empty());
    EXPECT_EQ(p.written, 1700000000);
}

TEST(SessionBlockFormat, LayoutAndSizesFollowMembersNameAndResults) {
    struct Case {
        std::size_t members;
        std::string name;
        std::size_t results;
    };
    for (const Case& c : {Case{1, "alice", 0}, Case{3, "", 2}, Case{0, "bob", 6}, Case{2, "carol", 1}}) {
        SCOPED_TRACE(c.name + " m=" + std::to_string(c.members) + " g=" + std::to_string(c.results));
        SessionData s = makeSession(c.members, c.name, c.results);
        const Bytes block = SessionBlock::serialize(s, -5);
        const std::size_t m = c.members, u = c.name.size(), g = c.results;
        ASSERT_EQ(block.size(), 72 + 16 * m + u + 17 * g);
        EXPECT_EQ(le32(block, SESB_OFF_MEMBER_COUNT), m);
        EXPECT_EQ(le32(block, 56 + 16 * m), u);
        EXPECT_EQ(le32(block, 60 + 16 * m + u), g);
        const Parsed p = parse(block);
        ASSERT_TRUE(p.ok);
        std::vector<uuid::uuid> members;
        s.getMembers(members);
        EXPECT_EQ(p.members, members);
        EXPECT_EQ(p.name, c.name);
        std::vector<std::pair<uuid::uuid, bool>> results;
        s.getGPOResults(results);
        EXPECT_EQ(p.results, results);
        EXPECT_EQ(p.written, -5);
    }
}

TEST(SessionBlockFormat, UserNameStopsAtItsFirstNul) {
    SessionData s = makeSession(0, std::string("ali\0ce", 6), 0);
    const Parsed p = parse(SessionBlock::serialize(s, 1));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.name, "ali");
}

TEST(SessionBlockFormat, OlderBlocksWithoutResultsOrTimeStillParse) {
    SessionData s = makeSession(2, "dave", 3);
    const Bytes full = SessionBlock::serialize(s, 99);
    const std::size_t afterName = 60 + 32 + 4;
    // Ends right after the name: no results, time 0.
    Parsed p = parse(Bytes(full.begin(), full.begin() + afterName));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.members.size(), 2u);
    EXPECT_EQ(p.name, "dave");
    EXPECT_TRUE(p.results.empty());
    EXPECT_EQ(p.written, 0);
    // Ends after the results: results kept, time 0.
    p = parse(Bytes(full.begin(), full.end() - 8));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.results.size(), 3u);
    EXPECT_EQ(p.written, 0);
}

TEST(SessionBlockFormat, TruncatedOrForeignBlocksAreRefused) {
    SessionData s = makeSession(2, "erin", 2);
    const Bytes full = SessionBlock::serialize(s, 7);
    Bytes otherMagic = full;
    otherMagic[3] = 'X';
    Bytes tooManyMembers = SessionBlock::serialize(makeSession(0, "", 0), 7);
    tooManyMembers[SESB_OFF_MEMBER_COUNT] = 2;  // two members announced in a 72-byte block
    Bytes hugeName = full;
    hugeName[56 + 32] = 0xFF;  // name length beyond the end
    hugeName[56 + 32 + 1] = 0xFF;
    Bytes tooManyResults = full;
    tooManyResults[60 + 32 + 4] = 9;  // nine results announced, two present
    struct Case {
        const char* what;
        Bytes block;
    };
    const Case cases[] = {
        {"empty", {}},
        {"59 bytes", Bytes(full.begin(), full.begin() + 59)},
        {"other magic", otherMagic},
        {"member count beyond the bytes", tooManyMembers},
        {"cut inside the members", Bytes(full.begin(), full.begin() + 70)},
        {"cut inside the name", Bytes(full.begin(), full.begin() + 60 + 32 + 2)},
        {"name length beyond the end", hugeName},
        {"cut inside a result", Bytes(full.begin(), full.begin() + 60 + 32 + 4 + 4 + 20)},
        {"result count beyond the bytes", tooManyResults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse(c.block).ok);
    }
    // A time cut short is an older block without time, not an error.
    const Parsed p = parse(Bytes(full.begin(), full.end() - 3));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.written, 0);
}

TEST(SessionGroupId, IsTheFirstEightDigestBytesOfPrefixAndIdAndIsCached) {
    const uuid::uuid sid = uuid::uuid::generate();
    std::vector<std::uint8_t> input{0xFF};
    input.insert(input.end(), sid.bytes(), sid.bytes() + 16);
    const auto digest = wirelay::sha256_hash(input);
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
    EXPECT_EQ(sidGroupId(sid), expected);
    {
        std::lock_guard lock(g_sgidCacheMtx);
        ASSERT_EQ(g_sgidCache.count(sid), 1u);
        g_sgidCache[sid] = 42;  // a second look-up must come from the cache
    }
    EXPECT_EQ(sidGroupId(sid), 42u);
    EXPECT_NE(sidGroupId(uuid::uuid::generate()), expected);
}

namespace {

AuthData::Record field(const uuid::uuid& id, int type, int dataType, const char* name, const std::string& value) {
    AuthData::Record r{};
    r.marker = 254;
    std::memcpy(r.uuid, id.bytes(), 16);
    r.recordType = type;
    r.dataType = dataType;
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.size = value.size();
    r.data = reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()));
    return r;
}

}  // namespace

TEST(DataOpBlockFormat, RoundTripsAnObjectChain) {
    const uuid::uuid id = uuid::uuid::generate();
    AuthData chain(id);
    const std::string v1("alice\0", 6), v2("\x01\x00\x00\x00", 4);
    chain.append(field(id, 1, 1, "username", v1));
    chain.append(field(id, 1, 3, "flags", v2));
    const Bytes block = DataOpBlock::serialize(1, "example.org", id, 1, &chain);
    ASSERT_EQ(block.size(), 29 + 11 + 2 * 263 + 6 + 4);
    EXPECT_EQ(le32(block, 1), 11u);
    EXPECT_EQ(le32(block, 25 + 11), 2u);

    OpType op = 0;
    std::string name;
    uuid::uuid got;
    int type = 0;
    std::vector<AuthData::Record> fields;
    ASSERT_TRUE(DataOpBlock::deserialize(block, op, name, got, type, fields));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(name, "example.org");
    EXPECT_EQ(got, id);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_STREQ(fields[0].name, "username");
    EXPECT_EQ(fields[0].dataType, 1);
    EXPECT_EQ(fields[0].marker, 254);
    EXPECT_EQ(fields[0].recordType, 1);
    EXPECT_EQ(uuid::uuid(fields[0].uuid), id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fields[0].data), fields[0].size), v1);
    EXPECT_STREQ(fields[1].name, "flags");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fields[1].data), fields[1].size), v2);
    EXPECT_EQ(fields[1].reserved, 0u);
    DataOpBlock::freeRecords(fields);
    EXPECT_TRUE(fields.empty());
}

TEST(DataOpBlockFormat, CodeThreeAndMissingRecordCarryNoFields) {
    const uuid::uuid id = uuid::uuid::generate();
    AuthData chain(id);
    const std::string v("x", 1);
    chain.append(field(id, 3, 2, "name", v));
    for (const Bytes& block : {DataOpBlock::serialize(DATAOP_NO_FIELDS, "d", id, 3, &chain),
                               DataOpBlock::serialize(2, "d", id, 3, nullptr)}) {
        ASSERT_EQ(block.size(), 30u);
        EXPECT_EQ(le32(block, 26), 0u);
        OpType op = 0;
        std::string name;
        uuid::uuid got;
        int type = 0;
        std::vector<AuthData::Record> fields;
        ASSERT_TRUE(DataOpBlock::deserialize(block, op, name, got, type, fields));
        EXPECT_TRUE(fields.empty());
        EXPECT_EQ(type, 3);
    }
}

TEST(DataOpBlockFormat, TruncatedBlocksAreRefusedWithoutLeaks) {
    const uuid::uuid id = uuid::uuid::generate();
    AuthData chain(id);
    const std::string a("first", 5), b("second", 6);
    chain.append(field(id, 1, 2, "a", a));
    chain.append(field(id, 1, 2, "b", b));
    const Bytes full = DataOpBlock::serialize(0, "dom", id, 1, &chain);
    Bytes longName = full;
    longName[4] = 0x7F;  // name length beyond the end
    Bytes longData = full;
    longData[full.size() - 6 - 4] = 0xFF;  // the last entry announces more bytes than remain
    struct Case {
        const char* what;
        Bytes block;
    };
    const Case cases[] = {
        {"four bytes", Bytes(full.begin(), full.begin() + 4)},
        {"name length beyond the end", longName},
        {"cut inside the id", Bytes(full.begin(), full.begin() + 5 + 3 + 10)},
        {"cut before the record type", Bytes(full.begin(), full.begin() + 5 + 3 + 16 + 2)},
        {"cut before the field count", Bytes(full.begin(), full.begin() + 5 + 3 + 20 + 2)},
        {"cut inside the second entry header", Bytes(full.begin(), full.begin() + 32 + 263 + 5 + 100)},
        {"last entry data cut short", Bytes(full.begin(), full.end() - 1)},
        {"last entry announces more data", longData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpType op = 0;
        std::string name;
        uuid::uuid got;
        int type = 0;
        std::vector<AuthData::Record> fields;
        EXPECT_FALSE(DataOpBlock::deserialize(c.block, op, name, got, type, fields));
        EXPECT_TRUE(fields.empty());  // nothing left to release
    }
}

TEST(DataOpBlockFormat, GroupIdIsContentAddressed) {
    const uuid::uuid id = uuid::uuid::generate();
    const Bytes a = DataOpBlock::serialize(1, "d", id, 1, nullptr);
    const Bytes b = DataOpBlock::serialize(1, "d", id, 1, nullptr);
    const Bytes c = DataOpBlock::serialize(2, "d", id, 1, nullptr);
    EXPECT_EQ(dataOpGroupId(a), dataOpGroupId(b));
    EXPECT_NE(dataOpGroupId(a), dataOpGroupId(c));
    const auto digest = wirelay::sha256_hash(a);
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
    EXPECT_EQ(dataOpGroupId(a), expected);
}
