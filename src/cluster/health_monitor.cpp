// The health monitor: one round at once, then every 10 s while healthy and
// every 3 s while degraded or critical. A round asks the data client for the
// cluster status, marks unreachable nodes dead in the other clients, checks
// that the local piece store is writable, and moves the node between the
// healthy, degraded and critical states, logging every transition once.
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
    bool first = true;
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
        const std::uint64_t total = config.dataShards + config.parityShards;
        const std::uint64_t need = config.dataShards;

        if (sessionWriteClient) {
            if (markedDead_.size() < total) markedDead_.resize(total, false);
            bool cameBack = false;
            for (std::uint64_t i = 0; i < total; ++i) {
                const bool reached = std::find(status.reached.begin(), status.reached.end(), i) != status.reached.end();
                if (!reached) {
                    for (auto* c : {sessionWriteClient.get(), sessionReadClient.get(), backendClient.get(),
                                    maintenanceClient.get()})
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
        if (online >= total) {
            if (degraded) {
                if (domainsReady) {
                    logLine("Cluster: recovered — all " + ratio + " nodes online, starting scrub");
                    runDetached(&Cluster::scrubJob);
                } else {
                    logLine("Cluster: recovered — all " + ratio + " nodes online (scrub deferred — domains not ready)");
                    ++dataGeneration;
                }
                degraded = false;
                critical = false;
                healthyRounds_ = 1;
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

void Cluster::scrubJob() { scrub(); }

void Cluster::rebalanceOnce() {
    std::unique_lock guard(scrubMutex, std::try_to_lock);
    if (!guard.owns_lock() || !maintenanceClient) return;
    try {
        if (!maintenanceClient->try_scrub_lock(SCRUB_LOCK_TTL)) return;
    } catch (...) {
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
