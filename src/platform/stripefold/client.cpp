/*
 * Keeps objects on a fixed list of nodes as k data and m parity pieces, each write under a version
 * above those it found. A store goes through store_once, which picks a version (from its own last
 * write or by plan_version), lays out the pieces and sends them with put_pieces. A read goes
 * through fetch, which collects pieces per node, and resolve, which picks the newest version that
 * can be rebuilt. Work for several nodes runs in for_nodes or exchange, which give back one error
 * text per node, so callers count answers against a quorum instead of failing on the first error.
 * Leases come from lock_round, whose numbers travel with fenced writes. Calls share the dead-node
 * marks, the last written versions and the pools of spare buffers.
 */
#include "platform/stripefold/client.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/diag/diag.h"
#include "platform/stripefold/crypto.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/parity_stream.h"
#include "platform/stripefold/piece_format.h"
#include "platform/stripefold/read_errors.h"
#include "platform/stripefold/lease_table.h"
#include "platform/wirelay/bytes.h"
#include "platform/wirelay/crypto/sha256.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::byte_reader;
using wirelay::byte_writer;
using wirelay::NetException;

// Outcome of weighing the fetched pieces of one group. The default, absent with version 0, is what
// a group no node holds gives; absent with a version means a removal was found. The text in why
// counts only for insufficient: it may also be left over from a newer damaged version when an
// older one decoded.
struct client::resolved {
    enum class state { absent, object, insufficient } what = state::absent;
    std::uint64_t version = 0;
    bytes data;
    std::string why;
};

namespace {

std::string group_text(std::uint64_t g) { return std::to_string(g); }

// The first reply byte is the status and, on a refusal, the rest is the node's message, which
// becomes the exception text. The reply must hold at least that one byte. The reader is given a
// span into reply, so callers keep the reply in a variable of their own while they parse it.
byte_reader ok_payload(const std::vector<std::uint8_t>& reply, const std::string& node) {
    if (static_cast<wire::status>(reply[0]) != wire::status::ok)
        throw NetException("stripefold: node " + node + " answered: " + std::string(reply.begin() + 1, reply.end()));
    return byte_reader(std::span(reply).subspan(1));
}

// The texts are indexed by node, so this is the error of the lowest-numbered failing node, not the
// earliest one in time. An empty text means that node did not fail.
std::string first_error(const std::vector<std::string>& errors) {
    for (const auto& e : errors)
        if (!e.empty()) return e;
    return "";
}

// One flag for the whole process: however many clients are made without credentials, the notice is
// emitted once.
std::once_flag unauthenticated_notice;

std::string fenced_text(std::uint64_t group) {
    return "stripefold: a write of group " + group_text(group) +
           " was refused: its write lease had run out before the pieces were stored (another writer may hold it now)";
}

// Requests up to this size go out from the calling thread (see exchange).
constexpr std::size_t INLINE_REQUEST_BYTES = std::size_t{256} << 10;

// Parity columns computed during a store's version round trip (about what
// the round trip hides); the rest is computed while the pieces travel.
constexpr std::size_t FIRST_PARITY_STRETCH = std::size_t{256} << 10;

// Reply buffers of reads kept between reads, at most this many and bytes.
constexpr std::size_t SPARE_REPLIES = 16;
constexpr std::size_t SPARE_REPLY_BYTES = std::size_t{128} << 20;

// Parity buffers kept between stores, at most this many bytes per client.
constexpr std::size_t SPARE_PARITY_BYTES = std::size_t{128} << 20;

// One piece of a version as seen by a reader: its stored index, its whole
// size and its first bytes (at least the header when it has one).
struct piece_probe {
    std::uint32_t index;
    std::uint64_t size;
    // Either the whole piece (resolve) or just the prefix a node sent back (read_prefix). That is
    // why the stored size is a field of its own: the length check needs the size on the node, not
    // the number of bytes at hand.
    std::span<const std::uint8_t> start;
};

// Of the pieces of one version, those a rebuild uses: each whole by itself
// (its header names this code and its stored index, and its shard has the
// size its object length gives), of several object lengths the one most
// of them carry, one piece per index. A damaged piece is passed over, so
// the others can still rebuild the version. Positions in `pieces`; fewer
// than k distinct ones when the version cannot be rebuilt.
std::vector<std::size_t> usable_pieces(const std::vector<piece_probe>& pieces, std::size_t k, std::size_t m) {
    // Pieces are grouped by the object length in their header, since pieces of one version that
    // disagree on the length cannot be decoded together. With k = 3, four pieces saying 1200 and
    // one saying 900 give the four.
    std::map<std::uint32_t, std::vector<std::size_t>> by_length;
    std::vector<bool> taken(k + m, false);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        // The index is checked first because it is used to look into taken, which has k + m
        // entries. The test on start keeps read_piece_header from reading past a prefix shorter
        // than a header.
        if (p.index >= k + m || taken[p.index] || p.size < PIECE_HEADER_SIZE || p.start.size() < PIECE_HEADER_SIZE)
            continue;
        const piece_header h = read_piece_header(p.start.data());
        if (h.format != PIECE_FORMAT || h.data_shards != k || h.parity_shards != m || h.index != p.index ||
            p.size != PIECE_HEADER_SIZE + shard_size(h.length, k))
            continue;
        // Marked only after the piece has passed the checks, so a damaged copy of an index does
        // not shut out a good copy that comes later in the list.
        taken[p.index] = true;
        by_length[h.length].push_back(i);
    }
    std::vector<std::size_t> best;
    // The map runs from the shortest length up and only a strictly larger set replaces the best,
    // so a tie goes to the shorter length. Moving the set out is fine because each entry is
    // visited once.
    for (auto& [length, which] : by_length)
        if (which.size() > best.size()) best = std::move(which);
    return best;
}

}  // namespace

// Hashes the text "host:port" plus a newline for each node and keeps the first eight bytes of the
// SHA-256. The order of the list counts as much as its contents: a piece's node is computed from
// positions in the list, so the same nodes in another order would place pieces elsewhere and must
// give another digest.
std::uint64_t node_list_digest(const std::vector<node_info>& nodes) {
    std::string text;
    for (const auto& n : nodes) text += n.host + ":" + std::to_string(n.port) + "\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return wirelay::first_u64_be(wirelay::sha256_hash({bytes, text.size()}));
}

// Takes the largest of three needs, capped at n: k nodes, so that enough can hold pieces; n - k +
// 1, so that a quorum meets any k nodes; and n / 2 + 1, so that two quorums share a node. With n =
// 6, k = 4 gives max(4, 3, 4) = 4 and k = 2 gives max(2, 5, 4) = 5. With n = 3 and k = 4 the cap
// gives 3.
std::size_t write_quorum(std::size_t k, std::size_t n) {
    std::size_t q = std::max({k, n >= k ? n - k + 1 : std::size_t{1}, n / 2 + 1});
    return std::min(q, n);
}

// At least k pieces are needed to rebuild the object, and m + 1 leave at most k - 1 of the k + m
// places untouched, too few for an older version to be rebuilt from them. With k = 4 and m = 2
// that is max(4, 3) = 4 of 6; with k = 2 and m = 3 it is max(2, 4) = 4 of 5.
std::size_t store_minimum(std::size_t k, std::size_t m) { return std::min(std::max(k, m + 1), k + m); }

