// Objects stored across real servers on 127.0.0.1, with nodes stopped,
// restarted and replaced underneath.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/piece_format.h"
#include "platform/wirelay/net_exception.h"
#include "support/temp_dir.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::pattern;
using test::test_cluster;

struct shape {
    std::size_t k, m;
};

TEST(ClusterStore, RoundTripsObjectsOfEverySizeForBothShapes) {
    for (shape s : {shape{2, 1}, shape{3, 2}}) {
        test_cluster cluster(s.k + s.m);
        auto c = cluster.make_client(s.k, s.m);
        std::uint64_t group = 1000;
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, std::size_t{50} << 20}) {
            if (len == (std::size_t{50} << 20) && s.k == 2) continue;  // one 50 MiB object is enough
            auto object = pattern(len, static_cast<std::uint32_t>(len));
            c->store(++group, object);
            auto back = c->find(group);
            ASSERT_TRUE(back.has_value()) << "k=" << s.k << " len=" << len;
            EXPECT_TRUE(*back == object) << "k=" << s.k << " len=" << len;
            // Every node holds exactly its piece of the group, parity
            // included (the parity is computed while the pieces travel).
            const auto expected = erasure_coder(s.k, s.m).encode(object);
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                auto held = cluster.node(i).store->get(group);
                ASSERT_EQ(held.size(), 1u);
                const std::size_t n = cluster.size();
                EXPECT_EQ(held[0].index, (i + n - group % n) % n);  // piece j lives on node (group + j) mod n
                EXPECT_TRUE(held[0].data == expected.at(held[0].index)) << "piece " << held[0].index;
            }
        }
        EXPECT_FALSE(c->find(99).has_value());
        EXPECT_TRUE(c->retrieve(99).empty());
    }
}

TEST(ClusterStore, ObjectsStoredInPartsAndPrefixReadsMatchWholeObjects) {
    for (shape s : {shape{2, 1}, shape{3, 2}}) {
        test_cluster cluster(s.k + s.m);
        auto c = cluster.make_client(s.k, s.m);
        std::uint64_t group = 2000;
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000},
                                (std::size_t{1} << 20) + 3}) {
            const auto object = pattern(len, static_cast<std::uint32_t>(len + 11));
            // Cuts before, inside and on shard boundaries, with an empty part.
            const std::size_t shard = shard_size(len, s.k);
            std::vector<std::size_t> cuts = {0, std::min(len, std::size_t{3}), std::min(len, shard),
                                             std::min(len, shard + 1), len};
            std::sort(cuts.begin(), cuts.end());
            std::vector<std::span<const std::uint8_t>> parts;
            for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
                parts.push_back(std::span(object).subspan(cuts[i], cuts[i + 1] - cuts[i]));
            c->store(++group, parts);
            auto back = c->find(group);
            ASSERT_TRUE(back.has_value());
            EXPECT_TRUE(*back == object) << "k=" << s.k << " len=" << len;
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{288}, len, len + 10}) {
                auto prefix = c->read_prefix(group, n);
                ASSERT_TRUE(prefix.has_value());
                const std::size_t want = std::min(n, len);
                EXPECT_TRUE(*prefix == bytes(object.begin(), object.begin() + static_cast<std::ptrdiff_t>(want)))
                    << "k=" << s.k << " len=" << len << " n=" << n;
            }
        }
        EXPECT_FALSE(c->read_prefix(99, 8).has_value());
        c->remove(group);
        EXPECT_FALSE(c->read_prefix(group, 8).has_value());
    }
}

TEST(ClusterStore, PrefixReadsOfTheNewestWholeVersionSurviveTheFirstPiecesNodeDown) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    const std::uint64_t group = 4;  // piece 0 on node 1
    c->store(group, pattern(5000, 1));
    const auto newer = pattern(5000, 2);
    c->store(group, newer);
    // A newer write that reached one node only is not whole: the prefix is
    // the last whole version's, as find() would rebuild it.
    cluster.node(0).store->put(group, 2, make_version(1000, 1), pattern(2508, 3));
    EXPECT_TRUE(*c->read_prefix(group, 100) == bytes(newer.begin(), newer.begin() + 100));
    cluster.stop(1);
    c->mark_node_dead(1);
    EXPECT_THROW(c->read_prefix(group, 100), wirelay::NetException);  // one piece of each version left
    cluster.start(1);
    cluster.stop(0);
    c->get_cluster_status();
    EXPECT_TRUE(*c->read_prefix(group, 100) == bytes(newer.begin(), newer.begin() + 100));
    cluster.start(0);
    cluster.stop(1);  // piece 0 out of reach: rebuilt from the other two
    c->get_cluster_status();
    auto third = pattern(5000, 4);
    c->store(group, third);
    EXPECT_TRUE(*c->read_prefix(group, 4000) == bytes(third.begin(), third.begin() + 4000));
    EXPECT_TRUE(*c->read_prefix(group, 10) == bytes(third.begin(), third.begin() + 10));
}

