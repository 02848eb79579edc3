#include "directory/gpo.h"

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_GPO;
constexpr const char* ALLOWED = schema::GPOALLOWED;
}  // namespace

const char* const gpo_default[GPO_DEFAULT_COUNT + 1][4] = {
    {"888cd19b-352d-11f0-a8cc-3cecefce9ac2", "Ombrel: Can Login Admin Interface",
     "Make it possible to Login into Admin Interface from Ombrel", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e01", "Ombrel: Can Change Password",
     "Allow users to change their own password via the API", "true"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e02", "Ombrel: Can Manage Users",
     "Allow creating, editing and deleting users in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e03", "Ombrel: Can Manage Groups",
     "Allow creating, editing and deleting groups in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e04", "Ombrel: Can Manage Services",
     "Allow creating, editing and deleting services in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e05", "Ombrel: Can Export Import Database",
     "Allow exporting and importing domain databases", "false"},
    {nullptr, nullptr, nullptr, nullptr},
};

GpoData::GpoData(uuid::uuid id) : AuthData(id) { record().recordType = TYPE; }

GpoData::GpoData(const GpoData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

GpoData& GpoData::operator=(const GpoData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

GpoData::~GpoData() = default;

void GpoData::resetSlots() { gponame_ = gpodesc_ = gpodefault_ = gpoallowed_ = nullptr; }

void GpoData::setName(const char* value) { fields::setText(*this, TYPE, gponame_, schema::GPONAME, value ? value : ""); }
void GpoData::setDesc(const char* value) { fields::setText(*this, TYPE, gpodesc_, schema::GPODESC, value ? value : ""); }
const char* GpoData::getName() { return fields::text(*this, TYPE, gponame_, schema::GPONAME); }
const char* GpoData::getDesc() { return fields::text(*this, TYPE, gpodesc_, schema::GPODESC); }

void GpoData::setGpoValue(bool value) { fields::setBool(*this, TYPE, gpodefault_, schema::GPODEFAULT, value); }
bool GpoData::getGpoValue() { return fields::boolValue(*this, TYPE, gpodefault_, schema::GPODEFAULT); }

void GpoData::setAllowed(const std::vector<uuid::uuid>& groups) {
    fields::setUuids(*this, TYPE, gpoallowed_, ALLOWED, groups);
}

void GpoData::getAlowed(std::vector<uuid::uuid>& out) { fields::uuids(*this, TYPE, gpoallowed_, ALLOWED, out); }

bool Gpo::exists(AuthBackend& db, const uuid::uuid& id, const char* name, int& code) {
    return objects::exists(db, TYPE, name ? name : "", id, code);
}

void Gpo::create(AuthBackend& db, GpoData* gpo) {
    static const objects::CreateTexts texts{"Create GPO: GUID not set !",
                                            "Create GPO: GPOname already Exists aborting!",
                                            "Create GPO: GPIID already Exists aborting!",
                                            "Create GPO: no fields set aborting!"};
    if (!gpo || gpo->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *gpo, TYPE, gpo->getName(), texts);
}

void Gpo::info(AuthBackend& db, GpoData& gpo, unsigned long& /*position*/) {
    if (gpo.id().empty()) throw AuthBackendError("gpo info gpoid required!");
    db.getRecord(gpo, TYPE);
}

bool Gpo::edit(AuthBackend& db, GpoData& gpo) {
    return objects::edit(db, gpo, TYPE, {"gpo info gpoid required!", "Edit GPO: GPOname already Exists aborting!"},
                         {ALLOWED});
}

void Gpo::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void Gpo::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

}  // namespace ombrel