// Members are initialized in the order the class declares them, so nodes_ has to be declared
// before the arrays sized from it. Those arrays and links_ run parallel to nodes_: one index names
// the same node in all of them.
client::client(std::size_t data_shards, std::size_t parity_shards, std::vector<node_info> nodes, credentials cred)
    : coder_(data_shards, parity_shards), nodes_(std::move(nodes)),
      dead_(std::make_unique<std::atomic<bool>[]>(nodes_.size())),
      boot_ids_(std::make_unique<std::atomic<std::uint64_t>[]>(nodes_.size())),
      no_range_(std::make_unique<std::atomic<bool>[]>(nodes_.size())),
      no_parts_(std::make_unique<std::atomic<bool>[]>(nodes_.size())) {
    for (const auto& n : nodes_) links_.push_back(std::make_unique<node_link>(n.host, n.port, cred));
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // A node starts out as live and is left out only after mark_node_dead. A boot id of 0
        // stands for "none seen yet", which get_cluster_status relies on to tell a first sighting
        // from a restart.
        dead_[i] = false;
        boot_ids_[i] = 0;
        no_range_[i] = false;
        no_parts_[i] = false;
    }
    // The random holder id goes into each lock and unlock request, so two clients are separate
    // lease holders even within one process, and a renewal is recognised by coming from the same
    // client object.
    wirelay::random_bytes(holder_);
    list_digest_ = node_list_digest(nodes_);
    wirelay::secure_zero(cred.secret);  // each link keeps (and wipes) its own copy
    if (cred.empty())
        std::call_once(unauthenticated_notice, [] {
            ombrel::diag::emit("stripefold",
                       "stripefold: cluster client has no credentials; traffic is neither authenticated nor sealed");
        });
}

client::~client() = default;

void client::set_options(const options& opt) {
    std::lock_guard lock(options_mutex_);
    options_ = opt;
}

// Hands out a copy taken under the lock. exchange takes one copy for both its sending and its
// receiving half, so a set_options in between affects later calls, not an exchange already under
// way.
client::options client::get_options() const {
    std::lock_guard lock(options_mutex_);
    return options_;
}

// The shortcuts to the local store test both the index and the pointer, so passing a null store
// sends that node's requests over its link again. A bad index throws before either field changes.
void client::set_local_node(std::size_t index, std::shared_ptr<block_store> store) {
    if (index >= nodes_.size()) throw std::invalid_argument("stripefold: local node index out of range");
    local_index_ = index;
    local_store_ = std::move(store);
}

// A snapshot: a node may be marked dead or live again by another thread right after. Callers
// therefore still have to cope with a listed node that fails.
std::vector<std::size_t> client::live_nodes() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!dead_[i]) out.push_back(i);
    return out;
}

std::size_t client::quorum() const { return write_quorum(); }

std::vector<std::uint8_t> client::request_head(std::uint8_t kind) const { return {kind, store_selector}; }

// Writes the fixed front of a put request, 38 bytes: the 2 of request_head, then group (8), index
// (4), version (8), fence key (8) and fence token (8). The piece's own bytes follow as further
// parts. A key of 0 marks an unfenced write, and both fence fields are sent even then, so the
// piece starts at the same offset in either case.
std::vector<std::uint8_t> client::put_request_head(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                                                   const fence& f) const {
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::put));
    byte_writer w(head);
    w.u64(group);
    w.u32(index);
    w.u64(version);
    w.u64(f.key);
    w.u64(f.token);
    return head;
}

std::vector<std::uint8_t> client::call(std::size_t node, std::span<const std::span<const std::uint8_t>> request,
                                       bool probe, const channel::send_gate& gate) {
    return links_[node]->call(request, get_options(), probe, gate);
}

// Runs job once for each listed node and returns when all have ended. The jobs run side by side on
// several threads, so a job may write only to slots of its own node, as the errors vector does
// here, or must lock or use atomics for anything shared. An exception from a job becomes that
// node's text and does not stop the others.
std::vector<std::string> client::for_nodes(const std::vector<std::size_t>& which, const node_job& job) {
    std::vector<std::string> errors(nodes_.size());
    auto run = [&](std::size_t i) {
        try {
            job(i);
        } catch (const std::exception& e) {
            // An empty text means success to the callers, so an exception without a message must
            // be given one.
            errors[i] = *e.what() ? e.what() : "failed";
        } catch (...) {
            errors[i] = "unknown error";
        }
    };
    // Remote nodes go to their links' workers; the calling thread serves
    // the local node, or else the last remote one itself.
    std::vector<std::future<void>> pending;
    // SIZE_MAX means no node has been picked for the calling thread. For nodes 0, 1 and 2 with 1
    // local, 0 and 2 go to workers and 1 runs here; with no local node, 2 runs here.
    std::size_t inline_node = SIZE_MAX;
    for (std::size_t i : which) {
        if (i == local_index_ && local_store_) inline_node = i;
    }
    if (inline_node == SIZE_MAX && !which.empty()) inline_node = which.back();
    for (std::size_t i : which)
        if (i != inline_node) pending.push_back(links_[i]->submit([&run, i] { run(i); }));
    // Done after the submits, so the remote nodes are already working meanwhile. The waits that
    // follow are also needed for lifetime: the submitted tasks refer to run, job and errors, which
    // are gone once this method returns.
    if (inline_node != SIZE_MAX) run(inline_node);
    for (auto& f : pending) f.get();
    return errors;
}

// Sends to the remote nodes from the calling thread first and collects the replies afterwards, so
// small requests overlap without a thread each. Nodes whose link cannot start at once, and local
// nodes whose local() returns false, go through for_nodes instead. There on_reply may run on
// several threads at a time, so it needs the same care as a job of for_nodes.
std::vector<std::string> client::exchange(const std::vector<std::size_t>& which, const request_fn& request,
                                          const reply_fn& on_reply, const local_fn& local,
                                          const std::function<void()>& meanwhile) {
    std::vector<std::string> errors(nodes_.size());
    auto guarded = [&](std::size_t i, auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            errors[i] = *e.what() ? e.what() : "failed";
        } catch (...) {
            errors[i] = "unknown error";
        }
    };
    const auto opt = get_options();
    // What request() puts here must stay valid until the reply is in: the parts are used by start
    // and again by finish, or by call for the nodes that go through for_nodes.
    std::vector<std::vector<std::span<const std::uint8_t>>> parts(nodes_.size());
    std::vector<std::unique_ptr<channel>> sent(nodes_.size());
    std::vector<std::size_t> locals, others;
    for (std::size_t i : which) {
        if (i == local_index_ && local_store_) {
            locals.push_back(i);
            continue;
        }
        request(i, parts[i]);
        sent[i] = links_[i]->start(parts[i], opt);
        if (!sent[i]) others.push_back(i);
    }
    // Runs when the requests are out and before any reply is read, so its time is hidden behind
    // the round trip. It is not guarded: an exception from it leaves exchange and drops the
    // channels still waiting for an answer.
    if (meanwhile) meanwhile();
    for (std::size_t i : locals) {
        bool done = false;
        guarded(i, [&] { done = local(i); });
        // False without an error means local() declined, and the request goes over the node's
        // link. A local() that threw is not tried a second time; its error stands.
        if (!done && errors[i].empty()) {
            request(i, parts[i]);
            others.push_back(i);
        }
    }
    if (!others.empty()) {
        auto more = for_nodes(others, [&](std::size_t i) { on_reply(i, call(i, parts[i])); });
        for (std::size_t i : others) errors[i] = std::move(more[i]);
    }
    // One buffer serves all the replies in turn, so on_reply must copy out what it wants to keep;
    // the next finish overwrites the bytes.
    std::vector<std::uint8_t> reply;
    for (std::size_t i : which) {
        if (!sent[i]) continue;
        guarded(i, [&] {
            links_[i]->finish(std::move(sent[i]), parts[i], opt, reply);
            on_reply(i, reply);
        });
    }
    return errors;
}

// Sends one status request to each live remote node and drops the errors, so an unreachable node
// neither fails the warm-up nor gets marked dead by it.
void client::warmup() {
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::status));
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(live_nodes(), [&](std::size_t i) {
        if (i != local_index_ || !local_store_) call(i, parts, true);
    });
}

