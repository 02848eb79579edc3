// Large pieces over several connections at once.
//
// One TCP stream carries a large reply far slower than several streams side
// by side (each stream's copies, and its sealing, run on one core), and a
// whole-piece read also copies every piece once more to join them. So when
// a client knows a group's object length (from its last read or
// write of it), it asks each data node for its piece in stretches (RANGE),
// and each stretch lands where it belongs in the object's buffer, so the
// pieces are not copied once more to join them. What comes back stands only
// when every stretch of every data piece is of one version, held whole at
// the size that length gives, under headers that agree: exactly what a
// whole-piece read of the data nodes would accept. Anything else (a newer
// write of another size, a removal, a node that does not know RANGE, a node
// down) makes the caller read whole pieces instead.
//
// Writes: a large piece goes to its node as parts (PUT_PART), each over a
// connection of its own, that the node puts together in place and stores as
// one PUT of the piece once every byte has come (piece_assembly.h), so the
// piece counts as stored exactly when a PUT of it would. A node that does
// not know PUT_PART, or refuses a part, gets the piece whole.

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <sched.h>

#include "platform/stripefold/client.h"
#include "platform/stripefold/frame_format.h"
#include "platform/stripefold/parity_stream.h"
#include "platform/stripefold/piece_format.h"
#include "platform/wirelay/bytes.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::byte_reader;
using wirelay::byte_writer;

namespace {

// Pieces at least this long are read in stretches of at least
// MIN_STRETCH bytes, at most MAX_STRIPES_PER_PIECE per piece.
constexpr std::size_t STRIPE_MIN_PIECE = std::size_t{1} << 20;
constexpr std::size_t MIN_STRETCH = std::size_t{256} << 10;
constexpr std::size_t MAX_STRIPES_PER_PIECE = 8;

std::size_t usable_cpus() {
    static const std::size_t n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<std::size_t>(CPU_COUNT(&set));
        return std::max<std::size_t>(1, std::thread::hardware_concurrency());
    }();
    return n;
}

// Each stream keeps a core busy at each end while its bytes are copied,
// so a read uses about as many streams as there are cores, shared with
// the other striped reads running (`reads`, this one included); one stream
// per piece on a machine of one or two cores, where more only add
// switches between threads.
std::size_t stripes_per_piece(std::size_t piece, std::size_t k, std::size_t reads) {
    const std::size_t by_cpus = usable_cpus() / (k * reads);
    const std::size_t by_size = piece / MIN_STRETCH;
    return std::clamp<std::size_t>(std::min(by_cpus, by_size), 1, MAX_STRIPES_PER_PIECE);
}

// Each stream of a write keeps a core busy at each end (sealing, copies,
// opening), so a store uses about one stream per two cores, shared with the
// other large stores running (`writes`, this one included): whole pieces on
// a machine with fewer than four cores per piece.
std::size_t parts_per_piece(std::size_t piece, std::size_t pieces, std::size_t writes) {
    const std::size_t by_cpus = usable_cpus() / (2 * pieces * writes);
    const std::size_t by_size = piece / MIN_STRETCH;
    return std::clamp<std::size_t>(std::min(by_cpus, by_size), 1, MAX_STRIPES_PER_PIECE);
}

// The send gate of a parity piece's stretch that starts at byte `from` of
// the piece, after a request head of `head` bytes: before n body bytes go,
// it waits for the parity columns they reach, from the stretch's first
// column on (the columns follow the piece header).
channel::send_gate parity_gate(parity_stream* parity, std::size_t head, std::size_t from) {
    return [parity, head, from](std::size_t sent) {
        if (sent <= head) return;
        const std::size_t to = from + (sent - head);
        if (to > PIECE_HEADER_SIZE)
            parity->wait_for(from > PIECE_HEADER_SIZE ? from - PIECE_HEADER_SIZE : 0, to - PIECE_HEADER_SIZE);
    };
}

