#pragma once
// stripefold::parity_stream — the parity of an object being stored,
// computed front to back by the storing thread while the pieces travel.
// A sender of a parity piece waits (through its channel's send gate) only
// for the stretch it is about to send, so the encoding no longer comes
// before the first byte leaves: it overlaps the data pieces' transfer.
//
// Thread-safe: one producer calls compute_all() (or abandon()), any number
// of senders call wait_for(). A sender never sees a byte before it is final.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/stripefold/erasure_coder.h"

namespace stripefold {

class parity_stream {
public:
    // pieces comes from coder.lay_out_parts; both must outlive the stream.
    parity_stream(const erasure_coder& coder, encoded_pieces& pieces) : coder_(coder), pieces_(pieces) {}

    // Computes the parity columns up to `columns` (those before it already
    // done are left as they are) and lets the senders waiting for them go.
    void compute_to(std::size_t columns);
    // Computes the rest, a stretch at a time.
    void compute_all();
    // The producer gives up: every waiter, now and later, throws
    // wirelay::NetException instead of sending bytes never written.
    void abandon();

    // Waits until the first `columns` bytes of every parity shard are final.
    void wait_for(std::size_t columns);

    std::size_t shard_bytes() const { return pieces_.shard_bytes; }

private:
    // Small enough that the first sender starts soon, large enough that
    // waking senders costs nothing next to the encoding.
    static constexpr std::size_t STRETCH = std::size_t{256} << 10;

    const erasure_coder& coder_;
    encoded_pieces& pieces_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t done_ = 0;  // columns final; written only by the producer
    bool abandoned_ = false;
};

}  // namespace stripefold