// Asks the live nodes for their version of the group and picks one above the highest answer.
// Sequences 4, 5 and 5 give a new version with sequence 6. The result also lists the nodes that
// answered, which is where the caller then sends its pieces or its removal. meanwhile is run by
// exchange while the requests are travelling.
client::version_plan client::plan_version(std::uint64_t group, const char* what,
                                          const std::function<void()>& meanwhile) {
    version_plan plan;
    auto& reachable = plan.reachable;
    if (nodes_.empty()) throw NetException("stripefold: no nodes configured");
    const auto live = live_nodes();
    std::vector<std::uint64_t> seen(nodes_.size(), 0);
    std::vector<char> ok(nodes_.size(), 0);
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::version));
    byte_writer(head).u64(group);
    auto errors = exchange(
        live, [&](std::size_t, auto& parts) { parts.assign(1, head); },
        [&](std::size_t i, const std::vector<std::uint8_t>& reply) {
            seen[i] = ok_payload(reply, links_[i]->name()).u64();
            ok[i] = 1;
        },
        [&](std::size_t i) {
            seen[i] = local_store_->version(group);
            ok[i] = 1;
            return true;
        },
        meanwhile);
    reachable.clear();
    std::uint64_t newest = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (ok[i]) {
            // Only nodes that really answered count: an entry of 0 in seen could otherwise mean
            // either "holds nothing" or "did not reply".
            reachable.push_back(i);
            newest = std::max(newest, seen[i]);
        }
    // The quorum is what makes the maximum trustworthy as a lower bound: a quorum shares a node
    // with the quorum of any earlier write, so at least one of these answers knows of it. With
    // fewer answers a new version could end up below one already written.
    if (reachable.size() < quorum()) {
        std::string detail = first_error(errors);
        throw NetException("stripefold: cannot " + std::string(what) + " group " + group_text(group) + ": only " +
                           std::to_string(reachable.size()) + " of " + std::to_string(nodes_.size()) +
                           " nodes reachable, need " + std::to_string(quorum()) +
                           (detail.empty() ? "" : " (" + detail + ")"));
    }
    const std::uint64_t seq = version_sequence(newest) + 1;
    if (seq > MAX_VERSION_SEQUENCE) throw NetException("stripefold: version space of group exhausted");
    // Two writers that saw the same newest version pick the same sequence; the random tag keeps
    // their versions apart, so their pieces are not mixed when a reader groups them by version.
    // Zero is drawn again, so a version made here has a nonzero tag.
    std::uint64_t tag = 0;
    while (tag == 0) tag = wirelay::random_u64() & VERSION_TAG_MASK;
    plan.newest = newest;
    plan.version = make_version(seq, tag);
    return plan;
}


// Sends the pieces listed in which[i] to each node i that is also in nodes, and counts the
// outcomes per node. which is indexed by node and must cover the whole node list. It does not
// throw when too few pieces land: the caller compares the counts with its own minimum. parity,
// when given, is still being computed; without it the parity pieces must already be complete.
client::put_count client::put_pieces(std::uint64_t group, std::uint64_t version, const piece_parts& pieces,
                                     const std::vector<std::size_t>& nodes,
                                     const std::vector<std::vector<std::uint32_t>>& which, const fence& f,
                                     std::string* error, parity_stream* parity) {
    std::vector<std::size_t> targets;
    for (std::size_t i : nodes)
        if (!which[i].empty()) targets.push_back(i);
    std::vector<std::size_t> stored(nodes_.size(), 0), fenced(nodes_.size(), 0), superseded(nodes_.size(), 0);
    std::vector<std::uint64_t> floors(nodes_.size(), 0);
    std::mutex counting;  // pieces of one node may be sent side by side
    // Called from the links' workers as well as from this thread, hence the lock. The floor keeps
    // the highest lease number a refusing node named, so that one renewal to it satisfies all of
    // them.
    auto count = [&](std::size_t i, std::uint8_t outcome, std::uint64_t floor = 0) {
        std::lock_guard lock(counting);
        floors[i] = std::max(floors[i], floor);
        // Only pieces of this very version count: a piece refused as older
        // than the node's copy does not make this write readable.
        if (outcome == wire::PUT_STORED) ++stored[i];
        else if (outcome == wire::PUT_FENCED) ++fenced[i];
        else ++superseded[i];
    };
    // A fenced write goes through the node's server even for the local
    // node: the server holds the lease numbers it is checked against.
    const auto is_parity = [&](std::uint32_t index) { return parity && index >= coder_.data_shards(); };
    // Returns false when the piece has to go over the link: for another node, without a local
    // store, or for a fenced write.
    auto put_local = [&](std::size_t i, std::uint32_t index) {
        if (i != local_index_ || !local_store_ || f.key != 0) return false;
        // The local store reads the whole piece at once, with no gate, so a parity piece has to be
        // finished first. Data pieces are spans of the object and are complete from the start.
        if (is_parity(index)) parity->wait_for_all();
        count(i, local_store_->put_gather(group, index, version, pieces[index]) ? wire::PUT_STORED
                                                                                 : wire::PUT_SUPERSEDED);
        return true;
    };
    // A fenced refusal names the lowest number the node admits.
    auto count_reply = [&](std::size_t i, const std::vector<std::uint8_t>& reply) {
        auto r = ok_payload(reply, links_[i]->name());
        const std::uint8_t outcome = r.u8();
        // The number after a fenced outcome is optional; a reply that ends early counts with a
        // floor of 0, which raises nothing.
        count(i, outcome, outcome == wire::PUT_FENCED && r.remaining() >= 8 ? r.u64() : 0);
    };
    // Small pieces, one per node, are sent from this thread; large ones
    // from the links' workers, so that they travel in parallel
    // (put_large_pieces).
    bool small = true;
    // One node with two pieces, or one piece over 256 KiB, sends the whole write down the other
    // path. Six pieces on four nodes give two nodes a pair each, so such a layout does not use
    // exchange even for tiny objects. targets holds only nodes with pieces, so which[i][0] exists.
    for (std::size_t i : targets) {
        std::size_t bytes = 0;
        for (auto p : pieces[which[i][0]]) bytes += p.size();
        small = small && which[i].size() == 1 && bytes <= INLINE_REQUEST_BYTES;
    }
    std::vector<std::string> errors;
    if (small) {
        // exchange has no gate to hold back unfinished bytes, so all parity must be there before
        // the first request is built.
        if (parity) parity->compute_all();
        // One head per node, kept here because the request parts are spans into it until the reply
        // has been read.
        std::vector<std::vector<std::uint8_t>> heads(nodes_.size());
        errors = exchange(
            targets,
            [&](std::size_t i, auto& parts) {
                const std::uint32_t index = which[i][0];
                heads[i] = put_request_head(group, index, version, f);
                parts.assign(1, heads[i]);
                parts.insert(parts.end(), pieces[index].begin(), pieces[index].end());
            },
            [&](std::size_t i, const std::vector<std::uint8_t>& reply) { count_reply(i, reply); },
            [&](std::size_t i) { return put_local(i, which[i][0]); });
    } else {
        errors = put_large_pieces(group, version, pieces, targets, which, f, parity, put_local, count_reply, count);
    }
    put_count total;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        total.stored += stored[i];
        total.fenced += fenced[i];
        total.floor = std::max(total.floor, floors[i]);
        total.superseded += superseded[i];
        // Counts a node only if all its pieces were stored under this version. A node that took
        // one of its two pieces adds 1 to stored and nothing to accepting.
        if (!which[i].empty() && stored[i] == which[i].size()) ++total.accepting;
    }
    if (error) *error = first_error(errors);
    return total;
}

void client::store(std::uint64_t group, const std::uint8_t* data, std::size_t length, const fence& f) {
    if (length && !data) throw std::invalid_argument("stripefold: store without data");
    const std::span<const std::uint8_t> one[] = {std::span<const std::uint8_t>(data, length)};
    store(group, one, f);
}

// A single fenced refusal fails the store, even if enough other nodes took their pieces: the lease
// had passed on as far as that node knows. Pieces already stored stay where they are; nothing is
// rolled back.
void client::store(std::uint64_t group, std::span<const std::span<const std::uint8_t>> object, const fence& f) {
    std::string error;
    const auto put = store_once(group, object, f, &error);
    if (put.fenced > 0) throw NetException(fenced_text(group));
    if (put.stored < store_minimum()) throw NetException(too_few_text(group, put, error));
}

std::string client::too_few_text(std::uint64_t group, const put_count& put, const std::string& error) const {
    return "stripefold: store of group " + group_text(group) + " placed " + std::to_string(put.stored) + " of " +
           std::to_string(coder_.total_shards()) + " pieces, need " + std::to_string(store_minimum()) +
           (error.empty() ? "" : " (" + error + ")");
}

