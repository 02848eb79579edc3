#include "platform/wirelay/net/condata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using wirelay::condata;

std::string contents(const condata<char>& d) { return std::string(d.begin(), d.end()); }

TEST(Condata, ConsumingAPrefixMovesTheRestToTheFront) {
    condata<char> d;
    d.append("abcdef", 6);
    d.append("gh", 2);
    char* const start = d.begin();
    d.consume(3);
    EXPECT_EQ(contents(d), "defgh");
    EXPECT_EQ(d.begin(), start);  // moved down, not advanced
    d.consume(5);
    EXPECT_TRUE(d.empty());
    d.append("x", 1);
    EXPECT_EQ(contents(d), "x");
}

TEST(Condata, PreparedRoomBecomesContentOnlyWhenCommitted) {
    condata<char> d;
    d.append("ab", 2);
    char* room = d.prepare(100);
    std::memcpy(room, "cdef", 4);
    EXPECT_EQ(contents(d), "ab");
    d.commit(4);
    EXPECT_EQ(contents(d), "abcdef");
    EXPECT_THROW(d.commit(d.capacity() - d.size() + 1), std::out_of_range);
    EXPECT_THROW(d.consume(7), std::out_of_range);
    EXPECT_EQ(contents(d), "abcdef");  // a refused call changes nothing
}

TEST(Condata, GrowsAcrossManyAppendsAndKeepsEveryByte) {
    condata<char> d;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string piece = std::to_string(i) + ",";
        d.append(piece.data(), piece.size());
        expected += piece;
        if (i % 7 == 0) {
            d.consume(2);
            expected.erase(0, 2);
        }
    }
    EXPECT_EQ(contents(d), expected);
}

TEST(Condata, LargeCapacityIsReleasedWhenTheBufferEmpties) {
    condata<char> d;
    std::string big(condata<char>::KEEP_CAPACITY * 4, 'z');
    d.append(big.data(), big.size());
    d.consume(big.size());
    EXPECT_EQ(d.capacity(), 0u);

    condata<char> small;
    small.append("abc", 3);
    small.consume(3);
    EXPECT_GT(small.capacity(), 0u);  // small buffers are kept for reuse
}

TEST(Condata, CopiesAreIndependent) {
    condata<char> a;
    a.append("hello", 5);
    condata<char> b = a;
    b.consume(1);
    EXPECT_EQ(contents(a), "hello");
    EXPECT_EQ(contents(b), "ello");
    condata<char> c = std::move(a);
    EXPECT_EQ(contents(c), "hello");
}

}  // namespace
