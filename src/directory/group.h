#pragma once
// GroupData — one group in memory: an AuthData chain of record type 3 with
// its name and its member list (the member UUIDs, 16 raw bytes each, in the
// order they were added). Group — the stateless manager.
//
// The member list holds UUIDs only; nothing checks that they name users. A
// membership change is a read-modify-write by the caller (info, change,
// edit): hold an Exclusive guard across the three steps when two callers may
// change the same group. Emptying the list and storing the group with edit
// leaves it empty after a reload.
//
// GroupData is not shared between threads; getName never throws (a missing
// name writes its message and a newline to standard error and reads as "").
// Group operations take their own guards; failures are AuthBackendError.

#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

class OMBREL_API GroupData : public AuthData {
public:
    explicit GroupData(uuid::uuid id);
    GroupData(const GroupData& other);
    GroupData& operator=(const GroupData& other);
    ~GroupData();

    void setName(const std::string& value);
    std::string getName();

    // Appends `member`; "User is already member!" when it is one already.
    void addMember(const uuid::uuid& member);
    // Drops every occurrence of `member` and stores the rest in order; a
    // group without a stored list is left unchanged.
    void remMember(const uuid::uuid& member);
    bool isMember(const uuid::uuid& member);
    // Appends the members to `out` in list order; `out` is not cleared.
    void getMembers(std::vector<uuid::uuid>& out);

private:
    void resetSlots();

    Record* groupname_ = nullptr;
    Record* groupmembers_ = nullptr;
};

class OMBREL_API Group {
public:
    // Refuses an all-zero UUID ("Create Group: GUID not set !"), a name in use
    // ("Create Group: Groupname already Exists aborting!"), a UUID in use
    // ("Create Group: GUID already Exists aborting!") and a group without any
    // field ("Create Group: no fields set aborting!"). A group without a name
    // is written without the name test.
    static void create(AuthBackend& db, GroupData* group);
    static bool exits(AuthBackend& db, const uuid::uuid& id, const std::string& name, int& code);
    // "group info gid required!" for an all-zero UUID; an unknown UUID loads
    // nothing. `position` is unused.
    static void info(AuthBackend& db, GroupData& group, unsigned long& position);
    // Stores the changed fields; an emptied member list replaces the stored
    // one. "group info gid required!" for an all-zero UUID, "Edit Group:
    // Groupname already Exists aborting!" for another group's name.
    static bool edit(AuthBackend& db, GroupData& group, unsigned long& position);
    static void remove(AuthBackend& db, const uuid::uuid& id);
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);
};

}  // namespace ombrel
