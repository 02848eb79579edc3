#pragma once
// ReplayCache — remembers the authenticators a KDC accepted, so that the
// same one presented again within the clock skew is refused
// (KRB_AP_ERR_REPEAT). An authenticator is known by a SHA-256 digest of its
// client, ctime, cusec and checksum, so an exact replay of a TGS-REQ always
// collides while two genuine requests never do (their checksums cover
// different request bodies).
//
// Entries leave once their time is past (ctime + window), in the order they
// came (one whose time is past waits behind an earlier one whose time is not,
// which only keeps it a little longer: an authenticator that old fails the
// clock-skew check before it gets here); the cache holds at most `capacity`
// entries and, when full, forgets the oldest first. Each entry costs a hash
// set node and a queue slot. Thread-safe (one internal mutex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace ombrel {

class ReplayCache {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1u << 20;

    explicit ReplayCache(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

    // True the first time (and remembers it until `expires`), false when the
    // same authenticator was seen and has not expired. `now` drops expired
    // entries first.
    bool firstSeen(std::string_view client, std::int64_t ctime, std::uint32_t cusec,
                   std::span<const std::uint8_t> checksum, std::int64_t expires, std::int64_t now);

    std::size_t size() const;

private:
    using Digest = std::array<std::uint8_t, 32>;
    // A digest is already uniformly spread: its first bytes are its hash.
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<Digest, DigestHash> seen_;
    std::deque<std::pair<std::int64_t, Digest>> arrivals_;  // (expires, digest), oldest first
};

}  // namespace ombrel
