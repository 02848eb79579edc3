#pragma once
// Session stores: the live SessionData objects of a host, keyed by session id.
//
// Session is the interface. LocalSession keeps sessions in this process and
// expires them 24 hours after their creation (a sweep runs at most once a
// minute, inside addSession, getSession and listSessions). The clustered store
// (ClusterSession, in the cluster layer) derives from LocalSession and uses
// its map as a cache in front of the cluster's replicated session blocks.
//
// Every operation may be called from any thread; the map is guarded by the
// store's lock, which is never held while a session is built. A returned
// SessionData* stays owned by the store and is valid until that session is
// removed, reloaded, expired or the store is cleared.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "session/session_data.h"

namespace ombrel {

class AuthBackend;

// One row of a session listing.
struct OMBREL_API SessionInfo {
    uuid::uuid sid;
    uuid::uuid uid;
    uuid::uuid did;
    std::string username;
};

class OMBREL_API Session {
public:
    virtual ~Session() = default;
    virtual SessionData* addSession(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) = 0;
    virtual void relSession(AuthBackend& backend, uuid::uuid sid) = 0;
    virtual SessionData* getSession(uuid::uuid sid) = 0;
    virtual void remSession(uuid::uuid sid) = 0;
    virtual void listSessions(std::vector<SessionInfo>& out) = 0;
    virtual void clear() = 0;
};

class OMBREL_API LocalSession : public Session {
public:
    static constexpr std::chrono::seconds SWEEP_INTERVAL{60};
    static constexpr std::chrono::seconds SESSION_LIFETIME{86400};

    LocalSession() = default;
    ~LocalSession() override;
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;

    // The existing session of this user in this domain, else a new one.
    SessionData* addSession(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) override;
    // Throws "reload session: sessionid not found !" for an unknown id.
    void relSession(AuthBackend& backend, uuid::uuid sid) override;
    SessionData* getSession(uuid::uuid sid) override;
    void remSession(uuid::uuid sid) override;
    void listSessions(std::vector<SessionInfo>& out) override;
    void clear() override;

protected:
    // Drops sessions 24 hours old, at most once per SWEEP_INTERVAL; the
    // caller holds sessionsLock.
    void sweepLocked();

    std::unordered_map<uuid::uuid, SessionData*, uuid::hash> sessions;
    std::mutex sessionsLock;
    ExpiryClock::time_point lastCleanup{};
};

// Offered to hosts: a shared lock and the value that stands for no session.
OMBREL_API extern std::mutex _SessionLock;
OMBREL_API extern SessionData _Sessionempty;

}  // namespace ombrel
