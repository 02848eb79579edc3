#pragma once
// stripefold::memory_block_store — a block_store kept in process memory,
// lost with the process. One mutex guards the map; calls are thread-safe.
// Bytes are copied outside the lock; put_taking copies none.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ombrel_export.h"
#include "platform/stripefold/block_store.h"

namespace stripefold {

class OMBREL_API memory_block_store final : public block_store {
public:
    memory_block_store() = default;

    std::vector<std::uint64_t> list_groups() override;
    bool read_piece(std::uint64_t group, std::uint32_t index, bytes& out) override;
    bytes read(std::uint64_t group) override;
    void remove(std::uint64_t group) override;
    bool vacuum() override;

    bool put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
             std::span<const std::uint8_t> piece) override;
    bool put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                    std::span<const std::span<const std::uint8_t>> parts) override;
    // Keeps piece's buffer as it is and hands back a spare one.
    bool put_taking(std::uint64_t group, std::uint32_t index, std::uint64_t version, bytes& piece) override;
    bool put_tombstone(std::uint64_t group, std::uint64_t version) override;
    std::vector<stored_piece> get(std::uint64_t group) override;
    std::vector<shared_piece> get_shared(std::uint64_t group) override;
    std::vector<piece_head> get_heads(std::uint64_t group, std::size_t head_bytes,
                                      std::size_t first_piece_bytes) override;
    std::uint64_t version(std::uint64_t group) override;
    void purge(std::uint64_t group, std::uint64_t version) override;
    std::vector<piece_entry> entries() override;

private:
    struct group_state;
    // The group's state ready for a put at `version`; null when superseded.
    group_state* admit(std::uint64_t group, std::uint64_t version);
    struct group_state {
        std::uint64_t version = 0;
        bool tombstone = false;
        // Shared with readers of get_shared; a replaced piece's buffer is
        // kept for reuse only when no reader holds it.
        std::map<std::uint32_t, std::shared_ptr<bytes>> pieces;
    };
    // Keeps a replaced large piece buffer for the next put (mutex_ held).
    void retire(bytes&& old);
    void retire(std::shared_ptr<bytes>& old);

    std::mutex mutex_;
    std::map<std::uint64_t, group_state> groups_;
    // Buffers of replaced large pieces: a store that rewrites large objects
    // copies into memory it already has instead of fresh pages.
    std::vector<bytes> spare_;
};

}  // namespace stripefold
