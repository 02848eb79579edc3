// EntityIndex against the whole-image walk it replaces: after every batch of
// writes, its keys and hashes equal parseEntityBytes + fnv1a64 of the image,
// and it reports a change exactly when those differ from the batch before.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "cluster/entity_index.h"
#include "cluster/manifest.h"
#include "store/image_format.h"

namespace ombrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Hashes = std::map<EntityKey, std::uint64_t>;

Hashes reference(const Bytes& img) {
    Hashes out;
    for (const auto& [key, bytes] : parseEntityBytes(img)) out.emplace(key, fnv1a64(bytes));
    return out;
}

// An image under test with the ranges written since the last check.
struct Image {
    Bytes bytes = Bytes(image::HEADER_SIZE, 0);
    std::vector<EntityIndex::Range> written;

    void write(std::size_t at, const Bytes& data) {
        if (at + data.size() > bytes.size()) bytes.resize(at + data.size());
        std::memcpy(bytes.data() + at, data.data(), data.size());
        written.emplace_back(at, at + data.size());
    }
};

Bytes record(std::uint8_t object, std::int32_t type, std::size_t dataSize, std::uint8_t fill) {
    Bytes r(image::RECORD_HEADER_SIZE + dataSize, fill);
    std::memset(r.data(), 0, image::RECORD_HEADER_SIZE);
    image::storeI32(r.data() + image::RECORD_MARKER_OFFSET, image::MARKER);
    r[image::RECORD_UUID_OFFSET] = object;
    image::storeI32(r.data() + image::RECORD_TYPE_OFFSET, type);
    image::storeU64(r.data() + image::RECORD_SIZE_OFFSET, dataSize);
    return r;
}

// Offsets of the records of the chain, as the walk sees them.
std::vector<std::size_t> chain(const Bytes& img) {
    std::vector<std::size_t> out;
    std::size_t at = image::HEADER_SIZE;
    while (img.size() >= at && img.size() - at >= image::RECORD_HEADER_SIZE) {
        const std::uint64_t size = image::loadU64(img.data() + at + image::RECORD_SIZE_OFFSET);
        if (size > img.size() - at - image::RECORD_HEADER_SIZE) break;
        out.push_back(at);
        at += image::RECORD_HEADER_SIZE + size;
    }
    return out;
}

void expectMatches(const EntityIndex& index, const Hashes& want) {
    EXPECT_EQ(index.hashes(), want);
    std::vector<EntityKey> keys;
    for (const auto& [key, hash] : want) keys.push_back(key);
    EXPECT_EQ(index.keys(), keys);
    EXPECT_EQ(index.entityCount(), want.size());
}

TEST(EntityIndex, RandomEditsKeepItEqualToAWholeWalkAndReportExactlyTheChanges) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        Image img;
        EntityIndex index;
        Hashes last = reference(img.bytes);
        EXPECT_FALSE(index.rebuild(img.bytes));
        for (int round = 0; round < 60; ++round) {
            const int edits = 1 + pick(4);
            for (int e = 0; e < edits; ++e) {
                const auto records = chain(img.bytes);
                switch (records.empty() ? 0 : pick(7)) {
                case 0:
                case 1:  // append a field of one of a few objects (type 0 now and then)
                    img.write(img.bytes.size(), record(static_cast<std::uint8_t>(pick(6)), pick(8) == 0 ? 0 : 1 + pick(2),
                                                       static_cast<std::size_t>(pick(40)),
                                                       static_cast<std::uint8_t>(pick(256))));
                    break;
                case 2: {  // erase a record in place
                    const std::size_t at = records[static_cast<std::size_t>(pick(static_cast<int>(records.size())))];
                    Bytes zero(4, 0);
                    img.write(at + image::RECORD_TYPE_OFFSET, zero);
                    break;
                }
                case 3: {  // rewrite a record's data with the same bytes or new ones
                    const std::size_t at = records[static_cast<std::size_t>(pick(static_cast<int>(records.size())))];
                    const std::size_t size = image::loadU64(img.bytes.data() + at + image::RECORD_SIZE_OFFSET);
                    if (size == 0) break;
                    Bytes data(img.bytes.begin() + static_cast<std::ptrdiff_t>(at + image::RECORD_HEADER_SIZE),
                               img.bytes.begin() + static_cast<std::ptrdiff_t>(at + image::RECORD_HEADER_SIZE + size));
                    if (pick(2)) data[static_cast<std::size_t>(pick(static_cast<int>(size)))] ^= 0x5A;
                    img.write(at + image::RECORD_HEADER_SIZE, data);
                    break;
                }
                case 4: {  // move a record to another object, or restore an erased one
                    const std::size_t at = records[static_cast<std::size_t>(pick(static_cast<int>(records.size())))];
                    img.write(at + image::RECORD_UUID_OFFSET, Bytes{static_cast<std::uint8_t>(pick(6))});
                    Bytes type(4, 0);
                    image::storeI32(type.data(), 1 + pick(2));
                    img.write(at + image::RECORD_TYPE_OFFSET, type);
                    break;
                }
                case 5: {  // change a record's size: the chain after it is laid out anew
                    const std::size_t at = records[static_cast<std::size_t>(pick(static_cast<int>(records.size())))];
                    Bytes size(8, 0);
                    image::storeU64(size.data(), static_cast<std::uint64_t>(pick(60)));
                    img.write(at + image::RECORD_SIZE_OFFSET, size);
                    break;
                }
                case 6: {  // a partial tail: half a record header
                    Bytes half = record(static_cast<std::uint8_t>(pick(6)), 1, 4, 7);
                    half.resize(image::RECORD_HEADER_SIZE / 2);
                    img.write(img.bytes.size(), half);
                    break;
                }
                }
            }
            const Hashes now = reference(img.bytes);
            const bool changed = index.update(img.bytes, img.written);
            img.written.clear();
            EXPECT_EQ(changed, now != last) << "round " << round;
            expectMatches(index, now);
            last = now;
        }
        // A rebuild of the same image agrees and reports nothing new.
        EntityIndex fresh;
        EXPECT_EQ(fresh.rebuild(img.bytes), !last.empty());
        expectMatches(fresh, last);
        EXPECT_FALSE(index.rebuild(img.bytes));
    }
}

TEST(EntityIndex, ClearMakesEveryEntityCountAsNewAndAShorterImageIsWalkedAgain) {
    Image img;
    img.write(img.bytes.size(), record(1, 1, 10, 3));
    img.write(img.bytes.size(), record(2, 1, 10, 4));
    EntityIndex index;
    EXPECT_TRUE(index.rebuild(img.bytes));
    EXPECT_FALSE(index.update(img.bytes, {}));
    index.clear();
    EXPECT_EQ(index.entityCount(), 0u);
    EXPECT_TRUE(index.update(img.bytes, {}));
    expectMatches(index, reference(img.bytes));

    // An image cut behind the index's back (not through writes) is walked
    // again from the start.
    Bytes shorter(img.bytes.begin(), img.bytes.begin() + image::HEADER_SIZE + image::RECORD_HEADER_SIZE + 10);
    EXPECT_TRUE(index.update(shorter, {}));
    expectMatches(index, reference(shorter));
}

}  // namespace
}  // namespace ombrel
