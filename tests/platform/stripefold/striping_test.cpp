// Large pieces over several connections at once. Reads in stretches of the
// data pieces give, whatever happened to the group since the reader last saw
// it, what a read of whole pieces gives; pieces written in parts are stored
// exactly when, and as, a PUT of the whole piece would store them.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <functional>
#include <string>
#include <vector>
#include <tuple>
#include <thread>

#include "platform/stripefold/channel.h"
#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/handshake.h"
#include "platform/stripefold/piece_format.h"
#include "platform/wirelay/net_exception.h"
#include "test_cluster.h"

namespace stripefold {
namespace {

using test::pattern;
using test::test_cluster;
using namespace std::chrono_literals;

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


// One connection sending PUT_PART requests by hand, unauthenticated.
struct part_sender {
    std::unique_ptr<channel> ch;
    explicit part_sender(int port)
        : ch(std::make_unique<channel>(net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 1000ms))) {
        client_handshake(*ch, {}, "test", 2000ms);
    }
    static std::vector<std::uint8_t> body(std::uint64_t group, std::uint64_t sequence, std::uint32_t size,
                                          std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(wire::kind::put_part), 0};
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        le(group, 8);
        le(0, 4);  // index
        le(make_version(sequence, 1), 8);
        le(size, 4);
        le(offset, 4);
        le(0, 8);  // unfenced
        le(0, 8);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
    // The reply: status, then the stored byte (and more) or an error text.
    std::vector<std::uint8_t> send(std::uint64_t group, std::uint64_t sequence, std::uint32_t size,
                                   std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        ch->send({body(group, sequence, size, offset, bytes)}, 1000ms);
        std::vector<std::uint8_t> reply;
        EXPECT_TRUE(ch->receive(reply, wire::MAX_FRAME_BODY, net::deadline_after(2000ms), 2000ms));
        return reply;
    }
};

const std::vector<std::uint8_t> HELD{0, wire::PUT_HELD}, STORED{0, wire::PUT_STORED},
    SUPERSEDED{0, wire::PUT_SUPERSEDED};

TEST(StripedWrite, ANodePutsPartsTogetherAndStoresThePieceWithItsLastPart) {
    test_cluster cluster(1);
    const auto piece = pattern(1000, 3);
    const std::span<const std::uint8_t> all(piece);
    auto& store = *cluster.node(0).store;
    {
        // Parts on three connections, out of order; the last one stores.
        part_sender a(cluster.node(0).port), b(cluster.node(0).port), c(cluster.node(0).port);
        EXPECT_EQ(b.send(5, 2, 1000, 400, all.subspan(400, 300)), HELD);
        EXPECT_EQ(a.send(5, 2, 1000, 0, all.first(400)), HELD);
        EXPECT_TRUE(store.get(5).empty());  // nothing stored before every byte came
        // Refused without harm: overlapping, outside the piece, another size.
        const auto junk = pattern(300, 4);
        for (auto [offset, length, size] : {std::tuple{300u, 200u, 1000u}, std::tuple{900u, 200u, 1000u},
                                           std::tuple{700u, 300u, 999u}}) {
            auto reply = c.send(5, 2, size, offset, std::span(junk).first(length));
            EXPECT_NE(reply[0], static_cast<std::uint8_t>(wire::status::ok)) << offset;
        }
        EXPECT_EQ(c.send(5, 2, 1000, 700, all.subspan(700)), STORED);
        ASSERT_EQ(store.get(5).size(), 1u);
        EXPECT_EQ(store.get(5)[0].data, piece);
        // An older version in parts is superseded like a PUT of it.
        EXPECT_EQ(a.send(5, 1, 1000, 0, all.first(500)), HELD);
        EXPECT_EQ(b.send(5, 1, 1000, 500, all.subspan(500)), SUPERSEDED);
    }
    {
        // A piece whose sender dies inside a part is never stored, and the
        // node forgets its other parts too. The dying part comes first, so
        // the node's count of pieces in parts tells when its stretch is
        // claimed and when the piece is dropped.
        auto& node = *cluster.node(0).srv;
        auto pieces_become = [&](std::size_t n) {
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 node.pieces_arriving_in_parts() != n && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(1ms);
            return node.pieces_arriving_in_parts();
        };
        ASSERT_EQ(pieces_become(0), 0u);
        auto dying = std::make_unique<part_sender>(cluster.node(0).port);
        const auto frame = dying->ch->frame_bytes(part_sender::body(6, 1, 1000, 0, all.first(500)));
        dying->ch->send_raw(std::span(frame).first(frame.size() - 100), 1000ms);
        ASSERT_EQ(pieces_become(1), 1u);
        part_sender again(cluster.node(0).port);
        EXPECT_EQ(again.send(6, 1, 1000, 500, all.subspan(500)), HELD);  // the same writer's other part
        dying.reset();
        ASSERT_EQ(pieces_become(0), 0u);
        EXPECT_EQ(again.send(7, 1, 1000, 0, all), STORED);  // the node goes on
        EXPECT_EQ(again.send(6, 1, 1000, 0, all.first(500)), HELD);  // the dropped piece's part is gone
        EXPECT_TRUE(store.get(6).empty());
    }
}

TEST(StripedWrite, PiecesWrittenInPartsAreThePiecesOfAWholeWriteForEveryShapePlainOrSealed) {
    struct shape {
        std::size_t k, m;
        bool sealed;
    };
    for (auto [k, m, sealed] : {shape{2, 1, false}, shape{3, 2, false}, shape{2, 1, true}}) {
        test_cluster cluster(k + m, {}, sealed);
        credentials cred;
        if (sealed) {
            cluster.auth().add_client("node-a", "s3cret");
            cred = {"node-a", std::vector<std::uint8_t>{'s', '3', 'c', 'r', 'e', 't'}};
        }
        auto parts = cluster.make_client(k, m, cred);
        parts->set_write_parts(STRIPES);
        auto whole = cluster.make_client(k, m, cred);
        whole->set_write_parts(1);
        // The parity is computed only once the data pieces have landed, so
        // a parity piece sent before its bytes were computed would show.
        const std::size_t n = cluster.size();
        auto hold_parity = [&, k = k](std::uint64_t group) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            for (std::size_t j = 0; j < k; ++j)
                while (cluster.node((group + j) % n).store->get(group).empty() &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
        };
        parts->set_parity_hook(hold_parity);
        whole->set_parity_hook(hold_parity);
        const auto object = pattern(LENGTH, 9);
        parts->store(GROUP, object);
        whole->store(GROUP + 1, object);
        const auto expected = erasure_coder(k, m).encode(object);
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            auto a = cluster.node(i).store->get(GROUP);
            ASSERT_EQ(a.size(), 1u);
            // The same piece bytes, parity included, whichever way they
            // travelled (the parity is computed in lanes while they do).
            EXPECT_TRUE(a[0].data == expected.at(a[0].index)) << "k=" << k << " sealed=" << sealed << " node " << i;
        }
        EXPECT_TRUE(whole->retrieve(GROUP) == object);
        EXPECT_TRUE(parts->retrieve(GROUP + 1) == object);
        // Small objects go whole.
        parts->store(GROUP + 2, pattern(1000, 1));
        EXPECT_EQ(whole->retrieve(GROUP + 2), pattern(1000, 1));
    }
}