TEST(ClusterStore, ThreadsSharingOneClientStoreAndReadInParallelWithANodeDown) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    cluster.stop(2);
    constexpr int THREADS = 8, OBJECTS = 12;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < OBJECTS; ++i) {
                const std::uint64_t group = 100 * static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(i);
                const auto object = pattern(1000 + 997 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(group));
                try {
                    c->store(group, object);
                    auto back = c->find(group);
                    auto head = c->read_prefix(group, 16);
                    if (!back || *back != object || !head ||
                        *head != bytes(object.begin(), object.begin() + 16))
                        ++wrong;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Every object is whole on the two live nodes and readable once the
    // third is back and repaired.
    cluster.start(2);
    c->get_cluster_status();
    const auto moved = c->rebalance().moved;
    EXPECT_GT(moved, 0u);
    cluster.stop(0);
    c->mark_node_dead(0);
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < OBJECTS; ++i) {
            const std::uint64_t group = 100 * static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(i);
            auto back = c->find(group);
            ASSERT_TRUE(back.has_value());
            EXPECT_TRUE(*back == pattern(1000 + 997 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(group)));
        }
}

TEST(ClusterStore, PieceZeroCarriesTheObjectsFirstBytesOnItsNode) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    std::vector<std::uint8_t> block{'S', 'E', 'S', 'B', 9, 9, 9, 9};
    const std::uint64_t group = 4;  // piece 0 on node 4 mod 3 = 1
    c->store(group, block);
    bytes piece;
    ASSERT_TRUE(cluster.node(1).store->read_piece(group, 0, piece));
    EXPECT_EQ(std::string(piece.begin() + PIECE_HEADER_SIZE, piece.begin() + PIECE_HEADER_SIZE + 4), "SESB");
    EXPECT_FALSE(cluster.node(0).store->read_piece(group, 0, piece));
    EXPECT_FALSE(cluster.node(2).store->read(group).empty());
}

TEST(ClusterStore, SurvivesUpToParityNodesDownAndRebalanceRestoresTheirPieces) {
    for (shape s : {shape{2, 1}, shape{3, 2}}) {
        test_cluster cluster(s.k + s.m);
        auto c = cluster.make_client(s.k, s.m);
        auto before = pattern(300000, 1);
        c->store(1, before);
        for (std::size_t i = 0; i < s.m; ++i) cluster.wipe(i);  // machines lost with their disks

        EXPECT_EQ(c->retrieve(1), before);
        auto during = pattern(123457, 2);
        c->store(2, during);  // writes land on the rest
        EXPECT_EQ(c->retrieve(2), during);
        auto st = c->get_cluster_status();
        EXPECT_EQ(st.known, s.k + s.m);
        EXPECT_EQ(st.online, s.k);

        for (std::size_t i = 0; i < s.m; ++i) cluster.start(i);
        auto r = c->rebalance();
        EXPECT_EQ(r.moved, 2u);
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(c->rebalance().moved, 0u);  // nothing left to do
        for (std::size_t i = 0; i < s.k + s.m; ++i) {
            std::vector<std::uint64_t> ids;
            ASSERT_TRUE(c->list_groups_on_node(i, ids));
            EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2})) << "node " << i;
        }
        // The rebuilt pieces are good: lose m other nodes and read again.
        for (std::size_t i = s.k; i < s.k + s.m; ++i) cluster.stop(i);
        EXPECT_EQ(c->retrieve(1), before);
        EXPECT_EQ(c->retrieve(2), during);
    }
}

