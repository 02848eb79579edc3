// Large objects read in stretches of their data pieces: whatever happened to
// the group since the reader last saw it, the read gives what a read of
// whole pieces gives.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <functional>
#include <string>
#include <vector>

#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/piece_format.h"
#include "platform/wirelay/net_exception.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::pattern;
using test::test_cluster;

// A memory store that counts how pieces leave it: in stretches or whole.
class counting_store : public block_store {
public:
    std::atomic<int> ranges{0}, wholes{0};
    std::vector<shared_piece> get_shared(std::uint64_t group) override {
        ++wholes;
        return held_.get_shared(group);
    }
    std::vector<piece_range> get_range(std::uint64_t group, std::size_t offset, std::size_t length) override {
        ++ranges;
        return held_.get_range(group, offset, length);
    }
    std::vector<std::uint64_t> list_groups() override { return held_.list_groups(); }
    bool read_piece(std::uint64_t g, std::uint32_t i, bytes& out) override { return held_.read_piece(g, i, out); }
    bytes read(std::uint64_t group) override { return held_.read(group); }
    void remove(std::uint64_t group) override { held_.remove(group); }
    bool vacuum() override { return held_.vacuum(); }
    bool put(std::uint64_t g, std::uint32_t i, std::uint64_t v, std::span<const std::uint8_t> piece) override {
        return held_.put(g, i, v, piece);
    }
    bool put_taking(std::uint64_t g, std::uint32_t i, std::uint64_t v, bytes& piece) override {
        return held_.put_taking(g, i, v, piece);
    }
    bool put_tombstone(std::uint64_t group, std::uint64_t version) override {
        return held_.put_tombstone(group, version);
    }
    std::vector<stored_piece> get(std::uint64_t group) override { return held_.get(group); }
    std::uint64_t version(std::uint64_t group) override { return held_.version(group); }
    void purge(std::uint64_t group, std::uint64_t version) override { held_.purge(group, version); }
    std::vector<piece_entry> entries() override { return held_.entries(); }

private:
    memory_block_store held_;
};

constexpr std::uint64_t GROUP = 30;  // pieces 0, 1, 2 on nodes 0, 1, 2
constexpr std::size_t LENGTH = (std::size_t{3} << 20) + 5;
constexpr std::size_t STRIPES = 4;

struct striped_cluster {
    test_cluster cluster{3};
    std::vector<std::shared_ptr<counting_store>> stores;
    std::unique_ptr<client> reader, other;

    explicit striped_cluster(std::function<void(test_cluster&)> before_start = {}) {
        for (std::size_t i = 0; i < 3; ++i) {
            cluster.stop(i);
            stores.push_back(std::make_shared<counting_store>());
            cluster.node(i).store = stores.back();
        }
        if (before_start) before_start(cluster);
        for (std::size_t i = 0; i < 3; ++i) cluster.start(i);
        reader = cluster.make_client(2, 1);
        reader->set_read_stripes(STRIPES);
        other = cluster.make_client(2, 1);
    }
    int ranges() const { return stores[0]->ranges + stores[1]->ranges + stores[2]->ranges; }
    int wholes() const { return stores[0]->wholes + stores[1]->wholes + stores[2]->wholes; }
};

TEST(StripedRead, AKnownLargeObjectIsReadInStretchesFromItsDataNodes) {
    striped_cluster s;
    const auto object = pattern(LENGTH, 1);
    s.reader->store(GROUP, object);
    auto back = s.reader->find(GROUP);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == object);
    EXPECT_EQ(s.stores[0]->ranges, static_cast<int>(STRIPES));
    EXPECT_EQ(s.stores[1]->ranges, static_cast<int>(STRIPES));
    EXPECT_EQ(s.stores[2]->ranges, 0);  // the parity piece is not needed
    EXPECT_EQ(s.wholes(), 0);

    // A reader that never saw the group reads whole pieces once, then knows it.
    auto fresh = s.cluster.make_client(2, 1);
    fresh->set_read_stripes(STRIPES);
    EXPECT_TRUE(fresh->retrieve(GROUP) == object);
    EXPECT_EQ(s.wholes(), 2);
    EXPECT_TRUE(fresh->retrieve(GROUP) == object);
    EXPECT_EQ(s.wholes(), 2);
    EXPECT_EQ(s.ranges(), static_cast<int>(4 * STRIPES));

    // Small objects go whole, in one request per node.
    s.reader->store(GROUP + 3, pattern(1000, 2));
    EXPECT_EQ(s.reader->retrieve(GROUP + 3), pattern(1000, 2));
    EXPECT_EQ(s.ranges(), static_cast<int>(4 * STRIPES));
}

