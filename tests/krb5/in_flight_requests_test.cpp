// Copies of a request under way: the first copy's reply reaches the copies
// waiting on it, a copy after the first was answered is a new request, and a
// first copy that fails lets its copies go on alone.

#include <gtest/gtest.h>

#include <thread>

#include "krb5/in_flight_requests.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Bytes = InFlightRequests::Bytes;

TEST(InFlightRequests, ACopyOfARequestUnderWayGetsTheFirstsReplyAndOnlyWhileItIsUnderWay) {
    InFlightRequests table;
    const Bytes request = {0x6C, 1, 2, 3}, other = {0x6C, 1, 2, 4}, reply = {0x6D, 9};
    auto first = table.enter(request);
    ASSERT_TRUE(first.first());
    EXPECT_TRUE(table.enter(other).first()) << "another request is not a copy";
    auto copy = table.enter(request);
    ASSERT_FALSE(copy.first());
    std::optional<Bytes> got;
    std::thread waiter([&] { got = copy.waitForFirst(10s); });
    first.publish(reply);
    waiter.join();
    EXPECT_EQ(got, reply);
    // Answered: the same bytes again are a request of their own.
    EXPECT_TRUE(table.enter(request).first());
}

TEST(InFlightRequests, CopiesOfAFirstThatFailedOrIsSlowGoOnAlone) {
    InFlightRequests table;
    const Bytes request = {0x6A, 7};
    std::optional<InFlightRequests::Turn> first(table.enter(request));
    auto copy = table.enter(request);
    EXPECT_EQ(copy.waitForFirst(1ms), std::nullopt) << "the first has not answered yet";
    std::optional<Bytes> got = Bytes{1};
    std::thread waiter([&] { got = copy.waitForFirst(10s); });
    first.reset();  // left without a reply
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(table.enter(request).first());
}

}  // namespace
}  // namespace ombrel