// Makes one store, possibly as two attempts: a quick one under a guessed version, then a planned
// one. Too few stored pieces or a fenced refusal come back as counts for store and store_leased to
// judge; oversized objects, null parts and a missing version quorum throw. The object's memory
// must stay unchanged until the return, since the data pieces point into it.
client::put_count client::store_once(std::uint64_t group, std::span<const std::span<const std::uint8_t>> object,
                                     const fence& f, std::string* error) {
    std::size_t length = 0;
    for (auto p : object) {
        if (p.size() && !p.data()) throw std::invalid_argument("stripefold: store without data");
        length += p.size();
    }
    // The piece header carries the object length in 32 bits, so 4294967295 bytes is the longest
    // length it can state.
    if (length > UINT32_MAX) throw std::length_error("stripefold: object longer than 4 GiB - 1 bytes");
    if (shard_size(length, coder_.data_shards()) + PIECE_HEADER_SIZE > wire::MAX_PIECE_BYTES)
        throw std::length_error("stripefold: object too large for " + std::to_string(coder_.data_shards()) +
                                " data shards");
    remember_length(group, length);
    // The pieces: the data pieces are spans of the object, the parity is
    // computed into a set of buffers kept from earlier stores.
    encoded_pieces encoded;
    std::optional<parity_stream> parity;
    // May be called again at no cost: the first call does the work and later ones return. The
    // quick attempt may have laid the pieces out already when the planned one starts, and both
    // send the same pieces under different versions.
    auto lay_out = [&] {
        if (parity) return;
        std::vector<std::vector<std::uint8_t>> reuse;
        {
            std::lock_guard lock(spare_mutex_);
            if (!spare_parity_.empty()) {
                reuse = std::move(spare_parity_.back());
                spare_parity_.pop_back();
            }
        }
        encoded = coder_.lay_out_parts(object, std::move(reuse));
        parity.emplace(coder_, encoded);
    };
    // Puts the parity buffers back into the pool on each way out, exceptions included. It is
    // declared after encoded so that its destructor runs while encoded still exists.
    struct give_back {
        client& self;
        encoded_pieces& e;
        ~give_back() {
            // A few sets are kept, together at most SPARE_PARITY_BYTES.
            if (e.parity.empty()) return;
            std::size_t held = 0;
            // Capacities are added up, not sizes, because they are the memory held. With 100 MiB
            // pooled, a set of 40 MiB would pass the 128 MiB limit and is freed with encoded
            // instead.
            for (const auto& p : e.parity) held += p.capacity();
            std::lock_guard lock(self.spare_mutex_);
            std::size_t pooled = 0;
            for (const auto& set : self.spare_parity_)
                for (const auto& p : set) pooled += p.capacity();
            if (self.spare_parity_.size() < 4 && pooled + held <= SPARE_PARITY_BYTES)
                self.spare_parity_.push_back(std::move(e.parity));
        }
    } recycle{*this, encoded};
    const std::size_t n = nodes_.size();
    std::vector<std::vector<std::uint32_t>> which(n);
    // Piece i goes to node (group % n + i) % n, so the starting node varies with the group. For
    // group 8 on 6 nodes, 8 % 6 = 2: piece 0 lands on node 2, piece 3 on node 5 and piece 4 on
    // node 0. rebalance computes the same places; the two must be changed together. With fewer
    // nodes than pieces the count wraps and nodes get several.
    for (std::uint32_t i = 0; i < coder_.total_shards(); ++i) which[(group % n + i) % n].push_back(i);

    // A small object this client wrote before goes out at once under the
    // sequence after its last write, the version check riding on the write:
    // it stands when a quorum of nodes stored their pieces and no node holds
    // a newer version (so the version is above everything a quorum holds,
    // as a planned one is). Otherwise the write is planned and made again
    // under a version above whatever this attempt left.
    const bool small = shard_size(length, coder_.data_shards()) <= INLINE_REQUEST_BYTES;
    // Large objects skip this attempt, since a wrong guess would cost sending all the pieces
    // twice.
    if (const auto last = written_.get(group); last && small) {
        lay_out();
        parity->compute_all();
        const std::uint64_t seq = version_sequence(*last) + 1;
        std::uint64_t tag = 0;
        while (tag == 0) tag = wirelay::random_u64() & VERSION_TAG_MASK;
        if (seq <= MAX_VERSION_SEQUENCE) {
            const std::uint64_t version = make_version(seq, tag);
            const auto put = put_pieces(group, version, encoded.parts, live_nodes(), which, f, error);
            // Planning again would not help here: the node refused the lease number, not the
            // version.
            if (put.fenced > 0) return put;
            // All three are needed. No superseded piece means no answering node holds something
            // newer, a quorum of accepting nodes lets later writers see this version, and the
            // minimum makes it readable. With k = 4, m = 2 and 6 nodes, four stored pieces on four
            // nodes pass.
            if (put.superseded == 0 && put.accepting >= quorum() && put.stored >= store_minimum()) {
                written_.set(group, version);
                return put;
            }
        }
    }
    // Forgotten before the planned attempt, so that if it throws or falls short the next store
    // asks the nodes again instead of guessing from an outdated version.
    written_.set(group, std::nullopt);
    // The parity's first stretch is computed while the version requests are
    // out, the rest while the pieces travel (put_pieces).
    const auto plan = plan_version(group, "store", [&] {
        lay_out();
        parity->compute_to(FIRST_PARITY_STRETCH);
    });
    lay_out();
    {
        std::function<void(std::uint64_t)> hook;
        {
            std::lock_guard lock(hook_mutex_);
            // Copied under the lock and called after it is released, so a hook may set hooks
            // itself or take long without blocking others.
            hook = planned_store_hook_;
        }
        if (hook) hook(group);
    }
    // Sent to the nodes that answered the version round, not to all live ones: the others have not
    // shown what they hold. The pieces may set off before the parity is complete; put_pieces gets
    // the stream to finish it.
    const auto put = put_pieces(group, plan.version, encoded.parts, plan.reachable, which, f, error, &*parity);
    if (put.fenced == 0 && put.stored >= store_minimum()) written_.set(group, plan.version);
    return put;
}

void client::set_leased_store_hook(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(hook_mutex_);
    leased_store_hook_ = std::move(hook);
}

void client::set_planned_store_hook(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(hook_mutex_);
    planned_store_hook_ = std::move(hook);
}

void client::set_parity_hook(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(hook_mutex_);
    parity_hook_ = std::move(hook);
}

// Stores under a lease and then proves that the lease lasted, by renewing it after the pieces were
// sent. number is read and written: it enters as the lease number the caller holds and leaves as
// the renewed one. When this throws, the write is not acknowledged, though some of its pieces may
// be on nodes.
void client::store_leased(std::uint64_t group, std::span<const std::span<const std::uint8_t>> object,
                          std::string_view lease, std::chrono::milliseconds ttl, std::uint64_t& number) {
    const std::uint64_t key = lease_group_id(lease);
    // A few rounds at most: a round is repeated only when nodes outside the
    // holder's quorum refused it for numbers that contenders raised there.
    constexpr int ROUNDS = 4;
    for (int round = 1;; ++round) {
        std::function<void(std::uint64_t)> hook;
        {
            std::lock_guard lock(hook_mutex_);
            hook = leased_store_hook_;
        }
        if (hook) hook(group);
        std::string error;
        const auto put = store_once(group, object, fence{key, number}, &error);
        // The lease must still be the one the pieces were sent under: a
        // quorum renews it at the same number (a fresh grant on any of them
        // would have raised it). Refusals name the numbers to renew to.
        const auto proof = lock_round(lease, ttl, put.floor, number);
        if (!proof.granted && proof.answered < write_quorum())
            throw NetException("stripefold: the write of group " + group_text(group) +
                               " is not acknowledged: its write lease could not be renewed after the pieces were "
                               "sent (" + std::to_string(proof.answered) + " of " + std::to_string(nodes_.size()) +
                               " nodes answered, need " + std::to_string(write_quorum()) + ")");
        // Holding a lease now is not enough: it could have run out, gone to another holder and
        // been granted to this client again. Then the number would have changed on a quorum, so
        // fewer than a quorum answer with the expected one.
        if (!proof.granted || proof.unchanged < write_quorum()) {
            if (put.fenced > 0) throw NetException(fenced_text(group));
            throw NetException("stripefold: the write lease of group " + group_text(group) +
                               " ran out while its pieces were sent and was granted anew since; the write is not "
                               "acknowledged");
        }
        number = proof.fence;
        if (put.stored >= store_minimum()) return;
        // Without a refusal the shortage comes from failed or superseded pieces, which a higher
        // lease number would not cure, so no further round is made.
        if (put.fenced == 0) throw NetException(too_few_text(group, put, error));
        if (round == ROUNDS) throw NetException(fenced_text(group));
    }
}

