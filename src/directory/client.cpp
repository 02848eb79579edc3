#include "directory/client.h"

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_CLIENT;
}

std::mutex _lockConnection;

// ---- ClientData ----

ClientData::ClientData(uuid::uuid id) : AuthData(id) { record().recordType = TYPE; }

ClientData::ClientData(const ClientData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

ClientData& ClientData::operator=(const ClientData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

ClientData::~ClientData() = default;

void ClientData::resetSlots() { clientname_ = clientkey_ = krbkey_ = nullptr; }

void ClientData::setName(const char* value) {
    fields::setText(*this, TYPE, clientname_, schema::CLIENTNAME, value ? value : "");
}
void ClientData::setKey(const char* value) { fields::setText(*this, TYPE, clientkey_, schema::CLIENTKEY, value ? value : ""); }
const char* ClientData::getName() { return fields::text(*this, TYPE, clientname_, schema::CLIENTNAME); }
const char* ClientData::getKey() { return fields::text(*this, TYPE, clientkey_, schema::CLIENTKEY); }
void ClientData::setKrbKey(const std::string& value) { fields::setText(*this, TYPE, krbkey_, schema::KRBKEY, value); }
std::string ClientData::getKrbKey() { return fields::textOrEmpty(*this, TYPE, krbkey_, schema::KRBKEY); }

// ---- ClientConnections ----

ClientConnections::ClientConnections(uuid::uuid id, AuthBackend& db, const ClientData& client)
    : database_(db), id_(id), client_(client), created_(ExpiryClock::now()) {}

ClientConnections::~ClientConnections() = default;

// ---- Client: directory operations ----

bool Client::exits(AuthBackend& db, const uuid::uuid& id, const char* name, int& code) {
    return objects::exists(db, TYPE, name ? name : "", id, code);
}

void Client::create(AuthBackend& db, ClientData* client) {
    static const objects::CreateTexts texts{"Create Client: UUID not set !",
                                            "Create Client: Clientname already Exists aborting!",
                                            "Create Client: UUID already Exists aborting!",
                                            "Create Client: no fields set aborting!"};
    if (!client || client->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *client, TYPE, client->getName(), texts);
}

void Client::info(AuthBackend& db, ClientData& client, unsigned long& /*position*/) {
    if (client.id().empty()) throw AuthBackendError("client info uid required!");
    db.getRecord(client, TYPE);
}

bool Client::edit(AuthBackend& db, ClientData& client) {
    return objects::edit(db, client, TYPE,
                         {"client info uid required!", "Edit Client: Clientname already Exists aborting!"});
}

void Client::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void Client::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

// ---- Client: connection registry ----

Client::Client() = default;

Client::Client(const Client& other) {
    std::lock_guard lock(_lockConnection);
    for (ClientConnections* c = other.first_; c; c = c->next_) {
        auto copy = std::make_unique<ClientConnections>(c->id_, c->database_, c->client_);
        ClientConnections* raw = copy.get();
        connections_.emplace(raw->id_, std::move(copy));
        if (last_)
            last_->next_ = raw;
        else
            first_ = raw;
        last_ = raw;
    }
}

Client::~Client() {
    std::lock_guard lock(_lockConnection);
    first_ = last_ = nullptr;
    connections_.clear();
}

void Client::unlink(ClientConnections* connection) {
    ClientConnections* before = nullptr;
    for (ClientConnections* c = first_; c; before = c, c = c->next_) {
        if (c != connection) continue;
        if (before)
            before->next_ = c->next_;
        else
            first_ = c->next_;
        if (last_ == c) last_ = before;
        c->next_ = nullptr;
        return;
    }
}

ClientConnections* Client::addConnection(AuthBackend& db, const ClientData& client) {
    std::lock_guard lock(_lockConnection);
    cleanupExpiredConnections();
    uuid::uuid id = uuid::uuid::generate();
    while (connections_.count(id)) id = uuid::uuid::generate();
    auto connection = std::make_unique<ClientConnections>(id, db, client);
    ClientConnections* raw = connection.get();
    connections_.emplace(id, std::move(connection));
    if (last_)
        last_->next_ = raw;
    else
        first_ = raw;
    last_ = raw;
    return raw;
}

void Client::cleanupExpiredConnections() {
    const ExpiryClock::time_point now = ExpiryClock::now();
    ClientConnections* before = nullptr;
    ClientConnections* c = first_;
    while (c) {
        ClientConnections* after = c->next_;
        if (now - c->created_ >= ClientConnections::LIFETIME) {
            if (before)
                before->next_ = after;
            else
                first_ = after;
            if (last_ == c) last_ = before;
            connections_.erase(c->id_);  // destroys it, closing its handle
        } else {
            before = c;
        }
        c = after;
    }
}

void Client::delConnection(const uuid::uuid& id) {
    std::lock_guard lock(_lockConnection);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    unlink(it->second.get());
    connections_.erase(it);
}

bool Client::checkConnection(const uuid::uuid& id) const {
    std::lock_guard lock(_lockConnection);
    return connections_.count(id) != 0;
}

ClientConnections* Client::findConnection(const uuid::uuid& id) {
    std::lock_guard lock(_lockConnection);
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

ClientConnections* Client::ConnectionData() {
    std::lock_guard lock(_lockConnection);
    return first_;
}

}  // namespace ombrel
