/*
 * Splits an object into k data shards plus m parity shards and rebuilds it from any k of them. The
 * constructor derives the generator matrix and the lookup tables of its parity rows; encode_shards
 * then produces the parity for every encoding path. encode copies the object into pieces it owns,
 * while encode_parts has lay_out_parts put spans over the caller's buffers and encode_columns fill
 * in the parity. decode checks the piece headers first, and inverts matrix rows only when a data
 * shard is absent.
 */
#include "platform/stripefold/erasure_coder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/stripefold/piece_format.h"

namespace stripefold {

erasure_coder::erasure_coder(std::size_t data_shards, std::size_t parity_shards)
    : k_(data_shards), m_(parity_shards) {
    if (k_ < 1 || k_ + m_ > MAX_SHARDS)
        throw std::invalid_argument("stripefold: need 1 <= dataShards and dataShards + parityShards <= " +
                                    std::to_string(MAX_SHARDS));
    const int k = static_cast<int>(k_), n = static_cast<int>(k_ + m_);
    // With k = 4 and m = 2 the matrix is 6 rows of 4 bytes: the identity in bytes 0 to 15, then
    // the parity rows from byte 16, which is why the tables are built from matrix_.data() + k * k.
    matrix_.resize(static_cast<std::size_t>(n * k));
    gf_gen_cauchy1_matrix(matrix_.data(), n, k);
    // ISA-L expands each coefficient into 32 table bytes, so k = 4 and m = 2 take 256. With m = 0
    // there is no parity row to expand and encode_shards returns before it reads the tables.
    tables_.resize(32 * k_ * (m_ ? m_ : 1));
    if (m_) ec_init_tables(k, static_cast<int>(m_), matrix_.data() + k * k, tables_.data());
}

void erasure_coder::encode_shards(std::size_t shard_bytes, std::uint8_t* const* data,
                                  std::uint8_t* const* parity) const {
    if (m_ == 0 || shard_bytes == 0) return;
    // ec_encode_data takes an int length; very large shards go in slices.
    constexpr std::size_t SLICE = std::size_t{1} << 30;
    std::vector<std::uint8_t*> d(k_), p(m_);
    // Slicing gives the same parity as one call, since byte x of a parity shard depends only on
    // byte x of each data shard. A shard of 2.5 GiB runs at offsets 0, 1 GiB and 2 GiB, the last
    // slice being 0.5 GiB.
    for (std::size_t off = 0; off < shard_bytes; off += SLICE) {
        std::size_t len = std::min(SLICE, shard_bytes - off);
        for (std::size_t i = 0; i < k_; ++i) d[i] = data[i] + off;
        for (std::size_t j = 0; j < m_; ++j) p[j] = parity[j] + off;
        ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                       const_cast<std::uint8_t*>(tables_.data()), d.data(), p.data());
    }
}

