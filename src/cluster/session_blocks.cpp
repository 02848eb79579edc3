// Session blocks in the cluster (store 1): queueing a session for the push
// worker, reading, testing, removing and listing blocks, and publishing
// data-operation blocks.

#include <set>

#include "cluster/cluster.h"
#include "cluster/node_log.h"
#include "session/session_data.h"

namespace ombrel {

using cluster_detail::currentErrorText;
using cluster_detail::logLine;

void Cluster::pushSession(const SessionData& session) { queuePush(session); }

void Cluster::queuePush(const SessionData& session) {
    if (!sessionWriteClient) return;
    PendingPush entry;
    entry.block = SessionBlock::serialize(session);
    uuid::uuid sid;
    session.getSid(sid);
    entry.groupId = sidGroupId(sid);  // takes g_sgidCacheMtx, before queueLock
    {
        std::lock_guard lock(queueLock);
        entry.seq = noteQueuedLocked(sessionGroups_, entry.groupId, true);
        sessionPushQueue.push_back(std::move(entry));
    }
    queueWake.notify_all();
}

bool Cluster::fetchSessionLocalBySid(uuid::uuid sid, uuid::uuid& sidOut, uuid::uuid& uid, uuid::uuid& did,
                                     std::vector<uuid::uuid>& members, std::string& username,
                                     std::vector<std::pair<uuid::uuid, bool>>& gpoResults) {
    if (!sessionReadClient) return false;
    const auto block = sessionReadClient->retrieve(sidGroupId(sid));
    if (block.empty()) return false;
    std::int64_t written = 0;
    return SessionBlock::deserialize(block, sidOut, uid, did, members, username, gpoResults, written);
}

bool Cluster::fetchSessionBySid(uuid::uuid sid, uuid::uuid& sidOut, uuid::uuid& uid, uuid::uuid& did,
                                std::vector<uuid::uuid>& members, std::string& username,
                                std::vector<std::pair<uuid::uuid, bool>>& gpoResults) {
    try {
        return fetchSessionLocalBySid(sid, sidOut, uid, did, members, username, gpoResults);
    } catch (...) {
        return false;
    }
}

bool Cluster::hasSessionBySid(uuid::uuid sid) {
    bool answered = false;
    return hasSessionBySid(sid, answered);
}

bool Cluster::hasSessionBySid(uuid::uuid sid, bool& answered) {
    answered = false;
    if (!sessionReadClient) return false;
    try {
        const bool found = !sessionReadClient->retrieve(sidGroupId(sid)).empty();
        answered = true;
        return found;
    } catch (...) {
        return false;
    }
}

void Cluster::removeSessionBySid(uuid::uuid sid) {
    if (!sessionWriteClient) return;
    try {
        const std::uint64_t group = sidGroupId(sid);
        {
            // A push of this session still queued or waiting for a retry is
            // older than the removal and must not bring the block back.
            std::lock_guard lock(queueLock);
            supersedeLocked(sessionGroups_, group);
        }
        sessionWriteClient->remove(group);
    } catch (...) {
        // Swallowed, as the header promises: a block left on unreachable
        // nodes is superseded here and expires with the session cleanup.
    }
}

std::vector<std::uint64_t> Cluster::collectSessionGroups() {
    std::set<std::uint64_t> all;
    const auto status = sessionReadClient->get_cluster_status();
    for (std::size_t i = 0; i < status.known; ++i) {
        std::vector<std::uint64_t> ids;
        if (sessionReadClient->list_groups_on_node(i, ids)) all.insert(ids.begin(), ids.end());
    }
    return {all.begin(), all.end()};
}

void Cluster::listAllSessions(std::vector<SessionInfo>& out) {
    out.clear();
    if (!sessionReadClient) return;
    std::vector<std::uint64_t> groups;
    try {
        groups = collectSessionGroups();
    } catch (...) {
        return;
    }
    std::set<std::string> seen;
    for (std::uint64_t group : groups) {
        try {
            const auto block = sessionReadClient->retrieve(group);
            if (block.empty()) continue;
            SessionInfo info;
            if (!SessionBlock::deserialize(block, info.sid, info.uid, info.did, info.members, info.username,
                                           info.gpoResults, info.written))
                continue;
            if (info.sid.empty()) continue;
            if (!seen.insert(info.sid.str()).second) continue;
            out.push_back(std::move(info));
        } catch (...) {
            // An unreadable group is skipped; the sessions of the others
            // are still listed.
        }
    }
}

void Cluster::replicateOp(OpType op, const std::string& name, uuid::uuid id, int recordType,
                          const AuthData* record) {
    if (!dataClient) return;
    try {
        const auto block = DataOpBlock::serialize(op, name, id, recordType, record);
        dataClient->store(dataOpGroupId(block), block);
    } catch (...) {
        logLine("Cluster replicate failed: " + currentErrorText());
    }
}

}  // namespace ombrel