TEST(StripedRead, WhateverChangedSinceTheLastReadTheNewestWholeVersionIsRead) {
    const auto first = pattern(LENGTH, 1);
    struct change {
        const char* what;
        std::function<void(striped_cluster&)> apply;
        std::optional<bytes> expected;  // nullopt: the group reads as absent
    };
    const auto same_length = pattern(LENGTH, 2), longer = pattern(LENGTH + 100000, 3), shorter = pattern(5000, 4);
    const std::vector<change> changes = {
        {"rewritten by another writer, same length", [&](striped_cluster& s) { s.other->store(GROUP, same_length); },
         same_length},
        {"rewritten by another writer, longer", [&](striped_cluster& s) { s.other->store(GROUP, longer); }, longer},
        {"rewritten by another writer, small", [&](striped_cluster& s) { s.other->store(GROUP, shorter); }, shorter},
        {"removed by another writer", [](striped_cluster& s) { s.other->remove(GROUP); }, std::nullopt},
        {"a data node down", [](striped_cluster& s) { s.cluster.stop(1); }, first},
        {"a data piece cut short",
         [](striped_cluster& s) {
             auto held = s.stores[0]->get(GROUP);
             held[0].data.resize(held[0].data.size() - 1);
             s.stores[0]->remove(GROUP);
             s.stores[0]->put(GROUP, held[0].index, held[0].version, held[0].data);
         },
         first},
        {"a data piece naming another index",
         [](striped_cluster& s) {
             auto held = s.stores[1]->get(GROUP);
             held[0].data[PIECE_OFF_INDEX] = 0;
             s.stores[1]->put(GROUP, held[0].index, held[0].version, held[0].data);
         },
         first},
        {"a data piece of an older version",
         [&](striped_cluster& s) {
             const auto held = s.stores[1]->get(GROUP);
             s.stores[1]->remove(GROUP);
             s.stores[1]->put(GROUP, 1, make_version(version_sequence(held[0].version) - 1, 7),
                              erasure_coder(2, 1).encode(same_length)[1]);
         },
         first},
        {"a newer write that landed on one data node only",
         [&](striped_cluster& s) {
             const auto held = s.stores[0]->get(GROUP);
             s.stores[0]->put(GROUP, 0, make_version(version_sequence(held[0].version) + 1, 7),
                              erasure_coder(2, 1).encode(same_length)[0]);
         },
         first},
    };
    for (const auto& c : changes) {
        striped_cluster s;
        s.reader->store(GROUP + 1, first);  // the group before: (GROUP + 1) % 3 puts piece 0 elsewhere
        s.reader->store(GROUP, first);
        ASSERT_TRUE(s.reader->retrieve(GROUP) == first);
        c.apply(s);
        auto back = s.reader->find(GROUP);
        ASSERT_EQ(back.has_value(), c.expected.has_value()) << c.what;
        if (back) {
            EXPECT_TRUE(*back == *c.expected) << c.what;
        }
        EXPECT_TRUE(s.reader->retrieve(GROUP + 1) == first) << c.what;
    }
}

TEST(StripedRead, NodesOfAnEarlierReleaseLocalNodesAndSealedTrafficReadTheSame) {
    const auto object = pattern(LENGTH, 5);
    {
        // A data node that does not know RANGE: whole pieces, and it is not asked again.
        striped_cluster s([](test_cluster& c) { c.node(1).serve_stripes = false; });
        s.reader->store(GROUP, object);
        EXPECT_TRUE(s.reader->retrieve(GROUP) == object);
        const int wholes = s.wholes();
        EXPECT_GT(wholes, 0);
        EXPECT_TRUE(s.reader->retrieve(GROUP) == object);
        EXPECT_EQ(s.stores[0]->ranges + s.stores[1]->ranges, static_cast<int>(STRIPES));  // only the first read asked
    }
    {
        // A data node served from the client's own store.
        striped_cluster s;
        s.reader->set_local_node(1, s.stores[1]);
        s.reader->store(GROUP, object);
        EXPECT_TRUE(s.reader->retrieve(GROUP) == object);
        EXPECT_EQ(s.stores[1]->ranges, static_cast<int>(STRIPES));
        EXPECT_EQ(s.wholes(), 0);
    }
    {
        test_cluster sealed(3, {}, true);
        sealed.auth().add_client("reader", "a-long-enough-secret");
        const credentials cred{"reader", std::vector<std::uint8_t>{'a', '-', 'l', 'o', 'n', 'g', '-', 'e', 'n', 'o', 'u',
                                                                   'g', 'h', '-', 's', 'e', 'c', 'r', 'e', 't'}};
        auto c = sealed.make_client(2, 1, cred);
        c->set_read_stripes(STRIPES);
        c->store(GROUP, object);
        EXPECT_TRUE(c->retrieve(GROUP) == object);
        EXPECT_TRUE(c->retrieve(GROUP) == object);
    }
}

}  // namespace
}  // namespace stripefold