// The striped reads running now, this one included.
struct running {
    std::atomic<std::size_t>& n;
    std::size_t now;
    explicit running(std::atomic<std::size_t>& count) : n(count), now(count.fetch_add(1) + 1) {}
    ~running() { n.fetch_sub(1); }
};

// The fixed fields of a RANGE reply holding one piece.
struct range_head {
    wire::status status = wire::status::failed;
    std::uint32_t count = 0;
    std::uint32_t index = 0;
    std::uint64_t version = 0;
    bool tombstone = false;
    std::uint32_t size = 0;
    std::uint32_t length = 0;
};

range_head read_range_head(std::span<const std::uint8_t> head) {
    range_head h;
    if (head.empty()) return h;
    h.status = static_cast<wire::status>(head[0]);
    if (h.status != wire::status::ok || head.size() < wire::RANGE_REPLY_FIXED) return h;
    byte_reader r(head.subspan(1));
    h.count = r.u32();
    h.index = r.u32();
    h.version = r.u64();
    h.tombstone = r.u8() != 0;
    h.size = r.u32();
    h.length = r.u32();
    return h;
}

}  // namespace

void client::remember_length(std::uint64_t group, std::optional<std::size_t> length) {
    // Only lengths a read stretches are kept: the many small groups (session
    // blocks) would crowd them out.
    if (length && PIECE_HEADER_SIZE + shard_size(*length, coder_.data_shards()) < STRIPE_MIN_PIECE) length.reset();
    lengths_.set(group, length);
}

