// Cluster-wide session expiry: every 300 s (while not critical) every
// session block whose write time is more than 24 hours in the past is
// removed. A block without a write time (older format) never expires here.

#include <ctime>

#include "cluster/cluster.h"
#include "cluster/node_log.h"
#include "directory/clock.h"

namespace ombrel {

using cluster_detail::currentErrorText;
using cluster_detail::logLine;

namespace {

// Wall-clock seconds since 1970, moved by the same offset tests apply to the
// expiry clock.
std::int64_t expiryWallNow() {
    const auto offset = ExpiryClock::now() - ExpiryClock::clock::now();
    return static_cast<std::int64_t>(std::time(nullptr)) +
           std::chrono::duration_cast<std::chrono::seconds>(offset).count();
}

}  // namespace

void Cluster::sessionCleanup() {
    while (running) {
        auto waited = std::chrono::milliseconds(0);
        while (running && waited < timing_.cleanupPeriod) {
            std::unique_lock lock(cleanupLock_);
            cleanupWake_.wait_for(lock, timing_.cleanupStep, [this] { return !running; });
            waited += timing_.cleanupStep;
        }
        if (!running) return;
        cleanupRound();
    }
}

std::size_t Cluster::cleanupRound() {
    std::lock_guard round(cleanupMutex_);
    if (critical || !sessionReadClient || !sessionWriteClient) return 0;
    const std::int64_t cutoff = expiryWallNow() - SESSION_BLOCK_LIFETIME;
    std::vector<std::uint64_t> groups;
    try {
        groups = collectSessionGroups();
    } catch (...) {
        logLine("[CLUSTER-SESSION] cleanup error: " + currentErrorText());
        return 0;
    }
    std::size_t removed = 0;
    for (std::uint64_t group : groups) {
        try {
            const auto block = sessionReadClient->retrieve(group);
            if (block.empty()) continue;
            uuid::uuid sid, uid, did;
            std::vector<uuid::uuid> members;
            std::string username;
            std::vector<std::pair<uuid::uuid, bool>> results;
            std::int64_t written = 0;
            if (!SessionBlock::deserialize(block, sid, uid, did, members, username, results, written)) continue;
            if (written > 0 && written < cutoff) {
                sessionWriteClient->remove(group);
                ++removed;
            }
        } catch (...) {
            // One unreadable group: the round goes on with the others and
            // retries it next time.
        }
    }
    if (removed > 0) logLine("[CLUSTER-SESSION] cleanup: removed " + std::to_string(removed) + " expired sessions");
    return removed;
}

}  // namespace ombrel
