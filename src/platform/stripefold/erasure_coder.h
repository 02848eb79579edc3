#pragma once
// stripefold::erasure_coder — systematic Reed-Solomon over GF(2^8) through
// ISA-L, with a Cauchy generator matrix so that any k of the k + m shards
// rebuild the data.
//
// An object of L bytes becomes k + m pieces in the layout of piece_format.h.
// Immutable after construction; encode and decode may run on any number of
// threads at once. Throws std::invalid_argument for unusable parameters and
// std::runtime_error when the pieces given cannot rebuild the object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ombrel_export.h"
#include "platform/stripefold/piece_format.h"

namespace stripefold {

// The pieces of an object encoded without copying its bytes: piece i is the
// concatenation of parts[i], its header first, then its shard as spans into
// the caller's buffers (data shards), into `parity` (parity shards) or into
// a static run of zeros (the padding of the last data shard). The caller's
// buffers must outlive it and stay unchanged. Movable, not copyable.
struct OMBREL_API encoded_pieces {
    std::size_t shard_bytes = 0;
    std::vector<std::array<std::uint8_t, PIECE_HEADER_SIZE>> headers;
    std::vector<std::vector<std::span<const std::uint8_t>>> parts;
    std::vector<std::vector<std::uint8_t>> parity;  // at least shard_bytes each

    encoded_pieces() = default;
    encoded_pieces(encoded_pieces&&) = default;
    encoded_pieces& operator=(encoded_pieces&&) = default;
    std::size_t piece_size(std::size_t i) const;
};

class OMBREL_API erasure_coder {
public:
    // 1 <= data_shards, data_shards + parity_shards <= MAX_SHARDS.
    erasure_coder(std::size_t data_shards, std::size_t parity_shards);

    std::size_t data_shards() const { return k_; }
    std::size_t parity_shards() const { return m_; }
    std::size_t total_shards() const { return k_ + m_; }

    // The k + m pieces of the object, each with its piece header.
    // Objects longer than 4 GiB - 1 are refused (std::length_error).
    std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> object) const;

    // The same pieces for the object made of `object` laid end to end, without
    // copying a byte of it. The parity shards go into the buffers of `reuse`
    // when given (taken from an earlier result's `parity`), so a caller that
    // stores large objects again and again does not allocate them anew.
    encoded_pieces encode_parts(std::span<const std::span<const std::uint8_t>> object,
                                std::vector<std::vector<std::uint8_t>> reuse = {}) const;

    // encode_parts in two steps, for a caller that sends the pieces while
    // their parity is computed: lay_out_parts gives the pieces with parity
    // buffers of the right size but not yet written, and encode_columns
    // writes bytes [from, to) of every parity shard (any ranges, in any
    // order, from any one thread at a time for a given range).
    encoded_pieces lay_out_parts(std::span<const std::span<const std::uint8_t>> object,
                                 std::vector<std::vector<std::uint8_t>> reuse = {}) const;
    void encode_columns(encoded_pieces& pieces, std::size_t from, std::size_t to) const;

    // Parity shards only, for shards already laid out: data[i] and parity[j]
    // point at shard_bytes bytes each. This is the hot loop of encode.
    void encode_shards(std::size_t shard_bytes, std::uint8_t* const* data, std::uint8_t* const* parity) const;

    // Rebuilds the object from at least k distinct pieces (headers included)
    // of one version. Pieces must agree on k, m and length and carry shards
    // of the right size; otherwise std::runtime_error.
    std::vector<std::uint8_t> decode(std::span<const std::span<const std::uint8_t>> pieces) const;

private:
    std::size_t k_;
    std::size_t m_;
    std::vector<std::uint8_t> matrix_;  // (k + m) x k, identity on top
    std::vector<std::uint8_t> tables_;  // ec_init_tables of the parity rows
};

}  // namespace stripefold