// Fills the slots of the asked nodes and leaves the others alone, so read_object can call it twice
// on the same object and weigh both rounds together. Errors are dropped; a caller sees them as
// answered[i] still being 0.
void client::fetch(std::uint64_t group, const std::vector<std::size_t>& nodes, fetched& into) {
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::get));
    byte_writer(head).u64(group);
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(nodes, [&](std::size_t i) {
        std::vector<piece_view> views;
        if (i == local_index_ && local_store_) {
            // The pieces are stored in into before views are made, because a view only points at
            // the bytes. The same goes for replies: into has to stay put and its buffers must not
            // be given back until decoding is done.
            into.local[i] = local_store_->get(group);
            for (const auto& p : into.local[i]) views.push_back({p.index, p.version, p.tombstone, p.data});
        } else {
            into.replies[i] = take_reply_buffer();
            links_[i]->call(parts, get_options(), into.replies[i]);
            auto r = ok_payload(into.replies[i], links_[i]->name());
            std::uint32_t count = r.u32();
            for (std::uint32_t c = 0; c < count; ++c) {
                piece_view p;
                p.index = r.u32();
                p.version = r.u64();
                p.tombstone = r.u8() != 0;
                auto len = r.u32();
                p.data = r.raw(len);
                views.push_back(p);
            }
        }
        // Set last, after the whole reply was parsed. A node whose reply breaks off midway leaves
        // neither views nor the answered mark, so none of its pieces are weighed.
        into.got[i] = std::move(views);
        into.answered[i] = 1;
    });
}

// A buffer from the pool keeps its old size and contents. That is useful here, since
// channel::receive zero-fills only past the size a buffer already has.
std::vector<std::uint8_t> client::take_reply_buffer() {
    std::lock_guard lock(spare_mutex_);
    if (spare_replies_.empty()) return {};
    auto b = std::move(spare_replies_.back());
    spare_replies_.pop_back();
    return b;
}

// Moves worthwhile buffers into the pool; the rest are freed with the caller's vector. No view
// into them may be used afterwards, as another read can take them at once.
void client::give_back(std::vector<std::vector<std::uint8_t>>& buffers) {
    std::lock_guard lock(spare_mutex_);
    std::size_t pooled = 0;
    for (const auto& b : spare_replies_) pooled += b.capacity();
    for (auto& b : buffers) {
        // Buffers under 64 KiB are not worth a slot. A buffer that does not fit is passed over
        // without ending the loop: with 120 MiB pooled, one of 10 MiB is skipped but a following
        // one of 4 MiB is still kept.
        if (b.capacity() < (std::size_t{64} << 10) || spare_replies_.size() >= SPARE_REPLIES ||
            pooled + b.capacity() > SPARE_REPLY_BYTES)
            continue;
        pooled += b.capacity();
        spare_replies_.push_back(std::move(b));
    }
}

// Goes through the versions from newest to oldest and stops at the first that settles the matter:
// a removal, or enough good pieces to decode. With k = 3, two pieces of version 9 and four of
// version 8 give version 8, so an unfinished write does not hide the one before it.
client::resolved client::resolve(std::uint64_t group, const fetched& f) const {
    resolved out;
    std::map<std::uint64_t, std::vector<const piece_view*>, std::greater<>> by_version;
    bool any_data = false;
    for (std::size_t i = 0; i < f.got.size(); ++i) {
        if (!f.answered[i]) continue;
        for (const auto& p : f.got[i]) {
            by_version[p.version].push_back(&p);
            any_data |= !p.tombstone;
        }
    }
    for (const auto& [version, pieces] : by_version) {
        // One tombstone is enough, and older versions are not looked at after it; otherwise pieces
        // left on nodes that missed the removal would bring the object back.
        if (std::any_of(pieces.begin(), pieces.end(), [](const piece_view* p) { return p->tombstone; })) {
            out.what = resolved::state::absent;
            out.version = version;
            return out;
        }
        std::vector<piece_probe> probes;
        for (const auto* p : pieces) probes.push_back({p->index, p->data.size(), p->data});
        std::vector<std::span<const std::uint8_t>> spans;
        for (std::size_t i : usable_pieces(probes, coder_.data_shards(), coder_.parity_shards()))
            spans.emplace_back(pieces[i]->data);
        if (spans.size() < coder_.data_shards()) {
            if (spans.size() < pieces.size() && out.why.empty())
                out.why = "pieces of group " + group_text(group) + " are damaged";
            continue;
        }
        try {
            out.data = coder_.decode(spans);
            out.what = resolved::state::object;
            out.version = version;
            return out;
        } catch (const std::exception& e) {
            out.why = e.what();
        }
    }
    // Pieces were seen but no version could be rebuilt, which must not pass for "no such group".
    // If nothing was seen, the result stays absent.
    if (any_data) {
        out.what = resolved::state::insufficient;
        if (out.why.empty())
            out.why = "fewer than " + std::to_string(coder_.data_shards()) +
                      " pieces of any version of group " + group_text(group) + " are reachable";
    }
    return out;
}

// Remembers the size found, or that there is none. When the read throws, what was remembered
// before stays as it is.
std::optional<bytes> client::find(std::uint64_t group) {
    auto found = read_object(group);
    remember_length(group, found ? std::optional<std::size_t>(found->size()) : std::nullopt);
    return found;
}

std::optional<bytes> client::read_object(std::uint64_t group) {
    auto live = live_nodes();
    if (live.empty()) throw NetException("stripefold: no node available to read group " + group_text(group));
    fetched f(nodes_.size());
    struct recycle {
        client& self;
        fetched& f;
        ~recycle() { self.give_back(f.replies); }
    } recycled{*this, f};
    // The nodes of the k data pieces first. Every k of the k + m nodes of
    // a group share a node when k > m, so any k nodes that hold a write
    // include one of these: when they all answer with pieces of one version
    // and those decode, no other node can hold a newer readable version or
    // a removal (a removal reaches a quorum, which shares a node with any
    // k), and that version is what asking every node would give. Otherwise
    // the other nodes are asked too and everything is weighed together.
    const std::size_t k = coder_.data_shards(), n = nodes_.size();
    std::vector<std::size_t> first;
    // Both conditions matter: n >= k + m puts each piece on its own node, and k > m makes any two
    // sets of k among k + m overlap. With k = 4 and m = 2, 4 + 4 > 6, so they do; with k = 2 and m
    // = 2 two writes could sit on separate pairs, and all live nodes are asked.
    bool fast = n >= coder_.total_shards() && k > coder_.parity_shards();
    for (std::size_t i = 0; fast && i < k; ++i) {
        const std::size_t node = placement(group, i);
        fast = !dead_[node];
        first.push_back(node);
    }
    if (fast) {
        if (auto striped = read_striped(group, first)) return striped;
        fetch(group, first, f);
        // Agreement means each of the k nodes answered with at least one piece, none is a
        // tombstone and all carry one version. Anything else, including one silent node, leads to
        // asking the rest.
        bool agree = true;
        std::optional<std::uint64_t> version;
        for (std::size_t i : first) {
            agree = agree && f.answered[i] && !f.got[i].empty();
            for (const auto& p : f.got[i]) {
                agree = agree && !p.tombstone && (!version || *version == p.version);
                version = p.version;
            }
        }
        if (agree) {
            auto r = resolve(group, f);
            // Pieces that agree on the version may still be damaged. Then nothing is returned yet,
            // and the parity nodes asked below can supply the replacements.
            if (r.what == resolved::state::object) return std::move(r.data);
        }
        std::vector<std::size_t> rest;
        for (std::size_t i : live)
            if (std::find(first.begin(), first.end(), i) == first.end()) rest.push_back(i);
        if (!rest.empty()) fetch(group, rest, f);
    } else {
        fetch(group, live, f);
    }
    // With no answer at all the group's state is unknown, so this throws instead of reporting the
    // group as absent.
    if (std::none_of(f.answered.begin(), f.answered.end(), [](char b) { return b != 0; }))
        throw NetException("stripefold: no node reachable to read group " + group_text(group));
    auto r = resolve(group, f);
    switch (r.what) {
    case resolved::state::object:
        return std::move(r.data);
    case resolved::state::insufficient:
        throw pieces_short_error("stripefold: cannot read group " + group_text(group) + ": " + r.why);
    case resolved::state::absent:
        break;
    }
    return std::nullopt;
}