std::vector<std::vector<std::uint8_t>> erasure_coder::encode(std::span<const std::uint8_t> object) const {
    if (object.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("stripefold: object longer than 4 GiB - 1 bytes");
    const std::size_t s = shard_size(object.size(), k_);
    std::vector<std::vector<std::uint8_t>> pieces(k_ + m_);
    // These pointers reach into the buffers of pieces, which stay put: pieces already has its
    // final size, and each buffer is resized before its address is taken.
    std::vector<std::uint8_t*> data(k_), parity(m_);
    for (std::size_t i = 0; i < k_ + m_; ++i) {
        auto& p = pieces[i];
        p.resize(PIECE_HEADER_SIZE + s);
        piece_header h;
        h.index = static_cast<std::uint8_t>(i);
        h.data_shards = static_cast<std::uint8_t>(k_);
        h.parity_shards = static_cast<std::uint8_t>(m_);
        h.length = static_cast<std::uint32_t>(object.size());
        write_piece_header(p.data(), h);
        std::uint8_t* shard = p.data() + PIECE_HEADER_SIZE;
        if (i < k_) {
            std::size_t off = i * s;
            // Testing off first keeps the unsigned subtraction from wrapping for shards past the
            // end. With 5 bytes, k = 4 and s = 2 the offsets are 0, 2, 4, 6 and n is 2, 2, 1, 0,
            // so shard 2 is half padding and shard 3 all padding.
            std::size_t n = off < object.size() ? std::min(s, object.size() - off) : 0;
            if (n) std::memcpy(shard, object.data() + off, n);
            if (n < s) std::memset(shard + n, 0, s - n);
            data[i] = shard;
        } else {
            parity[i - k_] = shard;
        }
    }
    encode_shards(s, data.data(), parity.data());
    return pieces;
}

std::size_t encoded_pieces::piece_size(std::size_t i) const {
    std::size_t n = 0;
    for (auto p : parts[i]) n += p.size();
    return n;
}

namespace {
// Padding never exceeds k - 1 < MAX_SHARDS bytes.
constexpr std::uint8_t ZEROS[MAX_SHARDS] = {};
}  // namespace

encoded_pieces erasure_coder::encode_parts(std::span<const std::span<const std::uint8_t>> object,
                                           std::vector<std::vector<std::uint8_t>> reuse) const {
    encoded_pieces out = lay_out_parts(object, std::move(reuse));
    encode_columns(out, 0, out.shard_bytes);
    return out;
}

encoded_pieces erasure_coder::lay_out_parts(std::span<const std::span<const std::uint8_t>> object,
                                            std::vector<std::vector<std::uint8_t>> reuse) const {
    std::size_t length = 0;
    for (auto p : object) length += p.size();
    if (length > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("stripefold: object longer than 4 GiB - 1 bytes");
    const std::size_t s = shard_size(length, k_);
    encoded_pieces out;
    out.shard_bytes = s;
    // Sized before the loop because parts holds spans into these arrays, and a reallocation would
    // leave them dangling. Moving the result keeps the spans valid, as a moved vector hands over
    // its storage.
    out.headers.resize(k_ + m_);
    out.parts.resize(k_ + m_);
    for (std::size_t i = 0; i < k_ + m_; ++i) {
        piece_header h;
        h.index = static_cast<std::uint8_t>(i);
        h.data_shards = static_cast<std::uint8_t>(k_);
        h.parity_shards = static_cast<std::uint8_t>(m_);
        h.length = static_cast<std::uint32_t>(length);
        write_piece_header(out.headers[i].data(), h);
        out.parts[i].emplace_back(out.headers[i]);
    }

    // Data shard i is bytes [i*s, i*s + s) of the object, as spans of the
    // caller's parts.
    std::size_t part = 0, part_off = 0;  // where shard i starts
    // The cursor carries over from shard to shard. Parts of 3 and 5 bytes with k = 2 and s = 4
    // give shard 0 all of part 0 plus byte 0 of part 1, and shard 1 bytes 1 to 4 of part 1.
    for (std::size_t i = 0; i < k_; ++i) {
        std::size_t need = s;
        while (need > 0 && part < object.size()) {
            const std::size_t avail = object[part].size() - part_off;
            // Reached both when a part is used up and when the caller passed an empty one, so no
            // empty span enters parts.
            if (avail == 0) {
                ++part;
                part_off = 0;
                continue;
            }
            const std::size_t take = std::min(avail, need);
            out.parts[i].push_back(object[part].subspan(part_off, take));
            part_off += take;
            need -= take;
        }
        if (need > 0) out.parts[i].emplace_back(ZEROS, need);
    }
    // Without parity or shard bytes the pieces are complete here; parity stays empty, and
    // encode_columns returns early for such a layout.
    if (m_ == 0 || s == 0) return out;

    out.parity = std::move(reuse);
    out.parity.resize(m_);
    for (std::size_t j = 0; j < m_; ++j) {
        // Reused buffers grow but never shrink: one of 4096 bytes stays that size for s = 1000.
        // The span below is therefore cut to s, and the buffer's own size must not be taken for
        // the shard size.
        if (out.parity[j].size() < s) out.parity[j].resize(s);  // every byte is written by encode_columns
        out.parts[k_ + j].emplace_back(out.parity[j].data(), s);
    }
    return out;
}

void erasure_coder::encode_columns(encoded_pieces& pieces, std::size_t from, std::size_t to) const {
    // Clamped so that a caller stepping in fixed-size ranges may overshoot the end of the shards.
    to = std::min(to, pieces.shard_bytes);
    if (m_ == 0 || from >= to) return;
    if (pieces.parity.size() != m_ || pieces.parts.size() != k_ + m_)
        throw std::invalid_argument("stripefold: pieces not laid out by this coder");
    // Column range by column range, each one lying in one span of every
    // data shard; each shard's walk over its spans goes on where the last
    // range left it (parts[i][0] is the piece header).
    std::vector<std::uint8_t*> data(k_), dst(m_);
    // span_start[i] is the shard offset at which span span_at[i] begins. The walk below ends
    // inside the list because from stays under shard_bytes, which is what the spans after the
    // header add up to.
    std::vector<std::size_t> span_at(k_, 1), span_start(k_, 0);
    while (from < to) {
        // The range shrinks to the nearest span end in any shard. If shard 0 has spans of 3 and 1
        // bytes and shard 1 a single span of 4, range [0, 4) is coded as [0, 3) and then [3, 4).
        std::size_t len = to - from;
        for (std::size_t i = 0; i < k_; ++i) {
            const auto& spans = pieces.parts[i];
            std::size_t& at = span_at[i];
            std::size_t& start = span_start[i];
            while (start + spans[at].size() <= from) start += spans[at++].size();
            data[i] = const_cast<std::uint8_t*>(spans[at].data()) + (from - start);
            len = std::min(len, start + spans[at].size() - from);
        }
        for (std::size_t j = 0; j < m_; ++j) dst[j] = pieces.parity[j].data() + from;
        encode_shards(len, data.data(), dst.data());
        from += len;
    }
}

std::vector<std::uint8_t> erasure_coder::decode(std::span<const std::span<const std::uint8_t>> pieces) const {
    // Pick one piece per index, checking that all describe the same object.
    std::vector<const std::uint8_t*> by_index(k_ + m_, nullptr);
    bool have_header = false;
    piece_header ref;
    for (auto p : pieces) {
        if (p.size() < PIECE_HEADER_SIZE) throw std::runtime_error("stripefold: piece shorter than its header");
        piece_header h = read_piece_header(p.data());
        if (h.format != PIECE_FORMAT || h.data_shards != k_ || h.parity_shards != m_ || h.index >= k_ + m_)
            throw std::runtime_error("stripefold: piece header does not match the code in use");
        if (!have_header) {
            ref = h;
            have_header = true;
        } else if (h.length != ref.length) {
            throw std::runtime_error("stripefold: pieces of one version disagree on the object length");
        }
        if (p.size() != PIECE_HEADER_SIZE + shard_size(h.length, k_))
            throw std::runtime_error("stripefold: piece has the wrong shard size");
        // A repeated index overwrites the earlier pointer, so duplicates fill one slot and count
        // once below. The pointers borrow the caller's memory.
        by_index[h.index] = p.data() + PIECE_HEADER_SIZE;
    }
    std::size_t distinct = 0;
    for (auto* p : by_index) distinct += p != nullptr;
    // Also catches an empty list of pieces, so ref holds a real header from here on.
    if (distinct < k_)
        throw std::runtime_error("stripefold: " + std::to_string(distinct) + " distinct pieces, need " +
                                 std::to_string(k_));

    const std::size_t len = ref.length;
    const std::size_t s = shard_size(len, k_);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < k_; ++i)
        if (!by_index[i]) missing.push_back(i);
    // Declared outside the block because by_index points into these buffers until the object is
    // assembled.
    std::vector<std::vector<std::uint8_t>> rebuilt;
    if (!missing.empty() && s > 0) {
        // Rows of the generator for k available pieces, data pieces first.
        std::vector<std::size_t> used;
        // Ascending order prefers data pieces, whose rows are plain identity rows. With k = 2, m =
        // 1 and piece 0 lost, used is {1, 2} and missing is {0}.
        for (std::size_t i = 0; i < k_ + m_ && used.size() < k_; ++i)
            if (by_index[i]) used.push_back(i);
        const int k = static_cast<int>(k_);
        // The used pieces equal sub times the data shards, so the inverse of sub turns them back
        // into data. sub is a scratch copy, as the inversion overwrites its input.
        std::vector<std::uint8_t> sub(k_ * k_), inv(k_ * k_);
        for (std::size_t r = 0; r < k_; ++r)
            std::memcpy(sub.data() + r * k_, matrix_.data() + used[r] * k_, k_);
        if (gf_invert_matrix(sub.data(), inv.data(), k) != 0)
            throw std::runtime_error("stripefold: decoding matrix is singular");

        // Each missing data shard is row `missing` of the inverse applied to the used pieces.
        std::vector<std::uint8_t> rows(missing.size() * k_);
        for (std::size_t r = 0; r < missing.size(); ++r)
            std::memcpy(rows.data() + r * k_, inv.data() + missing[r] * k_, k_);
        std::vector<std::uint8_t> tables(32 * k_ * missing.size());
        ec_init_tables(k, static_cast<int>(missing.size()), rows.data(), tables.data());

        rebuilt.assign(missing.size(), std::vector<std::uint8_t>(s));
        std::vector<std::uint8_t*> src(k_), dst(missing.size());
        constexpr std::size_t SLICE = std::size_t{1} << 30;
        for (std::size_t off = 0; off < s; off += SLICE) {
            std::size_t n = std::min(SLICE, s - off);
            for (std::size_t r = 0; r < k_; ++r) src[r] = const_cast<std::uint8_t*>(by_index[used[r]]) + off;
            for (std::size_t r = 0; r < missing.size(); ++r) dst[r] = rebuilt[r].data() + off;
            ec_encode_data(static_cast<int>(n), k, static_cast<int>(missing.size()), tables.data(), src.data(),
                           dst.data());
        }
        for (std::size_t r = 0; r < missing.size(); ++r) by_index[missing[r]] = rebuilt[r].data();
    }
    // The object is the data shards end to end, appended (never zero-filled first).
    std::vector<std::uint8_t> out;
    out.reserve(len);
    for (std::size_t i = 0; i < k_ && out.size() < len; ++i) {
        // Cuts the padding off. For 5 bytes, k = 4 and s = 2 the takes are 2, 2 and 1, and the
        // loop ends before shard 3.
        const std::size_t take = std::min(s, len - out.size());
        out.insert(out.end(), by_index[i], by_index[i] + take);
    }
    return out;
}

}  // namespace stripefold