TEST(ClusterStore, TooFewNodesRefuseWritesButReportAbsentGroupsAsEmpty) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    auto object = pattern(1000, 3);
    c->store(7, object);
    cluster.stop(0);
    cluster.stop(1);
    EXPECT_THROW(c->store(8, pattern(10, 4)), wirelay::NetException);
    EXPECT_THROW(c->store(7, pattern(10, 4)), wirelay::NetException);
    EXPECT_TRUE(c->retrieve(8).empty());          // nobody holds it
    EXPECT_THROW(c->retrieve(7), wirelay::NetException);  // held, but one piece is not enough
    // The refused overwrite damaged nothing.
    cluster.start(0);
    cluster.start(1);
    EXPECT_EQ(c->retrieve(7), object);
    cluster.stop(0);
    cluster.stop(1);
    cluster.stop(2);
    EXPECT_THROW(c->retrieve(7), wirelay::NetException);  // nobody reachable is not "absent"
}

TEST(ClusterStore, OverwriteWhileANodeIsDownReadsTheNewestAfterItReturns) {
    for (shape s : {shape{2, 1}, shape{3, 2}}) {
        test_cluster cluster(s.k + s.m);
        auto c = cluster.make_client(s.k, s.m);
        auto v1 = pattern(5000, 1), v2 = pattern(7000, 2), v3 = pattern(3000, 3);
        c->store(11, v1);
        for (std::size_t i = 0; i < s.m; ++i) cluster.stop(i);
        c->store(11, v2);
        for (std::size_t i = 0; i < s.m; ++i) cluster.start(i);
        // The returned nodes still hold v1 pieces; a majority of old pieces
        // among the nodes asked must not win.
        EXPECT_EQ(c->retrieve(11), v2);
        // A second writer that only reaches the returned nodes and one more
        // still writes a newer version.
        for (std::size_t i = s.m; i < s.k + s.m - 1 && i < s.m + s.m; ++i) cluster.stop(i);
        auto other = cluster.make_client(s.k, s.m);
        other->store(11, v3);
        for (std::size_t i = 0; i < s.k + s.m; ++i) cluster.start(i);
        EXPECT_EQ(c->retrieve(11), v3);
    }
}

TEST(ClusterStore, ConcurrentWritersConvergeOnOneWholeVersion) {
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    auto b = cluster.make_client(2, 1);
    auto va = pattern(200000, 10), vb = pattern(200000, 20);
    for (int round = 0; round < 5; ++round) {
        // A writer whose pieces lost the race to the other's newer version
        // is told so: only pieces of its own version count as stored.
        bool okA = true, okB = true;
        std::thread ta([&] {
            try {
                a->store(50, va);
            } catch (const wirelay::NetException&) {
                okA = false;
            }
        });
        std::thread tb([&] {
            try {
                b->store(50, vb);
            } catch (const wirelay::NetException&) {
                okB = false;
            }
        });
        ta.join();
        tb.join();
        ASSERT_TRUE(okA || okB);
        auto got = a->retrieve(50);
        EXPECT_TRUE((okA && got == va) || (okB && got == vb)) << "the value read is one whose store succeeded";
        // All three nodes agree on one version.
        auto v0 = cluster.node(0).store->version(50);
        EXPECT_EQ(cluster.node(1).store->version(50), v0);
        EXPECT_EQ(cluster.node(2).store->version(50), v0);
    }
}

TEST(ClusterStore, RemovalMissedByADownNodeDoesNotComeBack) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    c->store(21, pattern(100, 1));
    c->store(22, pattern(100, 2));
    c->remove(22);  // all nodes up: nothing is left behind
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cluster.node(i).store->version(22), 0u);

    cluster.stop(2);
    c->remove(21);
    cluster.start(2);
    EXPECT_TRUE(c->retrieve(21).empty());
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(c->list_groups_on_node(2, ids));
    EXPECT_EQ(ids, std::vector<std::uint64_t>{21});  // its stale piece, until repaired
    auto r = c->rebalance();
    EXPECT_EQ(r.moved, 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cluster.node(i).store->version(21), 0u) << i;
    EXPECT_TRUE(c->retrieve(21).empty());
    c->store(21, pattern(10, 5));  // and the group can be written again
    EXPECT_EQ(c->retrieve(21), pattern(10, 5));
}

