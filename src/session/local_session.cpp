#include "session/session.h"

#include "store/error.h"

namespace ombrel {

std::mutex _SessionLock;
SessionData _Sessionempty;

LocalSession::~LocalSession() { clear(); }

void LocalSession::sweepLocked() {
    auto now = ExpiryClock::now();
    // Never swept yet (a default time point, which on the steady clock is the
    // machine's boot, not "long ago"): sweep now.
    if (lastCleanup != ExpiryClock::time_point{} && now - lastCleanup < SWEEP_INTERVAL) return;
    lastCleanup = now;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second && now - it->second->getCreated() >= SESSION_LIFETIME) {
            delete it->second;
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

SessionData* LocalSession::addSession(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) {
    {
        std::lock_guard lock(sessionsLock);
        sweepLocked();
        for (const auto& [sid, session] : sessions) {
            if (!session) continue;
            uuid::uuid su, sd;
            session->getUid(su);
            session->getDid(sd);
            if (su == uid && sd == did) return session;
        }
    }
    SessionData* created = createSessionData(backend, did, uid);
    uuid::uuid sid;
    created->getSid(sid);
    std::lock_guard lock(sessionsLock);
    auto& slot = sessions[sid];
    delete slot;  // a random id never repeats; this only guards against a leak
    slot = created;
    return created;
}

void LocalSession::relSession(AuthBackend& backend, uuid::uuid sid) {
    std::lock_guard lock(sessionsLock);
    auto it = sessions.find(sid);
    if (it == sessions.end() || !it->second) throw AuthBackendError("reload session: sessionid not found !");
    reloadSessionData(backend, it->second);
}

SessionData* LocalSession::getSession(uuid::uuid sid) {
    std::lock_guard lock(sessionsLock);
    sweepLocked();
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
}

void LocalSession::remSession(uuid::uuid sid) {
    std::lock_guard lock(sessionsLock);
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    delete it->second;
    sessions.erase(it);
}

void LocalSession::listSessions(std::vector<SessionInfo>& out) {
    std::lock_guard lock(sessionsLock);
    sweepLocked();
    out.clear();
    for (const auto& [sid, session] : sessions) {
        if (!session) continue;
        SessionInfo row;
        session->getSid(row.sid);
        session->getUid(row.uid);
        session->getDid(row.did);
        row.username = session->getUsername();
        out.push_back(std::move(row));
    }
}

void LocalSession::clear() {
    std::lock_guard lock(sessionsLock);
    for (auto& [sid, session] : sessions) delete session;
    sessions.clear();
}

}  // namespace ombrel
