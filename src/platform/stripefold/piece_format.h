#pragma once
// Layout of one stored piece and of the write version kept beside it.
//
// An object of L bytes stored with k data and m parity shards becomes k + m
// pieces. Each piece is an 8-byte header followed by one shard of
// S = ceil(L / k) bytes (the last data shard is zero-padded). The code is
// systematic: piece i < k carries bytes [i*S, i*S + S) of the object, so the
// piece holding data shard 0 has the object's first bytes at offset 8.
//
//   offset size field
//   0      1    format (PIECE_FORMAT = 1)
//   1      1    piece index i (0 .. k+m-1)
//   2      1    data shard count k
//   3      1    parity shard count m
//   4      4    object length L, unsigned 32-bit little-endian
//   8      S    shard bytes
//
// Piece i of group g lives on node (g + i) mod N of the client's node list.
//
// Write version. Every piece is stored with a 64-bit version beside its bytes
// (not inside them), and a node keeps only the newest version of a group:
// a put with a lower version than the one held is ignored ("superseded").
// A version is (sequence << VERSION_TAG_BITS) | tag:
//  - sequence: read-before-write. Before a store or remove the client asks
//    at least max(k, N - k + 1) nodes for the version they hold and uses the
//    highest sequence seen plus one. Any k nodes that hold the last
//    successful write share a node with that quorum, so a later write always
//    outranks it, even when one of its nodes was down at the time and comes
//    back later with the older piece. Wall clocks play no part, so clock skew
//    between writers cannot order an older write after a newer one.
//    A client storing a small object it wrote before may skip the asking:
//    it writes under the sequence after its own last write, and the write
//    stands only when a quorum of nodes stored it (each held an older
//    version, so the new one outranks everything that quorum holds, as a
//    planned one would) and no node refused it as superseded; otherwise it
//    asks and writes again, above whatever the attempt left.
//  - tag: 24 random bits drawn per write. Two writers that race and pick the
//    same sequence still get distinct versions (but for a chance of one in
//    2^24 that they draw the same tag); each node keeps the higher,
//    so all nodes converge on one winner and a read never combines shards of
//    the two writes (pieces are only combined when their versions are equal).
// A removal stores a tombstone (no bytes) under a fresh version the same way,
// so a node that missed the removal cannot bring the object back; once every
// node has the tombstone it is purged.

#include <cstddef>
#include <cstdint>

namespace stripefold {

inline constexpr std::uint8_t PIECE_FORMAT = 1;
inline constexpr std::size_t PIECE_HEADER_SIZE = 8;
inline constexpr std::size_t PIECE_OFF_FORMAT = 0;
inline constexpr std::size_t PIECE_OFF_INDEX = 1;
inline constexpr std::size_t PIECE_OFF_DATA_SHARDS = 2;
inline constexpr std::size_t PIECE_OFF_PARITY_SHARDS = 3;
inline constexpr std::size_t PIECE_OFF_LENGTH = 4;

// Shards per object: at least one data shard, at most MAX_SHARDS in total.
inline constexpr std::size_t MAX_SHARDS = 32;

inline constexpr unsigned VERSION_TAG_BITS = 24;
inline constexpr std::uint64_t VERSION_TAG_MASK = (std::uint64_t{1} << VERSION_TAG_BITS) - 1;
// Sequences stay below 2^39 so a version is positive as a signed 64-bit value
// (the file store keeps it in an SQLite INTEGER).
inline constexpr std::uint64_t MAX_VERSION_SEQUENCE = (std::uint64_t{1} << (63 - VERSION_TAG_BITS)) - 1;

inline constexpr std::uint64_t version_sequence(std::uint64_t version) { return version >> VERSION_TAG_BITS; }
inline constexpr std::uint64_t make_version(std::uint64_t sequence, std::uint64_t tag) {
    return (sequence << VERSION_TAG_BITS) | (tag & VERSION_TAG_MASK);
}

struct piece_header {
    std::uint8_t format = PIECE_FORMAT;
    std::uint8_t index = 0;
    std::uint8_t data_shards = 0;
    std::uint8_t parity_shards = 0;
    std::uint32_t length = 0;
};

inline void write_piece_header(std::uint8_t* out, const piece_header& h) {
    out[PIECE_OFF_FORMAT] = h.format;
    out[PIECE_OFF_INDEX] = h.index;
    out[PIECE_OFF_DATA_SHARDS] = h.data_shards;
    out[PIECE_OFF_PARITY_SHARDS] = h.parity_shards;
    for (int i = 0; i < 4; ++i) out[PIECE_OFF_LENGTH + i] = static_cast<std::uint8_t>(h.length >> (8 * i));
}

inline piece_header read_piece_header(const std::uint8_t* in) {
    piece_header h;
    h.format = in[PIECE_OFF_FORMAT];
    h.index = in[PIECE_OFF_INDEX];
    h.data_shards = in[PIECE_OFF_DATA_SHARDS];
    h.parity_shards = in[PIECE_OFF_PARITY_SHARDS];
    h.length = 0;
    for (int i = 0; i < 4; ++i) h.length |= std::uint32_t{in[PIECE_OFF_LENGTH + i]} << (8 * i);
    return h;
}

inline constexpr std::size_t shard_size(std::size_t length, std::size_t data_shards) {
    return (length + data_shards - 1) / data_shards;
}

}  // namespace stripefold
