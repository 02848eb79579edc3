// The push queues and their worker.
//
// queueDataPush / queueDataRemove keep at most one pending entry per group,
// the latest request winning. Session pushes are never merged. Failed
// entries go back to the end of their queue for a retry, up to the limits
// (a session at its 5th failure, data at its 3rd, a removal at once).
//
// Retry rule: every queued content gets a sequence number, and each group
// remembers the newest sequence queued for it (or written around the queue:
// a session removal, noteDataWritten). An entry whose sequence is older than
// its group's newest is dropped instead of being stored, both when it would
// be put back for a retry and when its turn comes. So a retried entry never
// overwrites newer content of the same group, whichever of the two reaches
// the cluster first. A group's record lives while queue entries for it are
// unresolved.

#include <algorithm>
#include <stdexcept>

#include "cluster/cluster.h"
#include "cluster/node_log.h"

namespace ombrel {

using cluster_detail::currentErrorText;
using cluster_detail::logLine;

std::uint64_t Cluster::noteQueuedLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group,
                                        bool newEntry) {
    const std::uint64_t seq = ++nextSeq_;
    auto& state = groups[group];
    state.latest = seq;
    if (newEntry) ++state.pending;
    return seq;
}

void Cluster::supersedeLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group) {
    auto it = groups.find(group);
    if (it != groups.end()) it->second.latest = ++nextSeq_;
}

void Cluster::resolveLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group) {
    auto it = groups.find(group);
    if (it == groups.end()) return;
    if (--it->second.pending <= 0) groups.erase(it);
}

bool Cluster::supersededLocked(const std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group,
                               std::uint64_t seq) {
    auto it = groups.find(group);
    return it != groups.end() && it->second.latest > seq;
}

void Cluster::queueDataPush(std::uint64_t key, std::vector<std::uint8_t> data) {
    if (!dataClient) return;
    {
        std::lock_guard lock(queueLock);
        auto it = std::find_if(dataPushQueue.begin(), dataPushQueue.end(),
                               [key](const PendingDataPush& e) { return e.key == key; });
        if (it != dataPushQueue.end()) {
            it->data = std::move(data);
            it->remove = false;
            it->seq = noteQueuedLocked(dataGroups_, key, false);
        } else {
            PendingDataPush entry;
            entry.key = key;
            entry.data = std::move(data);
            entry.seq = noteQueuedLocked(dataGroups_, key, true);
            dataPushQueue.push_back(std::move(entry));
        }
    }
    queueWake.notify_all();
}

void Cluster::queueDataRemove(std::uint64_t key) {
    if (!dataClient) return;
    {
        std::lock_guard lock(queueLock);
        auto it = std::find_if(dataPushQueue.begin(), dataPushQueue.end(),
                               [key](const PendingDataPush& e) { return e.key == key; });
        if (it != dataPushQueue.end()) {
            it->data.clear();
            it->remove = true;
            it->seq = noteQueuedLocked(dataGroups_, key, false);
        } else {
            PendingDataPush entry;
            entry.key = key;
            entry.remove = true;
            entry.seq = noteQueuedLocked(dataGroups_, key, true);
            dataPushQueue.push_back(std::move(entry));
        }
    }
    queueWake.notify_all();
}

void Cluster::noteDataWritten(std::uint64_t key) {
    std::lock_guard lock(queueLock);
    supersedeLocked(dataGroups_, key);
}

std::size_t Cluster::pendingSessionPushes() {
    std::lock_guard lock(queueLock);
    return sessionPushQueue.size();
}

std::size_t Cluster::pendingDataPushes() {
    std::lock_guard lock(queueLock);
    return dataPushQueue.size();
}

void Cluster::pushWorker() {
    while (running) {
        {
            std::unique_lock lock(queueLock);
            queueWake.wait_for(lock, timing_.pushWait, [this] {
                return !running || !sessionPushQueue.empty() || !dataPushQueue.empty();
            });
            if (!running) break;
            if (critical) {
                // Held: look again when woken or after the period, not at once.
                queueWake.wait_for(lock, timing_.pushWait);
                continue;
            }
            if (sessionPushQueue.empty() && dataPushQueue.empty()) continue;
        }
        pushPass();
    }
}

bool Cluster::pushPass() {
    std::lock_guard pass(pushPassMutex_);
    std::deque<PendingPush> sessions;
    std::deque<PendingDataPush> data;
    {
        std::lock_guard lock(queueLock);
        if (critical) return false;
        sessions.swap(sessionPushQueue);
        data.swap(dataPushQueue);
    }
    for (auto& entry : sessions) pushOneSession(std::move(entry));
    for (auto& entry : data) pushOneData(std::move(entry));
    return true;
}

void Cluster::pushOneSession(PendingPush entry) {
    {
        std::lock_guard lock(queueLock);
        if (supersededLocked(sessionGroups_, entry.groupId, entry.seq)) {
            resolveLocked(sessionGroups_, entry.groupId);
            return;
        }
    }
    try {
        if (!sessionWriteClient) throw std::runtime_error("no session client");
        sessionWriteClient->store(entry.groupId, entry.block);
    } catch (...) {
        const std::string error = currentErrorText();
        ++entry.retries;
        std::lock_guard lock(queueLock);
        if (entry.retries >= SESSION_PUSH_ATTEMPTS) {
            logLine("[CLUSTER] push_worker: dropped session after 5 retries: " + error);
            resolveLocked(sessionGroups_, entry.groupId);
        } else if (supersededLocked(sessionGroups_, entry.groupId, entry.seq)) {
            resolveLocked(sessionGroups_, entry.groupId);
        } else {
            sessionPushQueue.push_back(std::move(entry));
        }
        return;
    }
    std::lock_guard lock(queueLock);
    resolveLocked(sessionGroups_, entry.groupId);
}

void Cluster::pushOneData(PendingDataPush entry) {
    {
        std::lock_guard lock(queueLock);
        if (supersededLocked(dataGroups_, entry.key, entry.seq)) {
            resolveLocked(dataGroups_, entry.key);
            return;
        }
    }
    try {
        if (!dataClient) throw std::runtime_error("no data client");
        if (entry.remove)
            dataClient->remove(entry.key);
        else
            dataClient->store(entry.key, entry.data);
    } catch (...) {
        const std::string error = currentErrorText();
        ++entry.retries;
        std::lock_guard lock(queueLock);
        if (entry.remove || entry.retries >= DATA_PUSH_ATTEMPTS) {
            logLine("[CLUSTER] push_worker: dropped data push after " + std::to_string(entry.retries) +
                    " retries: " + error);
            resolveLocked(dataGroups_, entry.key);
        } else if (supersededLocked(dataGroups_, entry.key, entry.seq)) {
            resolveLocked(dataGroups_, entry.key);
        } else {
            dataPushQueue.push_back(std::move(entry));
        }
        return;
    }
    std::lock_guard lock(queueLock);
    resolveLocked(dataGroups_, entry.key);
}

}  // namespace ombrel
