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
#include "cluster/manifest.h"
#include "cluster/node_log.h"
#include "store/image_format.h"

namespace ombrel {

using cluster_detail::logLine;

namespace {

// Takes the domain's write lease for a repair, so that a commit of another
// node cannot land between the repair's read and its store.
bool takeDomainLease(stripefold::client& c, const std::string& name) {
    const auto t = ClusterBackend::timing();
    const auto deadline = std::chrono::steady_clock::now() + t.repairLeaseWait;
    while (true) {
        try {
            if (c.try_lock(name, t.leaseTtl))
                return true;
        } catch (const std::exception&) {
            // No majority answered this time: try again until the deadline.
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Cluster::ScrubResult Cluster::scrub() {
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
    bool locked = false;
    try {
        locked = mc.try_scrub_lock(SCRUB_LOCK_TTL);
    } catch (...) {
        locked = false;
    }
    if (!locked) {
        logLine("[SCRUB] skipped — another node is scrubbing");
        maintenanceActive = false;
        if (server) server->maintenance = false;
        return result;
    }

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
    const std::set<std::uint64_t> known = ClusterBackend::knownDomainGroupIds();
    const std::uint64_t total = config.dataShards + config.parityShards;

    std::map<std::uint64_t, std::set<std::uint64_t>> presence;  // known group -> nodes holding it
    std::set<std::uint64_t> orphans;
    for (std::uint64_t i = 0; i < total; ++i) {
        std::vector<std::uint64_t> ids;
        if (!mc.list_groups_on_node(static_cast<std::size_t>(i), ids)) continue;
        for (std::uint64_t id : ids) {
            if (id == lockGroup) continue;
            if (known.count(id))
                presence[id].insert(i);
            else
                orphans.insert(id);
        }
    }

    std::uint64_t removed = 0;
    if (!orphans.empty()) {
        if (domainsReady.load() && !known.empty()) {
            logLine("[SCRUB] removing " + std::to_string(orphans.size()) + " orphaned groups");
            for (std::uint64_t id : orphans) {
                mc.remove(id);
                ++removed;
            }
        } else {
            logLine("[SCRUB] skipping " + std::to_string(orphans.size()) + " orphaned groups — domains not ready yet");
        }
    }
    logLine("[SCRUB] found " + std::to_string(presence.size()) + " data groups across " + std::to_string(total) +
            " nodes (removed " + std::to_string(removed) + " orphaned)");

    for (const auto& [id, nodes] : presence) {
        ++result.checked;
        if (nodes.size() >= total) continue;
        const std::string prefix = "[SCRUB] group " + std::to_string(id);
        logLine(prefix + " present on " + std::to_string(nodes.size()) + "/" + std::to_string(total) +
                " nodes — repairing");
        const std::string leaseName = ClusterBackend::domainLeaseName(id);
        if (!takeDomainLease(mc, leaseName)) {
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
        } leaseRelease{mc, leaseName};

        const stripefold::bytes data = mc.retrieve(id);
        if (data.empty()) {
            logLine(prefix + " — retrieve returned empty, skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        if (data.size() < manifest::MIN_SIZE) {
            logLine(prefix + " — retrieved data too small (" + std::to_string(data.size()) +
                    " bytes), skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        if (image::loadI32(data.data() + image::HEADER_MARKER_OFFSET) != image::MARKER) {
            logLine(prefix + " — retrieved data has invalid header marker, skipping (NOT removing)");
            ++result.failed;
            continue;
        }
        // One store writes a new version of every node's piece; the old
        // version stays readable until the new one is in place, so there is
        // no moment in which the group exists nowhere.
        mc.store(id, data);
        noteDataWritten(id);
        ++result.repaired;
        logLine(prefix + " — repaired");
    }

    if (result.repaired > 0) mc.vacuum_all_nodes();
    logLine("[SCRUB] complete: checked=" + std::to_string(result.checked) +
            " repaired=" + std::to_string(result.repaired) + " failed=" + std::to_string(result.failed));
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
    bool locked = false;
    try {
        locked = mc.try_scrub_lock(SCRUB_LOCK_TTL);
    } catch (...) {
        locked = false;
    }
    if (!locked) {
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
