#include "directory/service.h"

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_SERVICE;
const char* orEmpty(const char* value) { return value ? value : ""; }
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
    fields::setText(*this, TYPE, servicename_, "servicename", orEmpty(value));
}
void ServiceData::setHostName(const char* value) { fields::setText(*this, TYPE, hostname_, "hostname", orEmpty(value)); }
void ServiceData::setClientId(const char* value) { fields::setText(*this, TYPE, clientid_, "clientid", orEmpty(value)); }
void ServiceData::setSecret(const char* value) {
    fields::setText(*this, TYPE, servicesecret_, "servicesecret", orEmpty(value));
}
const char* ServiceData::getServiceName() { return fields::text(*this, TYPE, servicename_, "servicename"); }
const char* ServiceData::getHostName() { return fields::text(*this, TYPE, hostname_, "hostname"); }
const char* ServiceData::getClientId() { return fields::text(*this, TYPE, clientid_, "clientid"); }
const char* ServiceData::getSecret() { return fields::text(*this, TYPE, servicesecret_, "servicesecret"); }
void ServiceData::setKrbKey(const std::string& value) { fields::setText(*this, TYPE, krbkey_, "krbkey", value); }
std::string ServiceData::getKrbKey() { return fields::textOrEmpty(*this, TYPE, krbkey_, "krbkey"); }

bool ServiceManager::exits(AuthBackend& db, const uuid::uuid& id, const char* name, int& code) {
    return objects::exists(db, TYPE, orEmpty(name), id, code);
}

void ServiceManager::create(AuthBackend& db, ServiceData* service) {
    static const objects::CreateTexts texts{"Create Service: UUID not set !",
                                            "Create Service: Servicename already Exists aborting!",
                                            "Create Service: UUID already Exists aborting!",
                                            "Create Service: no fields set aborting!"};
    if (!service || service->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *service, TYPE, service->getServiceName(), texts);
}

void ServiceManager::info(AuthBackend& db, ServiceData& service, unsigned long& /*position*/) {
    if (service.id().empty()) throw AuthBackendError("service info uid required!");
    db.getRecord(service, TYPE);
}

bool ServiceManager::edit(AuthBackend& db, ServiceData& service) {
    return objects::edit(db, service, TYPE,
                         {"service info uid required!", "Edit Service: Servicename already Exists aborting!"});
}

void ServiceManager::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void ServiceManager::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

}  // namespace ombrel
