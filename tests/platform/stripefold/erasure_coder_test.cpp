/*
 * Checks a k-of-n erasure coder by round trip, by piece layout, and by comparing each way of
 * computing parity with the result of a plain encode. Objects come from a seeded pattern, so runs
 * repeat. An object can also be laid out first and its parity filled in later, column by column.
 * The stream tests put a producer in front of that step and let other threads block until the
 * columns they read are final. The last tests pin which piece sets and shapes are refused, and
 * with which exception type.
 */
#include "platform/stripefold/erasure_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/stripefold/parity_stream.h"
#include "platform/stripefold/piece_format.h"
#include "platform/wirelay/net_exception.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::pattern;

// Every subset of `size` elements of {0..n-1}, as bit masks.
std::vector<unsigned> subsets(std::size_t n, std::size_t size) {
    std::vector<unsigned> out;
    // The shift needs n below the bit width of unsigned; the largest shape used here has 4 + 3 = 7
    // pieces. For n = 3 and size = 2 the masks are 3, 5 and 6.
    for (unsigned mask = 0; mask < (1u << n); ++mask)
        if (static_cast<std::size_t>(__builtin_popcount(mask)) == size) out.push_back(mask);
    return out;
}

TEST(ErasureCoder, EveryKSubsetOfPiecesRebuildsTheObject) {
    struct shape {
        std::size_t k, m;
    };
    for (shape s : {shape{2, 1}, shape{3, 2}, shape{4, 3}, shape{1, 2}}) {
        erasure_coder coder(s.k, s.m);
        // Covers the empty object, objects with fewer bytes than data shards, and uneven splits:
        // 4099 leaves remainder 1 for k = 2 and 3, and 3 for k = 4.
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, s.k - 1, s.k + 1, std::size_t{4099}}) {
            auto object = pattern(len, static_cast<std::uint32_t>(len + s.k));
            auto pieces = coder.encode(object);
            ASSERT_EQ(pieces.size(), s.k + s.m);
            for (unsigned mask : subsets(s.k + s.m, s.k)) {
                std::vector<std::span<const std::uint8_t>> chosen;
                // Bit i picks piece i. The spans only borrow, so pieces must outlive the decode.
                for (std::size_t i = 0; i < pieces.size(); ++i)
                    if (mask & (1u << i)) chosen.emplace_back(pieces[i]);
                EXPECT_EQ(coder.decode(chosen), object) << "k=" << s.k << " m=" << s.m << " len=" << len
                                                        << " mask=" << mask;
            }
        }
    }
}

TEST(ErasureCoder, PiecesAreSystematicWithTheHeaderInFront) {
    erasure_coder coder(2, 1);
    std::vector<std::uint8_t> object{'S', 'E', 'S', 'B', 1, 2, 3};
    auto pieces = coder.encode(object);
    // Seven bytes over two data shards round up to 4 each; the header keeps the true length, 7
    // rather than 8.
    ASSERT_EQ(pieces[0].size(), PIECE_HEADER_SIZE + 4);
    // The literal 8 stands for the header size, so these offsets must move if PIECE_HEADER_SIZE
    // changes.
    EXPECT_EQ(std::vector<std::uint8_t>(pieces[0].begin() + 8, pieces[0].begin() + 12),
              std::vector<std::uint8_t>(object.begin(), object.begin() + 4));
    auto h = read_piece_header(pieces[2].data());
    EXPECT_EQ(h.format, PIECE_FORMAT);
    EXPECT_EQ(h.index, 2);
    EXPECT_EQ(h.data_shards, 2);
    EXPECT_EQ(h.parity_shards, 1);
    EXPECT_EQ(h.length, 7u);
}

// The pieces of encode_parts as whole buffers.
std::vector<std::vector<std::uint8_t>> flatten(const encoded_pieces& e) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& parts : e.parts) {
        std::vector<std::uint8_t> piece;
        for (auto p : parts) piece.insert(piece.end(), p.begin(), p.end());
        out.push_back(std::move(piece));
    }
    return out;
}

TEST(ErasureCoder, PiecesOfAnObjectInPartsMatchWhicheverStretchesTheParityIsComputedIn) {
    // The object cut at odd places (spans ending inside a shard, an empty
    // span), the parity computed whole, in odd stretches, or back to front.
    const auto object = pattern(10007, 7);
    // Neighbouring cuts give spans of 1, 0, 2499, 834, 4443 and 2230 bytes, and 10007 divides by
    // neither 2 nor 3.
    const std::vector<std::size_t> cuts = {0, 1, 1, 2500, 3334, 7777, 10007};
    std::vector<std::span<const std::uint8_t>> parts;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c)
        parts.emplace_back(object.data() + cuts[c], cuts[c + 1] - cuts[c]);
    for (std::size_t k : {std::size_t{2}, std::size_t{3}}) {
        erasure_coder coder(k, 2);
        const auto expected = coder.encode(object);
        EXPECT_EQ(flatten(coder.encode_parts(parts)), expected) << "k=" << k;
        for (std::size_t stretch : {std::size_t{1}, std::size_t{31}, std::size_t{1000}}) {
            // A fresh layout for each stretch size, so parity finished in an earlier round cannot
            // hide a column this one misses.
            auto laid = coder.lay_out_parts(parts);
            std::vector<std::size_t> starts;
            for (std::size_t from = 0; from < laid.shard_bytes; from += stretch) starts.push_back(from);
            std::reverse(starts.begin(), starts.end());
            // The end may pass shard_bytes in the last stretch, which runs first after the
            // reversal, so the coder has to accept such a range.
            for (std::size_t from : starts) coder.encode_columns(laid, from, from + stretch);
            EXPECT_EQ(flatten(laid), expected) << "k=" << k << " stretch=" << stretch;
        }
    }
}

