// The node's table of pieces arriving in parts: its limits, and the buffers
// it reuses (a fresh buffer for every piece costs a large store more than
// its whole transfer, from page faults alone).

#include "platform/stripefold/piece_assembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>


namespace stripefold {
namespace {

using namespace std::chrono_literals;
using clock_type = piece_assembly::clock;

piece_assembly::key key_of(std::uint64_t group, std::string writer = "10.0.0.1") {
    piece_assembly::key k;
    k.writer = std::move(writer);
    k.group = group;
    k.version = 1;
    return k;
}

// Lands the whole piece as one part and returns it.
bytes land_whole(piece_assembly& a, const piece_assembly::key& k, std::size_t size, clock_type::time_point now) {
    std::string why;
    auto c = a.take(k, size, 0, size, now, &why);
    EXPECT_TRUE(c) << why;
    if (!c) return {};
    std::memset(c->to.data(), 0x5A, c->to.size());
    bool dropped = true;
    auto whole = a.landed(*c, now, &dropped);
    EXPECT_FALSE(dropped);
    return whole ? std::move(*whole) : bytes{};
}

TEST(PieceAssembly, ABufferHandedBackTakesTheNextSlightlyLargerPieceAndTheLargestAreKept) {
    const auto now = clock_type::now();
    piece_assembly a(10s, std::size_t{256} << 20);
    constexpr std::size_t MIB = std::size_t{1} << 20;
    // A group's piece grows a little from one version to the next (a
    // manifest gaining a user): the buffer of the last version takes it.
    bytes first = land_whole(a, key_of(1), 4 * MIB, now);
    const auto* memory = first.data();
    a.give_back(std::move(first));
    std::string why;
    auto next = a.take(key_of(2), 4 * MIB + 500, 0, 100, now, &why);
    ASSERT_TRUE(next) << why;
    EXPECT_EQ(next->buffer->data(), memory);
    a.abandon(*next);

    // Spares full of small buffers: a larger one handed back is kept, in
    // place of the smallest, and taken by a piece of its size.
    for (int i = 0; i < 8; ++i) a.give_back(bytes(2 * MIB));
    bytes large(50 * MIB);
    const auto* large_memory = large.data();
    a.give_back(std::move(large));
    auto big = a.take(key_of(3), 50 * MIB, 0, 100, now, &why);
    ASSERT_TRUE(big) << why;
    EXPECT_EQ(big->buffer->data(), large_memory);
    // ... and the smallest spare that fits is the one a small piece takes.
    auto small = a.take(key_of(4), 2 * MIB, 0, 100, now, &why);
    ASSERT_TRUE(small) << why;
    EXPECT_GE(small->buffer->capacity(), 2 * MIB);
    EXPECT_LT(small->buffer->capacity(), 4 * MIB);
}

TEST(PieceAssembly, PiecesAreBoundedInBytesKeptApartByWriterAndDroppedWhenTheirPartsStopComing) {
    auto now = clock_type::now();
    piece_assembly a(10s, 1000);
    std::string why;
    auto first = a.take(key_of(1), 600, 0, 300, now, &why);
    ASSERT_TRUE(first) << why;
    EXPECT_FALSE(a.take(key_of(2), 600, 0, 300, now, &why));  // 1,200 bytes held would pass the limit
    EXPECT_NE(why.find("too many"), std::string::npos) << why;
    // Another writer's part for the same group lands in a piece of its own,
    // never in the first writer's (which has room for it, had they met).
    EXPECT_FALSE(a.take(key_of(1, "10.0.0.2"), 600, 300, 300, now, &why));
    EXPECT_EQ(a.pieces(), 1u);

    // The first writer goes silent past the time-out: its piece is dropped
    // (and its bytes freed) when the next part comes, and its late part is
    // told so.
    now += 11s;
    auto other = a.take(key_of(2), 600, 0, 600, now, &why);
    ASSERT_TRUE(other) << why;
    bool dropped = false;
    EXPECT_FALSE(a.landed(*first, now, &dropped));
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(a.landed(*other, now, &dropped));
    EXPECT_EQ(a.pieces(), 0u);
}

}  // namespace
}  // namespace stripefold
