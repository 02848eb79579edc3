/*
 * Lets overlapping requests with identical bytes share one answer. enter() gives each caller a
 * Turn; the first copy's Turn ends through publish() or its destructor, both by way of leave(),
 * which wakes the copies blocked in waitForFirst(). The shard's mutex guards its entry list and
 * each entry's done flag and reply.
 */
#include "krb5/in_flight_requests.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace ombrel {

InFlightRequests::Turn InFlightRequests::enter(std::span<const std::uint8_t> request) {
    const std::string_view key(reinterpret_cast<const char*>(request.data()), request.size());
    const std::size_t shard = std::hash<std::string_view>{}(key) % SHARDS;
    Shard& s = shards_[shard];
    std::lock_guard lock(s.mutex);
    for (const auto& e : s.entries)
        if (std::equal(e->request.begin(), e->request.end(), request.begin(), request.end()))
            return Turn(*this, shard, e, false);
    auto entry = std::make_shared<Entry>();
    entry->request = request;
    s.entries.push_back(entry);
    return Turn(*this, shard, std::move(entry), true);
}

void InFlightRequests::leave(std::size_t shard, const std::shared_ptr<Entry>& entry, const Bytes* reply) {
    Shard& s = shards_[shard];
    std::lock_guard lock(s.mutex);
    // The destructor calls again after publish(); returning here keeps the published reply.
    if (entry->done) return;
    auto it = std::find(s.entries.begin(), s.entries.end(), entry);
    if (it != s.entries.end()) s.entries.erase(it);
    // Without a reply (the first copy failed) its copies go on alone.
    if (reply) entry->reply = *reply;
    entry->done = true;
    entry->published.notify_all();
}

InFlightRequests::Turn::~Turn() {
    // A moved-from Turn keeps first_ but has a null entry_, so it must not end the turn.
    if (first_ && entry_) table_->leave(shard_, entry_, nullptr);
}

void InFlightRequests::Turn::publish(const Bytes& reply) {
    if (first_) table_->leave(shard_, entry_, &reply);
}

std::optional<InFlightRequests::Bytes> InFlightRequests::Turn::waitForFirst(std::chrono::milliseconds limit) {
    if (first_) return std::nullopt;
    Shard& s = table_->shards_[shard_];
    std::unique_lock lock(s.mutex);
    // Checking done also covers a reply published before this wait began.
    if (!entry_->published.wait_for(lock, limit, [&] { return entry_->done; }) || entry_->reply.empty())
        return std::nullopt;
    return entry_->reply;
}

}  // namespace ombrel
