#pragma once
// Services: network services of a domain that accept Kerberos tickets, found
// by the KDC by service name and host name.
//
// ServiceData — one service in memory (chain of record type 6). The text
// getters returning `const char*` throw AuthBackendError "<field> data not
// found !" for a missing field; getKrbKey writes that message and a newline
// to standard error and reads as "" instead. ServiceManager — the stateless
// manager; its operations take their own guards.

#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

class OMBREL_API ServiceData : public AuthData {
public:
    explicit ServiceData(uuid::uuid id);
    ServiceData(const ServiceData& other);
    ServiceData& operator=(const ServiceData& other);
    ~ServiceData();

    // A null text is stored as "". A service is unique by service name and
    // host name together: host/a and host/b are two services; a service
    // without a host (or with an empty one) is the name's host-less service,
    // of which there is at most one.
    void setServiceName(const char* value);
    void setHostName(const char* value);
    void setClientId(const char* value);
    // The secret the service's Kerberos key is derived from when it has no
    // "krbkey".
    void setSecret(const char* value);
    // Valid as long as this object (and until the field is set again).
    const char* getServiceName();
    const char* getHostName();
    const char* getClientId();
    const char* getSecret();

    void setKrbKey(const std::string& value);
    std::string getKrbKey();

private:
    void resetSlots();

    Record* servicename_ = nullptr;
    Record* hostname_ = nullptr;
    Record* clientid_ = nullptr;
    Record* krbkey_ = nullptr;
    Record* servicesecret_ = nullptr;
};

class OMBREL_API ServiceManager {
public:
    // As User::exits for services; a null or empty name is not tested.
    static bool exits(AuthBackend& db, const uuid::uuid& id, const char* name, int& code);
    // Refuses an all-zero UUID ("Create Service: UUID not set !"), a missing
    // name ("servicename data not found !"), a name and host in use ("Create
    // Service: Servicename already Exists aborting!") and a UUID in use
    // ("Create Service: UUID already Exists aborting!").
    static void create(AuthBackend& db, ServiceData* service);
    // "service info uid required!" for an all-zero UUID; unknown loads nothing.
    static void info(AuthBackend& db, ServiceData& service, unsigned long& position);
    // Stores the changed fields. "service info uid required!" for an all-zero
    // UUID, "Edit Service: Servicename already Exists aborting!" when another
    // service has the resulting name and host.
    static bool edit(AuthBackend& db, ServiceData& service);
    // The service stored under exactly this name and host ("" or absent: the
    // host-less one). Costs one load per service sharing the name. `loaded`,
    // when given, receives the service's record as it was read.
    static bool findByNameAndHost(AuthBackend& db, const std::string& name, const std::string& host,
                                  uuid::uuid& out, ServiceData* loaded = nullptr);
    // The service that answers for NAME/HOST: the one of that host, else the
    // name's host-less service (and its record in `loaded`, when given).
    static bool resolve(AuthBackend& db, const std::string& name, const std::string& host, uuid::uuid& out,
                        ServiceData* loaded = nullptr);
    static void remove(AuthBackend& db, const uuid::uuid& id);
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);
};

}  // namespace ombrel
