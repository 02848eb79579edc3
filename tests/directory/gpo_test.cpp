#include <set>

#include "directory/gpo.h"
#include "directory/group.h"
#include "directory_fixture.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Gpos : public DirectoryTest {
protected:
    uuid::uuid g1 = uuid::uuid::generate(), g2 = uuid::uuid::generate();

    GpoData loaded(const uuid::uuid& id) {
        GpoData g(id);
        Gpo::info(db, g, position);
        return g;
    }
};

}  // namespace

TEST(GpoDefault, SixFixedRowsEndedByAnEmptyRow) {
    const char* const expected[6][4] = {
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
    };
    for (int row = 0; row < 6; ++row) {
        for (int col = 0; col < 4; ++col) EXPECT_STREQ(gpo_default[row][col], expected[row][col]) << row << "," << col;
        bool ok = false;
        EXPECT_EQ(uuid::uuid::parse(gpo_default[row][0], &ok).str(), gpo_default[row][0]);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(gpo_default[GPO_DEFAULT_COUNT][0], nullptr);
}

TEST_F(Gpos, TheBuiltInRowsCanBeStoredAndReadBack) {
    std::set<std::string> ids;
    for (int i = 0; gpo_default[i][0]; ++i) {
        GpoData g(uuid::uuid::parse(gpo_default[i][0]));
        g.setName(gpo_default[i][1]);
        g.setDesc(gpo_default[i][2]);
        g.setGpoValue(std::string(gpo_default[i][3]) == "true");
        Gpo::create(db, &g);
        ids.insert(gpo_default[i][0]);
    }
    std::vector<uuid::uuid> out;
    Gpo::list(db, out);
    std::set<std::string> listed;
    for (const auto& id : out) listed.insert(id.str());
    EXPECT_EQ(listed, ids);
    GpoData change = loaded(uuid::uuid::parse(gpo_default[1][0]));
    EXPECT_STREQ(change.getName(), "Ombrel: Can Change Password");
    EXPECT_STREQ(change.getDesc(), "Allow users to change their own password via the API");
    EXPECT_TRUE(change.getGpoValue());
    EXPECT_FALSE(loaded(uuid::uuid::parse(gpo_default[0][0])).getGpoValue());
}

TEST_F(Gpos, ValuesAndAllowedListsRoundTrip) {
    GpoData g(uuid::uuid::generate());
    g.setName("Can Print");
    g.setDesc("Allow printing");
    g.setGpoValue(true);
    g.setAllowed({g1, g2});
    Gpo::create(db, &g);
    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].name, "gpodefault");
    EXPECT_EQ(records[2].size, 1u);
    EXPECT_EQ(records[3].size, 32u);

    GpoData back = loaded(g.id());
    EXPECT_STREQ(back.getName(), "Can Print");
    EXPECT_TRUE(back.getGpoValue());
    std::vector<uuid::uuid> out = {g2};
    back.getAlowed(out);
    EXPECT_EQ(out, (std::vector<uuid::uuid>{g2, g1, g2}));

    back.setGpoValue(false);
    EXPECT_TRUE(Gpo::edit(db, back));
    EXPECT_FALSE(loaded(g.id()).getGpoValue());
}

TEST_F(Gpos, MissingFieldsThrowExceptTheAllowedList) {
    GpoData g(uuid::uuid::generate());
    EXPECT_EQ(errorOf([&] { g.getName(); }), "gponame data not found !");
    EXPECT_EQ(errorOf([&] { g.getDesc(); }), "gpodesc data not found !");
    EXPECT_EQ(errorOf([&] { g.getGpoValue(); }), "gpodefault data not found !");
    std::vector<uuid::uuid> out = {g1};
    g.getAlowed(out);
    EXPECT_EQ(out, std::vector<uuid::uuid>{g1});

    // An empty list is a stored field of size 0 that adds nothing.
    g.setName("Empty");
    g.setAllowed({});
    Gpo::create(db, &g);
    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].name, "gpoallowed");
    EXPECT_EQ(records[1].size, 0u);
    loaded(g.id()).getAlowed(out);
    EXPECT_EQ(out, std::vector<uuid::uuid>{g1});
}

TEST_F(Gpos, EmptyingTheAllowedListSticksAfterEditAndReload) {
    GpoData g(uuid::uuid::generate());
    g.setName("Can Deploy");
    g.setGpoValue(false);
    g.setAllowed({g1});
    Gpo::create(db, &g);

    GpoData edit = loaded(g.id());
    edit.setAllowed({});
    EXPECT_TRUE(Gpo::edit(db, edit));
    db.getIndex()->invalidate();
    std::vector<uuid::uuid> out;
    loaded(g.id()).getAlowed(out);
    EXPECT_TRUE(out.empty());
    EXPECT_STREQ(loaded(g.id()).getName(), "Can Deploy");
}

// (Refused creates, info without UUID and renaming onto a taken title:
// refusals_test.cpp, for every kind.)
TEST_F(Gpos, ExistsAndTitlesSharedWithGroups) {
    GpoData first(uuid::uuid::generate());
    first.setName("Can Print");
    Gpo::create(db, &first);

    int code = 0;
    EXPECT_TRUE(Gpo::exists(db, first.id(), nullptr, code));
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(Gpo::exists(db, uuid::uuid(), nullptr, code));
    EXPECT_EQ(code, -1);

    // A group may carry the same title.
    GroupData group(uuid::uuid::generate());
    group.setName("Can Print");
    Group::create(db, &group);
    GpoData other(uuid::uuid::generate());
    other.setName("Other");
    Gpo::create(db, &other);
    other.setName("Can Print");
    EXPECT_EQ(errorOf([&] { Gpo::edit(db, other); }), "Edit GPO: GPOname already Exists aborting!");

    captureStdout([&] { Gpo::remove(db, first.id()); });
    std::vector<uuid::uuid> out;
    Gpo::list(db, out);
    EXPECT_EQ(out, std::vector<uuid::uuid>{other.id()});
}
