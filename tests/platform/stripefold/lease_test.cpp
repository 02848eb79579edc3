#include "platform/stripefold/lease_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/wirelay/net_exception.h"
#include "platform/stripefold/file_block_store.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::test_cluster;
using namespace std::chrono_literals;

struct TempDirForLeases {
    std::string path;
    TempDirForLeases() {
        char tmpl[] = "/tmp/ombrel-lease-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDirForLeases() { std::filesystem::remove_all(path); }
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool granted(lease_table& t, const std::string& name, const lease_table::holder_id& h,
             std::chrono::milliseconds ttl, lease_table::clock::time_point now) {
    return t.acquire(name, h, ttl, 0, now).granted;
}

TEST(LeaseTable, OneHolderUntilReleaseOrExpiry) {
    lease_table t;
    lease_table::holder_id a{1}, b{2};
    auto now = lease_table::clock::now();
    EXPECT_TRUE(granted(t, "x", a, 1000ms, now));
    EXPECT_FALSE(granted(t, "x", b, 1000ms, now + 999ms));
    EXPECT_TRUE(granted(t, "y", b, 1000ms, now));      // names are independent
    EXPECT_TRUE(granted(t, "x", a, 1000ms, now + 900ms));  // renewal moves the expiry
    EXPECT_FALSE(granted(t, "x", b, 1000ms, now + 1800ms));
    EXPECT_TRUE(granted(t, "x", b, 1000ms, now + 1900ms));  // expired: b takes over
    EXPECT_FALSE(t.release("x", a, now + 1900ms));         // a no longer holds it
    EXPECT_TRUE(t.release("x", b, now + 1900ms));
    EXPECT_TRUE(granted(t, "x", a, 1000ms, now + 1900ms));
}

TEST(LeaseTable, EveryNewGrantRaisesTheFenceAndOlderFencedWritesAreRefused) {
    lease_table t;
    lease_table::holder_id a{1}, b{2};
    const auto now = lease_table::clock::now();
    const std::uint64_t key = lease_table::lease_key("x");
    const auto first = t.acquire("x", a, 1000ms, 0, now);
    ASSERT_TRUE(first.granted);
    EXPECT_EQ(t.acquire("x", a, 1000ms, 0, now + 10ms).fence, first.fence);  // a renewal keeps it
    EXPECT_TRUE(t.admit(key, 7, first.fence));
    const auto second = t.acquire("x", b, 1000ms, 0, now + 2000ms);  // a's ran out
    ASSERT_TRUE(second.granted);
    EXPECT_GT(second.fence, first.fence);
    EXPECT_TRUE(t.admit(key, 7, second.fence));   // b writes
    EXPECT_FALSE(t.admit(key, 7, first.fence));   // a, woken up late, is fenced off
    EXPECT_TRUE(t.admit(0, 7, 0));                // unfenced writes are not checked
    // The asked-for lowest number wins over the node's own.
    EXPECT_EQ(t.acquire("y", a, 1000ms, 41, now).fence, 41u);
    // A group keeps the highest number it accepted, whatever lease the
    // next writer names.
    EXPECT_TRUE(t.admit(lease_table::lease_key("y"), 9, 41));
    EXPECT_FALSE(t.admit(lease_table::lease_key("z"), 9, 40));
    // This node's own grant of a number admits it only while it is live.
    const auto w = t.acquire("w", a, 100ms, 0, now);
    const std::uint64_t wkey = lease_table::lease_key("w");
    EXPECT_TRUE(t.admit(wkey, 11, w.fence, nullptr, now + 50ms));
    std::uint64_t floor = 0;
    EXPECT_FALSE(t.admit(wkey, 11, w.fence, &floor, now + 150ms));
    EXPECT_EQ(floor, w.fence + 1);
    // A node that never granted it goes by the group's writes alone.
    lease_table other;
    EXPECT_TRUE(other.admit(wkey, 11, w.fence, nullptr, now + 150ms));
}

TEST(LeaseTable, GrantsAndFencesSurviveARestartThroughTheStateFile) {
    TempDirForLeases dir;
    const std::string path = dir.path + "/leases";
    lease_table::holder_id a{1}, b{2};
    auto now = lease_table::clock::now();
    std::uint64_t fence = 0;
    {
        lease_table t;
        t.set_state_file(path, now);
        fence = t.acquire("x", a, 5000ms, 0, now).fence;
        ASSERT_TRUE(t.admit(lease_table::lease_key("x"), 3, fence));
    }
    lease_table again;
    const auto later = now + 60000ms;  // the monotonic clock of a process started later
    again.set_state_file(path, later);
    // a's grant counts as live for its whole time-to-live after the restart.
    EXPECT_FALSE(again.acquire("x", b, 5000ms, 0, later + 4000ms).granted);
    const auto next = again.acquire("x", b, 5000ms, 0, later + 5001ms);
    ASSERT_TRUE(next.granted);
    EXPECT_GT(next.fence, fence);
    ASSERT_TRUE(again.admit(lease_table::lease_key("x"), 3, next.fence));
    lease_table third;
    third.set_state_file(path, later + 10000ms);
    EXPECT_FALSE(third.admit(lease_table::lease_key("x"), 3, fence)) << "the group's accepted number was kept";

    writeText(path, "SFLT\x01garbage");
    lease_table damaged;
    EXPECT_THROW(damaged.set_state_file(path), std::runtime_error);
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
    // A time-to-live long enough that b's first try always comes within it.
    ASSERT_TRUE(a->try_scrub_lock(1000ms));
    EXPECT_FALSE(b->try_scrub_lock(150ms));
    std::this_thread::sleep_for(1100ms);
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

TEST(ClusterLease, AHolderWhoseLeaseRanOutCannotStoreAfterTheNextHolder) {
    TempDirForLeases dir;
    test_cluster cluster(3, dir.path);
    auto late = cluster.make_client(2, 1);
    auto next = cluster.make_client(2, 1);
    const std::uint64_t group = 4242;
    std::uint64_t f1 = 0, f2 = 0;
    ASSERT_TRUE(late->try_lock("d", 100ms, &f1));
    std::this_thread::sleep_for(200ms);  // late stalls past its lease
    ASSERT_TRUE(next->try_lock("d", 30000ms, &f2));
    EXPECT_GT(f2, f1);
    const bytes newer{'n', 'e', 'w'};
    next->store(group, newer, fence{client::lease_group_id("d"), f2});
    const bytes older{'o', 'l', 'd'};
    EXPECT_THROW(late->store(group, older, fence{client::lease_group_id("d"), f1}), wirelay::NetException);
    EXPECT_EQ(next->retrieve(group), newer);
    EXPECT_THROW(late->remove(group, fence{client::lease_group_id("d"), f1}), wirelay::NetException);
    EXPECT_EQ(next->retrieve(group), newer);

    // Restarted nodes still refuse the stale number and still know the grant.
    for (std::size_t i = 0; i < 3; ++i) {
        cluster.stop(i);
        cluster.reopen_store(i);
        cluster.start(i);
    }
    auto other = cluster.make_client(2, 1);
    EXPECT_FALSE(other->try_lock("d", 1000ms));
    EXPECT_THROW(late->store(group, older, fence{client::lease_group_id("d"), f1}), wirelay::NetException);
    EXPECT_EQ(other->retrieve(group), newer);
}

// For every shape: a holder stopped after proving its lease, whose lease
// then ran out, lands nothing a reader sees, whether the next holder was
// granted (and has not written anything yet) or nobody took the lease; the
// next holder's store counts.
TEST(ClusterLease, AnExpiredHolderLandsNothingReadable) {
    struct Case {
        std::size_t n, k, m;
        bool successor;  // the next holder took the lease before the late store
    } cases[] = {{3, 2, 1, true}, {4, 2, 1, true}, {5, 2, 2, true}, {5, 2, 3, true}, {6, 2, 2, true},
                 {5, 3, 1, true}, {3, 2, 1, false}, {5, 2, 2, false}, {5, 2, 3, false}, {6, 2, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) + " m=" + std::to_string(c.m) +
                     (c.successor ? " with a next holder" : " without"));
        test_cluster cluster(c.n);
        auto late = cluster.make_client(c.k, c.m);
        auto next = cluster.make_client(c.k, c.m);
        auto reader = cluster.make_client(c.k, c.m);
        const std::uint64_t group = 77;
        const bytes base{'b', 'a', 's', 'e'}, older{'o', 'l', 'd'}, newer{'n', 'e', 'w'};
        std::uint64_t f1 = 0, f2 = 0;
        ASSERT_TRUE(next->try_lock("d", 30000ms, &f2));
        next->store_leased(group, base, "d", 30000ms, f2);
        next->release_lock("d");
        ASSERT_TRUE(late->try_lock("d", 100ms, &f1));
        std::this_thread::sleep_for(200ms);  // late stalls past its lease
        if (c.successor) {
            ASSERT_TRUE(next->try_lock("d", 30000ms, &f2));
        }
        EXPECT_THROW(late->store_leased(group, older, "d", 100ms, f1), wirelay::NetException);
        EXPECT_EQ(reader->retrieve(group), base) << "nothing of the late write is readable";
        if (!c.successor) {
            late->release_lock("d");  // its failed check took the lease anew
            ASSERT_TRUE(next->try_lock("d", 30000ms, &f2));
        }
        next->store_leased(group, newer, "d", 30000ms, f2);
        EXPECT_EQ(reader->retrieve(group), newer);
    }
}

// A holder whose grant is missing on some nodes (they were down when it took
// the lease) meets numbers that a contender raised there: its store still
// counts, repeated under the renewed number when too few pieces landed.
TEST(ClusterLease, AHolderStoresDespiteNumbersAContenderRaised) {
    struct Case {
        std::size_t n, k, m;
        std::vector<std::size_t> down;
        std::uint64_t group;
    } cases[] = {
        {3, 2, 1, {2}, 0},     // one refusal, k pieces land at once
        {5, 3, 1, {3, 4}, 1},  // pieces on nodes 1-4: two land, the store is repeated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
        test_cluster cluster(c.n);
        auto holder = cluster.make_client(c.k, c.m);
        auto contender = cluster.make_client(c.k, c.m);
        for (std::size_t i : c.down) cluster.stop(i);
        std::uint64_t f = 0;
        ASSERT_TRUE(holder->try_lock("d", 30000ms, &f));
        for (std::size_t i : c.down) cluster.start(i);
        for (int round = 0; round < 3; ++round) EXPECT_FALSE(contender->try_lock("d", 30000ms));
        const std::uint64_t before = f;
        const bytes data = test::pattern(1000, 5);
        holder->store_leased(c.group, data, "d", 30000ms, f);
        EXPECT_GT(f, before) << "the holder's number was raised past the contender's";
        EXPECT_EQ(contender->retrieve(c.group), data);
        EXPECT_FALSE(contender->try_lock("d", 30000ms)) << "the holder still holds its lease";
    }
}

TEST(ClusterLease, PieceStoreAndLeaseStateFilesAreOwnerOnly) {
    TempDirForLeases dir;
    {
        file_block_store store(dir.path + "/pieces", 0);
        const bytes piece{1, 0, 1, 0, 1, 0, 0, 0, 'x'};
        ASSERT_TRUE(store.put(1, 0, 1 << 24, piece));
        lease_table t;
        t.set_state_file(dir.path + "/leases");
        lease_table::holder_id a{1};
        ASSERT_TRUE(t.acquire("x", a, 1000ms).granted);
        std::size_t files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
            if (!e.is_regular_file()) continue;
            ++files;
            const auto perms = e.status().permissions();
            EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                      std::filesystem::perms::none)
                << e.path();
        }
        EXPECT_GE(files, 2u);
    }
}

TEST(ClusterLease, WriteQuorumAgreesForEveryShape) {
    // The nodes a write, a lease and the health's "need" count on.
    struct Case {
        std::size_t k, n, quorum;
    } cases[] = {{1, 1, 1}, {2, 3, 2}, {2, 5, 4}, {3, 5, 3}, {1, 3, 3}, {4, 6, 4}, {2, 4, 3}, {3, 4, 3}, {5, 3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(write_quorum(c.k, c.n), c.quorum) << "k=" << c.k << " n=" << c.n;
        // Two quorums always share a node, and k nodes holding a write share
        // one with every quorum.
        EXPECT_GT(2 * write_quorum(c.k, c.n), c.n);
        if (c.k <= c.n) {
            EXPECT_GT(write_quorum(c.k, c.n) + c.k, c.n);
        }
    }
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
