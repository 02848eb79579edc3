#include "platform/stripefold/lease_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/wirelay/bytes.h"
#include "platform/wirelay/crypto/sha256.h"

namespace stripefold {

using wirelay::byte_reader;
using wirelay::byte_writer;

namespace {

// State file: "SFLT", format 1, then the live grants (name, holder, ttl in
// ms), the names' numbers, the groups' numbers, and "SFLE" last, so a
// damaged or cut file is told from a complete one.
constexpr std::uint8_t STATE_MAGIC[4] = {'S', 'F', 'L', 'T'};
constexpr std::uint8_t STATE_END[4] = {'S', 'F', 'L', 'E'};
constexpr std::uint8_t STATE_FORMAT = 1;

std::vector<std::uint8_t> read_all(const std::string& path, bool& exists) {
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw std::runtime_error("stripefold: cannot read lease state " + path + ": " + std::strerror(errno));
    }
    exists = true;
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error("stripefold: cannot read lease state " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    return out;
}

bool write_all(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::uint64_t lease_table::lease_key(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    return wirelay::first_u64_be(wirelay::sha256_hash({bytes, name.size()}));
}

void lease_table::set_state_file(const std::string& path, clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool exists = false;
    const auto data = read_all(path, exists);
    path_ = path;
    if (!exists) return;
    const std::string damaged = "stripefold: lease state " + path + " is damaged";
    try {
        byte_reader r(data);
        auto magic = r.raw(4);
        if (!std::equal(magic.begin(), magic.end(), STATE_MAGIC) || r.u8() != STATE_FORMAT)
            throw std::runtime_error(damaged);
        std::map<std::string, lease> leases;
        std::map<std::string, std::uint64_t> fences;
        std::map<std::uint64_t, std::uint64_t> groups;
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            std::string name = r.short_text();
            lease l;
            auto h = r.raw(l.holder.size());
            std::copy(h.begin(), h.end(), l.holder.begin());
            l.ttl = std::chrono::milliseconds(r.u32());
            // The holder may have renewed just before this node went down.
            l.expires = now + l.ttl;
            leases[name] = l;
        }
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            std::string name = r.short_text();
            fences[name] = r.u64();
        }
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            const std::uint64_t g = r.u64();
            groups[g] = r.u64();
        }
        auto end = r.raw(4);
        if (!std::equal(end.begin(), end.end(), STATE_END) || !r.done()) throw std::runtime_error(damaged);
        leases_ = std::move(leases);
        keys_.clear();
        for (const auto& [name, number] : fences) keys_[lease_key(name)] = keyed{name, number};
        fences_ = std::move(fences);
        group_fences_ = std::move(groups);
    } catch (const std::out_of_range&) {
        throw std::runtime_error(damaged);
    }
}

void lease_table::save_locked(bool sync) {
    if (path_.empty()) return;
    std::vector<std::uint8_t> out;
    byte_writer w(out);
    w.raw(STATE_MAGIC, 4);
    w.u8(STATE_FORMAT);
    w.u32(static_cast<std::uint32_t>(leases_.size()));
    for (const auto& [name, l] : leases_) {
        w.short_text(name);
        w.raw(l.holder);
        w.u32(static_cast<std::uint32_t>(std::min<long long>(l.ttl.count(), UINT32_MAX)));
    }
    w.u32(static_cast<std::uint32_t>(fences_.size()));
    for (const auto& [name, fence] : fences_) {
        w.short_text(name);
        w.u64(fence);
    }
    w.u32(static_cast<std::uint32_t>(group_fences_.size()));
    for (const auto& [g, fence] : group_fences_) {
        w.u64(g);
        w.u64(fence);
    }
    w.raw(STATE_END, 4);
    const std::string tmp = path_ + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("stripefold: cannot write lease state " + tmp + ": " + std::strerror(errno));
    const bool ok = write_all(fd, out) && (!sync || ::fsync(fd) == 0);
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("stripefold: cannot write lease state " + path_);
    }
}

void lease_table::drop_expired(clock::time_point now) {
    for (auto it = leases_.begin(); it != leases_.end();)
        it = it->second.expires <= now ? leases_.erase(it) : std::next(it);
}

lease_table::grant lease_table::acquire(const std::string& name, const holder_id& holder,
                                        std::chrono::milliseconds ttl, std::uint64_t min_fence,
                                        clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    grant out;
    std::uint64_t& fence = fences_[name];
    auto it = leases_.find(name);
    if (it != leases_.end() && it->second.holder != holder) {
        out.fence = fence;
        return out;
    }
    const bool fresh = it == leases_.end();
    const std::uint64_t before = fence;
    const bool ttlChanged = fresh || it->second.ttl != ttl;
    if (fresh) fence = std::max(fence + 1, min_fence);
    else fence = std::max(fence, min_fence);
    leases_[name] = lease{holder, now + ttl, ttl};
    if (fence != before || fresh) keys_[lease_key(name)] = keyed{name, fence};
    // A new grant or a raised number must be on disk before it is answered;
    // a renewal with the same terms changes nothing that a restart needs.
    if (fence != before || ttlChanged) save_locked(true);
    out.granted = true;
    out.fence = fence;
    return out;
}

bool lease_table::release(const std::string& name, const holder_id& holder, clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = leases_.find(name);
    if (it == leases_.end() || it->second.holder != holder) return false;
    leases_.erase(it);
    // Not synced: a release lost in a crash only keeps the lease a little
    // longer after the restart.
    try {
        save_locked(false);
    } catch (const std::exception&) {
        // As above: an unsaved release only keeps the lease until it expires.
    }
    return true;
}

bool lease_table::admit(std::uint64_t key, std::uint64_t group, std::uint64_t fence, std::uint64_t* floor,
                        clock::time_point now) {
    if (key == 0) return true;
    std::lock_guard lock(mutex_);
    // The newest grant of the lease here, and the newest writer of the
    // group here: a number below either is an older holder's.
    std::uint64_t lowest = 0;
    if (auto it = keys_.find(key); it != keys_.end()) {
        lowest = it->second.fence;
        // This node's own grant of that very number: it must still be live.
        auto l = leases_.find(it->second.name);
        if (fence == lowest && (l == leases_.end() || l->second.expires <= now)) lowest = fence + 1;
    }
    std::uint64_t& held = group_fences_[group];
    lowest = std::max(lowest, held);
    if (fence < lowest) {
        if (floor) *floor = lowest;
        return false;
    }
    if (fence > held) {
        held = fence;
        save_locked(true);
    }
    return true;
}

std::vector<lease_table::live_grant> lease_table::live(clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    std::vector<live_grant> out;
    for (const auto& [name, l] : leases_) {
        live_grant g;
        g.name = name;
        g.holder = l.holder;
        g.left = std::chrono::duration_cast<std::chrono::milliseconds>(l.expires - now);
        g.fence = fences_[name];
        out.push_back(std::move(g));
    }
    return out;
}

std::uint64_t lease_table::fence_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = fences_.find(name);
    return it == fences_.end() ? 0 : it->second;
}

}  // namespace stripefold