// Avoids moving whole pieces: data piece 0 begins with the object's first bytes, so its header and
// n bytes are enough when the other nodes confirm which version is readable. The choice of version
// follows resolve, but from headers and sizes only.
std::optional<bytes> client::read_prefix(std::uint64_t group, std::size_t n) {
    auto live = live_nodes();
    if (live.empty()) throw NetException("stripefold: no node available to read group " + group_text(group));
    const std::size_t first_bytes = std::min(PIECE_HEADER_SIZE + n, wire::MAX_PIECE_BYTES);
    std::vector<std::vector<piece_head>> got(nodes_.size());
    std::vector<char> ok(nodes_.size(), 0);
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::heads));
    byte_writer w(head);
    w.u64(group);
    w.u32(static_cast<std::uint32_t>(PIECE_HEADER_SIZE));
    w.u32(static_cast<std::uint32_t>(first_bytes));
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(live, [&](std::size_t i) {
        if (i == local_index_ && local_store_) {
            got[i] = local_store_->get_heads(group, PIECE_HEADER_SIZE, first_bytes);
        } else {
            auto reply = call(i, parts);
            auto r = ok_payload(reply, links_[i]->name());
            std::uint32_t count = r.u32();
            std::vector<piece_head> heads;
            for (std::uint32_t c = 0; c < count; ++c) {
                piece_head h;
                h.index = r.u32();
                h.version = r.u64();
                h.tombstone = r.u8() != 0;
                // The size of the whole stored piece, not of the prefix that follows.
                // usable_pieces compares it with the length in the header, so a truncated piece
                // shows up without its bytes being fetched.
                h.size = r.u32();
                auto b = r.raw(r.u32());
                h.prefix.assign(b.begin(), b.end());
                heads.push_back(std::move(h));
            }
            got[i] = std::move(heads);
        }
        ok[i] = 1;
    });
    if (std::none_of(ok.begin(), ok.end(), [](char b) { return b != 0; }))
        throw NetException("stripefold: no node reachable to read group " + group_text(group));

    // The version find() would rebuild: the newest one of which k distinct
    // pieces are held and every piece passes the checks decoding makes.
    std::map<std::uint64_t, std::vector<const piece_head*>, std::greater<>> by_version;
    bool any_data = false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!ok[i]) continue;
        for (const auto& h : got[i]) {
            by_version[h.version].push_back(&h);
            any_data |= !h.tombstone;
        }
    }
    const std::size_t k = coder_.data_shards();
    for (const auto& [version, heads] : by_version) {
        if (std::any_of(heads.begin(), heads.end(), [](const piece_head* h) { return h->tombstone; }))
            return std::nullopt;
        std::vector<piece_probe> probes;
        for (const auto* h : heads) probes.push_back({h->index, h->size, h->prefix});
        const auto usable = usable_pieces(probes, k, coder_.parity_shards());
        if (usable.size() < k) continue;
        const piece_head* first = nullptr;
        for (std::size_t i : usable)
            if (heads[i]->index == 0) first = heads[i];
        // Any usable piece will do, as usable_pieces returns pieces that agree on the length.
        const std::uint32_t length = read_piece_header(heads[usable[0]]->prefix.data()).length;
        // A request longer than the object is cut to its length. Piece 0 can serve only what lies
        // within one shard: with shards of 250 bytes, the first 100 bytes of an object come from
        // it, while the first 300 reach into piece 1 and need the rebuild.
        const std::size_t want = std::min<std::size_t>(n, length);
        if (first && want <= shard_size(length, k) && first->prefix.size() >= PIECE_HEADER_SIZE + want)
            return bytes(first->prefix.begin() + PIECE_HEADER_SIZE,
                         first->prefix.begin() + static_cast<std::ptrdiff_t>(PIECE_HEADER_SIZE + want));
        // The first data piece is out of reach (or too short): rebuild.
        auto whole = find(group);
        // find() reads afresh, so it may return a newer version than the heads showed, or nothing
        // if the group was removed in between; either is passed on.
        if (whole && whole->size() > n) whole->resize(n);
        return whole;
    }
    if (any_data)
        throw pieces_short_error("stripefold: cannot read group " + group_text(group) + ": fewer than " +
                           std::to_string(k) + " pieces of any version of group " + group_text(group) +
                           " are reachable");
    return std::nullopt;
}

// An absent group and a stored empty object both come back as empty bytes. Callers that must tell
// them apart use find().
bytes client::retrieve(std::uint64_t group) {
    auto r = find(group);
    return r ? std::move(*r) : bytes{};
}

// Writes a tombstone under a new version to the nodes that answered, and succeeds once a quorum
// has it. What this client remembered of the group is dropped first, so a removal that fails
// halfway does not leave a version to guess from.
void client::remove(std::uint64_t group, const fence& f) {
    written_.set(group, std::nullopt);
    remember_length(group, std::nullopt);
    auto plan = plan_version(group, "remove");
    // Requires an answer from all nodes: a silent one might still hold pieces, and then a
    // tombstone has to be written although the others have nothing.
    if (plan.newest == 0 && plan.reachable.size() == nodes_.size()) return;  // nobody holds anything
    std::vector<char> acked(nodes_.size(), 0);
    std::atomic<std::size_t> fenced{0};
    auto send = [&](wire::kind kind, const std::vector<std::size_t>& targets) {
        std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(kind));
        byte_writer w(head);
        w.u64(group);
        w.u64(plan.version);
        if (kind == wire::kind::remove) {
            w.u64(f.key);
            w.u64(f.token);
        }
        std::span<const std::uint8_t> parts[] = {head};
        return for_nodes(targets, [&](std::size_t i) {
            // As with puts, a fenced removal goes to the local node through its server, which
            // checks the lease number. Purges carry no fence and can go straight to the store.
            if (i == local_index_ && local_store_ && (f.key == 0 || kind != wire::kind::remove)) {
                if (kind == wire::kind::remove) local_store_->put_tombstone(group, plan.version);
                else local_store_->purge(group, plan.version);
            } else {
                auto reply = call(i, parts);
                auto r = ok_payload(reply, links_[i]->name());
                // Replies without an outcome byte count as done. A fenced node returns before
                // acked is set, so it is not counted among the holders; the counter is atomic
                // because these jobs run on several threads.
                if (kind == wire::kind::remove && r.remaining() > 0 && r.u8() == wire::PUT_FENCED) {
                    ++fenced;
                    return;
                }
            }
            acked[i] = 1;
        });
    };
    auto errors = send(wire::kind::remove, plan.reachable);
    if (fenced > 0) throw NetException(fenced_text(group));
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (acked[i]) holding.push_back(i);
    if (holding.size() < quorum())
        throw NetException("stripefold: removal of group " + group_text(group) + " reached " +
                           std::to_string(holding.size()) + " nodes, need " + std::to_string(quorum()) + " (" +
                           first_error(errors) + ")");
    // Every node knows of the removal: nothing can bring the group back, so
    // the tombstones can go.
    if (holding.size() == nodes_.size()) send(wire::kind::purge, holding);
}

