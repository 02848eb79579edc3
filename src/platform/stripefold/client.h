#pragma once
// stripefold::client — reads and writes whole objects across the nodes of a
// cluster as erasure-coded pieces, and takes the cluster's named leases.
//
// Placement: piece i of group g goes to node (g + i) mod N, N being the
// length of the node list. A store asks a quorum of max(k, N - k + 1) nodes
// for the group's version, writes the new version's pieces to every
// reachable node in parallel and succeeds when at least store_minimum()
// pieces are stored; it throws when fewer nodes answer or fewer pieces
// land, before anything is overwritten in the first case. A small object this client wrote
// before is written at once under the next version instead, and stands
// only when a quorum stored it and no node held a newer version (else it
// is planned and written again as above). A read asks every node not
// marked dead (when k > m, the nodes of the k data pieces first, and the
// others only when those do not agree on one version that rebuilds; a
// large object whose length the client knows is read as stretches of its
// data pieces over several connections at once, see set_read_stripes;
// large pieces are written the same way, see set_write_parts),
// rebuilds the newest version of which k sound pieces arrived (never
// combining pieces of different versions; a damaged piece is passed over),
// returns nothing when no node holds the group or the newest state is a
// removal, and throws when nodes hold pieces but too few of any version.
// Versions: see piece_format.h.
//
// The local node (set_local_node) is served from its store directly,
// without the network. Leases always go through the nodes' servers.
//
// Thread-safe once configured: set_local_node, set_options,
// set_read_stripes, set_write_parts and store_selector are set before the client is shared
// between threads.
// Network failures throw wirelay::NetException; bad arguments
// std::invalid_argument / std::length_error.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ombrel_export.h"
#include "platform/stripefold/block_store.h"
#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/handshake.h"
#include "platform/stripefold/node_link.h"

namespace stripefold {

struct OMBREL_API node_info {
    std::string host;
    int port = 0;
};

struct OMBREL_API cluster_status {
    std::size_t known = 0;               // nodes in the client's list
    std::size_t online = 0;              // nodes that answered
    std::vector<std::size_t> reached;    // their indices, ascending
    std::vector<bool> maintenance;       // per node: its maintenance flag (false when unreached)
    std::vector<std::uint64_t> boot_ids; // per node: its server's boot id (0 when unreached or local)
    // Nodes whose boot id differs from the one this client saw before: they
    // restarted since, even when no probe ever found them down.
    std::vector<std::size_t> restarted;
    // Nodes that answered with another node list than this client's
    // (node_list_digest): they place pieces and count quorums differently.
    std::vector<std::size_t> other_list;
};

// The digest of a node list, which every node and client of one cluster must
// share: the first 8 bytes (big-endian) of SHA-256 of "host:port\n" for each
// node, in order.
OMBREL_API std::uint64_t node_list_digest(const std::vector<node_info>& nodes);

// One live lease grant as a node reports it.
struct OMBREL_API lease_grant {
    std::string name;
    std::array<std::uint8_t, 16> holder{};
    std::chrono::milliseconds left{0};
    std::uint64_t fence = 0;
};

// A write's proof of its lease: the lease's key (client::lease_group_id of
// its name) and the number try_lock returned. key 0: unfenced.
struct OMBREL_API fence {
    std::uint64_t key = 0;
    std::uint64_t token = 0;
};

// The number of nodes that must answer (and grant) before a write, a
// removal or a lease can succeed: max(k, N - k + 1, N / 2 + 1), at most N.
// Every two such sets share a node, and every set of k nodes holding a
// write shares a node with one.
OMBREL_API std::size_t write_quorum(std::size_t data_shards, std::size_t nodes);

// The number of pieces of a new version that must land before a store is
// acknowledged: max(k, m + 1), at most k + m. k make it readable; m + 1
// leave at most k - 1 pieces of any older version in place, so no reader
// can rebuild an older version while some new pieces are out of reach.
// With a write quorum of q nodes reachable, at least q - (N - (k + m)) >=
// m + 1 placed nodes answered, so a store the quorum lets through can
// always meet it (N >= k + m).
OMBREL_API std::size_t store_minimum(std::size_t data_shards, std::size_t parity_shards);

struct OMBREL_API rebalance_result {
    std::size_t moved = 0;    // groups whose missing or stale pieces were rewritten
    std::size_t checked = 0;  // groups examined
    std::size_t failed = 0;   // groups that needed work but could not be rebuilt
};

class parity_stream;

class OMBREL_API client {
public:
    using options = link_options;