TEST(ClusterStore, AnUnfinishedNewerWriteFallsBackToTheLastWholeVersion) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    auto object = pattern(10000, 1);
    c->store(71, object);
    // A writer that died after placing one piece of a newer version.
    const std::uint64_t newer = make_version(version_sequence(cluster.node(0).store->version(71)) + 5, 1);
    auto stray = erasure_coder(2, 1).encode(pattern(10000, 2));
    const std::uint32_t index = static_cast<std::uint32_t>((0 + 3 - 71 % 3) % 3);
    cluster.node(0).store->put(71, index, newer, stray[index]);
    EXPECT_EQ(c->retrieve(71), object);
    auto r = c->rebalance();
    EXPECT_EQ(r.moved, 1u);
    EXPECT_GT(cluster.node(1).store->version(71), newer);  // rewritten as a version above the stray one
    cluster.stop(2);
    EXPECT_EQ(c->retrieve(71), object);
}

TEST(ClusterStore, ReadsPassOverADamagedMissingOrStalePiece) {
    const std::uint64_t group = 40;  // pieces 0, 1, 2 on nodes 1, 2, 0
    const auto object = pattern(30000, 7);
    struct harm {
        const char* what;
        std::size_t node;
        std::function<void(block_store&, std::uint32_t, std::uint64_t, bytes)> apply;
    };
    const std::vector<harm> harms = {
        {"data piece cut short", 1,
         [](block_store& s, std::uint32_t i, std::uint64_t v, bytes p) {
             p.resize(p.size() / 2);
             s.put(group, i, v, p);
         }},
        {"data piece naming another index", 2,
         [](block_store& s, std::uint32_t i, std::uint64_t v, bytes p) {
             p[PIECE_OFF_INDEX] ^= 1;
             s.put(group, i, v, p);
         }},
        {"data piece of another length", 1,
         [](block_store& s, std::uint32_t i, std::uint64_t v, bytes) {
             s.put(group, i, v, erasure_coder(2, 1).encode(pattern(100, 1))[i]);
         }},
        {"data piece lost", 2, [](block_store& s, std::uint32_t, std::uint64_t, bytes) { s.remove(group); }},
        {"data piece of an older version", 1,
         [](block_store& s, std::uint32_t i, std::uint64_t v, bytes) {
             s.remove(group);
             s.put(group, i, make_version(version_sequence(v) - 1, 9), erasure_coder(2, 1).encode(pattern(30000, 8))[i]);
         }},
        {"parity piece cut short", 0,
         [](block_store& s, std::uint32_t i, std::uint64_t v, bytes p) {
             p.resize(9);
             s.put(group, i, v, p);
         }},
    };
    for (const auto& h : harms) {
        test_cluster cluster(3);
        auto c = cluster.make_client(2, 1);
        c->store(group, pattern(30000, 8));
        c->store(group, object);
        auto& store = *cluster.node(h.node).store;
        auto held = store.get(group);
        ASSERT_EQ(held.size(), 1u);
        h.apply(store, held[0].index, held[0].version, held[0].data);
        auto back = c->find(group);
        ASSERT_TRUE(back.has_value()) << h.what;
        EXPECT_TRUE(*back == object) << h.what;
        EXPECT_TRUE(*c->read_prefix(group, 20000) == bytes(object.begin(), object.begin() + 20000)) << h.what;
        // With the harmed piece one of only two left, nothing wrong is read.
        const std::size_t other = h.node == 0 ? 1 : 0;
        cluster.stop(other);
        EXPECT_THROW(c->find(group), wirelay::NetException) << h.what;
        EXPECT_THROW(c->read_prefix(group, 10), wirelay::NetException) << h.what;
    }
}

