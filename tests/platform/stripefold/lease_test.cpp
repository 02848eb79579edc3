#include "platform/stripefold/lease_table.h"

#include <gtest/gtest.h>

#include "test_cluster.h"

namespace stripefold {
namespace {

using test::test_cluster;
using namespace std::chrono_literals;

TEST(LeaseTable, OneHolderUntilReleaseOrExpiry) {
    lease_table t;
    lease_table::holder_id a{1}, b{2};
    auto now = lease_table::clock::now();
    EXPECT_TRUE(t.acquire("x", a, 1000ms, now));
    EXPECT_FALSE(t.acquire("x", b, 1000ms, now + 999ms));
    EXPECT_TRUE(t.acquire("y", b, 1000ms, now));      // names are independent
    EXPECT_TRUE(t.acquire("x", a, 1000ms, now + 900ms));  // renewal moves the expiry
    EXPECT_FALSE(t.acquire("x", b, 1000ms, now + 1800ms));
    EXPECT_TRUE(t.acquire("x", b, 1000ms, now + 1900ms));  // expired: b takes over
    EXPECT_FALSE(t.release("x", a, now + 1900ms));         // a no longer holds it
    EXPECT_TRUE(t.release("x", b, now + 1900ms));
    EXPECT_TRUE(t.acquire("x", a, 1000ms, now + 1900ms));
}

TEST(ClusterLease, HeldByOneClientAtATimeAndFreedByRelease) {
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    auto b = cluster.make_client(2, 1);
    EXPECT_TRUE(a->try_scrub_lock(300));
    EXPECT_FALSE(b->try_scrub_lock(300));
    EXPECT_TRUE(a->try_scrub_lock(300));  // the holder renews
    EXPECT_TRUE(b->try_lock("domain/EXAMPLE", 30));  // another name is another lease
    EXPECT_FALSE(a->try_lock("domain/EXAMPLE", 30));
    a->release_scrub_lock();
    EXPECT_TRUE(b->try_scrub_lock(300));
    b->release_lock("domain/EXAMPLE");
    EXPECT_TRUE(a->try_lock("domain/EXAMPLE", 30));
}

TEST(ClusterLease, ExpiresAfterItsTimeToLive) {
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    auto b = cluster.make_client(2, 1);
    ASSERT_TRUE(a->try_scrub_lock(150ms));
    EXPECT_FALSE(b->try_scrub_lock(150ms));
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(b->try_scrub_lock(150ms));
}

TEST(ClusterLease, NeedsAMajorityAndHandsBackAMinorityGrant) {
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    auto b = cluster.make_client(2, 1);
    cluster.stop(2);
    EXPECT_TRUE(a->try_lock("m", 30));  // 2 of 3
    a->release_lock("m");
    cluster.stop(1);
    EXPECT_FALSE(a->try_lock("m", 30));  // 1 of 3 is no lease
    cluster.start(1);
    // Node 0 returned a's grant, so b gets nodes 0 and 1.
    EXPECT_TRUE(b->try_lock("m", 30));
}

TEST(ClusterLease, ScrubLockGroupIdIsFixedAndHoldsNoData) {
    EXPECT_EQ(client::scrub_lock_group_id(), client::lease_group_id(client::SCRUB_LOCK_NAME));
    EXPECT_NE(client::scrub_lock_group_id(), client::lease_group_id("other"));
    // SHA-256("stripefold/scrub"), first 8 bytes big-endian, is the same on every node.
    EXPECT_NE(client::scrub_lock_group_id(), 0u);
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    ASSERT_TRUE(a->try_scrub_lock(300));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(cluster.node(i).store->list_groups().empty());
    EXPECT_THROW(a->try_lock("", 1), std::invalid_argument);
    EXPECT_THROW(a->try_lock(std::string(256, 'x'), 1), std::invalid_argument);
}

}  // namespace
}  // namespace stripefold