    client(std::size_t data_shards, std::size_t parity_shards, std::vector<node_info> nodes, credentials cred);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Which store of each node the object operations address (0 data, 1 sessions).
    std::uint8_t store_selector = 0;

    void set_options(const options& opt);
    options get_options() const;
    void set_local_node(std::size_t index, std::shared_ptr<block_store> store);
    // Large objects are read in stretches of their data pieces over several
    // connections at once: this many per piece, or 0 (the default) for about
    // as many streams as the machine has cores.
    void set_read_stripes(std::size_t per_piece) { read_stripes_ = per_piece; }
    // Large pieces are written as parts over several connections at once
    // (the node puts them together): this many per piece (1: whole), or 0
    // (the default) for about one stream per core at each end.
    void set_write_parts(std::size_t per_piece) { write_parts_ = per_piece; }
    // Opens the connections to every node now; failures are ignored.
    void warmup();

    void store(std::uint64_t group, const std::uint8_t* data, std::size_t length, const fence& f = {});
    void store(std::uint64_t group, std::span<const std::uint8_t> data, const fence& f = {}) {
        store(group, data.data(), data.size(), f);
    }
    // Stores the object made of `parts` laid end to end; the parts are sent
    // from where they lie, never joined in memory.
    void store(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts, const fence& f = {});
    // The object, empty when absent (an object of 0 bytes also reads as empty).
    bytes retrieve(std::uint64_t group);
    // The same, telling an absent group from an empty object.
    std::optional<bytes> find(std::uint64_t group);
    // The first min(n, length) bytes of what find() would return, reading
    // little more than those from the nodes when the first data piece of
    // the newest whole version is reachable (a full read otherwise). Same
    // absent / error rules as find().
    std::optional<bytes> read_prefix(std::uint64_t group, std::size_t n);
    void remove(std::uint64_t group, const fence& f = {});

    // A store under a lease this client holds: `lease` is its name, `ttl`
    // its time-to-live and `number` its fencing number (try_lock), raised
    // here when the lease's number moved. After the pieces are sent, the
    // lease is renewed: the store counts only when a quorum renews it at the
    // number the pieces carried, so no other holder can have held it
    // meanwhile (lease_table.h). When too few pieces landed because nodes
    // outside the quorum refused them (a contender raised their numbers),
    // the store is made again under the renewed number. Throws like store(),
    // and when the lease ran out meanwhile.
    void store_leased(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts,
                      std::string_view lease, std::chrono::milliseconds ttl, std::uint64_t& number);
    void store_leased(std::uint64_t group, std::span<const std::uint8_t> data, std::string_view lease,
                      std::chrono::milliseconds ttl, std::uint64_t& number) {
        const std::span<const std::uint8_t> one[] = {data};
        store_leased(group, one, lease, ttl, number);
    }
    // Test seam: called with the group at the start of every store_leased,
    // after the caller proved its lease and before the version is planned
    // and the pieces are sent. Empty: none.
    void set_leased_store_hook(std::function<void(std::uint64_t group)> hook);
    // Test seam: called with the group in every store after its version is
    // planned and before its pieces are sent. Empty: none.
    void set_planned_store_hook(std::function<void(std::uint64_t group)> hook);
    // Test seam: called with the group in a large store once its pieces
    // are on their way and before the rest of its parity is computed (the
    // parity pieces' senders wait for it meanwhile). Empty: none.
    void set_parity_hook(std::function<void(std::uint64_t group)> hook);