TEST(ClusterStore, AWriterStoringAgainAfterOthersWroteWinsOnEveryNode) {
    test_cluster cluster(3);
    auto a = cluster.make_client(2, 1);
    auto b = cluster.make_client(2, 1);
    const std::uint64_t group = 61;
    auto same_version_everywhere = [&] {
        const auto v = cluster.node(0).store->version(group);
        return v != 0 && cluster.node(1).store->version(group) == v && cluster.node(2).store->version(group) == v;
    };
    a->store(group, pattern(500, 1));
    b->store(group, pattern(500, 2));
    b->store(group, pattern(500, 3));
    a->store(group, pattern(500, 4));
    EXPECT_EQ(b->retrieve(group), pattern(500, 4));
    EXPECT_TRUE(same_version_everywhere());

    // A node keeps one piece of a newer write that never finished: the
    // next write goes above it on every node, so any two nodes still hold
    // two pieces of one version.
    const std::uint64_t stray = make_version(version_sequence(cluster.node(0).store->version(group)) + 5, 1);
    const std::uint32_t index = static_cast<std::uint32_t>((0 + 3 - group % 3) % 3);
    cluster.node(0).store->put(group, index, stray, erasure_coder(2, 1).encode(pattern(500, 5))[index]);
    a->store(group, pattern(500, 6));
    EXPECT_TRUE(same_version_everywhere());
    EXPECT_GT(cluster.node(1).store->version(group), stray);
    for (std::size_t down = 0; down < 3; ++down) {
        cluster.stop(down);
        EXPECT_EQ(b->retrieve(group), pattern(500, 6)) << "node " << down << " down";
        cluster.start(down);
    }

    // Removed by another writer, then written again.
    b->remove(group);
    EXPECT_TRUE(a->retrieve(group).empty());
    a->store(group, pattern(500, 7));
    EXPECT_EQ(b->retrieve(group), pattern(500, 7));
    EXPECT_TRUE(same_version_everywhere());
}

TEST(ClusterStore, FileStoresKeepObjectsAcrossServerRestarts) {
    ombrel::test::TempDir dir;
    auto object = pattern(2 << 20, 9);
    std::vector<node_info> nodes;
    {
        test_cluster cluster(3, dir.path());
        auto c = cluster.make_client(2, 1);
        c->set_write_parts(2);  // pieces put together by the nodes go to their files too
        c->store(31, object);
        for (std::size_t i = 0; i < 3; ++i) {
            cluster.stop(i);
            cluster.reopen_store(i);
            cluster.start(i);
        }
        auto fresh = cluster.make_client(2, 1);
        EXPECT_EQ(fresh->retrieve(31), object);
        // The old client's kept connections are gone; it reconnects.
        EXPECT_EQ(c->retrieve(31), object);
    }
    test_cluster again(3, dir.path());  // whole cluster restarted
    EXPECT_EQ(again.make_client(2, 1)->retrieve(31), object);
}

TEST(ClusterStore, DeadMarksSkipNodesUntilAStatusProbeReachesThem) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    c->mark_node_dead(0);
    c->store(41, pattern(100, 1));
    EXPECT_TRUE(cluster.node(0).store->get(41).empty());
    std::vector<std::uint64_t> ids;
    EXPECT_FALSE(c->list_groups_on_node(0, ids));
    auto st = c->get_cluster_status();
    EXPECT_EQ(st.online, 3u);
    EXPECT_EQ(st.reached, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(c->list_groups_on_node(0, ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(c->rebalance().moved, 1u);
    EXPECT_FALSE(cluster.node(0).store->get(41).empty());
}

TEST(ClusterStore, LocalNodeIsServedFromItsStoreAndSelectorsKeepStoresApart) {
    test_cluster cluster(3);
    auto c = cluster.make_client(2, 1);
    c->set_local_node(1, cluster.node(1).store);
    cluster.stop(1);  // its server is down, its store is still ours
    auto object = pattern(40000, 7);
    c->store(61, object);
    EXPECT_FALSE(cluster.node(1).store->get(61).empty());
    EXPECT_EQ(c->retrieve(61), object);
    // A large object whose parity piece is the local node's (piece 2 of
    // group 62 lives on node (62 + 2) mod 3 = 1): its put waits for the
    // parity computed while the other pieces travel.
    auto large = pattern(std::size_t{3} << 20, 8);
    c->store(62, large);
    const auto held = cluster.node(1).store->get(62);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].index, 2u);
    EXPECT_TRUE(held[0].data == erasure_coder(2, 1).encode(large)[2]);
    EXPECT_EQ(c->retrieve(62), large);
    EXPECT_EQ(c->get_cluster_status().online, 3u);
    cluster.start(1);

    auto sessions = cluster.make_client(2, 1);
    sessions->store_selector = 1;
    sessions->store(61, pattern(10, 1));
    EXPECT_EQ(sessions->retrieve(61), pattern(10, 1));
    EXPECT_EQ(c->retrieve(61), object);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(cluster.node(i).session_store->get(61).empty());

    auto missing = cluster.make_client(2, 1);
    missing->store_selector = 7;  // no such store on the nodes
    EXPECT_THROW(missing->store(1, pattern(10, 1)), wirelay::NetException);
}

