#include "platform/stripefold/memory_block_store.h"

namespace stripefold {

std::vector<std::uint64_t> memory_block_store::list_groups() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, g] : groups_)
        if (!g.tombstone && !g.pieces.empty()) ids.push_back(id);
    return ids;
}

bool memory_block_store::read_piece(std::uint64_t group, std::uint32_t index, bytes& out) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    if (it == groups_.end() || it->second.tombstone) return false;
    auto p = it->second.pieces.find(index);
    if (p == it->second.pieces.end()) return false;
    out = p->second;
    return true;
}

bytes memory_block_store::read(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    if (it == groups_.end() || it->second.tombstone || it->second.pieces.empty()) return {};
    return it->second.pieces.begin()->second;
}

void memory_block_store::remove(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
}

bool memory_block_store::vacuum() { return true; }

bool memory_block_store::put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                             std::span<const std::uint8_t> piece) {
    std::lock_guard lock(mutex_);
    auto& g = groups_[group];
    if (!g.pieces.empty() || g.tombstone) {
        if (version < g.version || (version == g.version && g.tombstone)) return false;
    }
    if (version != g.version || g.tombstone) {
        g.pieces.clear();
        g.tombstone = false;
        g.version = version;
    }
    g.pieces[index].assign(piece.begin(), piece.end());
    return true;
}

bool memory_block_store::put_tombstone(std::uint64_t group, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    auto& g = groups_[group];
    if (!g.pieces.empty() || g.tombstone) {
        if (version < g.version) return false;
        if (version == g.version) return g.tombstone;
    }
    g.pieces.clear();
    g.tombstone = true;
    g.version = version;
    return true;
}

std::vector<stored_piece> memory_block_store::get(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    std::vector<stored_piece> out;
    auto it = groups_.find(group);
    if (it == groups_.end()) return out;
    const auto& g = it->second;
    if (g.tombstone) {
        out.push_back({TOMBSTONE_INDEX, g.version, true, {}});
        return out;
    }
    for (const auto& [index, data] : g.pieces) out.push_back({index, g.version, false, data});
    return out;
}

std::uint64_t memory_block_store::version(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second.version;
}

void memory_block_store::purge(std::uint64_t group, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    if (it != groups_.end() && it->second.version <= version) groups_.erase(it);
}

std::vector<piece_entry> memory_block_store::entries() {
    std::lock_guard lock(mutex_);
    std::vector<piece_entry> out;
    for (const auto& [id, g] : groups_) {
        if (g.tombstone) out.push_back({id, TOMBSTONE_INDEX, g.version, true});
        for (const auto& [index, data] : g.pieces) out.push_back({id, index, g.version, false});
    }
    return out;
}

}  // namespace stripefold