TEST(ParityStream, SendersWaitForTheColumnsTheyNeedAndFailWhenTheProducerGivesUp) {
    erasure_coder coder(2, 1);
    const auto object = pattern(3u << 20, 3);
    const std::span<const std::uint8_t> one[] = {object};
    const auto expected = coder.encode(object);
    {
        auto laid = coder.lay_out_parts(one);
        parity_stream stream(coder, laid);
        // A sender asking for the last column is let go only when it is
        // final, and then sees the right bytes.
        auto sender = std::async(std::launch::async, [&] {
            stream.wait_for_all();
            return flatten(laid)[2];
        });
        stream.compute_to(100);
        // No timing race: until compute_all runs nothing can release the sender, so a slow machine
        // still gives a timeout.
        EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        stream.compute_all();
        EXPECT_EQ(sender.get(), expected[2]);
    }
    {
        // In lanes (one per part of a piece), a sender of the second lane
        // waits only for its own columns; what was computed before the
        // lanes were set stays final.
        auto laid = coder.lay_out_parts(one);
        parity_stream stream(coder, laid);
        const std::size_t half = laid.shard_bytes / 2;
        stream.compute_to(100);
        stream.set_lanes({half});
        // Runs on the producer's own thread, so if set_lanes forgot the first 100 columns this
        // would block forever.
        EXPECT_NO_THROW(stream.wait_for(0, 100));
        // Declared after stream and laid: a future from std::async joins in its destructor, so the
        // thread ends before what it uses is destroyed.
        auto second = std::async(std::launch::async, [&] { stream.wait_for(half, laid.shard_bytes); });
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        stream.compute_all();
        second.get();
        EXPECT_EQ(flatten(laid)[2], expected[2]);
    }
    {
        auto laid = coder.lay_out_parts(one);
        parity_stream stream(coder, laid);
        stream.compute_to(4096);
        // The thread may begin waiting before or after abandon; it must throw in both cases.
        auto waiting = std::async(std::launch::async, [&] { stream.wait_for_all(); });
        stream.abandon();
        EXPECT_THROW(waiting.get(), wirelay::NetException);
        EXPECT_NO_THROW(stream.wait_for(0, 4096));  // columns already final stay usable
        EXPECT_THROW(stream.wait_for(0, 4097), wirelay::NetException);
    }
}

TEST(ErasureCoder, RefusesTooFewOrInconsistentPieces) {
    erasure_coder coder(3, 2);
    auto a = coder.encode(pattern(100, 1));
    // Rounded up, 100 / 3 and 101 / 3 both give 34 bytes, so piece size cannot tell the objects
    // apart below; the recorded length can.
    auto b = coder.encode(pattern(101, 2));
    std::vector<std::span<const std::uint8_t>> two{a[0], a[3]};
    EXPECT_THROW(coder.decode(two), std::runtime_error);
    // Three spans but only two distinct indexes, so counting spans is not enough.
    std::vector<std::span<const std::uint8_t>> dup{a[0], a[0], a[1]};
    EXPECT_THROW(coder.decode(dup), std::runtime_error);
    std::vector<std::span<const std::uint8_t>> mixed{a[0], a[1], b[4]};
    EXPECT_THROW(coder.decode(mixed), std::runtime_error);
    auto cut = a[2];
    cut.pop_back();
    std::vector<std::span<const std::uint8_t>> short_piece{a[0], a[1], cut};
    EXPECT_THROW(coder.decode(short_piece), std::runtime_error);
    // Shorter than a header, so the size has to be checked before any field is read.
    std::vector<std::uint8_t> tiny{1, 2, 3};
    std::vector<std::span<const std::uint8_t>> garbage{a[0], a[1], tiny};
    EXPECT_THROW(coder.decode(garbage), std::runtime_error);
    // Also five pieces in total, and three exceed its k of 2; what does not match is the 3 + 2
    // shape in the headers.
    erasure_coder other(2, 3);
    std::vector<std::span<const std::uint8_t>> foreign{a[0], a[1], a[2]};
    EXPECT_THROW(other.decode(foreign), std::runtime_error);
}

TEST(ErasureCoder, RefusesUnusableShapes) {
    EXPECT_THROW(erasure_coder(0, 1), std::invalid_argument);
    EXPECT_THROW(erasure_coder(30, 3), std::invalid_argument);
    // Zero parity is a valid shape: the object is split, and no piece may be lost.
    EXPECT_NO_THROW(erasure_coder(1, 0));
}

}  // namespace
}  // namespace stripefold
