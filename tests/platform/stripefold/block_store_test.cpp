/*
 * Runs one set of expectations against two implementations of block_store, in memory and on disk,
 * so that both follow the same version rules. Each parameterised test starts with an empty store
 * made in SetUp() and works through the base interface. The rule behind most checks is that a
 * group holds pieces of one version, or a tombstone, and that writes of a lower version are
 * refused. The last two tests use the file store alone, for reopening, shrinking and failing to
 * open.
 */
#include "platform/stripefold/block_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/stripefold/file_block_store.h"
#include "platform/stripefold/memory_block_store.h"
#include "support/temp_dir.h"

namespace stripefold {
namespace {

// The parentheses of the call keep a list's commas together inside a gtest macro, where a bare
// bytes{5, 6} would be split into two arguments.
bytes b(std::initializer_list<std::uint8_t> v) { return bytes(v); }

class BlockStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) store_ = std::make_shared<file_block_store>(dir_.file("store"), 0);
        else store_ = std::make_shared<memory_block_store>();
    }
    // Declared before store_, so it is destroyed after it: the fixture lets go of the store while
    // the directory object still exists.
    ombrel::test::TempDir dir_;
    std::shared_ptr<block_store> store_;
};

TEST_P(BlockStore, KeepsOnlyTheNewestVersionOfAGroup) {
    EXPECT_TRUE(store_->put(7, 0, 10, b({1, 1})));
    // An equal version adds to the group instead of replacing it, so indexes 0 and 2 are both held
    // at version 10.
    EXPECT_TRUE(store_->put(7, 2, 10, b({2, 2})));
    EXPECT_EQ(store_->version(7), 10u);
    EXPECT_FALSE(store_->put(7, 1, 9, b({9})));  // older: superseded, nothing changes
    ASSERT_EQ(store_->get(7).size(), 2u);
    EXPECT_TRUE(store_->put(7, 1, 11, b({3})));  // newer: replaces every piece of the group
    auto pieces = store_->get(7);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].index, 1u);
    EXPECT_EQ(pieces[0].version, 11u);
    EXPECT_EQ(pieces[0].data, b({3}));
    // Version 0 is the answer for a group that holds nothing.
    EXPECT_EQ(store_->version(8), 0u);
}

TEST_P(BlockStore, ReadsPiecesByIndexAndTheFirstHeld) {
    bytes out;
    EXPECT_FALSE(store_->read_piece(5, 0, out));
    EXPECT_TRUE(store_->read(5).empty());
    // Written in descending index order, so read(5) below shows that the first piece held means
    // the lowest index, not the earliest put.
    store_->put(5, 2, 1, b({2}));
    store_->put(5, 0, 1, b({0, 0}));
    EXPECT_TRUE(store_->read_piece(5, 0, out));
    EXPECT_EQ(out, b({0, 0}));
    EXPECT_FALSE(store_->read_piece(5, 1, out));
    EXPECT_EQ(store_->read(5), b({0, 0}));
}

TEST_P(BlockStore, TombstoneHidesTheGroupAndOutranksOlderPieces) {
    store_->put(1, 0, 5, b({1}));
    store_->put(2, 0, 5, b({2}));
    EXPECT_TRUE(store_->put_tombstone(1, 6));
    EXPECT_EQ(store_->list_groups(), std::vector<std::uint64_t>{2});
    bytes out;
    EXPECT_FALSE(store_->read_piece(1, 0, out));
    EXPECT_TRUE(store_->read(1).empty());
    EXPECT_FALSE(store_->put(1, 0, 5, b({1})));  // the old write arriving late stays removed
    // The tombstone still comes back from get(), although read(), read_piece() and list_groups()
    // treat the group as absent.
    auto got = store_->get(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].tombstone);
    EXPECT_EQ(got[0].version, 6u);
    EXPECT_FALSE(store_->put_tombstone(2, 4));  // a removal older than the data loses
    EXPECT_EQ(store_->list_groups(), std::vector<std::uint64_t>{2});

    store_->purge(1, 5);  // older than the tombstone: kept
    EXPECT_EQ(store_->version(1), 6u);
    store_->purge(1, 6);
    EXPECT_EQ(store_->version(1), 0u);
    // Version 2 is below the purged tombstone's 6 and is accepted, so a purge forgets the version
    // as well.
    EXPECT_TRUE(store_->put(1, 0, 2, b({7})));  // a fresh start after the purge
}