    // Probes every node (dead marks and back-off ignored); a node that
    // answers loses its dead mark.
    cluster_status get_cluster_status();
    // Skips the node in later operations until a status probe reaches it.
    void mark_node_dead(std::size_t index);
    // The groups (store_selector) with pieces on the node; false when it
    // cannot be asked.
    bool list_groups_on_node(std::size_t index, std::vector<std::uint64_t>& ids);
    // Every piece and tombstone (with its version) the node holds for the
    // store_selector; false when it cannot be asked.
    bool list_entries(std::size_t node, std::vector<piece_entry>& out);
    // The node that holds piece `index` of `group`.
    std::size_t placement(std::uint64_t group, std::size_t index) const {
        return (group % nodes_.size() + index) % nodes_.size();
    }
    std::size_t write_quorum() const { return stripefold::write_quorum(coder_.data_shards(), nodes_.size()); }
    std::size_t store_minimum() const {
        return stripefold::store_minimum(coder_.data_shards(), coder_.parity_shards());
    }
    // A named lease granted by a majority of all nodes, held until released
    // or until ttl passes without a renewal (calling try_lock again renews).
    // The lease's fencing number goes to *fence_out when granted: it is higher
    // than that of every earlier holder of the name.
    // *answered_out: how many nodes answered the request at all (granting
    // or not), so a caller tells "held by another" from "too few nodes".
    bool try_lock(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t* fence_out = nullptr,
                  std::size_t* answered_out = nullptr);
    bool try_lock(std::string_view name, unsigned ttl_seconds) {
        return try_lock(name, std::chrono::milliseconds(std::chrono::seconds(ttl_seconds)));
    }
    void release_lock(std::string_view name);
    // The grants a node holds now; false when it cannot be asked.
    bool list_leases(std::size_t node, std::vector<lease_grant>& out);
    // This client's holder token in lease grants.
    const std::array<std::uint8_t, 16>& holder() const { return holder_; }
    // The scrub lock: the lease named SCRUB_LOCK_NAME.
    static constexpr const char* SCRUB_LOCK_NAME = "stripefold/scrub";
    bool try_scrub_lock(unsigned ttl_seconds) { return try_lock(SCRUB_LOCK_NAME, ttl_seconds); }
    bool try_scrub_lock(std::chrono::milliseconds ttl) { return try_lock(SCRUB_LOCK_NAME, ttl); }
    void release_scrub_lock() { release_lock(SCRUB_LOCK_NAME); }
    // A lease's group id: first 8 bytes (big-endian) of SHA-256 of its name.
    // No data is ever stored under it.
    static std::uint64_t lease_group_id(std::string_view name);
    static std::uint64_t scrub_lock_group_id() { return lease_group_id(SCRUB_LOCK_NAME); }

    // Asks every node to compact its store; the number that did.
    std::size_t vacuum_all_nodes();
    // Restores every group's full placement: missing or stale pieces are
    // rebuilt and written, removals are carried to nodes that missed them.
    rebalance_result rebalance();

    std::size_t node_count() const { return nodes_.size(); }
    std::size_t data_shards() const { return coder_.data_shards(); }
    std::size_t parity_shards() const { return coder_.parity_shards(); }

private:
    struct node_reply;
    struct resolved;
    using node_job = std::function<void(std::size_t)>;