std::optional<bytes> client::read_striped(std::uint64_t group, const std::vector<std::size_t>& data_nodes) {
    const auto length = lengths_.get(group);
    const std::size_t k = coder_.data_shards();
    if (!length || data_nodes.size() != k) return std::nullopt;
    const std::size_t shard = shard_size(*length, k);
    const std::size_t piece = PIECE_HEADER_SIZE + shard;
    // (lengths_ holds only lengths long enough to read in stretches)
    for (std::size_t node : data_nodes)
        if (node != local_index_ && no_range_[node]) return std::nullopt;

    running reads(striped_reads_);
    const std::size_t stripes =
        read_stripes_ ? std::min(read_stripes_, piece / PIECE_HEADER_SIZE) : stripes_per_piece(piece, k, reads.now);
    const std::size_t stretch = (piece + stripes - 1) / stripes;  // >= PIECE_HEADER_SIZE: the header is in stretch 0

    bytes out(k * shard);
    struct stretch_result {
        bool whole = false;  // the stretch landed, of a piece of the expected index and size
        std::uint64_t version = 0;
    };
    std::vector<stretch_result> results(k * stripes);
    std::vector<std::array<std::uint8_t, PIECE_HEADER_SIZE>> headers(k);

    // Where bytes [from, from + n) of piece p go: its header, then its shard
    // inside the object.
    auto destinations = [&](std::size_t p, std::size_t from, std::size_t n) {
        std::vector<std::span<std::uint8_t>> to;
        if (from < PIECE_HEADER_SIZE) {
            const std::size_t h = std::min(n, PIECE_HEADER_SIZE - from);
            to.emplace_back(headers[p].data() + from, h);
            from += h;
            n -= h;
        }
        if (n > 0) to.emplace_back(out.data() + p * shard + (from - PIECE_HEADER_SIZE), n);
        return to;
    };

    const auto opt = get_options();
    auto read_stretch = [&](std::size_t p, std::size_t j) {
        const std::size_t node = data_nodes[p];
        const std::size_t from = j * stretch;
        const std::size_t n = std::min(stretch, piece - from);
        stretch_result& result = results[p * stripes + j];
        if (node == local_index_ && local_store_) {
            auto held = local_store_->get_range(group, from, n);
            if (held.size() != 1 || held[0].tombstone || held[0].index != p || held[0].size != piece ||
                held[0].part.size() != n)
                return;
            std::size_t at = 0;
            for (auto to : destinations(p, from, n)) {
                std::memcpy(to.data(), held[0].part.data() + at, to.size());
                at += to.size();
            }
            result = {true, held[0].version};
            return;
        }
        std::vector<std::uint8_t> request = request_head(static_cast<std::uint8_t>(wire::kind::range));
        byte_writer w(request);
        w.u64(group);
        w.u32(static_cast<std::uint32_t>(from));
        w.u32(static_cast<std::uint32_t>(n));
        std::span<const std::uint8_t> parts[] = {request};
        std::vector<std::uint8_t> head, spill;
        range_head got;
        bool placed = false;
        const channel::placer place = [&](const std::vector<std::uint8_t>& h, std::size_t rest) {
            got = read_range_head(h);
            placed = got.status == wire::status::ok && got.count == 1 && !got.tombstone && got.index == p &&
                     got.size == piece && got.length == n && rest == n;
            return placed ? destinations(p, from, n) : std::vector<std::span<std::uint8_t>>{};
        };
        links_[node]->call(parts, opt, [&](channel& ch, const link_options& o) {
            if (!ch.receive(head, wire::RANGE_REPLY_FIXED, place, spill, wire::MAX_FRAME_BODY,
                            net::deadline_after(o.io_timeout), o.io_timeout))
                throw wirelay::NetException("stripefold: node " + links_[node]->name() + " closed the connection");
        });
        if (!head.empty() && static_cast<wire::status>(head[0]) == wire::status::bad_request &&
            std::string_view(reinterpret_cast<const char*>(head.data()) + 1, head.size() - 1) ==
                wire::UNKNOWN_KIND_TEXT)
            no_range_[node] = true;  // a node of an earlier release
        if (placed) result = {true, got.version};
    };

    std::vector<std::future<void>> pending;
    auto guarded = [&read_stretch](std::size_t p, std::size_t j) {
        try {
            read_stretch(p, j);
        } catch (const std::exception&) {
            // Left not whole: the caller reads whole pieces, and reports.
        }
    };
    for (std::size_t p = 0; p < k; ++p)
        for (std::size_t j = 0; j < stripes; ++j)
            if (p + 1 < k || j + 1 < stripes)
                pending.push_back(links_[data_nodes[p]]->submit([&guarded, p, j] { guarded(p, j); }));
    guarded(k - 1, stripes - 1);
    for (auto& f : pending) f.get();

    const std::uint64_t version = results[0].version;
    for (const auto& r : results)
        if (!r.whole || r.version != version) return std::nullopt;
    for (std::size_t p = 0; p < k; ++p) {
        const piece_header h = read_piece_header(headers[p].data());
        if (h.format != PIECE_FORMAT || h.index != p || h.data_shards != k || h.parity_shards != parity_shards() ||
            h.length != *length)
            return std::nullopt;
    }
    out.resize(*length);
    return out;
}

std::vector<std::size_t> client::part_offsets(std::size_t piece_bytes, std::size_t pieces) const {
    std::size_t parts = 1;
    if (piece_bytes >= STRIPE_MIN_PIECE && pieces > 0)
        parts = write_parts_ ? std::min(write_parts_, piece_bytes / PIECE_HEADER_SIZE)
                             : parts_per_piece(piece_bytes, pieces, std::max<std::size_t>(1, striped_writes_));
    // Every part but the last has `stretch` bytes, the header in the first.
    const std::size_t stretch = (piece_bytes + parts - 1) / std::max<std::size_t>(parts, 1);
    std::vector<std::size_t> offsets{0};
    for (std::size_t from = stretch; stretch > 0 && from < piece_bytes; from += stretch) offsets.push_back(from);
    return offsets;
}

