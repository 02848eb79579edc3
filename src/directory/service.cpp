#include "directory/service.h"

#include <optional>

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"
#include "store/index.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_SERVICE;
const char* orEmpty(const char* value) { return value ? value : ""; }

// A text field of the chain, nullopt when the chain does not carry it.
template <typename Getter>
std::optional<std::string> textOf(Getter get) {
    try {
        return std::string(orEmpty(get()));
    } catch (const AuthBackendError&) {
        return std::nullopt;
    }
}

// Another service than `self` stored under `name` and `host`. Caller holds a guard.
bool otherHolds(AuthBackend& db, const std::string& name, const std::string& host, const uuid::uuid& self) {
    std::vector<uuid::uuid> ids;
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    index->findAllByName(TYPE, name, ids);
    for (const uuid::uuid& id : ids) {
        if (id == self) continue;
        ServiceData stored(id);
        db.getRecord(stored, TYPE);
        if (textOf([&] { return stored.getHostName(); }).value_or("") == host) return true;
    }
    return false;
}
}  // namespace

ServiceData::ServiceData(uuid::uuid id) : AuthData(id) { record().recordType = TYPE; }

ServiceData::ServiceData(const ServiceData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

ServiceData& ServiceData::operator=(const ServiceData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

ServiceData::~ServiceData() = default;

void ServiceData::resetSlots() { servicename_ = hostname_ = clientid_ = krbkey_ = servicesecret_ = nullptr; }

void ServiceData::setServiceName(const char* value) {
    fields::setText(*this, TYPE, servicename_, schema::SERVICENAME, orEmpty(value));
}
void ServiceData::setHostName(const char* value) { fields::setText(*this, TYPE, hostname_, schema::HOSTNAME, orEmpty(value)); }
void ServiceData::setClientId(const char* value) { fields::setText(*this, TYPE, clientid_, schema::CLIENTID, orEmpty(value)); }
void ServiceData::setSecret(const char* value) {
    fields::setText(*this, TYPE, servicesecret_, schema::SERVICESECRET, orEmpty(value));
}
const char* ServiceData::getServiceName() { return fields::text(*this, TYPE, servicename_, schema::SERVICENAME); }
const char* ServiceData::getHostName() { return fields::text(*this, TYPE, hostname_, schema::HOSTNAME); }
const char* ServiceData::getClientId() { return fields::text(*this, TYPE, clientid_, schema::CLIENTID); }
const char* ServiceData::getSecret() { return fields::text(*this, TYPE, servicesecret_, schema::SERVICESECRET); }
void ServiceData::setKrbKey(const std::string& value) { fields::setText(*this, TYPE, krbkey_, schema::KRBKEY, value); }
std::string ServiceData::getKrbKey() { return fields::textOrEmpty(*this, TYPE, krbkey_, schema::KRBKEY); }

bool ServiceManager::exits(AuthBackend& db, const uuid::uuid& id, const char* name, int& code) {
    return objects::exists(db, TYPE, orEmpty(name), id, code);
}

void ServiceManager::create(AuthBackend& db, ServiceData* service) {
    static const objects::CreateTexts texts{"Create Service: UUID not set !",
                                            "Create Service: Servicename already Exists aborting!",
                                            "Create Service: UUID already Exists aborting!",
                                            "Create Service: no fields set aborting!"};
    if (!service || service->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    const std::string name = service->getServiceName();
    const std::string host = textOf([&] { return service->getHostName(); }).value_or("");
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    if (!name.empty() && otherHolds(db, name, host, uuid::uuid())) throw AuthBackendError(texts.nameTaken);
    // The name and host were tested above; the generic test would refuse a
    // second host of the name.
    objects::create(db, *service, TYPE, "", texts);
}

void ServiceManager::info(AuthBackend& db, ServiceData& service, unsigned long& /*position*/) {
    if (service.id().empty()) throw AuthBackendError("service info uid required!");
    db.getRecord(service, TYPE);
}

bool ServiceManager::edit(AuthBackend& db, ServiceData& service) {
    if (service.id().empty()) throw AuthBackendError("service info uid required!");
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    // The name and host the service has after the edit: the chain's where it
    // sets them, else the stored ones.
    ServiceData stored(service.id());
    db.getRecord(stored, TYPE);
    std::optional<std::string> name = textOf([&] { return service.getServiceName(); });
    if (!name) name = textOf([&] { return stored.getServiceName(); });
    std::optional<std::string> host = textOf([&] { return service.getHostName(); });
    if (!host) host = textOf([&] { return stored.getHostName(); });
    if (name && !name->empty() && otherHolds(db, *name, host.value_or(""), service.id()))
        throw AuthBackendError("Edit Service: Servicename already Exists aborting!");
    return objects::edit(db, service, TYPE, {"service info uid required!", nullptr});
}

bool ServiceManager::findByNameAndHost(AuthBackend& db, const std::string& name, const std::string& host,
                                       uuid::uuid& out, ServiceData* loaded) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    std::vector<uuid::uuid> ids;
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    index->findAllByName(TYPE, name, ids);
    for (const uuid::uuid& id : ids) {
        ServiceData stored(id);
        db.getRecord(stored, TYPE);
        if (textOf([&] { return stored.getServiceName(); }) != name) continue;
        if (textOf([&] { return stored.getHostName(); }).value_or("") != host) continue;
        out = id;
        if (loaded != nullptr) *loaded = stored;
        return true;
    }
    return false;
}

bool ServiceManager::resolve(AuthBackend& db, const std::string& name, const std::string& host, uuid::uuid& out,
                             ServiceData* loaded) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    if (!host.empty() && findByNameAndHost(db, name, host, out, loaded)) return true;
    return findByNameAndHost(db, name, "", out, loaded);
}

void ServiceManager::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void ServiceManager::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

}  // namespace ombrel
