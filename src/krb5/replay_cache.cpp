#include "krb5/replay_cache.h"

#include <cstring>
#include <vector>

#include "platform/wirelay/crypto/sha256.h"

namespace ombrel {

namespace {

void appendField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), field.begin(), field.end());
}

void appendNumber(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

bool ReplayCache::firstSeen(std::string_view client, std::int64_t ctime, std::uint32_t cusec,
                            std::span<const std::uint8_t> checksum, std::int64_t expires, std::int64_t now) {
    std::vector<std::uint8_t> input;
    appendField(input, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(client.data()),
                                                     client.size()));
    appendNumber(input, static_cast<std::uint64_t>(ctime));
    appendNumber(input, cusec);
    appendField(input, checksum);
    const std::vector<std::uint8_t> hash = wirelay::sha256_hash(input);
    Digest digest;
    std::memcpy(digest.data(), hash.data(), digest.size());

    std::lock_guard lock(mutex_);
    while (!arrivals_.empty() && arrivals_.front().first < now) {
        seen_.erase(arrivals_.front().second);
        arrivals_.pop_front();
    }
    if (seen_.count(digest) != 0) return false;
    if (capacity_ == 0) return true;
    while (seen_.size() >= capacity_ && !arrivals_.empty()) {
        seen_.erase(arrivals_.front().second);
        arrivals_.pop_front();
    }
    seen_.insert(digest);
    arrivals_.emplace_back(expires, digest);
    return true;
}

std::size_t ReplayCache::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

}  // namespace ombrel