TEST_P(BlockStore, ListsGroupsAscendingAsUnsignedAndEntriesWithVersions) {
    // The top bit is set: compared as a signed number this id would be negative and sort before 4.
    const std::uint64_t high = 0xF000000000000001ull;
    store_->put(high, 1, 3, b({1}));
    store_->put(4, 0, 2, b({1}));
    store_->put_tombstone(9, 8);
    EXPECT_EQ(store_->list_groups(), (std::vector<std::uint64_t>{4, high}));
    auto e = store_->entries();
    // entries() includes the tombstone of group 9, which list_groups() leaves out.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].group, 4u);
    EXPECT_EQ(e[1].group, 9u);
    EXPECT_TRUE(e[1].tombstone);
    EXPECT_EQ(e[2].group, high);
    EXPECT_EQ(e[2].index, 1u);
    EXPECT_EQ(e[2].version, 3u);
}

TEST_P(BlockStore, RemoveForgetsEverythingAndVacuumRuns) {
    std::vector<std::uint8_t> big(1 << 20, 0xAB);
    store_->put(3, 0, 1, big);
    store_->put_tombstone(4, 1);
    store_->remove(3);
    store_->remove(4);
    EXPECT_TRUE(store_->list_groups().empty());
    EXPECT_TRUE(store_->entries().empty());
    EXPECT_TRUE(store_->vacuum());
    EXPECT_TRUE(store_->put(3, 0, 1, b({1})));  // statements still work after the vacuum
    EXPECT_EQ(store_->read(3), b({1}));
}

TEST_P(BlockStore, GatheredPutsAndPieceHeadsMatchWholePieces) {
    const bytes a = b({1, 2, 3}), c = b({4, 5}), e = b({});
    // The empty part in the middle must add nothing: 3 + 0 + 2 bytes make the 5-byte piece checked
    // below.
    const std::span<const std::uint8_t> parts[] = {a, e, c};
    EXPECT_TRUE(store_->put_gather(5, 0, 3, parts));
    bytes big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // These spans view big without copying it, so the later put through halves sends the bytes as
    // changed by then.
    const std::span<const std::uint8_t> halves[] = {std::span(big).first(1 << 20), std::span(big).subspan(1 << 20)};
    EXPECT_TRUE(store_->put_gather(5, 1, 3, halves));
    const std::span<const std::uint8_t> old[] = {a};
    EXPECT_FALSE(store_->put_gather(5, 2, 2, old));  // superseded like put()

    auto pieces = store_->get(5);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data, b({1, 2, 3, 4, 5}));
    EXPECT_TRUE(pieces[1].data == big);

    // Piece 0 cut to its first bytes, the others to their heads; sizes whole.
    auto heads = store_->get_heads(5, 2, 4);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].index, 0u);
    EXPECT_EQ(heads[0].version, 3u);
    EXPECT_EQ(heads[0].size, 5u);
    EXPECT_EQ(heads[0].prefix, b({1, 2, 3, 4}));
    EXPECT_EQ(heads[1].size, big.size());
    EXPECT_EQ(heads[1].prefix, bytes(big.begin(), big.begin() + 2));
    // Limits beyond the end are clipped: asking for 100 bytes of a 5-byte piece gives all 5.
    EXPECT_EQ(store_->get_heads(5, 100, 100)[0].prefix, pieces[0].data);

    // A rewritten large piece (the stores reuse buffers) keeps its new bytes.
    for (auto& x : big) x = static_cast<std::uint8_t>(x + 1);
    // Version 4 carries piece 1 only, so piece 0 of version 3 goes away with the rest of the old
    // group.
    EXPECT_TRUE(store_->put_gather(5, 1, 4, halves));
    pieces = store_->get(5);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0].data == big);

    EXPECT_TRUE(store_->put_tombstone(5, 9));
    heads = store_->get_heads(5, 8, 8);
    // A removed group gives one tombstone head, while a group never written gives an empty list.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].tombstone);
    EXPECT_TRUE(store_->get_heads(6, 8, 8).empty());
}

