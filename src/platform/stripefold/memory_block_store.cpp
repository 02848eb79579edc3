#include "platform/stripefold/memory_block_store.h"

#include <algorithm>
#include <atomic>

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
    out = *p->second;
    return true;
}

bytes memory_block_store::read(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    if (it == groups_.end() || it->second.tombstone || it->second.pieces.empty()) return {};
    return *it->second.pieces.begin()->second;
}

void memory_block_store::remove(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
}

bool memory_block_store::vacuum() { return true; }

namespace {
constexpr std::size_t SPARE_MIN_BYTES = std::size_t{1} << 20;
constexpr std::size_t SPARE_BUFFERS = 2;
}  // namespace

void memory_block_store::retire(bytes&& old) {
    if (old.capacity() < SPARE_MIN_BYTES) return;
    if (spare_.size() >= SPARE_BUFFERS) {
        // Keep the larger ones.
        auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                         [](const bytes& a, const bytes& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() >= old.capacity()) return;
        *smallest = std::move(old);
        return;
    }
    spare_.push_back(std::move(old));
}

void memory_block_store::retire(std::shared_ptr<bytes>& old) {
    // Only the store holds it (taking a new hold needs mutex_): reusable.
    // The fence orders the last reader's use before the reuse.
    if (old.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        retire(std::move(*old));
    }
    old.reset();
}

memory_block_store::group_state* memory_block_store::admit(std::uint64_t group, std::uint64_t version) {
    auto& g = groups_[group];
    if (!g.pieces.empty() || g.tombstone) {
        if (version < g.version || (version == g.version && g.tombstone)) return nullptr;
    }
    if (version != g.version || g.tombstone) {
        for (auto& [index, data] : g.pieces) retire(data);
        g.pieces.clear();
        g.tombstone = false;
        g.version = version;
    }
    return &g;
}

bool memory_block_store::put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                             std::span<const std::uint8_t> piece) {
    const std::span<const std::uint8_t> one[] = {piece};
    return put_gather(group, index, version, one);
}

bool memory_block_store::put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                                    std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    // Copy outside the lock into a buffer of its own, then swap it in.
    bytes piece;
    if (n >= SPARE_MIN_BYTES) {
        std::lock_guard lock(mutex_);
        auto fit = spare_.end();
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (it->capacity() >= n && (fit == spare_.end() || it->capacity() < fit->capacity())) fit = it;
        if (fit != spare_.end()) {
            piece = std::move(*fit);
            spare_.erase(fit);
        }
    }
    piece.clear();
    // A little room beyond the piece, so a group that grows a little from
    // write to write finds room in the buffer of its last version.
    if (piece.capacity() < n) piece.reserve(n >= SPARE_MIN_BYTES ? n + n / 16 : n);
    for (auto p : parts) piece.insert(piece.end(), p.begin(), p.end());
    std::lock_guard lock(mutex_);
    group_state* g = admit(group, version);
    if (!g) {
        retire(std::move(piece));
        return false;
    }
    auto& slot = g->pieces[index];
    if (slot) retire(slot);
    slot = std::make_shared<bytes>(std::move(piece));
    return true;
}

bool memory_block_store::put_taking(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                                    bytes& piece) {
    std::lock_guard lock(mutex_);
    group_state* g = admit(group, version);
    if (!g) return false;
    auto& slot = g->pieces[index];
    if (slot) retire(slot);
    slot = std::make_shared<bytes>(std::move(piece));
    piece = bytes();
    // The largest spare goes back to the caller for its next piece.
    auto largest = std::max_element(spare_.begin(), spare_.end(),
                                    [](const bytes& a, const bytes& b) { return a.capacity() < b.capacity(); });
    if (largest != spare_.end()) {
        piece = std::move(*largest);
        spare_.erase(largest);
    }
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
    // The bytes are copied outside the lock, from the shared pieces.
    std::vector<stored_piece> out;
    for (const auto& p : get_shared(group)) out.push_back({p.index, p.version, p.tombstone, *p.data});
    return out;
}

std::vector<shared_piece> memory_block_store::get_shared(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    std::vector<shared_piece> out;
    auto it = groups_.find(group);
    if (it == groups_.end()) return out;
    const auto& g = it->second;
    if (g.tombstone) {
        out.push_back({TOMBSTONE_INDEX, g.version, true, std::make_shared<const bytes>()});
        return out;
    }
    for (const auto& [index, data] : g.pieces) out.push_back({index, g.version, false, data});
    return out;
}

std::vector<piece_head> memory_block_store::get_heads(std::uint64_t group, std::size_t head_bytes,
                                                      std::size_t first_piece_bytes) {
    std::lock_guard lock(mutex_);
    std::vector<piece_head> out;
    auto it = groups_.find(group);
    if (it == groups_.end()) return out;
    const auto& g = it->second;
    if (g.tombstone) {
        out.push_back({TOMBSTONE_INDEX, g.version, true, 0, {}});
        return out;
    }
    for (const auto& [index, held] : g.pieces) {
        const bytes& data = *held;
        const std::size_t keep = std::min(data.size(), index == 0 ? first_piece_bytes : head_bytes);
        out.push_back({index, g.version, false, data.size(), bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep))});
    }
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
