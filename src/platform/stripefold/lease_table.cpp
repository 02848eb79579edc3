#include "platform/stripefold/lease_table.h"

namespace stripefold {

void lease_table::drop_expired(clock::time_point now) {
    for (auto it = leases_.begin(); it != leases_.end();)
        it = it->second.expires <= now ? leases_.erase(it) : std::next(it);
}

bool lease_table::acquire(const std::string& name, const holder_id& holder, std::chrono::milliseconds ttl,
                          clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = leases_.find(name);
    if (it != leases_.end() && it->second.holder != holder) return false;
    leases_[name] = lease{holder, now + ttl};
    return true;
}

bool lease_table::release(const std::string& name, const holder_id& holder, clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = leases_.find(name);
    if (it == leases_.end() || it->second.holder != holder) return false;
    leases_.erase(it);
    return true;
}

}  // namespace stripefold
