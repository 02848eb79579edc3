#pragma once
// SessionData — one logged-in user's evaluated session in one domain: the
// session, user and domain ids, the groups the user is a direct member of,
// the user name, and the effective value of every policy object.
//
// Owns everything it holds; copies are deep but start new time points (so a
// copy's 24-hour life starts at the copy). Not locked: a session handed out
// by a store must not be read while another thread reloads it.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/clock.h"
#include "ombrel_export.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

class AuthBackend;

class OMBREL_API SessionData {
public:
    // One evaluated policy object; the head lives in the session, later nodes
    // are owned by the node before them.
    struct GPOResult {
        uuid::uuid gpo;
        bool value = false;
        GPOResult* link = nullptr;
    };
    using time_point = ExpiryClock::time_point;

    SessionData();
    // The order session id, user id, domain id is fixed.
    SessionData(uuid::uuid sid, uuid::uuid uid, uuid::uuid did, std::vector<uuid::uuid>& members);
    SessionData(const SessionData& other);
    explicit SessionData(const SessionData* other);
    SessionData& operator=(const SessionData& other);
    ~SessionData();

    // Empties the ids and members and the link; name, results and time
    // points stay.
    void clear();
    void getUid(uuid::uuid& out) const { out = uid; }
    void getSid(uuid::uuid& out) const { out = sid; }
    void getDid(uuid::uuid& out) const { out = did; }
    // Valid while the session lives and is not reloaded.
    const char* getUsername() const { return username.c_str(); }
    void setUsername(const std::string& name) { username = name; }
    bool empty() const;
    bool isMemberOf(const uuid::uuid& gid) const;
    SessionData* next() const { return nextSession; }
    void getMembers(std::vector<uuid::uuid>& out) const;
    // The effective value of a policy object; false for one not evaluated.
    bool checkGPO(uuid::uuid gpo) const;
    // (policy id, value) of every result, in evaluation order.
    void getGPOResults(std::vector<std::pair<uuid::uuid, bool>>& out) const;
    // Replaces the results; for an id given twice the later value wins in
    // checkGPO while both stay in the list.
    void setGPOResults(const std::vector<std::pair<uuid::uuid, bool>>& in);

    time_point getCreated() const { return created; }
    time_point getLastUsed() const { return lastUsed; }

private:
    friend OMBREL_API SessionData* createSessionData(AuthBackend&, uuid::uuid, uuid::uuid);
    friend OMBREL_API void reloadSessionData(AuthBackend&, SessionData*);

    void copyFrom(const SessionData& other);
    void releaseResults();
    // The head when it is still unused, else a new node at the end.
    GPOResult* appendResult(const uuid::uuid& gpo, bool value);

    GPOResult gpoResults;
    std::unordered_map<uuid::uuid, bool, uuid::hash> gpoIndex;
    uuid::uuid uid;
    uuid::uuid sid;
    uuid::uuid did;
    std::vector<uuid::uuid> members;
    std::string username;
    time_point created;
    time_point lastUsed;
    SessionData* nextSession = nullptr;
};

// Builds the session of user `uid` in domain `did` from the store: the
// user's name, the groups listing the user as a member, every policy object
// evaluated as its default XOR membership of one of its allowed groups, and
// the built-in policy objects the store lacks (evaluated from their table
// defaults and then created in the store). Checks no credential. The caller
// owns the result. Store errors propagate and leave nothing behind.
OMBREL_API SessionData* createSessionData(AuthBackend& backend, uuid::uuid did, uuid::uuid uid);

// Re-reads the user's name and group memberships; policy results, ids and
// time points stay.
OMBREL_API void reloadSessionData(AuthBackend& backend, SessionData* session);

}  // namespace ombrel