    // Runs job(i) for every listed node in parallel; errors[i] holds the
    // failure text of node i (empty on success).
    std::vector<std::string> for_nodes(const std::vector<std::size_t>& which, const node_job& job);
    // One small request to each listed node, with no hand-off between
    // threads: this thread sends every request on an idle connection, does
    // the local node's work (local(i) returns false for a node it leaves to
    // the network), then reads the replies in turn and hands each to
    // on_reply. Nodes without an idle connection go through for_nodes. The
    // spans request(i) fills must stay valid until exchange returns.
    // `meanwhile`, when given, runs once the requests are out, before any
    // reply is read (work that the round trip then hides).
    // errors[i] as for for_nodes.
    using request_fn = std::function<void(std::size_t, std::vector<std::span<const std::uint8_t>>&)>;
    using reply_fn = std::function<void(std::size_t, const std::vector<std::uint8_t>&)>;
    using local_fn = std::function<bool(std::size_t)>;
    std::vector<std::string> exchange(const std::vector<std::size_t>& which, const request_fn& request,
                                      const reply_fn& on_reply, const local_fn& local,
                                      const std::function<void()>& meanwhile = {});
    std::vector<std::size_t> live_nodes() const;
    std::vector<std::uint8_t> call(std::size_t node, std::span<const std::span<const std::uint8_t>> request,
                                   bool probe = false, const channel::send_gate& gate = {});
    std::vector<std::uint8_t> request_head(std::uint8_t kind) const;
    std::vector<std::uint8_t> put_request_head(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                                               const fence& f) const;
    std::size_t quorum() const;
    struct version_plan {
        std::uint64_t version = 0;           // the version to write
        std::uint64_t newest = 0;            // the highest version any node holds
        std::vector<std::size_t> reachable;  // nodes that answered
    };
    // `meanwhile` as for exchange: it runs while the version requests are out.
    version_plan plan_version(std::uint64_t group, const char* what, const std::function<void()>& meanwhile = {});
    struct put_count {
        std::size_t stored = 0;      // pieces of this version now held
        std::size_t fenced = 0;      // pieces refused for an older fence
        std::uint64_t floor = 0;     // the highest number a refusing node admits
        std::size_t superseded = 0;  // pieces refused for a newer version held
        std::size_t accepting = 0;   // nodes that stored every piece sent to them
    };
    put_count store_once(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts, const fence& f,
                         std::string* error);
    std::string too_few_text(std::uint64_t group, const put_count& put, const std::string& error) const;
    struct lease_round {
        bool granted = false;
        std::uint64_t fence = 0;     // the lease's number when granted
        std::size_t answered = 0;    // nodes that answered
        std::size_t unchanged = 0;   // nodes that renewed it at `expected`
    };
    // try_lock's work: asks every live node, then raises the granting ones to
    // the highest number seen (and at least min_fence).
    lease_round lock_round(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t min_fence,
                           std::uint64_t expected);
    using piece_parts = std::vector<std::vector<std::span<const std::uint8_t>>>;
    // With `parity`, the parity pieces' bytes are still being computed:
    // this thread computes them while the pieces travel.
    put_count put_pieces(std::uint64_t group, std::uint64_t version, const piece_parts& pieces,
                         const std::vector<std::size_t>& nodes, const std::vector<std::vector<std::uint32_t>>& which,
                         const fence& f, std::string* error = nullptr, parity_stream* parity = nullptr);
    // Pieces read from the nodes, as views into the replies (or the local
    // store's answer) they arrived in.
    struct piece_view {
        std::uint32_t index = 0;
        std::uint64_t version = 0;
        bool tombstone = false;
        std::span<const std::uint8_t> data;
    };
    struct fetched {
        std::vector<std::vector<piece_view>> got;        // per node
        // per node; char, not bool: the fetch threads set their own
        // entries at once, and std::vector<bool> packs them into shared words
        std::vector<char> answered;
        std::vector<std::vector<std::uint8_t>> replies;  // per node: what the views point into
        std::vector<std::vector<stored_piece>> local;    // the same for the local node
        explicit fetched(std::size_t n) : got(n), answered(n, 0), replies(n), local(n) {}
    };
    // Asks the nodes for the group's pieces, adding their answers to `into`.
    void fetch(std::uint64_t group, const std::vector<std::size_t>& nodes, fetched& into);
    resolved resolve(std::uint64_t group, const fetched& f) const;

    // find()'s work.
    std::optional<bytes> read_object(std::uint64_t group);
    // A large object read in stretches of its data pieces over several
    // connections at once, straight into its buffer (striping.cpp);
    // nothing when that cannot give what reading the whole pieces of
    // data_nodes would (the caller then does that).
    std::optional<bytes> read_striped(std::uint64_t group, const std::vector<std::size_t>& data_nodes);
    // put_pieces for large pieces (striping.cpp): every piece goes from a
    // link's worker, whole or in parts each on a connection of its own,
    // while this thread computes the parity (when given); a piece whose node
    // refused a part goes again whole. local(i, index) stores a piece of the
    // local node (false: it goes through the network), on_reply counts a
    // PUT's reply and on_outcome a piece's outcome; errors as for for_nodes.
    using local_put = std::function<bool(std::size_t, std::uint32_t)>;
    using reply_counter = std::function<void(std::size_t, const std::vector<std::uint8_t>&)>;
    using outcome_counter = std::function<void(std::size_t, std::uint8_t, std::uint64_t)>;
    std::vector<std::string> put_large_pieces(std::uint64_t group, std::uint64_t version, const piece_parts& pieces,
                                              const std::vector<std::size_t>& targets,
                                              const std::vector<std::vector<std::uint32_t>>& which, const fence& f,
                                              parity_stream* parity, const local_put& local,
                                              const reply_counter& on_reply, const outcome_counter& on_outcome);
    // Where the parts of a piece of `piece_bytes` bytes start when each of
    // `pieces` pieces of a store goes to its node in parts over several
    // connections at once (striping.cpp): {0} alone when it goes whole.
    std::vector<std::size_t> part_offsets(std::size_t piece_bytes, std::size_t pieces) const;
    // Sends part `part` of a piece cut at `offsets` (striping.cpp); with
    // `parity`, the piece is a parity piece whose columns are still being
    // computed, in lanes that match the parts.
    struct part_reply {
        enum { held, final, refused } what = refused;  // refused: the node wants the piece whole
        std::uint8_t stored = 0;                        // final: as a PUT's reply
        std::uint64_t floor = 0;
    };
    part_reply put_part(std::size_t node, std::uint64_t group, std::uint32_t index, std::uint64_t version,
                        std::span<const std::span<const std::uint8_t>> piece, const fence& f,
                        const std::vector<std::size_t>& offsets, std::size_t part, parity_stream* parity);
    // Keeps the object length a group read or written has, for its next
    // read (striping.cpp); nothing, or a length too short to read in
    // stretches, forgets it.
    void remember_length(std::uint64_t group, std::optional<std::size_t> length);

