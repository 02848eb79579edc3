#include "session/session_data.h"

#include <memory>

#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/user.h"
#include "store/backend.h"

namespace ombrel {

SessionData::SessionData() : created(ExpiryClock::now()), lastUsed(created) {}

SessionData::SessionData(uuid::uuid sid, uuid::uuid uid, uuid::uuid did, std::vector<uuid::uuid>& members)
    : uid(uid), sid(sid), did(did), members(members), created(ExpiryClock::now()), lastUsed(created) {}

SessionData::SessionData(const SessionData& other) : created(ExpiryClock::now()), lastUsed(created) {
    copyFrom(other);
}

SessionData::SessionData(const SessionData* other) : created(ExpiryClock::now()), lastUsed(created) {
    if (other) copyFrom(*other);
}

SessionData& SessionData::operator=(const SessionData& other) {
    if (this != &other) {
        copyFrom(other);
        created = lastUsed = ExpiryClock::now();
        nextSession = nullptr;
    }
    return *this;
}

SessionData::~SessionData() { releaseResults(); }

void SessionData::copyFrom(const SessionData& other) {
    std::vector<std::pair<uuid::uuid, bool>> results;
    other.getGPOResults(results);
    uid = other.uid;
    sid = other.sid;
    did = other.did;
    members = other.members;
    username = other.username;
    releaseResults();
    for (const GPOResult* node = &other.gpoResults; node; node = node->link)
        if (!node->gpo.empty()) appendResult(node->gpo, node->value);
    gpoIndex = other.gpoIndex;
}

void SessionData::releaseResults() {
    // A loop, not recursion: long chains cost no stack depth.
    GPOResult* node = gpoResults.link;
    while (node) {
        GPOResult* after = node->link;
        delete node;
        node = after;
    }
    gpoResults.link = nullptr;
    gpoResults.gpo.clear();
    gpoResults.value = false;
}

SessionData::GPOResult* SessionData::appendResult(const uuid::uuid& gpo, bool value) {
    GPOResult* node = &gpoResults;
    if (!gpoResults.gpo.empty()) {
        while (node->link) node = node->link;
        node->link = new GPOResult;
        node = node->link;
    }
    node->gpo = gpo;
    node->value = value;
    return node;
}

void SessionData::clear() {
    uid.clear();
    sid.clear();
    did.clear();
    members.clear();
    nextSession = nullptr;
}

bool SessionData::empty() const { return uid.empty() && sid.empty() && did.empty() && members.empty(); }

bool SessionData::isMemberOf(const uuid::uuid& gid) const {
    for (const auto& m : members)
        if (m == gid) return true;
    return false;
}

void SessionData::getMembers(std::vector<uuid::uuid>& out) const {
    if (&out != &members) out = members;
}

bool SessionData::checkGPO(uuid::uuid gpo) const {
    auto it = gpoIndex.find(gpo);
    return it != gpoIndex.end() && it->second;
}

void SessionData::getGPOResults(std::vector<std::pair<uuid::uuid, bool>>& out) const {
    out.clear();
    for (const GPOResult* node = &gpoResults; node; node = node->link)
        if (!node->gpo.empty()) out.emplace_back(node->gpo, node->value);
}

void SessionData::setGPOResults(const std::vector<std::pair<uuid::uuid, bool>>& in) {
    releaseResults();
    gpoIndex.clear();
    GPOResult* last = &gpoResults;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == 0) {
            gpoResults.gpo = in[0].first;
            gpoResults.value = in[0].second;
        } else {
            last->link = new GPOResult{in[i].first, in[i].second, nullptr};
            last = last->link;
        }
    }
    for (const auto& [id, value] : in) gpoIndex[id] = value;
}

namespace {

std::string readUserName(AuthBackend& backend, const uuid::uuid& uid) {
    UserData user(uid);
    unsigned long position = 280;
    User::info(backend, user, position);
    return user.getUsername();
}

std::vector<uuid::uuid> groupsOf(AuthBackend& backend, const uuid::uuid& uid) {
    std::vector<uuid::uuid> groups, members;
    Group::list(backend, groups);
    for (const auto& gid : groups) {
        GroupData group(gid);
        unsigned long position = 280;
        Group::info(backend, group, position);
        if (group.isMember(uid)) members.push_back(gid);
    }
    return members;
}

}  // namespace

SessionData* createSessionData(AuthBackend& backend, uuid::uuid did, uuid::uuid uid) {
    std::string name = readUserName(backend, uid);
    std::vector<uuid::uuid> members = groupsOf(backend, uid);
    auto session = std::make_unique<SessionData>(uuid::uuid::generate(), uid, did, members);
    session->username = name;

    std::vector<uuid::uuid> policies;
    Gpo::list(backend, policies);
    for (const auto& p : policies) {
        GpoData gpo(p);
        unsigned long position = 280;
        Gpo::info(backend, gpo, position);
        bool value = gpo.getGpoValue();
        std::vector<uuid::uuid> allowed;
        gpo.getAlowed(allowed);
        bool flipped = false;
        for (const auto& g : allowed)
            if (session->isMemberOf(g)) flipped = true;
        if (flipped) value = !value;
        session->appendResult(p, value);
        session->gpoIndex[p] = value;
    }

    // Rows of (id, title, description, default), ended by a row without id.
    for (const auto* row = gpo_default; (*row)[0]; ++row) {
        uuid::uuid id = uuid::uuid::parse((*row)[0]);
        if (session->gpoIndex.count(id)) continue;
        bool value = std::string((*row)[3]) == "true";
        session->appendResult(id, value);
        session->gpoIndex[id] = value;
        try {
            GpoData gpo(id);
            gpo.setName((*row)[1]);
            gpo.setDesc((*row)[2]);
            gpo.setGpoValue(value);
            Gpo::create(backend, &gpo);
        } catch (...) {
            // The session still carries the table's value.
        }
    }
    return session.release();
}

void reloadSessionData(AuthBackend& backend, SessionData* session) {
    session->members.clear();
    std::string name = readUserName(backend, session->uid);
    session->members = groupsOf(backend, session->uid);
    session->username = name;
}

}  // namespace ombrel
