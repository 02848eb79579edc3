#pragma once
// EntityIndex — the record chain of a clustered database image with the
// FNV-1a hash of every entity's bytes (cluster/manifest.h), kept in step
// with the image as it changes, so that a commit looks only at what was
// written since the last one instead of walking and hashing the whole image.
//
// The chain is walked by the image's one walker (store/scanner.h), as
// parseEntityBytes walks it: a record whose data does not fit ends the walk,
// erased records (type 0) belong to no entity.
//
// rebuild() walks the whole image. update() takes the image as it is now and
// the byte ranges written since the index last saw it: records those ranges
// touch are read again, the walk goes on from the first record whose size
// changed (or from the old end of the chain, for appended bytes), and only
// the entities whose records changed are hashed again. Both return whether
// any entity appeared, vanished or changed its hash. The image may only grow
// between updates (a shorter image is rebuilt). Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/manifest.h"

namespace ombrel {

class EntityIndex {
public:
    // A written byte range [first, second) of the image.
    using Range = std::pair<std::uint64_t, std::uint64_t>;

    bool rebuild(std::span<const std::uint8_t> image);
    // Describes nothing: the next update or rebuild counts every entity as new.
    void clear();
    // `written` need not be sorted or disjoint.
    bool update(std::span<const std::uint8_t> image, std::vector<Range> written);

    std::size_t entityCount() const { return sorted_.size(); }
    // The keys of every entity with a live record, in key order.
    const std::vector<EntityKey>& keys() const { return sorted_; }
    // An entity's hash; false when it has no live record.
    bool hashOf(const EntityKey& key, std::uint64_t& hash) const;
    // Every entity's hash, in key order.
    std::map<EntityKey, std::uint64_t> hashes() const;

private:
    struct Record {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // header and data
        std::int32_t entity = -1;  // slot in entities_; -1 for an erased record
    };
    struct Entity {
        EntityKey key;
        std::uint64_t hash = 0;
        bool known = false;  // hash describes this entity's bytes as of the last update
        std::vector<std::uint32_t> records;  // indices into records_, ascending
    };

    struct KeyHash {
        std::size_t operator()(const EntityKey& k) const;
    };
    std::int32_t slotFor(const EntityKey& key);
    void walkFrom(std::span<const std::uint8_t> image, std::vector<std::int32_t>& touched);
    bool settle(std::span<const std::uint8_t> image, std::vector<std::int32_t>& touched);

    std::vector<Record> records_;
    std::vector<Entity> entities_;
    std::vector<std::int32_t> freeSlots_;
    std::unordered_map<EntityKey, std::int32_t, KeyHash> byKey_;  // every slot in use
    std::vector<EntityKey> sorted_;  // keys of the entities with a live record, in key order
    std::uint64_t chainEnd_ = 0;               // where the walk stopped
};

}  // namespace ombrel