// Asks all nodes, also those marked dead, which is how a mark is taken off again. A node that does
// not answer is only missing from reached; its mark is not changed here. The local node counts as
// reached without being asked, so its boot id and list digest stay 0.
cluster_status client::get_cluster_status() {
    cluster_status st;
    st.known = nodes_.size();
    st.maintenance.assign(nodes_.size(), false);
    std::vector<char> ok(nodes_.size(), 0), maint(nodes_.size(), 0);
    std::vector<std::uint64_t> boots(nodes_.size(), 0), lists(nodes_.size(), 0);
    std::vector<std::size_t> all(nodes_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::status));
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(all, [&](std::size_t i) {
        if (i == local_index_ && local_store_) {
            ok[i] = 1;
            return;
        }
        auto reply = call(i, parts, true);
        auto r = ok_payload(reply, links_[i]->name());
        // These fields are not used, but they have to be read to reach the ones behind them. The
        // two last numbers are optional, and 0 then stands for "not told".
        r.u32();
        r.u32();
        maint[i] = r.u8();
        r.short_text();
        r.short_text();
        if (r.remaining() >= 8) boots[i] = r.u64();
        if (r.remaining() >= 8) lists[i] = r.u64();
        ok[i] = 1;
    });
    st.boot_ids.assign(nodes_.size(), 0);
    const std::uint64_t own = list_digest_;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!ok[i]) continue;
        if (lists[i] != 0 && lists[i] != own) st.other_list.push_back(i);
        dead_[i] = false;
        st.reached.push_back(i);
        st.maintenance[i] = maint[i] != 0;
        st.boot_ids[i] = boots[i];
        if (boots[i] != 0) {
            // Stores the new id and yields the old one in a single step. An earlier 0 is a first
            // sighting: 0 then 5 reports nothing, 5 then 5 nothing, 5 then 8 a restart.
            const std::uint64_t before = boot_ids_[i].exchange(boots[i]);
            if (before != 0 && before != boots[i]) st.restarted.push_back(i);
        }
    }
    st.online = st.reached.size();
    return st;
}

void client::mark_node_dead(std::size_t index) {
    if (index < nodes_.size()) dead_[index] = true;
}

// False means the node's contents are not known; true with an empty list means it holds nothing.
// Callers need the difference, so a failure midway also clears what had been parsed.
bool client::list_entries(std::size_t node, std::vector<piece_entry>& out) {
    out.clear();
    if (node >= nodes_.size() || dead_[node]) return false;
    try {
        if (node == local_index_ && local_store_) {
            out = local_store_->entries();
            return true;
        }
        std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::list));
        std::span<const std::uint8_t> parts[] = {head};
        auto reply = call(node, parts);
        auto r = ok_payload(reply, links_[node]->name());
        std::uint32_t count = r.u32();
        // An entry takes 21 bytes on the wire (8 + 4 + 8 + 1), so the bytes left bound how many
        // can follow. If 210 bytes remain, room for at most 10 is reserved, whatever count the
        // reply states.
        out.reserve(std::min<std::size_t>(count, r.remaining() / 21));
        for (std::uint32_t c = 0; c < count; ++c) {
            piece_entry e;
            e.group = r.u64();
            e.index = r.u32();
            e.version = r.u64();
            e.tombstone = r.u8() != 0;
            out.push_back(e);
        }
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

// A node can hold several pieces of one group, so the ids are sorted and made unique. Groups with
// nothing but tombstones there are left out.
bool client::list_groups_on_node(std::size_t index, std::vector<std::uint64_t>& ids) {
    ids.clear();
    std::vector<piece_entry> entries;
    if (!list_entries(index, entries)) return false;
    for (const auto& e : entries)
        if (!e.tombstone) ids.push_back(e.group);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return true;
}

// Gives the count of answering nodes in either case, so a caller can tell a lease held elsewhere
// from nodes out of reach. The fence number is written only when the lease was granted.
bool client::try_lock(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t* fence_out,
                      std::size_t* answered_out) {
    const auto r = lock_round(name, ttl, 0, 0);
    if (answered_out) *answered_out = r.answered;
    if (r.granted && fence_out) *fence_out = r.fence;
    return r.granted;
}

// Asks the live nodes for the lease and, if a quorum grants it, brings the granting nodes to one
// common number. min_fence is the least that number may be. expected, when not 0, is the number
// held so far, and unchanged then tells how many nodes still had it. Falling short of the quorum
// returns granted = false, with the grants handed back.
client::lease_round client::lock_round(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t min_fence,
                                       std::uint64_t expected) {
    if (name.empty() || name.size() > wire::MAX_LEASE_NAME)
        throw std::invalid_argument("stripefold: lease name must have 1 to 255 bytes");
    lease_round out;
    if (nodes_.empty()) return out;
    // The wire field has 32 bits, and a ttl of zero or less becomes 1 ms.
    const auto ms = static_cast<std::uint32_t>(std::clamp<long long>(ttl.count(), 1, UINT32_MAX));
    const std::size_t need = write_quorum();
    std::vector<char> granted(nodes_.size(), 0), answered(nodes_.size(), 0);
    std::vector<std::uint64_t> fences(nodes_.size(), 0);
    auto ask = [&](const std::vector<std::size_t>& which, std::uint64_t lowest) {
        std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::lock));
        byte_writer w(head);
        w.short_text(name);
        w.raw(holder_);
        w.u32(ms);
        w.u64(lowest);
        // Marks where the request ended before the digest was added, so the shorter form is simply
        // the first part of the same buffer. The spans are made after the last write, because
        // growing the vector could move its bytes.
        const std::size_t plain = head.size();
        w.u64(list_digest_);  // a node of another list refuses: its vote is not ours
        std::span<const std::uint8_t> parts[] = {head};
        const std::span<const std::uint8_t> older[] = {std::span<const std::uint8_t>(head).first(plain)};
        // Votes are cleared for the nodes asked again, so a node that granted in the first round
        // but fails in the second no longer counts. The answered marks are kept.
        for (std::size_t i : which) granted[i] = 0;
        for_nodes(which, [&](std::size_t i) {
            auto reply = call(i, parts);
            // A node of an earlier release knows no digest in a lock
            // request (during a rolling upgrade): ask it without.
            if (!reply.empty() && static_cast<wire::status>(reply[0]) == wire::status::bad_request)
                reply = call(i, older);
            auto r = ok_payload(reply, links_[i]->name());
            const bool yes = r.u8() != 0;
            fences[i] = r.remaining() >= 8 ? r.u64() : 0;
            granted[i] = yes;
            answered[i] = 1;
        });
    };
    // The first round asks for no number: a holder's renewal leaves its
    // number as it is, so `unchanged` tells renewals from fresh grants.
    ask(live_nodes(), 0);
    out.answered = static_cast<std::size_t>(std::count(answered.begin(), answered.end(), 1));
    auto holders = [&] {
        std::vector<std::size_t> h;
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (granted[i]) h.push_back(i);
        return h;
    };
    // Counted before the second round, which may raise the numbers and would hide who still had
    // the old one.
    if (expected != 0)
        for (std::size_t i : holders()) out.unchanged += fences[i] == expected ? 1 : 0;
    if (holders().size() >= need) {
        // The number is the highest any granting node gave (or asked for);
        // raising every granting node to it makes every later holder's
        // number higher, since its quorum shares a node with this one.
        std::uint64_t top = min_fence;
        // Grants numbered 4, 6 and 5 give 6, and all three nodes are asked again with 6 as the
        // lowest. If they already agree on the top number the second round is skipped.
        for (std::size_t i : holders()) top = std::max(top, fences[i]);
        bool same = true;
        for (std::size_t i : holders()) same = same && fences[i] == top;
        if (!same) ask(holders(), top);
        // Checked anew because the second round may have lost votes. Fewer than a quorum at the
        // common number would not guarantee that the next holder's number is higher.
        if (holders().size() >= need) {
            out.granted = true;
            out.fence = top;
            return out;
        }
    }
    // No majority: hand back the grants we got, so others are not blocked.
    std::vector<std::size_t> back = holders();
    std::vector<std::uint8_t> un = request_head(static_cast<std::uint8_t>(wire::kind::unlock));
    byte_writer u(un);
    u.short_text(name);
    u.raw(holder_);
    std::span<const std::uint8_t> unparts[] = {un};
    for_nodes(back, [&](std::size_t i) { call(i, unparts); });
    return out;
}