TEST(StripedWrite, NodesOfAnEarlierReleaseGetWholePiecesAndStaleFencesLandNothing) {
    const auto object = pattern(LENGTH, 4);
    {
        striped_cluster s([](test_cluster& c) { c.node(2).serve_stripes = false; });
        s.reader->set_write_parts(STRIPES);
        s.reader->store(GROUP, object);
        s.reader->store(GROUP, object);  // the second store sends it whole at once
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.stores[i]->get(GROUP).size(), 1u) << i;
        EXPECT_TRUE(s.other->retrieve(GROUP) == object);
    }
    {
        test_cluster cluster(3);
        auto late = cluster.make_client(2, 1), next = cluster.make_client(2, 1);
        late->set_write_parts(STRIPES);
        next->set_write_parts(STRIPES);
        std::uint64_t f1 = 0, f2 = 0;
        ASSERT_TRUE(late->try_lock("d", 100ms, &f1));
        std::this_thread::sleep_for(200ms);  // late stalls past its lease
        ASSERT_TRUE(next->try_lock("d", 30000ms, &f2));
        next->store(GROUP, object, fence{client::lease_group_id("d"), f2});
        EXPECT_THROW(late->store(GROUP, pattern(LENGTH, 5), fence{client::lease_group_id("d"), f1}),
                     wirelay::NetException);
        EXPECT_TRUE(next->retrieve(GROUP) == object);
    }
}

}  // namespace
}  // namespace stripefold
