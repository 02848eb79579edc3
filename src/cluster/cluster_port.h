#pragma once
// ClusterPort — everything the cluster backend and the session store ask of
// this process's cluster node, and the only way they reach it: its state
// (ready, critical, maintenance, data generation), the domain manifests
// (read, store, queue), the named leases, the domain registry and the
// session blocks. The node (Cluster) implements it over its clients and
// queues, which stay its own.
//
// The process's node is published by its host (g_Cluster, cluster.h) and
// found here through currentClusterPort(): null while none is published.
// A caller loads it once per operation and uses that one pointer
// throughout, so a host that clears it meanwhile is seen at the next
// operation, never halfway through one. The host keeps the node alive until
// every operation that may have loaded it has ended (see cluster.h).
//
// Operations on a node without clients (before init, or no nodes
// configured) return false, nothing or 0, except the stores, which throw;
// block-store errors pass out as the block store's exceptions (all
// std::runtime_error) where an operation says it throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/domain_registry.h"
#include "ombrel_export.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

class SessionData;

class OMBREL_API ClusterPort {
public:
    using Bytes = std::vector<std::uint8_t>;

    // One session block found in the cluster.
    struct SessionInfo {
        uuid::uuid sid;
        uuid::uuid uid;
        uuid::uuid did;
        std::vector<uuid::uuid> members;
        std::string username;
        std::vector<std::pair<uuid::uuid, bool>> gpoResults;
        std::int64_t written = 0;  // the block's write time, seconds since 1970 UTC
    };

    virtual ~ClusterPort();

    // ---- state (lock-free reads) ----
    // The node runs: its threads and server are up.
    virtual bool isReady() const = 0;
    // Too few nodes answer for a write.
    virtual bool isCritical() const = 0;
    // A scrub or rebalance is rewriting data groups right now.
    virtual bool inMaintenance() const = 0;
    // Moves whenever data in the cluster may have changed under this node
    // (a maintenance run ended, a recovery); caches compare against it.
    virtual std::uint64_t generation() const = 0;
    // Whether the node has clients at all (nodes are configured).
    virtual bool hasClients() const = 0;

    // ---- domain manifests (data groups) ----
    // The stored object; nullopt when the group is absent. Throws on a
    // block-store error.
    virtual std::optional<Bytes> readManifest(std::uint64_t group) = 0;
    // Its first min(bytes, size) bytes, reading little more than those.
    virtual std::optional<Bytes> readManifestPrefix(std::uint64_t group, std::size_t bytes) = 0;
    // Whether this node's own piece store holds anything of the group.
    // Throws on a store error.
    virtual bool holdsLocally(std::uint64_t group) = 0;
    // Stores the object made of `parts` laid end to end (sent from where
    // they lie); a queued or retried push of the group older than this call
    // is dropped. Throws when the store fails.
    virtual void storeManifest(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts) = 0;
    // The same, as the holder of the lease `lease` (time-to-live `ttl`)
    // with its fencing number `fence`: the nodes refuse it once a newer
    // holder has written, and it counts only when the lease is shown
    // unbroken after the pieces landed. A renewal in between may raise the
    // number: `fence` is then the new one.
    virtual void storeManifestLeased(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts,
                                     std::string_view lease, std::chrono::milliseconds ttl,
                                     std::uint64_t& fence) = 0;
    // Queues a store of the group for the node's push worker.
    virtual void queueManifest(std::uint64_t group, Bytes manifest) = 0;
    // Records a domain in the cluster's registry; throws on failure.
    virtual void recordDomain(const DomainRegistryEntry& entry) = 0;

    // ---- named leases ----
    // Takes or renews the lease `name` for `ttl`; its fencing number goes
    // to *fence, the number of nodes that answered at all to *answered.
    // False when refused; throws when no node could be asked.
    virtual bool tryLease(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t* fence = nullptr,
                          std::size_t* answered = nullptr) = 0;
    // Releases it; throws when the release could not be sent.
    virtual void releaseLease(std::string_view name) = 0;
    // How many nodes must grant a lease or take a write, of how many.
    virtual std::size_t writeQuorum() const = 0;
    virtual std::size_t nodeCount() const = 0;

    // ---- session blocks ----
    // Queues the session's block for the push worker.
    virtual void pushSession(const SessionData& session) = 0;
    // Reads and parses a session's block; false when absent, unparseable
    // or on any error.
    virtual bool fetchSessionBySid(uuid::uuid sid, uuid::uuid& sidOut, uuid::uuid& uid, uuid::uuid& did,
                                   std::vector<uuid::uuid>& members, std::string& username,
                                   std::vector<std::pair<uuid::uuid, bool>>& gpoResults) = 0;
    // Whether the session's block exists; `answered` tells whether the
    // cluster could be asked at all (the result is false when not).
    virtual bool hasSessionBySid(uuid::uuid sid, bool& answered) = 0;
    // Deletes the session's block; errors are swallowed.
    virtual void removeSessionBySid(uuid::uuid sid) = 0;
    // Every session block in the cluster, one per session id.
    virtual void listAllSessions(std::vector<SessionInfo>& out) = 0;
};

// The process's published node as a port; null while none is published.
OMBREL_API ClusterPort* currentClusterPort();

// The published node when it runs, else null.
inline ClusterPort* readyClusterPort() {
    ClusterPort* port = currentClusterPort();
    return port != nullptr && port->isReady() ? port : nullptr;
}

}  // namespace ombrel
