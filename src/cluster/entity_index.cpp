#include "cluster/entity_index.h"

#include <algorithm>
#include <cstring>

#include "store/image_format.h"
#include "store/scanner.h"

namespace ombrel {

using namespace image;

namespace {

std::uint64_t fnvContinue(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= manifest::FNV_PRIME;
    }
    return h;
}

EntityKey keyOf(const std::uint8_t* rec, std::int32_t type) {
    EntityKey key;
    std::memcpy(key.uuid.data(), rec + RECORD_UUID_OFFSET, RECORD_UUID_SIZE);
    key.recordType = type;
    return key;
}

}  // namespace

std::size_t EntityIndex::KeyHash::operator()(const EntityKey& k) const {
    std::uint64_t h = manifest::FNV_OFFSET_BASIS;
    h = fnvContinue(h, k.uuid.data(), k.uuid.size());
    return static_cast<std::size_t>(h ^ static_cast<std::uint32_t>(k.recordType));
}

void EntityIndex::clear() {
    records_.clear();
    entities_.clear();
    freeSlots_.clear();
    byKey_.clear();
    sorted_.clear();
    chainEnd_ = 0;
}

std::int32_t EntityIndex::slotFor(const EntityKey& key) {
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return it->second;
    std::int32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<std::int32_t>(entities_.size());
        entities_.emplace_back();
    }
    Entity& e = entities_[static_cast<std::size_t>(slot)];
    e.key = key;
    e.hash = 0;
    e.known = false;
    e.records.clear();
    byKey_.emplace(key, slot);
    return slot;
}

void EntityIndex::walkFrom(std::span<const std::uint8_t> img, std::vector<std::int32_t>& touched) {
    RecordScanner scan(img, std::max<std::uint64_t>(chainEnd_, HEADER_SIZE));
    std::int32_t last = -1;  // records of one object usually follow each other
    while (scan.next()) {
        Record r;
        r.offset = static_cast<std::uint32_t>(scan.position());
        r.length = static_cast<std::uint32_t>(scan.recordSize());
        const std::int32_t type = scan.recordType();
        if (type != RECORD_ERASED) {
            const EntityKey key = keyOf(scan.header(), type);
            if (last >= 0 && entities_[static_cast<std::size_t>(last)].key == key) r.entity = last;
            else r.entity = last = slotFor(key);
            entities_[static_cast<std::size_t>(r.entity)].records.push_back(static_cast<std::uint32_t>(records_.size()));
            touched.push_back(r.entity);
        }
        records_.push_back(r);
    }
    chainEnd_ = std::max<std::uint64_t>(scan.scanEnd(), chainEnd_);
}

bool EntityIndex::settle(std::span<const std::uint8_t> img, std::vector<std::int32_t>& touched) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    bool changed = false;
    std::vector<EntityKey> added, removed;
    for (std::int32_t slot : touched) {
        if (slot < 0) continue;
        Entity& e = entities_[static_cast<std::size_t>(slot)];
        if (e.records.empty()) {
            if (e.known) {
                changed = true;
                removed.push_back(e.key);
            }
            byKey_.erase(e.key);
            e.known = false;
            freeSlots_.push_back(slot);
            continue;
        }
        std::uint64_t h = manifest::FNV_OFFSET_BASIS;
        for (std::uint32_t i : e.records) {
            const Record& r = records_[i];
            h = fnvContinue(h, img.data() + r.offset, static_cast<std::size_t>(r.length));
        }
        if (!e.known) added.push_back(e.key);
        changed |= !e.known || h != e.hash;
        e.hash = h;
        e.known = true;
    }
    // Keep the key list sorted: a few keys move one by one, many at once by
    // sorting again.
    if (added.size() + removed.size() > 64 + sorted_.size() / 64) {
        sorted_.clear();
        sorted_.reserve(byKey_.size());
        for (const auto& [key, slot] : byKey_)
            if (entities_[static_cast<std::size_t>(slot)].known) sorted_.push_back(key);
        std::sort(sorted_.begin(), sorted_.end());
    } else {
        for (const auto& key : removed) {
            auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key);
            if (it != sorted_.end() && *it == key) sorted_.erase(it);
        }
        for (const auto& key : added) sorted_.insert(std::lower_bound(sorted_.begin(), sorted_.end(), key), key);
    }
    return changed;
}