client::part_reply client::put_part(std::size_t node, std::uint64_t group, std::uint32_t index,
                                    std::uint64_t version, std::span<const std::span<const std::uint8_t>> piece,
                                    const fence& f, const std::vector<std::size_t>& offsets, std::size_t part,
                                    parity_stream* parity) {
    std::size_t size = 0;
    for (auto sp : piece) size += sp.size();
    const std::size_t from = offsets[part];
    const std::size_t n = (part + 1 < offsets.size() ? offsets[part + 1] : size) - from;
    std::vector<std::uint8_t> head = request_head(static_cast<std::uint8_t>(wire::kind::put_part));
    byte_writer w(head);
    w.u64(group);
    w.u32(index);
    w.u64(version);
    w.u32(static_cast<std::uint32_t>(size));
    w.u32(static_cast<std::uint32_t>(from));
    w.u64(f.key);
    w.u64(f.token);
    // The bytes [from, from + n) of the piece, as spans of its parts.
    std::vector<std::span<const std::uint8_t>> parts{head};
    std::size_t skip = from, left = n;
    for (auto sp : piece) {
        if (left == 0) break;
        if (skip >= sp.size()) {
            skip -= sp.size();
            continue;
        }
        const std::size_t take = std::min(left, sp.size() - skip);
        parts.push_back(sp.subspan(skip, take));
        skip = 0;
        left -= take;
    }
    // A parity part waits for the columns it reaches, from its lane's start.
    const auto reply = call(node, parts, false, parity ? parity_gate(parity, head.size(), from) : channel::send_gate());
    part_reply out;
    if (reply.empty()) return out;
    const auto status = static_cast<wire::status>(reply[0]);
    if (status != wire::status::ok) {
        if (status == wire::status::bad_request &&
            std::string_view(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1) ==
                wire::UNKNOWN_KIND_TEXT)
            no_parts_[node] = true;  // a node of an earlier release
        return out;
    }
    byte_reader r(std::span<const std::uint8_t>(reply).subspan(1));
    out.stored = r.u8();
    if (out.stored == wire::PUT_HELD) {
        out.what = part_reply::held;
        return out;
    }
    out.what = part_reply::final;
    if (out.stored == wire::PUT_FENCED && r.remaining() >= 8) out.floor = r.u64();
    return out;
}

