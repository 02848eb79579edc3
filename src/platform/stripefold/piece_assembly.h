#pragma once
// stripefold::piece_assembly — pieces a node receives in parts over several
// connections at once (PUT_PART), put together in place before they are
// stored.
//
// A part claims its stretch of the piece before its bytes are read, so
// every byte of a piece comes from exactly one part (a stretch overlapping
// one already claimed is refused), and the bytes land straight in the
// piece's buffer: there is no copy to join the parts. The part that lands
// the last byte gets the whole piece, to store as a PUT of it would be
// stored, fence check included.
//
// Bounds: a piece whose parts stop coming is dropped once `timeout` passed
// without a part arriving; while the pieces held take more than `max_bytes`
// in all, a new one is refused (its writer then sends it whole). Pieces are
// kept apart by their writer's address, so one writer's parts never land in
// another's piece. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/stripefold/block_store.h"

namespace stripefold {

class piece_assembly {
public:
    using clock = std::chrono::steady_clock;
    struct key {
        std::string writer;  // the writer's address
        std::uint8_t selector = 0;
        std::uint64_t group = 0;
        std::uint32_t index = 0;
        std::uint64_t version = 0;
        bool operator<(const key& o) const {
            return std::tie(writer, selector, group, index, version) <
                   std::tie(o.writer, o.selector, o.group, o.index, o.version);
        }
    };
    // A claimed stretch: its bytes go to `to`, inside `buffer`.
    struct claim {
        key of;
        std::shared_ptr<bytes> buffer;
        std::span<std::uint8_t> to;
    };

    piece_assembly(std::chrono::milliseconds timeout, std::size_t max_bytes);

    // Claims bytes [offset, offset + length) of the piece `of` of `size`
    // bytes; nothing, with the reason in *why, when the stretch is empty or
    // lies outside the piece, overlaps a claimed one, disagrees on the
    // piece's size, or the piece would take more bytes than allowed.
    std::optional<claim> take(const key& of, std::size_t size, std::size_t offset, std::size_t length,
                              clock::time_point now, std::string* why);
    // The claim's bytes have landed. The whole piece when it was the last
    // stretch (the piece then leaves the assembly); nothing otherwise, and
    // *dropped is set when the piece was dropped meanwhile (timed out, or
    // another of its parts failed).
    std::optional<bytes> landed(const claim& c, clock::time_point now, bool* dropped);
    // A claim whose bytes will never land (its connection failed, or the
    // request was refused): the piece is dropped.
    void abandon(const claim& c);
    // A buffer for later pieces (what the store handed back after keeping
    // one), so they need no fresh memory or fill.
    void give_back(bytes&& spare);

    std::size_t pieces() const;

private:
    struct assembling {
        std::size_t size = 0;
        std::shared_ptr<bytes> buffer;
        std::vector<std::pair<std::size_t, std::size_t>> claimed;  // [from, to)
        std::size_t landed = 0;
        clock::time_point touched;
    };
    void drop_stale(clock::time_point now);

    const std::chrono::milliseconds timeout_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::map<key, assembling> pieces_;
    std::size_t bytes_ = 0;
    std::vector<bytes> spares_;
};

}  // namespace stripefold