// Asks all live nodes, not just those that granted, and ignores errors. A name that lock_round
// would reject could not have been leased, so it is passed over quietly.
void client::release_lock(std::string_view name) {
    if (name.empty() || name.size() > wire::MAX_LEASE_NAME) return;
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::unlock));
    byte_writer w(head);
    w.short_text(name);
    w.raw(holder_);
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(live_nodes(), [&](std::size_t i) { call(i, parts); });
}

// Goes over the link even for the local node, since leases are kept by the node's server and not
// by its block store. Nodes marked dead are asked too. As with list_entries, false comes with an
// empty list.
bool client::list_leases(std::size_t node, std::vector<lease_grant>& out) {
    out.clear();
    if (node >= nodes_.size()) return false;
    try {
        std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::leases));
        std::span<const std::uint8_t> parts[] = {head};
        auto reply = call(node, parts, true);
        auto r = ok_payload(reply, links_[node]->name());
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            lease_grant g;
            g.name = r.short_text();
            auto h = r.raw(g.holder.size());
            std::copy(h.begin(), h.end(), g.holder.begin());
            g.left = std::chrono::milliseconds(r.u32());
            g.fence = r.u64();
            out.push_back(std::move(g));
        }
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

std::uint64_t client::lease_group_id(std::string_view name) { return lease_table::lease_key(name); }

// Returns how many nodes reported success. Nodes that failed, declined or were not asked because
// they are marked dead all simply do not count.
std::size_t client::vacuum_all_nodes() {
    std::vector<char> done(nodes_.size(), 0);
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::compact));
    std::span<const std::uint8_t> parts[] = {head};
    for_nodes(live_nodes(), [&](std::size_t i) {
        if (i == local_index_ && local_store_) {
            done[i] = local_store_->vacuum();
        } else {
            auto reply = call(i, parts);
            done[i] = ok_payload(reply, links_[i]->name()).u8() != 0;
        }
    });
    return static_cast<std::size_t>(std::count(done.begin(), done.end(), 1));
}

// Compares what the nodes list with where the pieces belong and repairs group by group: it carries
// removals to nodes that missed them and puts back missing pieces. Nodes that could not be listed
// are left out of the repair. checked counts groups, and moved or failed goes up by at most one
// per group.
rebalance_result client::rebalance() {
    rebalance_result res;
    const std::size_t n = nodes_.size();
    if (n == 0) return res;
    const auto live = live_nodes();
    std::vector<std::vector<piece_entry>> lists(n);
    std::vector<char> listed(n, 0);
    for_nodes(live, [&](std::size_t i) { listed[i] = list_entries(i, lists[i]); });

    struct held {
        std::size_t node;
        piece_entry entry;
    };
    std::map<std::uint64_t, std::vector<held>> groups;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : lists[i]) groups[e.group].push_back({i, e});
    const auto listed_count = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), 1));

    for (const auto& groupEntries : groups) {
        // Plain names, not a structured binding: clang 14 cannot capture
        // bindings in the lambdas below.
        const auto& group = groupEntries.first;
        const auto& entries = groupEntries.second;
        ++res.checked;
        std::uint64_t newest = 0;
        bool removed = false;
        for (const auto& h : entries) newest = std::max(newest, h.entry.version);
        // Needs newest to be final, hence a second pass: a tombstone below the newest version was
        // overwritten by a later store and must not remove it.
        for (const auto& h : entries) removed |= h.entry.version == newest && h.entry.tombstone;

        if (removed) {
            // Carry the removal to nodes still holding older pieces; purge it
            // once every node has it.
            std::vector<std::size_t> stale, marked;
            for (const auto& h : entries) {
                if (h.entry.version < newest) stale.push_back(h.node);
                else if (h.entry.tombstone) marked.push_back(h.node);
            }
            // A node with several old pieces shows up once for each; it is to be asked once, and
            // the purge test below compares the number of nodes that confirmed with this list's
            // size.
            std::sort(stale.begin(), stale.end());
            stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
            std::vector<char> ok(n, 0);
            auto send = [&](wire::kind kind, const std::vector<std::size_t>& targets) {
                std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(kind));
                byte_writer w(head);
                w.u64(group);
                // The removal keeps its own version instead of getting a new one, so a store made
                // after it still outranks it.
                w.u64(newest);
                if (kind == wire::kind::remove) {
                    w.u64(0);  // carried at the removal's own version: unfenced
                    w.u64(0);
                }
                std::span<const std::uint8_t> parts[] = {head};
                for_nodes(targets, [&](std::size_t i) {
                    if (i == local_index_ && local_store_) {
                        if (kind == wire::kind::remove) local_store_->put_tombstone(group, newest);
                        else local_store_->purge(group, newest);
                    } else {
                        auto reply = call(i, parts);
                        ok_payload(reply, links_[i]->name());
                    }
                    ok[i] = 1;
                });
            };
            if (!stale.empty()) {
                send(wire::kind::remove, stale);
                if (std::count(ok.begin(), ok.end(), 1) > 0) ++res.moved;
                else ++res.failed;
            }
            // The tombstones may go only if all n nodes were listed and each stale one confirmed;
            // a node not listed could still hold old pieces that would then look current. With no
            // stale nodes at all, 0 == 0 and the purge follows directly.
            if (listed_count == n && static_cast<std::size_t>(std::count(ok.begin(), ok.end(), 1)) == stale.size()) {
                std::vector<std::size_t> all(n);
                for (std::size_t i = 0; i < n; ++i) all[i] = i;
                send(wire::kind::purge, all);
            }
            continue;
        }

        // Which expected (node, piece) pairs lack the newest version?
        const std::size_t total = coder_.total_shards();
        std::vector<std::vector<std::uint32_t>> missing(n);
        bool any_missing = false;
        for (std::uint32_t i = 0; i < total; ++i) {
            std::size_t node = (group % n + i) % n;
            // What an unlisted node holds is unknown, so its pieces are not counted as missing.
            if (!listed[node]) continue;
            bool has = std::any_of(entries.begin(), entries.end(), [&](const held& h) {
                return h.node == node && h.entry.index == i && h.entry.version == newest && !h.entry.tombstone;
            });
            if (!has) {
                missing[node].push_back(i);
                any_missing = true;
            }
        }
        if (!any_missing) continue;

        // A failure is counted and ends only this group's repair; the loop goes on with the next
        // one.
        try {
            fetched got(n);
            fetch(group, live, got);
            auto r = resolve(group, got);
            // The lists are older than this fetch, so the group may have been removed since; there
            // is nothing left to repair.
            if (r.what == resolved::state::absent) continue;
            if (r.what == resolved::state::insufficient) {
                ++res.failed;
                continue;
            }
            // The object is encoded again and only the missing pieces are sent, under the version
            // they lacked. No new version is made, so the pieces already in place stay valid and a
            // later store is not outranked.
            if (r.version == newest) {
                const std::span<const std::uint8_t> whole[] = {r.data};
                const auto encoded = coder_.encode_parts(whole);  // its parts point into it
                const auto& pieces = encoded.parts;
                std::vector<std::size_t> targets;
                for (std::size_t i = 0; i < n; ++i)
                    if (!missing[i].empty()) targets.push_back(i);
                // One stored piece is enough to count the group as moved; pieces that are still
                // missing are found again by the next run.
                if (put_pieces(group, newest, pieces, targets, missing, fence{}).stored > 0) ++res.moved;
                else ++res.failed;
            } else {
                // The newest version never completed; write the readable one anew.
                store(group, r.data);
                ++res.moved;
            }
        } catch (const std::exception&) {
            ++res.failed;
        }
    }
    return res;
}

}  // namespace stripefold
