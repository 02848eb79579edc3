#include "cluster/domain_registry.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/wirelay/bytes.h"

namespace ombrel {

namespace {

constexpr std::uint8_t MAGIC[4] = {'O', 'D', 'R', 'G'};
constexpr std::uint8_t FORMAT = 1;
constexpr std::chrono::milliseconds REGISTRY_LEASE_TTL{30000};

}  // namespace

std::uint64_t DomainRegistry::groupId() { return stripefold::client::lease_group_id(REGISTRY_LEASE); }

std::vector<std::uint8_t> DomainRegistry::encode(const std::map<std::uint64_t, DomainRegistryEntry>& entries) {
    std::vector<std::uint8_t> out;
    wirelay::byte_writer w(out);
    w.raw(MAGIC, 4);
    w.u8(FORMAT);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [group, e] : entries) {
        w.u64(group);
        w.u8(e.state);
        w.u64(e.revision);
        w.short_text(e.name);
    }
    return out;
}

std::map<std::uint64_t, DomainRegistryEntry> DomainRegistry::decode(const std::vector<std::uint8_t>& bytes) {
    std::map<std::uint64_t, DomainRegistryEntry> out;
    try {
        wirelay::byte_reader r(bytes);
        auto magic = r.raw(4);
        if (!std::equal(magic.begin(), magic.end(), MAGIC) || r.u8() != FORMAT)
            throw std::runtime_error("the cluster's domain registry has an unknown format");
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            DomainRegistryEntry e;
            e.group = r.u64();
            const std::uint8_t state = r.u8();
            if (state != DomainRegistryEntry::Live && state != DomainRegistryEntry::Purged)
                throw std::runtime_error("the cluster's domain registry holds an unknown state");
            e.state = static_cast<DomainRegistryEntry::State>(state);
            e.revision = r.u64();
            e.name = r.short_text();
            out[e.group] = std::move(e);
        }
        if (!r.done()) throw std::runtime_error("the cluster's domain registry has trailing bytes");
    } catch (const std::out_of_range&) {
        throw std::runtime_error("the cluster's domain registry is truncated");
    }
    return out;
}

std::map<std::uint64_t, DomainRegistryEntry> DomainRegistry::read(stripefold::client& client) {
    auto stored = client.find(groupId());
    if (!stored) return {};
    return decode(*stored);
}

void DomainRegistry::record(stripefold::client& client, const DomainRegistryEntry& entry,
                            std::chrono::milliseconds wait) {
    {
        // Most calls find the entry already there: no lease needed.
        auto current = read(client);
        auto it = current.find(entry.group);
        if (it != current.end() && it->second.state == entry.state && it->second.revision == entry.revision &&
            it->second.name == entry.name)
            return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint64_t fence = 0;
    while (!client.try_lock(REGISTRY_LEASE, REGISTRY_LEASE_TTL, &fence)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("could not take the lease of the cluster's domain registry");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct Release {
        stripefold::client& c;
        ~Release() {
            try {
                c.release_lock(REGISTRY_LEASE);
            } catch (...) {
                // A destructor must not throw; the lease expires by itself.
            }
        }
    } release{client};
    auto entries = read(client);
    entries[entry.group] = entry;
    client.store_leased(groupId(), encode(entries), REGISTRY_LEASE, REGISTRY_LEASE_TTL, fence);
}

}  // namespace ombrel
