// Maintenance of the cluster's data store: scrub (rewrite data groups that
// lost pieces, drop groups of no known domain) and the cluster-wide vacuum.
// Both run under the node's scrubMutex (try-locked) and the cluster-wide
// scrub lease, so one maintenance run at a time in the whole cluster.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster/domain_registry.h"
#include "cluster/manifest.h"
#include "cluster/node_log.h"
#include "store/image_format.h"

namespace ombrel {

using cluster_detail::logLine;

namespace {

// Takes the domain's write lease for a repair, so that a commit of another
// node cannot land between the repair's read and its store.
bool takeDomainLease(stripefold::client& c, const std::string& name, std::uint64_t& fence) {
    const auto t = ClusterBackend::timing();
    const auto deadline = std::chrono::steady_clock::now() + t.repairLeaseWait;
    while (true) {
        try {
            if (c.try_lock(name, t.leaseTtl, &fence))
                return true;
        } catch (const std::exception&) {
            // No majority answered this time: try again until the deadline.
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Takes the cluster-wide maintenance lease; false when another node holds
// it or it cannot be asked for.
bool takeScrubLock(stripefold::client& c) {
    try {
        return c.try_scrub_lock(Cluster::SCRUB_LOCK_TTL);
    } catch (...) {
        return false;
    }
}

}  // namespace

Cluster::ScrubResult Cluster::scrub() { return scrub(ScrubOptions{}); }

Cluster::ScrubResult Cluster::scrub(const ScrubOptions& options) {
    ScrubResult result;
    if (!maintenanceClient) return result;
    std::unique_lock local(scrubMutex, std::try_to_lock);
    if (!local.owns_lock()) {
        logLine("[SCRUB] skipped — another scrub/rebalance is already running");
        return result;
    }
    stripefold::client& mc = *maintenanceClient;

    maintenanceActive = true;
    if (server) server->maintenance = true;
    if (!takeScrubLock(mc)) {
        logLine("[SCRUB] skipped — another node is scrubbing");
        maintenanceActive = false;
        if (server) server->maintenance = false;
        return result;
    }
    result.ran = true;

    // Runs whatever ends the work below, errors included.
    struct Finish {
        Cluster& node;
        stripefold::client& mc;
        ~Finish() {
            node.maintenanceActive = false;
            if (node.server) node.server->maintenance = false;
            try {
                mc.release_scrub_lock();
            } catch (...) {
                // A destructor must not throw; the lease expires by itself.
            }
            ++node.dataGeneration;
        }
    } finish{*this, mc};

    const std::uint64_t lockGroup = stripefold::client::scrub_lock_group_id();
    const std::uint64_t registryGroup = DomainRegistry::groupId();
    // Known: every domain the cluster's registry names (live or purged,
    // whichever process made it) and every domain this process opened.
    std::set<std::uint64_t> known = ClusterBackend::knownDomainGroupIds();
    bool registryRead = false;
    try {
        for (const auto& [group, entry] : DomainRegistry::read(mc)) known.insert(group);
        registryRead = true;
    } catch (const std::exception& e) {
        logLine(std::string("[SCRUB] the cluster's domain registry cannot be read (") + e.what() +
                "); no group counts as unknown");
    }
    known.insert(registryGroup);

    // Every node, not only the first k + m: placement spreads groups over
    // all of them.
    const std::size_t n = mc.node_count();
    const std::size_t total = config.dataShards + config.parityShards;
    std::vector<std::vector<stripefold::piece_entry>> lists(n);
    std::vector<bool> listed(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        listed[i] = mc.list_entries(i, lists[i]);
        if (!listed[i]) ++result.unreachable;
    }

    // Per known group: the newest version any node holds, and per node the
    // pieces it holds of it.
    struct Held {
        std::uint64_t newest = 0;
        bool removed = false;  // the newest state is a removal
        std::map<std::size_t, std::map<std::uint32_t, std::uint64_t>> pieces;  // node -> index -> version
        std::map<std::uint64_t, std::set<std::uint32_t>> indices;              // version -> pieces held
    };
    std::map<std::uint64_t, Held> groups;
    std::set<std::uint64_t> unknown;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : lists[i]) {
            if (e.group == lockGroup) continue;
            if (!known.count(e.group)) {
                if (!e.tombstone) unknown.insert(e.group);
                continue;
            }
            Held& h = groups[e.group];
            if (e.version > h.newest) {
                h.newest = e.version;
                h.removed = e.tombstone;
            } else if (e.version == h.newest && e.tombstone) {
                h.removed = true;
            }
            if (!e.tombstone) {
                h.pieces[i][e.index] = e.version;
                h.indices[e.version].insert(e.index);
            }
        }
    for (auto it = groups.begin(); it != groups.end();)
        it = it->second.removed ? groups.erase(it) : std::next(it);

    result.unknown = unknown.size();
    if (!unknown.empty()) {
        if (options.removeUnknown && registryRead) {
            logLine("[SCRUB] removing " + std::to_string(unknown.size()) + " groups no domain names (on request)");
            for (std::uint64_t id : unknown) {
                mc.remove(id);
                ++result.removed;
            }
        } else {
            logLine("[SCRUB] " + std::to_string(unknown.size()) +
                    " groups are named by no domain of the cluster; kept (ombrel cluster scrub --remove-unknown "
                    "removes them)");
        }
    }
    logLine("[SCRUB] found " + std::to_string(groups.size()) + " data groups across " + std::to_string(n) +
            " nodes (removed " + std::to_string(result.removed) + " orphaned)");

    for (const auto& [id, heldRef] : groups) {
        ++result.checked;
        Held held = heldRef;
        // The version a read returns: the newest of which k pieces exist. A
        // newer one with fewer pieces is a write that never completed; its
        // pieces count as stale.
        std::uint64_t readable = 0;
        for (auto v = held.indices.rbegin(); v != held.indices.rend(); ++v)
            if (v->second.size() >= config.dataShards) {
                readable = v->first;
                break;
            }
        if (readable == 0) {
            logLine("[SCRUB] group " + std::to_string(id) + " — fewer than " + std::to_string(config.dataShards) +
                    " pieces of any version are reachable, cannot repair (NOT removing)");
            ++result.failed;
            continue;
        }
        held.newest = readable;
        // Which placed pieces are current? A node holding an older version
        // is stale: a later loss of the current ones must not leave only
        // old pieces behind.
        std::size_t current = 0, stale = 0, missing = 0;
        std::set<std::size_t> currentNodes;
        for (std::uint32_t index = 0; index < total; ++index) {
            const std::size_t node = mc.placement(id, index);
            if (!listed[node]) continue;
            auto p = held.pieces.find(node);
            const bool has = p != held.pieces.end() && p->second.count(index);
            if (has && p->second.at(index) == held.newest) {
                ++current;
                currentNodes.insert(node);
            } else if (has) {
                ++stale;
            } else {
                ++missing;
            }
        }
        if (stale == 0 && missing == 0) continue;
        const std::string prefix = "[SCRUB] group " + std::to_string(id);
        logLine(prefix + " present on " + std::to_string(currentNodes.size()) + "/" + std::to_string(std::min(n, total)) +
                " nodes — repairing");
        logLine(prefix + " pieces: " + std::to_string(current) + " current, " + std::to_string(stale) + " stale, " +
                std::to_string(missing) + " missing");
        const std::string leaseName = ClusterBackend::domainLeaseName(id);
        std::uint64_t fence = 0;
        const std::string lease = id == registryGroup ? std::string(DomainRegistry::REGISTRY_LEASE) : leaseName;
        if (!takeDomainLease(mc, lease, fence)) {
            logLine(prefix + " — domain is being written, skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        struct LeaseRelease {
            stripefold::client& mc;
            const std::string& name;
            ~LeaseRelease() {
                try {
                    mc.release_lock(name);
                } catch (...) {
                    // A destructor must not throw; the lease expires by itself.
                }
            }
        } leaseRelease{mc, lease};

        stripefold::bytes data;
        try {
            data = mc.retrieve(id);
        } catch (const std::exception& e) {
            logLine(prefix + " — cannot be read (" + e.what() + "), skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        if (data.empty()) {
            logLine(prefix + " — retrieve returned empty, skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        const bool isManifest = id != registryGroup;
        if (isManifest && data.size() < manifest::MIN_SIZE) {
            logLine(prefix + " — retrieved data too small (" + std::to_string(data.size()) +
                    " bytes), skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        if (isManifest && image::loadI32(data.data() + image::HEADER_MARKER_OFFSET) != image::MARKER) {
            logLine(prefix + " — retrieved data has invalid header marker, skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        // One store writes a new version of every node's piece; the old
        // version stays readable until the new one is in place, so there is
        // no moment in which the group exists nowhere. Fenced by the lease,
        // so a writer that took over meanwhile is never overwritten.
        try {
            mc.store_leased(id, data, lease, ClusterBackend::timing().leaseTtl, fence);
        } catch (const std::exception& e) {
            logLine(prefix + " — rewrite failed (" + e.what() + "), skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        noteDataWritten(id);
        ++result.repaired;
        logLine(prefix + " — repaired");
    }

    if (result.repaired > 0) mc.vacuum_all_nodes();
    logLine("[SCRUB] complete: checked=" + std::to_string(result.checked) +
            " repaired=" + std::to_string(result.repaired) + " failed=" + std::to_string(result.failed) +
            (result.unreachable ? " unreachable=" + std::to_string(result.unreachable) : std::string()));
    return result;
}

std::uint64_t Cluster::vacuumAllNodes() {
    if (!maintenanceClient) return 0;
    std::unique_lock local(scrubMutex, std::try_to_lock);
    if (!local.owns_lock()) {
        logLine("[VACUUM] skipped — scrub/rebalance is running");
        return 0;
    }
    stripefold::client& mc = *maintenanceClient;
    if (!takeScrubLock(mc)) {
        logLine("[VACUUM] skipped — another node holds the scrub lock");
        return 0;
    }
    struct Release {
        stripefold::client& mc;
        ~Release() {
            try {
                mc.release_scrub_lock();
            } catch (...) {
                // A destructor must not throw; the lease expires by itself.
            }
        }
    } release{mc};
    return mc.vacuum_all_nodes();
}

}  // namespace ombrel
