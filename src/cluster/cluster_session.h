#pragma once
// ClusterSession — the session store of a cluster node: a local cache (the
// LocalSession map) in front of the session blocks the cluster replicates,
// so a session opened on one node is found, reloaded and closed on any.
//
// The cluster is reached through the node's port (cluster_port.h), loaded
// once per call; "ready" means a node is published and running. The authoritative copy of a session is its block in the cluster:
// it goes away by remSession on any node or by the cluster's 24-hour
// expiry. A cached session is therefore checked against the cluster again
// once REVALIDATE_AFTER has passed since it was fetched or last confirmed
// (hasSessionBySid): dropped when the cluster no longer holds its block,
// kept when the cluster cannot be asked (not ready, critical, unreachable).
// Cache ages are read from ExpiryClock.
//
// Thread-safe; sessionsLock guards the cache and is never held while the
// cluster is asked or a session is built. Returned pointers stay owned by
// the store and are valid until that session is removed, replaced by a
// fetch or reload, dropped by a re-validation, or the cache is cleared.
// Record-store errors of building or reloading a session pass to the
// caller as AuthBackendError; cluster errors of removal and republishing
// are swallowed.

#include <chrono>
#include <unordered_map>

#include "ombrel_export.h"
#include "session/session.h"

namespace ombrel {

class OMBREL_API ClusterSession : public LocalSession {
public:
    static constexpr std::chrono::seconds REVALIDATE_AFTER{30};

    ClusterSession() = default;
    ~ClusterSession() override = default;

    // Always a new session, published to the cluster. Throws
    // "cluster not ready — please try again later" or
    // "cluster critical — too few nodes online, please try again later".
    SessionData* addSession(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) override;
    // Refetches the block, reloads it from the store and republishes it.
    // Throws "reload session: cluster not available" or
    // "reload session: sessionid not found !".
    void relSession(AuthBackend& backend, uuid::uuid sid) override;
    // Cache, then cluster; null when not ready, when critical on a miss, or
    // when the cluster does not hold the session.
    SessionData* getSession(uuid::uuid sid) override;
    // Removes the block in the cluster and the cache entry.
    void remSession(uuid::uuid sid) override;
    // Every session the cluster holds; empty when not ready.
    void listSessions(std::vector<SessionInfo>& out) override;
    // Empties the local cache only.
    void clear() override;

private:
    // Caches `session` under its id (replacing and deleting any entry) as
    // confirmed now; sessionsLock held.
    void cacheLocked(const uuid::uuid& sid, SessionData* session);
    // When each cached entry was fetched or last confirmed; sessionsLock.
    std::unordered_map<uuid::uuid, ExpiryClock::time_point, uuid::hash> confirmedAt;
};

}  // namespace ombrel
