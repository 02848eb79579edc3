#pragma once
// stripefold::lease_table — one node's vote in the cluster's named leases,
// and the fencing numbers that keep a holder whose lease ran out from
// writing after a newer holder.
//
// A node grants a name to one holder (a 16-byte token chosen by the client)
// at a time, until the lease's time-to-live has passed on this node's
// monotonic clock. The holder renews by asking again; a release by anyone
// but the holder changes nothing. A client holds a lease when a quorum of
// nodes granted it (see client::try_lock).
//
// Fencing: every name has a number that only grows. A new grant raises it by
// one (and at least to the number the holder asks for); a renewal raises it
// to the number asked for. A write that carries a fence (the lease's key and
// its number) is refused when the number is below either
//  - the name's number on this node: the newest grant this node made, or
//  - the highest number this node accepted for that group before;
// and when its number is this node's newest grant but that grant has run
// out here (or was released): its holder no longer holds it.
//
// Why the grant and not only the group's writes: a holder A can be stopped
// after it proved its lease and before its pieces leave (a pause, a debugger,
// a slow disk). When its lease runs out, the next holder B is granted by a
// quorum of q >= N - k + 1 nodes (client.h, write_quorum), each of which now
// has a number above A's and refuses A, whether or not B has written there
// yet. A can land pieces on at most N - q <= k - 1 nodes: never the k a read
// needs, for any k, m and N >= k + m (N > k + m and m >= k included). When no
// one took the lease after A, A's own quorum of grantors refuses it once the
// grant ran out on their clocks, whatever A's clock says, with the same
// bound. Each write's version carries a tag of its own (piece_format.h), so
// those pieces are not combined with B's either (unless both drew the same
// 24-bit tag at the same sequence).
//
// A contender that missed the quorum also raises the number on the nodes
// that granted it (nodes where the holder's grant is missing or ran out), so
// the legitimate holder can meet a refusal too. The refusal names the
// node's number; the holder renews with that number as its lowest
// (client::store_leased) and stores again. A store counts only when, after
// its pieces landed, a quorum still renews the holder's lease at an
// unchanged number: a holder granted meanwhile raised every node of its own
// quorum above that number, and two quorums share a node, so none can have
// held the lease while the pieces were sent.
//
// With a state file (set_state_file), grants, numbers and the groups'
// accepted numbers survive a restart: a reloaded grant counts as live for
// its whole time-to-live from the moment of loading, so a restarted node
// never hands out a lease that another holder may still have. Thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace stripefold {

class lease_table {
public:
    using holder_id = std::array<std::uint8_t, 16>;
    using clock = std::chrono::steady_clock;

    struct grant {
        bool granted = false;
        std::uint64_t fence = 0;  // the name's number after the request
    };

    // Loads the state kept in `path` (a missing file is an empty state) and
    // keeps every later change there. Throws std::runtime_error when the
    // file exists but cannot be read or is damaged.
    void set_state_file(const std::string& path, clock::time_point now = clock::now());

    // Grants or renews; not granted while another holder's lease is live.
    grant acquire(const std::string& name, const holder_id& holder, std::chrono::milliseconds ttl,
                  std::uint64_t min_fence = 0, clock::time_point now = clock::now());
    // True when the holder's lease existed and is now gone.
    bool release(const std::string& name, const holder_id& holder, clock::time_point now = clock::now());

    // Whether a write of `group` fenced at number `fence` by the lease whose
    // key is `key` (lease_key of its name) may land; an admitted number
    // becomes the group's lowest admissible one. key 0: unfenced, always
    // admitted. A refused write learns the lowest number this node would
    // admit in *floor.
    bool admit(std::uint64_t key, std::uint64_t group, std::uint64_t fence, std::uint64_t* floor = nullptr,
               clock::time_point now = clock::now());

    struct live_grant {
        std::string name;
        holder_id holder{};
        std::chrono::milliseconds left{0};
        std::uint64_t fence = 0;
    };
    // Every grant still live, by name.
    std::vector<live_grant> live(clock::time_point now = clock::now());

    // The name's current number (0 when never granted).
    std::uint64_t fence_of(const std::string& name);

    // The key a lease name is known by in fenced writes: the first 8 bytes
    // (big-endian) of SHA-256 of the name; client::lease_group_id is this.
    static std::uint64_t lease_key(std::string_view name);

private:
    struct lease {
        holder_id holder{};
        clock::time_point expires;
        std::chrono::milliseconds ttl{0};
    };
    void drop_expired(clock::time_point now);
    void save_locked(bool sync);

    std::mutex mutex_;
    std::map<std::string, lease> leases_;
    std::map<std::string, std::uint64_t> fences_;        // name -> number
    struct keyed {
        std::string name;
        std::uint64_t fence = 0;  // the name's number
    };
    std::map<std::uint64_t, keyed> keys_;  // lease_key(name) -> name and number
    std::map<std::uint64_t, std::uint64_t> group_fences_;
    std::string path_;
};

}  // namespace stripefold
