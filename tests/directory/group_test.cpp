#include "directory/group.h"
#include "directory/user.h"
#include "directory_fixture.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Groups : public DirectoryTest {
protected:
    uuid::uuid u1 = uuid::uuid::generate(), u2 = uuid::uuid::generate(), u3 = uuid::uuid::generate();

    uuid::uuid addGroup(const std::string& name, const std::vector<uuid::uuid>& members = {}) {
        GroupData g(uuid::uuid::generate());
        g.setName(name);
        for (const auto& m : members) g.addMember(m);
        Group::create(db, &g);
        return g.id();
    }
    std::vector<uuid::uuid> storedMembers(const uuid::uuid& id) {
        GroupData g(id);
        Group::info(db, g, position);
        std::vector<uuid::uuid> out;
        g.getMembers(out);
        return out;
    }
};

}  // namespace

TEST_F(Groups, MembersKeepTheirOrderAndDuplicatesAreRefused) {
    GroupData g(uuid::uuid::generate());
    std::vector<uuid::uuid> out = {u3};
    g.getMembers(out);
    EXPECT_EQ(out, std::vector<uuid::uuid>{u3});  // no list: nothing added
    EXPECT_FALSE(g.isMember(u1));
    g.remMember(u1);  // no list: unchanged
    EXPECT_EQ(g.count(), 0u);

    g.addMember(u1);
    g.addMember(u2);
    EXPECT_EQ(errorOf([&] { g.addMember(u1); }), "User is already member!");
    g.addMember(u3);
    EXPECT_TRUE(g.isMember(u2));
    EXPECT_FALSE(g.isMember(uuid::uuid::generate()));
    out.clear();
    g.getMembers(out);
    EXPECT_EQ(out, (std::vector<uuid::uuid>{u1, u2, u3}));
}

TEST_F(Groups, RemovingTheMiddleMemberKeepsFirstAndThirdAfterReload) {
    const uuid::uuid id = addGroup("staff", {u1, u2, u3});
    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].name, "groupmembers");
    EXPECT_EQ(records[1].size, 48u);

    GroupData g(id);
    Group::info(db, g, position);
    g.remMember(u2);
    EXPECT_TRUE(Group::edit(db, g, position));
    EXPECT_EQ(storedMembers(id), (std::vector<uuid::uuid>{u1, u3}));
    EXPECT_EQ(rawRecords(path).back().size, 32u);

    // Removing a non-member stores the same list again: the edit writes nothing.
    const std::size_t count = rawRecords(path).size();
    g.remMember(uuid::uuid::generate());
    EXPECT_FALSE(Group::edit(db, g, position));
    EXPECT_EQ(rawRecords(path).size(), count);
}

TEST_F(Groups, EmptyingTheMemberListSticksAfterEditAndReload) {
    const uuid::uuid id = addGroup("solo", {u1});
    GroupData g(id);
    Group::info(db, g, position);
    g.remMember(u1);
    const std::uint64_t revision = fileRevision(path);
    EXPECT_TRUE(Group::edit(db, g, position));
    EXPECT_GT(fileRevision(path), revision);
    EXPECT_TRUE(storedMembers(id).empty());
    // The image itself holds no live member list any more: a rebuilt index
    // and a plain scan agree.
    for (const auto& r : rawRecords(path)) EXPECT_NE(r.name, "groupmembers");
    db.getIndex()->invalidate();
    EXPECT_TRUE(storedMembers(id).empty());

    GroupData reloaded(id);
    Group::info(db, reloaded, position);
    EXPECT_FALSE(reloaded.isMember(u1));
    EXPECT_EQ(reloaded.getName(), "solo");
    // Already empty: a second edit has nothing to do.
    reloaded.remMember(u1);
    EXPECT_FALSE(Group::edit(db, reloaded, position));

    // Members can be added again afterwards, and the index still finds it.
    reloaded.addMember(u2);
    EXPECT_TRUE(Group::edit(db, reloaded, position));
    EXPECT_EQ(storedMembers(id), std::vector<uuid::uuid>{u2});
    int code = 0;
    EXPECT_TRUE(Group::exits(db, uuid::uuid(), "solo", code));
}

// (Zero UUID, taken name or UUID, info without UUID: refusals_test.cpp.)
TEST_F(Groups, CreateWithoutANameAndRemoveWithoutUuid) {
    addGroup("staff");
    EXPECT_EQ(errorOf([&] { Group::remove(db, uuid::uuid()); }), "user info uid required!");

    // A nameless group skips the name test, reading its name as empty.
    GroupData nameless(uuid::uuid::generate());
    nameless.addMember(u1);
    std::string err = captureStderr([&] { Group::create(db, &nameless); });
    EXPECT_EQ(err, "groupname data not found !\n");

    // A user's login name is free for groups.
    UserData u(uuid::uuid::generate());
    u.setUserName("admins");
    User::create(db, &u);
    addGroup("admins");
    std::vector<uuid::uuid> out;
    Group::list(db, out);
    EXPECT_EQ(out.size(), 2u);  // the nameless group is not indexed
}

TEST_F(Groups, RenamingFreesTheOldNameAndRemovingFreesTheNew) {
    // (Renaming onto a taken name: refusals_test.cpp.)
    const uuid::uuid id = addGroup("old");
    GroupData g(id);
    Group::info(db, g, position);
    g.setName("new");
    EXPECT_TRUE(Group::edit(db, g, position));
    int code = 0;
    EXPECT_FALSE(Group::exits(db, uuid::uuid(), "old", code));
    EXPECT_TRUE(Group::exits(db, uuid::uuid(), "new", code));
    EXPECT_EQ(code, 1);

    captureStdout([&] { Group::remove(db, id); });
    EXPECT_FALSE(Group::exits(db, id, "new", code));
}

TEST_F(Groups, ACopyIsDeepAndIndependent) {
    GroupData g(uuid::uuid::generate());
    g.setName("copied");
    g.addMember(u1);
    GroupData copy(g);
    copy.addMember(u2);
    g.setName("original");
    EXPECT_EQ(copy.getName(), "copied");
    EXPECT_FALSE(g.isMember(u2));
    EXPECT_TRUE(copy.isMember(u1));
    EXPECT_EQ(copy.id(), g.id());
}

TEST_F(Groups, AnIncompleteLastMemberIsDropped) {
    // 40 bytes: two whole UUIDs and a stray half.
    GroupData g(uuid::uuid::generate());
    g.setName("torn");
    std::string bytes(reinterpret_cast<const char*>(u1.bytes()), 16);
    bytes.append(reinterpret_cast<const char*>(u2.bytes()), 16);
    bytes.append(8, '\x7f');
    AuthData::Record* slot = nullptr;
    setAuthData<char>(image::RECORD_GROUP, image::DATA_BYTES, &g, &slot, "groupmembers", bytes.data(), bytes.size());
    Group::create(db, &g);
    EXPECT_EQ(storedMembers(g.id()), (std::vector<uuid::uuid>{u1, u2}));
}
