#pragma once
// stripefold::lease_table — one node's vote in the cluster's named leases.
//
// A node grants a name to one holder (a 16-byte token chosen by the client)
// at a time, until the lease's time-to-live has passed on this node's
// monotonic clock. The holder renews by asking again; a release by anyone
// but the holder changes nothing. A client holds a lease when a majority of
// nodes granted it (see client::try_lock). Leases live in memory: a node
// that restarts forgets its grants. Thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace stripefold {

class lease_table {
public:
    using holder_id = std::array<std::uint8_t, 16>;
    using clock = std::chrono::steady_clock;

    // Grants or renews; false while another holder's lease is live.
    bool acquire(const std::string& name, const holder_id& holder, std::chrono::milliseconds ttl,
                 clock::time_point now = clock::now());
    // True when the holder's lease existed and is now gone.
    bool release(const std::string& name, const holder_id& holder, clock::time_point now = clock::now());

private:
    struct lease {
        holder_id holder{};
        clock::time_point expires;
    };
    void drop_expired(clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, lease> leases_;
};

}  // namespace stripefold
