#pragma once
// The cluster-wide registry of clustered domains: one object in the data
// store naming every domain manifest group the cluster holds, so that
// maintenance never mistakes a domain that no process of its own has opened
// for an orphan, and a purge leaves a record every host can see.
//
// Layout (little-endian): "ODRG", format 1 (1 byte), entry count (u32), then
// per entry: manifest group id (u64), state (1 byte: 1 live, 2 purged), the
// revision at which the state was set (u64), the domain name (u16 length and
// bytes). Entries are kept in group order.
//
// Changes run under the registry's own lease (REGISTRY_LEASE) and are stored
// fenced by it, so two hosts adding domains at once lose neither. Reading
// throws when the registry exists but cannot be read or decoded; an absent
// registry reads as empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/stripefold/client.h"

namespace ombrel {

struct OMBREL_API DomainRegistryEntry {
    enum State : std::uint8_t { Live = 1, Purged = 2 };
    std::uint64_t group = 0;
    State state = Live;
    std::uint64_t revision = 0;
    std::string name;
};

class OMBREL_API DomainRegistry {
public:
    static constexpr const char* REGISTRY_LEASE = "ombrel/domain-registry";
    // The registry object's group id (never a domain's: domain group ids
    // hash the domain's name, this one hashes REGISTRY_LEASE).
    static std::uint64_t groupId();

    // The registry as stored; throws std::runtime_error when unreadable.
    static std::map<std::uint64_t, DomainRegistryEntry> read(stripefold::client& client);
    // Records `entry` (replacing an entry of the same group) unless the
    // registry already holds exactly it. Throws when the registry's lease
    // cannot be had within `wait` or the store fails.
    static void record(stripefold::client& client, const DomainRegistryEntry& entry,
                       std::chrono::milliseconds wait = std::chrono::seconds(10));

    static std::vector<std::uint8_t> encode(const std::map<std::uint64_t, DomainRegistryEntry>& entries);
    static std::map<std::uint64_t, DomainRegistryEntry> decode(const std::vector<std::uint8_t>& bytes);
};

}  // namespace ombrel