bool EntityIndex::rebuild(std::span<const std::uint8_t> img) {
    const std::map<EntityKey, std::uint64_t> before = hashes();
    clear();
    chainEnd_ = HEADER_SIZE;
    std::vector<std::int32_t> touched;
    walkFrom(img, touched);
    settle(img, touched);
    if (before.size() != sorted_.size()) return true;
    auto old = before.begin();
    for (const auto& key : sorted_) {
        if (!(old->first == key) || old->second != entities_[static_cast<std::size_t>(byKey_.at(key))].hash) return true;
        ++old;
    }
    return false;
}

bool EntityIndex::update(std::span<const std::uint8_t> img, std::vector<Range> written) {
    if (chainEnd_ < HEADER_SIZE || img.size() < chainEnd_) return rebuild(img);
    std::sort(written.begin(), written.end());
    std::vector<std::int32_t> touched;
    std::size_t rewalk = records_.size();  // first record whose size changed
    for (const auto& [from, to] : written) {
        if (to <= from || from >= chainEnd_ || to <= HEADER_SIZE) continue;
        // The last record starting at or before `from`, then on while records
        // start before `to`.
        auto it = std::upper_bound(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(rewalk), from,
                                   [](std::uint64_t v, const Record& r) { return v < r.offset; });
        std::size_t i = it == records_.begin() ? 0 : static_cast<std::size_t>(it - records_.begin()) - 1;
        for (; i < rewalk && records_[i].offset < to; ++i) {
            Record& r = records_[i];
            if (r.offset + r.length <= from) continue;
            const std::uint8_t* rec = img.data() + r.offset;
            const std::uint64_t size = loadU64(rec + RECORD_SIZE_OFFSET);
            if (size > img.size() - r.offset - RECORD_HEADER_SIZE || RECORD_HEADER_SIZE + size != r.length) {
                rewalk = i;
                break;
            }
            const std::int32_t type = loadI32(rec + RECORD_TYPE_OFFSET);
            const std::int32_t slot = type == RECORD_ERASED ? -1 : slotFor(keyOf(rec, type));
            if (slot != r.entity) {
                const auto index = static_cast<std::uint32_t>(i);
                if (r.entity >= 0) {
                    auto& list = entities_[static_cast<std::size_t>(r.entity)].records;
                    list.erase(std::lower_bound(list.begin(), list.end(), index));
                    touched.push_back(r.entity);
                }
                if (slot >= 0) {
                    auto& list = entities_[static_cast<std::size_t>(slot)].records;
                    list.insert(std::lower_bound(list.begin(), list.end(), index), index);
                }
                r.entity = slot;
            }
            touched.push_back(slot);
        }
    }
    if (rewalk < records_.size()) {
        // The chain is different from here on: forget it and walk again.
        for (std::size_t i = records_.size(); i-- > rewalk;) {
            const std::int32_t slot = records_[i].entity;
            if (slot < 0) continue;
            entities_[static_cast<std::size_t>(slot)].records.pop_back();
            touched.push_back(slot);
        }
        chainEnd_ = records_[rewalk].offset;
        records_.resize(rewalk);
    }
    walkFrom(img, touched);
    return settle(img, touched);
}

bool EntityIndex::hashOf(const EntityKey& key, std::uint64_t& hash) const {
    auto it = byKey_.find(key);
    if (it == byKey_.end() || !entities_[static_cast<std::size_t>(it->second)].known) return false;
    hash = entities_[static_cast<std::size_t>(it->second)].hash;
    return true;
}

std::map<EntityKey, std::uint64_t> EntityIndex::hashes() const {
    std::map<EntityKey, std::uint64_t> out;
    for (const auto& key : sorted_) out.emplace_hint(out.end(), key, entities_[static_cast<std::size_t>(byKey_.at(key))].hash);
    return out;
}

}  // namespace ombrel
