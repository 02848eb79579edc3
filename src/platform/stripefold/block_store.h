#pragma once
// stripefold::block_store — one node's pieces, keyed by group id and piece
// index, each kept with its write version (see piece_format.h).
//
// A store holds at most one version per group: a put or tombstone with a
// higher version replaces everything held for the group, a lower one is
// refused as superseded. A tombstone records that the group was removed at
// its version; it holds no bytes and is invisible to list_groups, read and
// read_piece. Implementations are safe to call from any number of threads.
// Errors of the underlying storage are thrown as std::runtime_error.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ombrel_export.h"

namespace stripefold {

using bytes = std::vector<std::uint8_t>;

// One piece as stored. For a tombstone, index is TOMBSTONE_INDEX and data is empty.
struct stored_piece {
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
    bytes data;
};

// One piece as get_shared returns it: the bytes may be the store's own,
// shared, and are never changed while anyone holds them.
struct shared_piece {
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
    std::shared_ptr<const bytes> data;
};

// One piece as listed (no bytes).
struct piece_entry {
    std::uint64_t group = 0;
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
};

// The start of one piece as stored (see block_store::get_heads).
struct piece_head {
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
    std::uint64_t size = 0;  // the piece's whole length
    bytes prefix;            // its first bytes
};

// Part of one piece as stored (see block_store::get_range): `part` views
// memory that `owner` keeps alive (the store's own buffer, shared, or a
// copy of just those bytes).
struct piece_range {
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
    std::uint64_t size = 0;  // the piece's whole length
    std::shared_ptr<const bytes> owner;
    std::span<const std::uint8_t> part;
};

inline constexpr std::uint32_t TOMBSTONE_INDEX = 0xFFFFFFFFu;

class OMBREL_API block_store {
public:
    virtual ~block_store() = default;

    // Group ids holding at least one piece (tombstones excluded), ascending.
    virtual std::vector<std::uint64_t> list_groups() = 0;
    // Piece `index` of the group, header included; false when not held.
    virtual bool read_piece(std::uint64_t group, std::uint32_t index, bytes& out) = 0;
    // The lowest-numbered piece this store holds of the group, header
    // included; empty when it holds none.
    virtual bytes read(std::uint64_t group) = 0;
    // Forgets the group entirely (pieces and tombstone), whatever its version.
    virtual void remove(std::uint64_t group) = 0;
    // Compacts the storage; true when it ran.
    virtual bool vacuum() = 0;

    // Stores piece `index` at `version`. False when the store already holds
    // a newer version of the group (nothing changes then).
    virtual bool put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                     std::span<const std::uint8_t> piece) = 0;
    // put() of piece's bytes; the store may keep piece's buffer instead of
    // copying it and leave another buffer in its place (any size, any
    // content), so a caller receiving piece after piece into one buffer
    // needs no fresh memory for the next.
    virtual bool put_taking(std::uint64_t group, std::uint32_t index, std::uint64_t version, bytes& piece);
    // put() of the concatenation of `parts`.
    virtual bool put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                            std::span<const std::span<const std::uint8_t>> parts);
    // Replaces the group by a tombstone at `version`; false when superseded.
    virtual bool put_tombstone(std::uint64_t group, std::uint64_t version) = 0;
    // Everything held for the group: its pieces, or its tombstone.
    virtual std::vector<stored_piece> get(std::uint64_t group) = 0;
    // The same, without copying the bytes where the store can share them.
    virtual std::vector<shared_piece> get_shared(std::uint64_t group);
    // What get() returns, with every piece's bytes cut to their first
    // `head_bytes`, except piece 0's, cut to their first `first_piece_bytes`.
    virtual std::vector<piece_head> get_heads(std::uint64_t group, std::size_t head_bytes,
                                              std::size_t first_piece_bytes);
    // What get_shared() returns, with every piece's bytes cut to those from
    // `offset` (empty when the piece is shorter) up to at most `length`.
    virtual std::vector<piece_range> get_range(std::uint64_t group, std::size_t offset, std::size_t length);
    // The version held for the group (tombstones included), 0 when none.
    virtual std::uint64_t version(std::uint64_t group) = 0;
    // Forgets the group when the version held is at most `version`.
    virtual void purge(std::uint64_t group, std::uint64_t version) = 0;
    // Every piece and tombstone held, ordered by group then index.
    virtual std::vector<piece_entry> entries() = 0;
};

}  // namespace stripefold
