#include "platform/stripefold/parity_stream.h"

#include <algorithm>

#include "platform/wirelay/net_exception.h"

namespace stripefold {

parity_stream::parity_stream(const erasure_coder& coder, encoded_pieces& pieces) : coder_(coder), pieces_(pieces) {
    lanes_.push_back({0, pieces_.shard_bytes, 0});
}

void parity_stream::set_lanes(std::vector<std::size_t> starts) {
    const std::size_t s = shard_bytes();
    starts.push_back(0);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    while (!starts.empty() && starts.back() >= s && starts.size() > 1) starts.pop_back();
    std::lock_guard lock(mutex_);
    // Until lanes are set there is one, done from column 0 on (compute_to):
    // each new lane keeps the part of that prefix it covers.
    const std::size_t done = lanes_.front().done;
    lanes_.clear();
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t start = starts[i], end = i + 1 < starts.size() ? starts[i + 1] : s;
        lanes_.push_back({start, end, std::clamp(done, start, end)});
    }
}

bool parity_stream::advance(std::size_t l, std::size_t step) {
    std::size_t from, to;
    {
        std::lock_guard lock(mutex_);
        from = lanes_[l].done;
        to = std::min(lanes_[l].end, from + step);
    }
    if (from >= to) return false;
    coder_.encode_columns(pieces_, from, to);
    {
        std::lock_guard lock(mutex_);
        lanes_[l].done = to;
    }
    ready_.notify_all();
    return true;
}

void parity_stream::compute_to(std::size_t columns) {
    std::size_t done;
    {
        std::lock_guard lock(mutex_);
        done = lanes_.front().done;
    }
    if (columns > done) advance(0, columns - done);
}

void parity_stream::compute_all() {
    try {
        std::size_t lanes;
        {
            std::lock_guard lock(mutex_);
            lanes = lanes_.size();
        }
        for (bool more = true; more;) {
            more = false;
            for (std::size_t l = 0; l < lanes; ++l) more = advance(l, STRETCH) || more;
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void parity_stream::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    ready_.notify_all();
}

bool parity_stream::ready(std::size_t from, std::size_t to) const {
    for (const auto& l : lanes_)
        if (l.start < to && l.end > from && l.done < std::min(to, l.end)) return false;
    return true;
}

void parity_stream::wait_for(std::size_t from, std::size_t to) {
    to = std::min(to, shard_bytes());
    if (from >= to) return;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return abandoned_ || ready(from, to); });
    if (!ready(from, to)) throw wirelay::NetException("stripefold: the parity of this store was not computed");
}

}  // namespace stripefold
