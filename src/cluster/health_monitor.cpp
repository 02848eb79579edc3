// The health monitor: one round at once (unless the timing says to wait a
// period first), then every 10 s while healthy and every 3 s while degraded
// or critical. A round asks the data client for the cluster status, marks
// unreachable nodes dead in the other clients, checks that the local piece
// store is writable, and moves the node between the healthy, degraded and
// critical states, logging every transition once.
// Recovery starts a scrub; every 30th consecutive healthy round a rebalance.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cluster/cluster.h"
#include "cluster/node_log.h"

namespace ombrel {

using cluster_detail::currentErrorText;
using cluster_detail::logLine;

namespace {

// Creates, writes and deletes the probe file; false when it could not be
// opened or written.
bool probeStoreWritable(const std::string& storePath) {
    const std::string path = storePath + "/.health_probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, "OK", 2);
    ::close(fd);
    ::unlink(path.c_str());
    return written == 2;
}

}  // namespace

void Cluster::healthMonitor() {
    if (!running) return;
    bool first = timing_.roundAtStart;
    while (true) {
        if (!first) {
            std::unique_lock lock(healthLock);
            const auto period = (degraded || critical) ? timing_.degradedPeriod : timing_.healthPeriod;
            healthWake.wait_for(lock, period, [this] { return !running; });
        }
        first = false;
        if (!running) break;
        if (!dataClient) continue;
        healthRound();
    }
}

void Cluster::healthRound() {
    if (!dataClient) return;
    std::lock_guard round(healthRoundMutex_);
    const bool wasCritical = critical;
    try {
        const auto status = dataClient->get_cluster_status();
        // Every configured node holds pieces, so all of them count; a write
        // (and so the node's usefulness for writers) needs the write quorum,
        // the same number the block store's leases and stores insist on.
        const std::uint64_t total = dataClient->node_count();
        const std::uint64_t need = dataClient->write_quorum();

        if (sessionWriteClient) {
            if (markedDead_.size() < total) markedDead_.resize(total, false);
            bool cameBack = false;
            for (std::uint64_t i = 0; i < total; ++i) {
                const bool reached = std::find(status.reached.begin(), status.reached.end(), i) != status.reached.end();
                if (!reached) {
                    // The data client too: a stopped (not closed) node would
                    // otherwise cost every write its full I/O time-out.
                    for (auto* c : {dataClient.get(), sessionWriteClient.get(), sessionReadClient.get(),
                                    backendClient.get(), maintenanceClient.get()})
                        if (c) c->mark_node_dead(i);
                    markedDead_[i] = true;
                } else if (markedDead_[i]) {
                    cameBack = true;
                    markedDead_[i] = false;
                }
            }
            // A dead mark lasts until a status probe of that client reaches
            // the node again; without this, a node that comes back would stay
            // skipped by these clients and new objects would miss its piece.
            if (cameBack) {
                for (auto* c :
                     {sessionWriteClient.get(), sessionReadClient.get(), backendClient.get(), maintenanceClient.get()}) {
                    if (!c) continue;
                    try {
                        c->get_cluster_status();
                    } catch (...) {
                        // The probe only clears dead marks; a node this
                        // client cannot reach stays marked until the next one.
                    }
                }
            }
        }

        if (!config.storePath.empty() && !probeStoreWritable(config.storePath)) {
            if (!critical) logLine("Cluster: CRITICAL — local store not writable");
            degraded = true;
            critical = true;
            return;
        }

        const std::uint64_t online = status.online;
        const std::string ratio = std::to_string(online) + "/" + std::to_string(total);
        if (lastReached_.size() < total) lastReached_.resize(total, false);
        for (std::size_t i : status.restarted) {
            // Back within one round: its pieces may be as old as it is. (A
            // node seen down before is reported as a return below.)
            if (i < total && lastReached_[i])
                logLine("Cluster: node " + std::to_string(i) +
                        " restarted since the last round — its pieces may be stale");
            repairPending_ = true;
        }
        for (std::uint64_t i = 0; i < total; ++i)
            lastReached_[i] = std::find(status.reached.begin(), status.reached.end(), i) != status.reached.end();
        // A node with another list places pieces and counts quorums
        // differently: said once, and again after it was set right.
        if (otherList_.size() < total) otherList_.resize(total, false);
        for (std::uint64_t i = 0; i < total; ++i) {
            const bool other = std::find(status.other_list.begin(), status.other_list.end(), i) !=
                               status.other_list.end();
            if (other && !otherList_[i])
                logLine("Cluster: node " + std::to_string(i) + " (" + config.nodes[i].host + ":" +
                        std::to_string(config.nodes[i].port) +
                        ") has a different node list than this node; every node must list the same nodes in the "
                        "same order");
            if (lastReached_[i]) otherList_[i] = other;
        }
        if (online < total) repairPending_ = true;
        if (online >= total) {
            if (degraded || repairPending_) {
                const bool announce = degraded && !recoveryAnnounced_;
                if (domainsReady) {
                    if (announce) logLine("Cluster: recovered — all " + ratio + " nodes online, starting scrub");
                    else if (!recoveryAnnounced_) logLine("Cluster: all " + ratio + " nodes online, starting scrub");
                    recoveryAnnounced_ = true;
                    // The node stays DEGRADED until a scrub found every data
                    // group with all its current pieces (scrubJob clears
                    // repairPending_); a failed or skipped scrub runs again
                    // at the next round.
                    if (!scrubRunning_) runDetached(&Cluster::scrubJob);
                } else {
                    if (degraded)
                        logLine("Cluster: recovered — all " + ratio +
                                " nodes online (scrub deferred — domains not ready)");
                    ++dataGeneration;
                    repairPending_ = false;
                }
                degraded = repairPending_.load();
                critical = false;
                healthyRounds_ = 1;
                if (!degraded) recoveryAnnounced_ = false;
            } else {
                degraded = false;
                critical = false;
                if (healthyRounds_ < REBALANCE_EVERY - 1) {
                    ++healthyRounds_;
                } else {
                    healthyRounds_ = 0;
                    runDetached(&Cluster::rebalanceOnce);
                }
            }
        } else if (online < need) {
            if (!critical)
                logLine("Cluster: CRITICAL — only " + ratio + " nodes online (need " + std::to_string(need) + ")");
            degraded = true;
            critical = true;
        } else {
            if (critical)
                logLine("Cluster: recovering — " + ratio + " nodes online (was CRITICAL)");
            else if (!degraded)
                logLine("Cluster: DEGRADED — " + ratio + " nodes online");
            degraded = true;
            critical = false;
            healthyRounds_ = 0;
        }
    } catch (...) {
        if (!critical) logLine("Cluster: health probe failed: " + currentErrorText());
        degraded = true;
        critical = true;
    }
    // Pushes held while critical go out now rather than at the worker's next
    // timed look.
    if (wasCritical && !critical) {
        {
            std::lock_guard lock(queueLock);
        }
        queueWake.notify_all();
    }
}

void Cluster::scrubJob() {
    scrubRunning_ = true;
    try {
        const ScrubResult r = scrub();
        if (r.ran && r.failed == 0 && r.unreachable == 0) {
            if (repairPending_.exchange(false))
                logLine("Cluster: every data group holds all its current pieces — HEALTHY");
            // Taken up by the next round; wake it rather than wait 3 s.
            {
                std::lock_guard lock(healthLock);
            }
            healthWake.notify_all();
        }
    } catch (...) {
        logLine("Cluster: scrub failed: " + currentErrorText());
    }
    scrubRunning_ = false;
}

void Cluster::rebalanceOnce() {
    std::unique_lock guard(scrubMutex, std::try_to_lock);
    if (!guard.owns_lock() || !maintenanceClient) return;
    try {
        if (!maintenanceClient->try_scrub_lock(SCRUB_LOCK_TTL)) return;  // another node's maintenance runs
    } catch (...) {
        logLine("Cluster: periodic rebalance skipped, the maintenance lock cannot be asked for: " +
                currentErrorText());
        return;
    }
    maintenanceActive = true;
    if (server) server->maintenance = true;
    try {
        const auto result = maintenanceClient->rebalance();
        if (result.moved > 0) {
            logLine("Cluster: periodic rebalance moved " + std::to_string(result.moved) + " group(s)");
            maintenanceClient->vacuum_all_nodes();
        }
    } catch (...) {
        logLine("Cluster: periodic rebalance failed: " + currentErrorText());
    }
    maintenanceActive = false;
    if (server) server->maintenance = false;
    try {
        maintenanceClient->release_scrub_lock();
    } catch (...) {
        // Unreleased, the scrub lease expires after its time to live.
    }
}

}  // namespace ombrel
