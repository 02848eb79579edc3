#include "directory/group.h"

#include <algorithm>

#include "directory/fields.h"
#include "directory/object_ops.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/schema.h"

namespace ombrel {

namespace {
constexpr int TYPE = image::RECORD_GROUP;
constexpr const char* MEMBERS = schema::GROUPMEMBERS;
}  // namespace

GroupData::GroupData(uuid::uuid id) : AuthData(id) { record().recordType = TYPE; }

GroupData::GroupData(const GroupData& other) : AuthData(other) {
    if (count() == 0) record().recordType = TYPE;
}

GroupData& GroupData::operator=(const GroupData& other) {
    AuthData::operator=(other);
    if (count() == 0) record().recordType = TYPE;
    resetSlots();
    return *this;
}

GroupData::~GroupData() = default;

void GroupData::resetSlots() { groupname_ = groupmembers_ = nullptr; }

void GroupData::setName(const std::string& value) { fields::setText(*this, TYPE, groupname_, schema::GROUPNAME, value); }

std::string GroupData::getName() { return fields::textOrEmpty(*this, TYPE, groupname_, schema::GROUPNAME); }

void GroupData::addMember(const uuid::uuid& member) {
    std::vector<uuid::uuid> members;
    fields::uuids(*this, TYPE, groupmembers_, MEMBERS, members);
    if (std::find(members.begin(), members.end(), member) != members.end())
        throw AuthBackendError("User is already member!");
    members.push_back(member);
    fields::setUuids(*this, TYPE, groupmembers_, MEMBERS, members);
}

void GroupData::remMember(const uuid::uuid& member) {
    std::vector<uuid::uuid> members;
    if (!fields::uuids(*this, TYPE, groupmembers_, MEMBERS, members)) return;
    std::erase(members, member);
    fields::setUuids(*this, TYPE, groupmembers_, MEMBERS, members);
}

bool GroupData::isMember(const uuid::uuid& member) {
    std::vector<uuid::uuid> members;
    fields::uuids(*this, TYPE, groupmembers_, MEMBERS, members);
    return std::find(members.begin(), members.end(), member) != members.end();
}

void GroupData::getMembers(std::vector<uuid::uuid>& out) { fields::uuids(*this, TYPE, groupmembers_, MEMBERS, out); }

void Group::create(AuthBackend& db, GroupData* group) {
    static const objects::CreateTexts texts{"Create Group: GUID not set !",
                                            "Create Group: Groupname already Exists aborting!",
                                            "Create Group: GUID already Exists aborting!",
                                            "Create Group: no fields set aborting!"};
    if (!group || group->id().empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    objects::create(db, *group, TYPE, group->getName(), texts);
}

bool Group::exits(AuthBackend& db, const uuid::uuid& id, const std::string& name, int& code) {
    return objects::exists(db, TYPE, name, id, code);
}

void Group::info(AuthBackend& db, GroupData& group, unsigned long& /*position*/) {
    if (group.id().empty()) throw AuthBackendError("group info gid required!");
    db.getRecord(group, TYPE);
}

bool Group::edit(AuthBackend& db, GroupData& group, unsigned long& /*position*/) {
    return objects::edit(db, group, TYPE, {"group info gid required!", "Edit Group: Groupname already Exists aborting!"},
                         {MEMBERS});
}

void Group::remove(AuthBackend& db, const uuid::uuid& id) { db.delRecord(id, TYPE); }

void Group::list(AuthBackend& db, std::vector<uuid::uuid>& out) { objects::list(db, TYPE, out); }

}  // namespace ombrel