    // Something this client last saw of each group, a hint a miss only
    // costs a round trip for: at most `capacity` groups are kept, and all
    // are forgotten when that many are.
    template <class T>
    class group_memo {
    public:
        explicit group_memo(std::size_t capacity) : capacity_(capacity) {}
        std::optional<T> get(std::uint64_t group) {
            std::lock_guard lock(mutex_);
            auto it = held_.find(group);
            if (it == held_.end()) return std::nullopt;
            return it->second;
        }
        // Nothing: the group is forgotten.
        void set(std::uint64_t group, std::optional<T> value) {
            std::lock_guard lock(mutex_);
            if (!value) {
                held_.erase(group);
                return;
            }
            if (held_.size() >= capacity_ && !held_.count(group)) held_.clear();
            held_[group] = *value;
        }

    private:
        std::mutex mutex_;
        std::unordered_map<std::uint64_t, T> held_;
        const std::size_t capacity_;
    };

    erasure_coder coder_;
    std::vector<node_info> nodes_;
    std::vector<std::unique_ptr<node_link>> links_;
    std::unique_ptr<std::atomic<bool>[]> dead_;
    std::size_t local_index_ = SIZE_MAX;
    std::shared_ptr<block_store> local_store_;
    std::array<std::uint8_t, 16> holder_{};
    std::unique_ptr<std::atomic<std::uint64_t>[]> boot_ids_;  // last boot id seen per node
    std::uint64_t list_digest_ = 0;                           // node_list_digest(nodes_)
    // Parity buffers of finished stores and reply buffers of finished
    // reads, for the next ones.
    std::mutex spare_mutex_;
    std::vector<std::vector<std::vector<std::uint8_t>>> spare_parity_;
    std::vector<std::vector<std::uint8_t>> spare_replies_;
    std::vector<std::uint8_t> take_reply_buffer();
    void give_back(std::vector<std::vector<std::uint8_t>>& buffers);
    // The version this client last wrote to a group: the next small store
    // of the group tries the following sequence at once (see store()).
    group_memo<std::uint64_t> written_{65536};
    // The object length this client last read or wrote, for large objects
    // only (remember_length).
    group_memo<std::size_t> lengths_{65536};
    std::atomic<std::size_t> striped_reads_{0};               // running now
    std::size_t read_stripes_ = 0;                            // set_read_stripes
    std::unique_ptr<std::atomic<bool>[]> no_range_;           // per node: it does not know RANGE
    std::atomic<std::size_t> striped_writes_{0};              // large stores running now
    std::size_t write_parts_ = 0;                             // set_write_parts
    std::unique_ptr<std::atomic<bool>[]> no_parts_;           // per node: it does not know PUT_PART
    mutable std::mutex options_mutex_;
    options options_;
    std::mutex hook_mutex_;
    std::function<void(std::uint64_t)> leased_store_hook_;
    std::function<void(std::uint64_t)> planned_store_hook_;
    std::function<void(std::uint64_t)> parity_hook_;
};

}  // namespace stripefold
