#include "platform/stripefold/piece_assembly.h"

#include <algorithm>

namespace stripefold {

namespace {

constexpr std::size_t SPARES = 16;
constexpr std::size_t SPARE_MIN_BYTES = std::size_t{64} << 10;

}  // namespace

piece_assembly::piece_assembly(std::chrono::milliseconds timeout, std::size_t max_bytes)
    : timeout_(timeout), max_bytes_(max_bytes) {}

void piece_assembly::drop_stale(clock::time_point now) {
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (now - it->second.touched > timeout_) {
            bytes_ -= it->second.landed;
            for (auto& [offset, part] : it->second.parts)
                if (spares_.size() < SPARES && part.capacity() >= SPARE_MIN_BYTES) spares_.push_back(std::move(part));
            it = pieces_.erase(it);
        } else {
            ++it;
        }
    }
}

bytes piece_assembly::take_spare() {
    if (spares_.empty()) return {};
    auto largest = std::max_element(spares_.begin(), spares_.end(),
                                    [](const bytes& a, const bytes& b) { return a.capacity() < b.capacity(); });
    bytes b = std::move(*largest);
    spares_.erase(largest);
    return b;
}

piece_assembly::outcome piece_assembly::add(const key& of, std::size_t size, std::size_t offset, bytes& part,
                                            clock::time_point now, bytes* whole, std::string* why) {
    const std::size_t length = part.size();
    if (length == 0 || offset > size || length > size - offset) {
        *why = "part outside its piece";
        return outcome::refused;
    }
    std::unique_lock lock(mutex_);
    drop_stale(now);
    if (bytes_ + length > max_bytes_) {
        *why = "too many pieces arriving in parts";
        return outcome::refused;
    }
    auto [it, fresh] = pieces_.try_emplace(of);
    auto& a = it->second;
    if (fresh) a.size = size;
    if (a.size != size) {
        *why = "parts disagree on their piece's size";
        return outcome::refused;
    }
    // The parts held are ordered by offset and never overlap: only the
    // neighbours on either side can overlap this one.
    auto next = a.parts.lower_bound(offset);
    const bool overlaps = (next != a.parts.end() && next->first < offset + length) ||
                          (next != a.parts.begin() && std::prev(next)->first + std::prev(next)->second.size() > offset);
    if (overlaps) {
        if (fresh) pieces_.erase(it);
        *why = "part overlaps one already received";
        return outcome::refused;
    }
    a.parts.emplace_hint(next, offset, std::move(part));
    part = take_spare();
    a.landed += length;
    a.touched = now;
    bytes_ += length;
    if (a.landed < a.size) return outcome::held;

    // Whole: the parts end to end (they cover [0, size) without a gap),
    // joined outside the lock.
    auto parts = std::move(a.parts);
    bytes_ -= a.landed;
    pieces_.erase(it);
    *whole = take_spare();
    lock.unlock();
    whole->clear();
    whole->reserve(size);
    for (const auto& [at, p] : parts) whole->insert(whole->end(), p.begin(), p.end());
    lock.lock();
    for (auto& [at, p] : parts)
        if (spares_.size() < SPARES && p.capacity() >= SPARE_MIN_BYTES) spares_.push_back(std::move(p));
    return outcome::complete;
}

void piece_assembly::give_back(bytes&& spare) {
    if (spare.capacity() < SPARE_MIN_BYTES) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < SPARES) spares_.push_back(std::move(spare));
}

std::size_t piece_assembly::pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_.size();
}

}  // namespace stripefold
