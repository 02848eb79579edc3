#include "platform/stripefold/block_store.h"

#include <algorithm>

namespace stripefold {

bool block_store::put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                             std::span<const std::span<const std::uint8_t>> parts) {
    if (parts.size() == 1) return put(group, index, version, parts[0]);
    bytes whole;
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    whole.reserve(n);
    for (auto p : parts) whole.insert(whole.end(), p.begin(), p.end());
    return put(group, index, version, whole);
}

bool block_store::put_taking(std::uint64_t group, std::uint32_t index, std::uint64_t version, bytes& piece) {
    return put(group, index, version, piece);
}

std::vector<shared_piece> block_store::get_shared(std::uint64_t group) {
    std::vector<shared_piece> out;
    for (auto& p : get(group))
        out.push_back({p.index, p.version, p.tombstone, std::make_shared<const bytes>(std::move(p.data))});
    return out;
}

std::vector<piece_range> block_store::get_range(std::uint64_t group, std::size_t offset, std::size_t length) {
    std::vector<piece_range> out;
    for (auto& p : get_shared(group)) {
        const std::span<const std::uint8_t> whole(*p.data);
        const std::size_t from = std::min(offset, whole.size());
        out.push_back({p.index, p.version, p.tombstone, whole.size(), p.data,
                       whole.subspan(from, std::min(length, whole.size() - from))});
    }
    return out;
}

std::vector<piece_head> block_store::get_heads(std::uint64_t group, std::size_t head_bytes,
                                               std::size_t first_piece_bytes) {
    std::vector<piece_head> out;
    for (auto& p : get(group)) {
        piece_head h;
        h.index = p.index;
        h.version = p.version;
        h.tombstone = p.tombstone;
        h.size = p.data.size();
        const std::size_t keep = std::min(p.data.size(), p.index == 0 ? first_piece_bytes : head_bytes);
        h.prefix.assign(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(keep));
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace stripefold