TEST_P(BlockStore, RangesCutEveryPieceToOneStretchAndKeepWholeSizes) {
    bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    EXPECT_TRUE(store_->put(8, 0, 4, big));
    EXPECT_TRUE(store_->put(8, 1, 4, b({1, 2, 3})));
    struct cut {
        std::size_t offset, length;
        bytes first, second;  // the expected stretches of pieces 0 and 1
    };
    // Offset and length apply to each piece separately. With {2, 5}, piece 0 gives bytes 2 to 6,
    // but the 3-byte piece 1 has only its last byte there.
    const cut cuts[] = {
        {0, 2, bytes(big.begin(), big.begin() + 2), b({1, 2})},
        {1000, 70000, bytes(big.begin() + 1000, big.begin() + 71000), b({})},
        {299990, 100, bytes(big.end() - 10, big.end()), b({})},  // clipped at the piece's end
        {2, 5, bytes(big.begin() + 2, big.begin() + 7), b({3})},
        {300000, 8, b({}), b({})},
        {1u << 30, 8, b({}), b({})},
    };
    for (const auto& c : cuts) {
        auto got = store_->get_range(8, c.offset, c.length);
        // A piece that ends before the offset is still listed, with an empty part and its whole
        // size.
        ASSERT_EQ(got.size(), 2u) << c.offset;
        EXPECT_EQ(got[0].index, 0u);
        EXPECT_EQ(got[0].version, 4u);
        EXPECT_FALSE(got[0].tombstone);
        EXPECT_EQ(got[0].size, big.size());
        EXPECT_EQ(got[1].size, 3u);
        EXPECT_TRUE(bytes(got[0].part.begin(), got[0].part.end()) == c.first) << c.offset;
        EXPECT_EQ(bytes(got[1].part.begin(), got[1].part.end()), c.second) << c.offset;
    }
    // The stretch stays as read while the group is rewritten underneath.
    auto held = store_->get_range(8, 0, 4);
    EXPECT_TRUE(store_->put(8, 0, 5, bytes(300000, 0xEE)));
    // The bytes held are 0, 13, 26 and 39, none equal to 0xEE, so a stretch that followed the
    // rewrite would show.
    EXPECT_EQ(bytes(held[0].part.begin(), held[0].part.end()), bytes(big.begin(), big.begin() + 4));

    EXPECT_TRUE(store_->put_tombstone(8, 9));
    auto gone = store_->get_range(8, 0, 100);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_TRUE(gone[0].tombstone);
    EXPECT_TRUE(gone[0].part.empty());
    EXPECT_TRUE(store_->get_range(77, 0, 100).empty());
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, BlockStore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(FileBlockStore, PiecesSurviveReopeningAndVacuumShrinksTheFile) {
    ombrel::test::TempDir dir;
    const std::string path = dir.file("node");
    std::string db;
    {
        file_block_store s(path, 0);
        db = s.database_path();
        // Eight pieces of 256 KiB put 2 MiB in the store, space for the vacuum to give back once
        // they are removed.
        for (std::uint64_t g = 0; g < 8; ++g) s.put(g, 0, 1, std::vector<std::uint8_t>(256 * 1024, 1));
        s.put(100, 3, 42, bytes{5, 6, 7});
        s.put_tombstone(101, 9);
    }
    {
        // The first store was closed at the end of its scope, so what is read here comes from
        // disk.
        file_block_store s(path, 1);
        bytes out;
        ASSERT_TRUE(s.read_piece(100, 3, out));
        EXPECT_EQ(out, (bytes{5, 6, 7}));
        EXPECT_EQ(s.version(100), 42u);
        EXPECT_EQ(s.version(101), 9u);
        for (std::uint64_t g = 0; g < 8; ++g) s.remove(g);
        // Measured after the removals, so the drop in size is the vacuum's own.
        const long before = ombrel::test::fileSize(db);
        EXPECT_TRUE(s.vacuum());
        EXPECT_LT(ombrel::test::fileSize(db), before);
        // Group 101 is missing from the list because only its tombstone is held.
        EXPECT_EQ(s.list_groups(), std::vector<std::uint64_t>{100});
    }
}

// Covers two failures of the constructor: a plain file where the store's directory should be, and
// a directory whose database file is 4096 bytes of 'x'.
TEST(FileBlockStore, UnusablePathIsAClearError) {
    ombrel::test::TempDir dir;
    ombrel::test::writeFile(dir.file("plain"), "not a directory");
    EXPECT_THROW(file_block_store(dir.file("plain"), 0), std::runtime_error);
    std::filesystem::create_directory(dir.file("d"));
    ombrel::test::writeFile(dir.file("d") + "/" + file_block_store::DATABASE_NAME, std::string(4096, 'x'));
    EXPECT_THROW(file_block_store(dir.file("d"), 0), std::runtime_error);
}

}  // namespace
}  // namespace stripefold
