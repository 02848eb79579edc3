#pragma once
// stripefold::parity_stream — the parity of an object being stored,
// computed by the storing thread while the pieces travel. A sender of a
// parity piece waits (through its channel's send gate) only for the stretch
// it is about to send, so the encoding no longer comes before the first
// byte leaves: it overlaps the data pieces' transfer.
//
// The columns of the parity shards may be split into lanes, one per part of
// a piece sent over its own connection: the producer then advances every
// lane in turn, so each part's sender finds its first bytes soon.
//
// Thread-safe: one producer (set_lanes, compute_to, compute_all, abandon),
// any number of senders (wait_for). A sender never sees a byte before it is
// final.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/stripefold/erasure_coder.h"

namespace stripefold {

class parity_stream {
public:
    // pieces comes from coder.lay_out_parts; both must outlive the stream.
    parity_stream(const erasure_coder& coder, encoded_pieces& pieces);

    // Splits the columns into lanes starting at `starts` (ascending, below
    // shard_bytes(); 0 is always a start), keeping what is computed.
    void set_lanes(std::vector<std::size_t> starts);
    // Computes the columns of the first lane up to `columns`.
    void compute_to(std::size_t columns);
    // Computes the rest, a stretch of every lane in turn.
    void compute_all();
    // The producer gives up: every waiter, now and later, throws
    // wirelay::NetException instead of sending bytes never written.
    void abandon();

    // Waits until columns [from, to) of every parity shard are final.
    void wait_for(std::size_t from, std::size_t to);
    void wait_for_all() { wait_for(0, shard_bytes()); }

    std::size_t shard_bytes() const { return pieces_.shard_bytes; }

private:
    // Small enough that a sender starts soon, large enough that waking
    // senders costs nothing next to the encoding.
    static constexpr std::size_t STRETCH = std::size_t{256} << 10;

    struct lane {
        std::size_t start = 0, end = 0;
        std::size_t done = 0;  // columns [start, done) are final
    };
    // Computes up to `step` more columns of lane l; false when it was full.
    bool advance(std::size_t l, std::size_t step);
    bool ready(std::size_t from, std::size_t to) const;  // mutex_ held

    const erasure_coder& coder_;
    encoded_pieces& pieces_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<lane> lanes_;  // `done` written only by the producer, under mutex_
    bool abandoned_ = false;
};

}  // namespace stripefold