TEST(ClusterStore, VacuumReachesEveryLiveNode) {
    ombrel::test::TempDir dir;
    test_cluster cluster(3, dir.path());
    auto c = cluster.make_client(2, 1);
    c->store(1, pattern(100, 1));
    EXPECT_EQ(c->vacuum_all_nodes(), 3u);
    cluster.stop(2);
    EXPECT_EQ(c->vacuum_all_nodes(), 2u);
}

// A store counts only once enough of its pieces landed that no older version
// keeps k pieces on the nodes it missed. Here some pieces go nowhere (nodes
// stop between the version plan and the pieces); afterwards all but k - 1 of
// the new pieces go out of reach and the old nodes return. An acknowledged
// store must never read back as the version it replaced.
TEST(ClusterStore, AnAcknowledgedStoreNeverReadsBackAsTheVersionItReplaced) {
    struct write_case {
        std::size_t k, m;
        std::vector<std::size_t> down_before;  // stopped before the store
        std::vector<std::size_t> down_planned; // stopped after its plan, before its pieces
        std::size_t landed;                    // pieces of the new version that land
        bool acknowledged;
    };
    // Five nodes; group 0 puts piece i on node i.
    const write_case cases[] = {
        {2, 3, {4}, {2, 3}, 2, false}, {2, 3, {4}, {3}, 3, false}, {2, 3, {4}, {}, 4, true},
        {2, 2, {3}, {2}, 2, false},    {2, 2, {3}, {}, 3, true},   {3, 2, {}, {3, 4}, 3, true},
    };
    for (const auto& c : cases) {
        const std::string what = "k=" + std::to_string(c.k) + " m=" + std::to_string(c.m) + " landed=" +
                                 std::to_string(c.landed);
        test_cluster cluster(5);
        const std::uint64_t group = 0;
        const auto v1 = pattern(3000, 1), v2 = pattern(3000, 2);
        cluster.make_client(c.k, c.m)->store(group, v1);
        for (std::size_t i : c.down_before) cluster.stop(i);
        auto writer = cluster.make_client(c.k, c.m);
        writer->set_planned_store_hook([&](std::uint64_t) {
            for (std::size_t i : c.down_planned) cluster.stop(i);
        });
        bool acknowledged = true;
        try {
            writer->store(group, v2);
        } catch (const wirelay::NetException& e) {
            acknowledged = false;
            const std::string need = "placed " + std::to_string(c.landed) + " of " + std::to_string(c.k + c.m) +
                                     " pieces, need " + std::to_string(std::max(c.k, c.m + 1));
            EXPECT_NE(std::string(e.what()).find(need), std::string::npos) << what << ": " << e.what();
        }
        EXPECT_EQ(acknowledged, c.acknowledged) << what;
        // Keep k - 1 of the new pieces in reach; bring every other node back.
        std::vector<std::size_t> fresh;
        for (std::size_t i = 0; i < c.k + c.m; ++i)
            if (cluster.node(i).running()) fresh.push_back(i);
        ASSERT_EQ(fresh.size(), c.landed) << what;
        for (std::size_t j = 0; j + (c.k - 1) < fresh.size(); ++j) cluster.stop(fresh[j]);
        for (std::size_t i = 0; i < cluster.size(); ++i)
            if (std::find(fresh.begin(), fresh.end(), i) == fresh.end()) cluster.start(i);
        std::optional<bytes> read;
        try {
            read = cluster.make_client(c.k, c.m)->find(group);
        } catch (const wirelay::NetException&) {
            // too few pieces of any version in reach: no answer is no loss
        }
        if (acknowledged) {
            EXPECT_FALSE(read && *read == v1) << what << ": the acknowledged store was lost";
        }
        // With every node back, an acknowledged store is what reads return.
        for (std::size_t i = 0; i < cluster.size(); ++i) cluster.start(i);
        const auto back = cluster.make_client(c.k, c.m)->find(group);
        ASSERT_TRUE(back.has_value()) << what;
        if (acknowledged) {
            EXPECT_EQ(*back, v2) << what;
        } else {
            EXPECT_TRUE(*back == v1 || *back == v2) << what;
        }
    }
}

}  // namespace
}  // namespace stripefold
