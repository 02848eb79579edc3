#include "cluster/cluster_session.h"

#include <memory>

#include "cluster/cluster_port.h"
#include "store/error.h"

namespace ombrel {

namespace {

// A cache object from a fetched block.
std::unique_ptr<SessionData> buildFetched(const uuid::uuid& sid, const uuid::uuid& uid, const uuid::uuid& did,
                                          std::vector<uuid::uuid>& members, const std::string& username,
                                          const std::vector<std::pair<uuid::uuid, bool>>& results) {
    auto session = std::make_unique<SessionData>(sid, uid, did, members);
    session->setUsername(username);
    session->setGPOResults(results);
    return session;
}

}  // namespace

void ClusterSession::cacheLocked(const uuid::uuid& sid, SessionData* session) {
    auto& slot = sessions[sid];
    delete slot;
    slot = session;
    confirmedAt[sid] = ExpiryClock::now();
}

SessionData* ClusterSession::addSession(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) {
    ClusterPort* cluster = readyClusterPort();
    if (!cluster) throw AuthBackendError("cluster not ready — please try again later");
    if (cluster->isCritical()) throw AuthBackendError("cluster critical — too few nodes online, please try again later");
    std::unique_ptr<SessionData> session(createSessionData(backend, did, uid));
    uuid::uuid sid;
    session->getSid(sid);
    // Queued before the session is handed to the cache, so no other thread
    // can remove it while its block is being built.
    cluster->pushSession(*session);
    SessionData* out = session.release();
    std::lock_guard lock(sessionsLock);
    cacheLocked(sid, out);
    return out;
}

SessionData* ClusterSession::getSession(uuid::uuid sid) {
    ClusterPort* cluster = readyClusterPort();
    if (!cluster) return nullptr;
    SessionData* cached = nullptr;
    {
        std::lock_guard lock(sessionsLock);
        auto it = sessions.find(sid);
        if (it != sessions.end() && it->second) {
            auto when = confirmedAt.find(sid);
            if (when != confirmedAt.end() && ExpiryClock::now() - when->second < REVALIDATE_AFTER) return it->second;
            cached = it->second;
        }
    }

    if (cached) {
        // An old cache hit: the session may have been closed on another node
        // or expired in the cluster since it was cached.
        bool answered = false;
        bool held = false;
        if (!cluster->isCritical()) held = cluster->hasSessionBySid(sid, answered);
        std::lock_guard lock(sessionsLock);
        auto it = sessions.find(sid);
        if (it == sessions.end() || !it->second) return nullptr;  // removed meanwhile
        if (it->second != cached) return it->second;              // replaced by a fresh fetch or reload
        if (!answered) return cached;                             // cannot ask: keep what we have
        if (held) {
            confirmedAt[sid] = ExpiryClock::now();
            return cached;
        }
        delete cached;
        sessions.erase(it);
        confirmedAt.erase(sid);
        return nullptr;
    }

    if (cluster->isCritical()) return nullptr;
    uuid::uuid fsid, uid, did;
    std::vector<uuid::uuid> members;
    std::string username;
    std::vector<std::pair<uuid::uuid, bool>> results;
    if (!cluster->fetchSessionBySid(sid, fsid, uid, did, members, username, results)) return nullptr;
    auto session = buildFetched(fsid, uid, did, members, username, results);
    SessionData* out = session.release();
    std::lock_guard lock(sessionsLock);
    cacheLocked(sid, out);
    return out;
}

void ClusterSession::relSession(AuthBackend& backend, uuid::uuid sid) {
    ClusterPort* cluster = readyClusterPort();
    if (!cluster) throw AuthBackendError("reload session: cluster not available");
    uuid::uuid fsid, uid, did;
    std::vector<uuid::uuid> members;
    std::string username;
    std::vector<std::pair<uuid::uuid, bool>> results;
    if (!cluster->fetchSessionBySid(sid, fsid, uid, did, members, username, results))
        throw AuthBackendError("reload session: sessionid not found !");
    auto session = buildFetched(fsid, uid, did, members, username, results);
    reloadSessionData(backend, session.get());
    try {
        cluster->pushSession(*session);
    } catch (...) {
        // The push is only queued (the push worker retries and logs); a
        // failure to queue it leaves the reload, done locally, in place.
    }
    SessionData* out = session.release();
    std::lock_guard lock(sessionsLock);
    cacheLocked(sid, out);
}

void ClusterSession::remSession(uuid::uuid sid) {
    if (ClusterPort* cluster = readyClusterPort()) {
        try {
            cluster->removeSessionBySid(sid);
        } catch (...) {
            // Removal from the cluster is best effort; the local copy goes
            // below either way.
        }
    }
    std::lock_guard lock(sessionsLock);
    auto it = sessions.find(sid);
    if (it != sessions.end()) {
        delete it->second;
        sessions.erase(it);
    }
    confirmedAt.erase(sid);
}

void ClusterSession::listSessions(std::vector<SessionInfo>& out) {
    out.clear();
    ClusterPort* cluster = readyClusterPort();
    if (!cluster) return;
    std::vector<ClusterPort::SessionInfo> blocks;
    cluster->listAllSessions(blocks);
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(SessionInfo{b.sid, b.uid, b.did, b.username});
}

void ClusterSession::clear() {
    std::lock_guard lock(sessionsLock);
    for (auto& [sid, session] : sessions) delete session;
    sessions.clear();
    confirmedAt.clear();
}

}  // namespace ombrel