std::vector<std::string> client::put_large_pieces(std::uint64_t group, std::uint64_t version,
                                                  const piece_parts& pieces, const std::vector<std::size_t>& targets,
                                                  const std::vector<std::vector<std::uint32_t>>& which,
                                                  const fence& f, parity_stream* parity, const local_put& local,
                                                  const reply_counter& on_reply,
                                                  const outcome_counter& on_outcome) {
    std::vector<std::string> errors(nodes_.size());
    std::mutex errors_mutex;
    auto guarded = [&](std::size_t i, auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            std::lock_guard lock(errors_mutex);
            if (errors[i].empty()) errors[i] = *e.what() ? e.what() : "failed";
        } catch (...) {
            std::lock_guard lock(errors_mutex);
            if (errors[i].empty()) errors[i] = "unknown error";
        }
    };
    auto send_whole = [&](std::size_t i, std::uint32_t index) {
        if (local(i, index)) return;
        const std::vector<std::uint8_t> head = put_request_head(group, index, version, f);
        std::vector<std::span<const std::uint8_t>> parts;
        parts.reserve(1 + pieces[index].size());
        parts.emplace_back(head);
        parts.insert(parts.end(), pieces[index].begin(), pieces[index].end());
        // A parity piece's sender waits for the columns it reaches.
        const bool is_parity = parity && index >= coder_.data_shards();
        on_reply(i, call(i, parts, false, is_parity ? parity_gate(parity, head.size(), 0) : channel::send_gate()));
    };

    if (targets.empty()) return errors;
    // Every piece of a store has the same size.
    std::size_t piece_bytes = 0, count = 0;
    for (auto p : pieces[which[targets.front()].front()]) piece_bytes += p.size();
    for (std::size_t i : targets) count += which[i].size();
    running writes(striped_writes_);
    const auto offsets = part_offsets(piece_bytes, count);
    if (parity && offsets.size() > 1) {
        std::vector<std::size_t> lanes;
        for (std::size_t j = 1; j < offsets.size(); ++j) lanes.push_back(offsets[j] - PIECE_HEADER_SIZE);
        parity->set_lanes(std::move(lanes));
    }

    struct piece_send {
        std::size_t node = 0;
        std::uint32_t index = 0;
        bool in_parts = false;
        std::vector<part_reply> replies;
    };
    std::vector<piece_send> sends;
    for (std::size_t i : targets)
        for (std::uint32_t index : which[i]) {
            // (a fenced write goes to the local node through its server too)
            const bool is_local = i == local_index_ && local_store_ && f.key == 0;
            piece_send ps{i, index, offsets.size() > 1 && !is_local && !no_parts_[i], {}};
            if (ps.in_parts) ps.replies.resize(offsets.size());
            sends.push_back(std::move(ps));
        }
    // Every piece, or every part, from a worker of its node's link; this
    // thread computes the parity meanwhile. The jobs use this frame: it is
    // left only once they all ended, whatever fails here.
    std::vector<std::future<void>> pending;
    auto wait_all = [&pending] {
        for (auto& p : pending)
            if (p.valid()) p.get();
        pending.clear();
    };
    auto send_part = [&](piece_send& ps, std::size_t j) {
        try {
            ps.replies[j] = put_part(ps.node, group, ps.index, version, pieces[ps.index], f, offsets, j,
                                     parity && ps.index >= coder_.data_shards() ? parity : nullptr);
        } catch (const std::exception&) {
            ps.replies[j] = part_reply{};  // the piece goes again whole, which reports
        }
    };
    std::exception_ptr failed;
    try {
        for (auto& ps : sends) {
            auto& link = *links_[ps.node];
            if (!ps.in_parts)
                pending.push_back(
                    link.submit([&, &ps = ps] { guarded(ps.node, [&] { send_whole(ps.node, ps.index); }); }));
            else
                for (std::size_t j = 0; j < offsets.size(); ++j)
                    pending.push_back(link.submit([&, &ps = ps, j] { send_part(ps, j); }));
        }
        if (parity) {
            std::function<void(std::uint64_t)> hook;
            {
                std::lock_guard lock(hook_mutex_);
                hook = parity_hook_;
            }
            if (hook) hook(group);
            parity->compute_all();
        }
    } catch (...) {
        failed = std::current_exception();
        if (parity) parity->abandon();  // no sender waits for columns never computed
    }
    wait_all();
    if (failed) std::rethrow_exception(failed);

    // The part that completed a piece carries what became of it (the node
    // completes a piece only once every byte landed, whatever became of the
    // other parts' replies); a piece that no part completed (a part refused
    // or lost) goes again whole, a node's such pieces one after another.
    std::vector<std::vector<std::uint32_t>> again(nodes_.size());
    std::vector<std::size_t> again_nodes;
    for (const auto& ps : sends) {
        if (!ps.in_parts) continue;
        std::size_t finals = 0;
        part_reply last;
        for (const auto& r : ps.replies)
            if (r.what == part_reply::final) {
                ++finals;
                last = r;
            }
        if (finals == 1) {
            on_outcome(ps.node, last.stored, last.floor);
            continue;
        }
        if (again[ps.node].empty()) again_nodes.push_back(ps.node);
        again[ps.node].push_back(ps.index);
    }
    const auto whole_errors = for_nodes(again_nodes, [&](std::size_t i) {
        for (std::uint32_t index : again[i]) send_whole(i, index);
    });
    for (std::size_t i : again_nodes)
        if (errors[i].empty()) errors[i] = whole_errors[i];
    return errors;
}

}  // namespace stripefold
