#pragma once
// Clients: applications registered with a domain by a unique name and a key.
//
// ClientData — one client in memory (chain of record type 5). getName and
// getKey throw AuthBackendError "<field> data not found !" for a missing
// field; getKrbKey writes that message and a newline to standard error and
// reads as "" instead.
//
// Client — the stateless directory operations (static; their own guards) and,
// as an object, a registry of client connections: short-lived registrations
// with a random UUID, a database handle of their own (a copy of the one given)
// and a copy of the client's fields. A connection expires 24 hours after it
// was made (ExpiryClock); expired ones are dropped by the next addConnection.
// The registry owns its connections; the process-wide mutex _lockConnection
// guards the registries of all Client objects. A pointer handed out stays
// valid until its connection is removed (delConnection, expiry in a later
// addConnection, or destruction of the Client); walking the list with next()
// is only safe while no other thread changes the registry.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory/clock.h"
#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

class OMBREL_API ClientData : public AuthData {
public:
    explicit ClientData(uuid::uuid id);
    ClientData(const ClientData& other);
    ClientData& operator=(const ClientData& other);
    ~ClientData();

    // A null text is stored as "".
    void setName(const char* value);
    void setKey(const char* value);
    // Valid as long as this object (and until the field is set again).
    const char* getName();
    const char* getKey();

    void setKrbKey(const std::string& value);
    std::string getKrbKey();

private:
    void resetSlots();

    Record* clientname_ = nullptr;
    Record* clientkey_ = nullptr;
    Record* krbkey_ = nullptr;
};

// Guards the connection lists and maps of every Client.
OMBREL_API extern std::mutex _lockConnection;

// One client connection. Owns its handle and its copy of the client's data.
class OMBREL_API ClientConnections {
public:
    static constexpr std::chrono::seconds LIFETIME{86400};

    // Opens a copy of `db` (its own descriptor and locks), copies `client`,
    // and takes its creation time from ExpiryClock.
    ClientConnections(uuid::uuid id, AuthBackend& db, const ClientData& client);
    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;
    ~ClientConnections();

    ClientConnections* next() { return next_; }
    AuthBackend* getBackend() { return &database_; }
    uuid::uuid getId() const { return id_; }
    ClientData& getClient() { return client_; }
    ExpiryClock::time_point getCreated() const { return created_; }
    bool operator==(uuid::uuid id) const { return id_ == id; }

private:
    friend class Client;

    ClientConnections* next_ = nullptr;
    AuthBackend database_;
    uuid::uuid id_;
    ClientData client_;
    ExpiryClock::time_point created_;
};

class OMBREL_API Client {
public:
    // ---- directory operations ----

    // As User::exits for clients; a null or empty name is not tested.
    static bool exits(AuthBackend& db, const uuid::uuid& id, const char* name, int& code);
    // Refuses an all-zero UUID ("Create Client: UUID not set !"), a missing
    // name ("clientname data not found !"), a name in use ("Create Client:
    // Clientname already Exists aborting!") and a UUID in use ("Create Client:
    // UUID already Exists aborting!").
    static void create(AuthBackend& db, ClientData* client);
    // "client info uid required!" for an all-zero UUID; unknown loads nothing.
    static void info(AuthBackend& db, ClientData& client, unsigned long& position);
    // Stores the changed fields. "client info uid required!" for an all-zero
    // UUID, "Edit Client: Clientname already Exists aborting!" for another
    // client's name.
    static bool edit(AuthBackend& db, ClientData& client);
    static void remove(AuthBackend& db, const uuid::uuid& id);
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);

    // ---- connection registry ----

    Client();
    // Copies every connection in list order: same UUID, a new handle copy, a
    // copy of the client data, created now.
    Client(const Client& other);
    Client& operator=(const Client&) = delete;
    ~Client();

    // Drops expired connections, then registers a new one under a fresh
    // random UUID at the end of the list. Errors of opening the handle copy
    // pass out and register nothing.
    ClientConnections* addConnection(AuthBackend& db, const ClientData& client);
    // Removes connections 24 hours old or older. The caller holds
    // _lockConnection.
    void cleanupExpiredConnections();
    // Removes and destroys the connection with this UUID, if any.
    void delConnection(const uuid::uuid& id);
    bool checkConnection(const uuid::uuid& id) const;
    ClientConnections* findConnection(const uuid::uuid& id);
    // The first connection, for walking the list with next().
    ClientConnections* ConnectionData();

private:
    void unlink(ClientConnections* connection);

    ClientConnections* first_ = nullptr;
    ClientConnections* last_ = nullptr;
    std::unordered_map<uuid::uuid, std::unique_ptr<ClientConnections>, uuid::hash> connections_;
};

}  // namespace ombrel
