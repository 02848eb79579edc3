#include "platform/stripefold/piece_assembly.h"

#include <algorithm>

namespace stripefold {

namespace {
// Spare buffers kept, and the smallest worth keeping.
constexpr std::size_t SPARES = 8;
constexpr std::size_t MIN_SPARE = std::size_t{1} << 20;
}  // namespace

piece_assembly::piece_assembly(std::chrono::milliseconds timeout, std::size_t max_bytes)
    : timeout_(timeout), max_bytes_(max_bytes) {}

void piece_assembly::drop_stale(clock::time_point now) {
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (now - it->second.touched > timeout_) {
            bytes_ -= it->second.size;
            it = pieces_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<piece_assembly::claim> piece_assembly::take(const key& of, std::size_t size, std::size_t offset,
                                                          std::size_t length, clock::time_point now,
                                                          std::string* why) {
    if (length == 0 || offset > size || length > size - offset) {
        *why = "part outside its piece";
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    drop_stale(now);
    auto it = pieces_.find(of);
    if (it == pieces_.end()) {
        if (size > max_bytes_ || bytes_ > max_bytes_ - size) {
            *why = "too many pieces arriving in parts";
            return std::nullopt;
        }
        assembling a;
        a.size = size;
        // The smallest spare large enough takes the piece with no fill and no
        // fresh memory (fresh pages cost far more than the bytes' copies);
        // every byte of it is written by the parts.
        auto fit = spares_.end();
        for (auto sp = spares_.begin(); sp != spares_.end(); ++sp)
            if (sp->capacity() >= size && (fit == spares_.end() || sp->capacity() < fit->capacity())) fit = sp;
        if (fit != spares_.end()) {
            a.buffer = std::make_shared<bytes>(std::move(*fit));
            spares_.erase(fit);
            a.buffer->resize(size);
        } else {
            // A little room beyond the piece, so the next version of a group
            // that grows a little fits in this buffer once the store hands
            // it back.
            a.buffer = std::make_shared<bytes>();
            a.buffer->reserve(size + size / 16);
            a.buffer->resize(size);
        }
        it = pieces_.emplace(of, std::move(a)).first;
        bytes_ += size;
    } else if (it->second.size != size) {
        *why = "parts disagree on their piece's size";
        return std::nullopt;
    }
    auto& a = it->second;
    for (const auto& [from, to] : a.claimed)
        if (offset < to && from < offset + length) {
            *why = "part overlaps one already received";
            return std::nullopt;
        }
    a.claimed.emplace_back(offset, offset + length);
    a.touched = now;
    return claim{of, a.buffer, std::span<std::uint8_t>(a.buffer->data() + offset, length)};
}

std::optional<bytes> piece_assembly::landed(const claim& c, clock::time_point now, bool* dropped) {
    std::lock_guard lock(mutex_);
    auto it = pieces_.find(c.of);
    *dropped = it == pieces_.end() || it->second.buffer != c.buffer;
    if (*dropped) return std::nullopt;
    auto& a = it->second;
    a.landed += c.to.size();
    a.touched = now;
    if (a.landed < a.size) return std::nullopt;
    bytes whole = std::move(*a.buffer);
    bytes_ -= a.size;
    pieces_.erase(it);
    return whole;
}

void piece_assembly::abandon(const claim& c) {
    std::lock_guard lock(mutex_);
    auto it = pieces_.find(c.of);
    if (it == pieces_.end() || it->second.buffer != c.buffer) return;
    bytes_ -= it->second.size;
    pieces_.erase(it);
}

void piece_assembly::give_back(bytes&& spare) {
    if (spare.capacity() < MIN_SPARE) return;
    std::lock_guard lock(mutex_);
    // The largest are kept, within the count and the bytes allowed: a node
    // whose pieces grew must not be left with only the smaller buffers.
    spares_.push_back(std::move(spare));
    std::size_t held = 0;
    for (const auto& b : spares_) held += b.capacity();
    while (!spares_.empty() && (spares_.size() > SPARES || held > max_bytes_)) {
        auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                         [](const bytes& a, const bytes& b) { return a.capacity() < b.capacity(); });
        held -= smallest->capacity();
        spares_.erase(smallest);
    }
}

std::size_t piece_assembly::pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_.size();
}

}  // namespace stripefold
