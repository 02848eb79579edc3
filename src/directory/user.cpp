#include "directory/user.h"

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_USER;
}

UserData::UserData(const uuid::uuid& id) : AuthData(id) { record().recordType = TYPE; }

UserData::UserData(const UserData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

UserData& UserData::operator=(const UserData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

UserData::~UserData() = default;

void UserData::resetSlots() {
    username_ = firstname_ = lastname_ = mail_ = pwhash_ = krbkey_ = stdkeys_ = avatar_ = nullptr;
}

void UserData::setUserName(const std::string& value) { fields::setText(*this, TYPE, username_, schema::USERNAME, value); }
void UserData::setFirstName(const std::string& value) { fields::setText(*this, TYPE, firstname_, schema::FIRSTNAME, value); }
void UserData::setLastName(const std::string& value) { fields::setText(*this, TYPE, lastname_, schema::LASTNAME, value); }
void UserData::setMail(const std::string& value) { fields::setText(*this, TYPE, mail_, schema::MAIL, value); }
void UserData::setPwHash(const std::string& value) { fields::setText(*this, TYPE, pwhash_, schema::PWHASH, value); }
void UserData::setKrbKey(const std::string& value) { fields::setText(*this, TYPE, krbkey_, schema::KRBKEY, value); }
void UserData::setStdKeys(const std::string& value) { fields::setText(*this, TYPE, stdkeys_, schema::STDKEYS, value); }

std::string UserData::getUsername() { return fields::textOrEmpty(*this, TYPE, username_, schema::USERNAME); }
std::string UserData::getFirstname() { return fields::textOrEmpty(*this, TYPE, firstname_, schema::FIRSTNAME); }
std::string UserData::getLastname() { return fields::textOrEmpty(*this, TYPE, lastname_, schema::LASTNAME); }
std::string UserData::getMail() { return fields::textOrEmpty(*this, TYPE, mail_, schema::MAIL); }
std::string UserData::getPwHash() { return fields::textOrEmpty(*this, TYPE, pwhash_, schema::PWHASH); }
std::string UserData::getKrbKey() { return fields::textOrEmpty(*this, TYPE, krbkey_, schema::KRBKEY); }
std::string UserData::getStdKeys() { return fields::textOrEmpty(*this, TYPE, stdkeys_, schema::STDKEYS); }

void UserData::setAvatar(const std::vector<char>& bytes) {
    fields::setBytes(*this, TYPE, avatar_, schema::AVATAR, bytes.data(), bytes.size());
}

void UserData::getAvatar(std::vector<char>& out) {
    Record* r = fields::findBytes(*this, TYPE, avatar_, schema::AVATAR);
    if (!r) throw AuthBackendError("avatar data not found !");
    if (!r->data) throw AuthBackendError("Avatar data nout found !");
    const char* bytes = reinterpret_cast<const char*>(r->data);
    out.insert(out.end(), bytes, bytes + r->size);
}

void User::create(AuthBackend& db, UserData* user) {
    if (!user) throw AuthBackendError("Create User: UUID not set !");
    static const objects::CreateTexts texts{"Create User: UUID not set !",
                                            "Create User: Username already Exists aborting!",
                                            "Create User: UUID already Exists aborting!",
                                            "Create User: no fields set aborting!"};
    if (user->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *user, TYPE, user->getUsername(), texts);
}

bool User::exits(AuthBackend& db, const uuid::uuid& id, const std::string& username, int& code) {
    return objects::exists(db, TYPE, username, id, code);
}

void User::info(AuthBackend& db, UserData& user, unsigned long& /*position*/) {
    if (user.id().empty()) throw AuthBackendError("user info uid required!");
    db.getRecord(user, TYPE);
}

bool User::edit(AuthBackend& db, UserData& user, unsigned long& /*position*/) {
    return objects::edit(db, user, TYPE, {"user info uid required!", "Edit User: Username already Exists aborting!"});
}

void User::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void User::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

}  // namespace ombrel
