#include "directory/domain.h"

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"
#include "store/index.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_DOMAIN;
}

DomainData::DomainData(uuid::uuid id) : AuthData(id) { record().recordType = TYPE; }

DomainData::DomainData(const DomainData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

DomainData& DomainData::operator=(const DomainData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

DomainData::~DomainData() = default;

void DomainData::resetSlots() { domainname_ = domainstorage_ = domainoptions_ = nullptr; }

void DomainData::setDomainName(const std::string& value) {
    fields::setText(*this, TYPE, domainname_, schema::DOMAINNAME, value);
}
void DomainData::setStorageType(int type) { fields::setInt(*this, TYPE, domainstorage_, schema::DOMAINSTORAGE, type); }
void DomainData::setStorageOptions(const std::string& value) {
    fields::setText(*this, TYPE, domainoptions_, schema::DOMAINOPTIONS, value);
}

std::string DomainData::getDomainName() { return fields::text(*this, TYPE, domainname_, schema::DOMAINNAME); }
int DomainData::getStorageType() { return fields::intValue(*this, TYPE, domainstorage_, schema::DOMAINSTORAGE); }
std::string DomainData::getStorageOptions() { return fields::text(*this, TYPE, domainoptions_, schema::DOMAINOPTIONS); }

bool Domain::exits(AuthBackend& db, const uuid::uuid& id, const std::string& name, int& code) {
    return objects::exists(db, TYPE, name, id, code);
}

void Domain::create(AuthBackend& db, DomainData* domain) {
    static const objects::CreateTexts texts{"Create Domain: UUID not set !",
                                            "Create Domain: Domainname already Exists aborting!",
                                            "Create Domain: UUID already Exists aborting!",
                                            "Create Domain: no fields set aborting!"};
    if (!domain || domain->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *domain, TYPE, domain->getDomainName(), texts);
}

void Domain::info(AuthBackend& db, DomainData& domain, unsigned long& /*position*/) {
    if (domain.id().empty()) throw AuthBackendError("Domain info domainid required!");
    db.getRecord(domain, TYPE);
}

void Domain::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void Domain::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

DomainBackend::DomainBackend(AuthBackend& parent) : parent_(parent) {}

DomainBackend::~DomainBackend() = default;

DomainInfo DomainBackend::resolve(uuid::uuid id) {
    DomainInfo result;
    AuthBackend::Guard guard(parent_, AuthBackend::Shared);
    // An image without room for one record holds no domain.
    if (parent_.size() < image::HEADER_SIZE + image::RECORD_HEADER_SIZE) return result;
    // The index holds (UUID, type 2) exactly when a live "domainname" record
    // of that UUID lies in the image, as a scan for it would find.
    RecordIndex* index = parent_.getIndex();
    index->ensureCurrent(parent_);
    if (id.empty() || !index->findByUuid(TYPE, id)) return result;

    DomainData domain(id);
    unsigned long position = image::HEADER_SIZE;
    Domain::info(parent_, domain, position);
    result.storageType = domain.getStorageType();
    result.storageOptions = domain.getStorageOptions();
    result.domainName = domain.getDomainName();
    result.valid = true;
    return result;
}

AuthBackend* DomainBackend::create(const DomainInfo& info) {
    if (!info.valid) return nullptr;
    handles_.push_back(std::make_unique<AuthBackend>(info.storageType, info.storageOptions, info.domainName));
    return handles_.back().get();
}

AuthBackend* DomainBackend::data(uuid::uuid id) {
    // resolve() has released its guard on the parent before the domain's
    // handle is opened, so no thread ever guards two handles at once.
    return create(resolve(id));
}

}  // namespace ombrel
