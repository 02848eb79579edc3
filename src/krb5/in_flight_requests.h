#pragma once
// InFlightRequests — the requests a KDC is answering right now, known by
// their exact bytes.
//
// A client that hears nothing for a while sends the same request again: MIT
// clients resend on UDP after a second, and try the same bytes over TCP
// next. Answered on its own, such a copy meets the replay cache and sends
// the client "Request is a replay" ahead of the first request's answer. A
// copy that comes while the first is being answered is instead given that
// answer (on TCP, whose client waits on that connection) or no answer at all
// (on UDP, where the first's reply goes to the same client). A copy that
// comes after the first was answered is a new request, as before, so a
// replay is still refused.
//
// Only requests under way are held (at most one per serving thread), so
// the table stays small whatever is sent to it. Thread-safe.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace ombrel {

class InFlightRequests {
    struct Entry;

public:
    using Bytes = std::vector<std::uint8_t>;

    // One request's turn: either the first copy (answer it, then publish the
    // reply) or a copy of one under way (wait for the first's reply).
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        bool first() const { return first_; }
        // The first copy's reply, for the copies waiting on it; from now on
        // the same bytes are a new request.
        void publish(const Bytes& reply);
        // A copy: the first's reply once it is published, or nothing when
        // it was not within `limit` (then the copy is answered on its own).
        std::optional<Bytes> waitForFirst(std::chrono::milliseconds limit);

    private:
        friend class InFlightRequests;
        Turn(InFlightRequests& table, std::size_t shard, std::shared_ptr<Entry> entry, bool first)
            : table_(&table), shard_(shard), entry_(std::move(entry)), first_(first) {}
        InFlightRequests* table_;
        std::size_t shard_;
        std::shared_ptr<Entry> entry_;
        bool first_;
    };

    // The bytes of a first copy must stay as they are until its turn ends
    // (publish() or its destruction).
    Turn enter(std::span<const std::uint8_t> request);

private:
    struct Entry {
        // The first copy's own bytes: it is taken out of the table before
        // its answer() returns, so they outlive every comparison with them.
        std::span<const std::uint8_t> request;
        bool done = false;
        Bytes reply;
        std::condition_variable published;
    };
    struct Shard {
        std::mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries;
    };
    static constexpr std::size_t SHARDS = 16;
    // Takes the entry out of the table and wakes its copies, with the reply
    // (or none: they go on alone). Once only.
    void leave(std::size_t shard, const std::shared_ptr<Entry>& entry, const Bytes* reply);
    std::array<Shard, SHARDS> shards_;
};

}  // namespace ombrel
