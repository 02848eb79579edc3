#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>

#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/user.h"
#include "session/session.h"
#include "store/backend.h"
#include "store/error.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Sessions : public ::testing::Test {
protected:
    TempDir dir;
    AuthBackend db{0, dir.file("db"), "example.org"};
    uuid::uuid domain = uuid::uuid::generate();

    void TearDown() override { ExpiryClock::reset(); }

    uuid::uuid addUser(const std::string& name) {
        UserData user(uuid::uuid::generate());
        user.setUserName(name);
        User::create(db, &user);
        return user.id();
    }
    uuid::uuid addGroup(const std::string& name, const std::vector<uuid::uuid>& members) {
        GroupData group(uuid::uuid::generate());
        group.setName(name);
        for (const auto& m : members) group.addMember(m);
        Group::create(db, &group);
        return group.id();
    }
    uuid::uuid addGpo(const char* name, bool value, const std::vector<uuid::uuid>& allowed) {
        GpoData gpo(uuid::uuid::generate());
        gpo.setName(name);
        gpo.setDesc("d");
        gpo.setGpoValue(value);
        gpo.setAllowed(allowed);
        Gpo::create(db, &gpo);
        return gpo.id();
    }
    std::size_t builtinCount() {
        std::size_t n = 0;
        for (const auto* row = gpo_default; (*row)[0]; ++row) ++n;
        return n;
    }
};

}  // namespace

TEST_F(Sessions, EmptyStoreEvaluatesAndCreatesTheBuiltInPolicies) {
    uuid::uuid alice = addUser("alice");
    std::unique_ptr<SessionData> s(createSessionData(db, domain, alice));
    EXPECT_STREQ(s->getUsername(), "alice");
    std::vector<uuid::uuid> members;
    s->getMembers(members);
    EXPECT_TRUE(members.empty());
    std::vector<std::pair<uuid::uuid, bool>> results;
    s->getGPOResults(results);
    ASSERT_EQ(results.size(), builtinCount());
    std::size_t i = 0;
    for (const auto* row = gpo_default; (*row)[0]; ++row, ++i) {
        EXPECT_EQ(results[i].first, uuid::uuid::parse((*row)[0]));
        EXPECT_EQ(results[i].second, std::string((*row)[3]) == "true");
        EXPECT_EQ(s->checkGPO(results[i].first), results[i].second);
    }
    std::vector<uuid::uuid> stored;
    Gpo::list(db, stored);
    EXPECT_EQ(stored.size(), builtinCount());
    uuid::uuid sid, uid, did;
    s->getSid(sid);
    s->getUid(uid);
    s->getDid(did);
    EXPECT_FALSE(sid.empty());
    EXPECT_EQ(uid, alice);
    EXPECT_EQ(did, domain);
}

TEST_F(Sessions, PolicyValueIsDefaultFlippedByAnAllowedGroup) {
    uuid::uuid alice = addUser("alice");
    uuid::uuid bob = addUser("bob");
    uuid::uuid staff = addGroup("staff", {bob, alice});
    uuid::uuid other = addGroup("other", {bob});
    uuid::uuid offButAllowed = addGpo("p1", false, {staff});
    uuid::uuid onButAllowed = addGpo("p2", true, {other, staff, alice});  // the user's own id counts for nothing
    uuid::uuid untouched = addGpo("p3", false, {other});
    std::unique_ptr<SessionData> s(createSessionData(db, domain, alice));
    EXPECT_TRUE(s->isMemberOf(staff));
    EXPECT_FALSE(s->isMemberOf(other));
    EXPECT_TRUE(s->checkGPO(offButAllowed));
    EXPECT_FALSE(s->checkGPO(onButAllowed));
    EXPECT_FALSE(s->checkGPO(untouched));
    EXPECT_FALSE(s->checkGPO(uuid::uuid::generate()));
}

TEST_F(Sessions, BuiltInPoliciesOnceStoredAreEvaluatedFromTheStore) {
    uuid::uuid alice = addUser("alice");
    delete createSessionData(db, domain, alice);  // creates the built-in objects
    uuid::uuid admins = addGroup("admins", {alice});
    uuid::uuid loginAdmin = uuid::uuid::parse(gpo_default[0][0]);
    GpoData gpo(loginAdmin);
    gpo.setAllowed({admins});
    Gpo::edit(db, gpo);
    std::unique_ptr<SessionData> s(createSessionData(db, domain, alice));
    EXPECT_NE(std::string(gpo_default[0][3]) == "true", s->checkGPO(loginAdmin));
    std::vector<std::pair<uuid::uuid, bool>> results;
    s->getGPOResults(results);
    EXPECT_EQ(results.size(), builtinCount()) << "no duplicates from the table";
}

TEST_F(Sessions, ReloadRereadsMembershipButKeepsPolicyResults) {
    uuid::uuid alice = addUser("alice");
    uuid::uuid staff = addGroup("staff", {alice});
    uuid::uuid p = addGpo("p", false, {staff});
    std::unique_ptr<SessionData> s(createSessionData(db, domain, alice));
    ASSERT_TRUE(s->checkGPO(p));
    GroupData group(staff);
    unsigned long pos = 280;
    Group::info(db, group, pos);
    group.remMember(alice);
    Group::edit(db, group, pos);
    UserData rename(alice);
    rename.setUserName("alice2");
    User::edit(db, rename, pos);
    reloadSessionData(db, s.get());
    EXPECT_FALSE(s->isMemberOf(staff));
    EXPECT_STREQ(s->getUsername(), "alice2");
    EXPECT_TRUE(s->checkGPO(p)) << "a reload does not re-evaluate policies";
}

TEST(SessionDataValue, ResultsEmptinessAndCopies) {
    SessionData blank;
    std::vector<std::pair<uuid::uuid, bool>> results;
    blank.getGPOResults(results);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(blank.empty());

    std::vector<uuid::uuid> members{uuid::uuid::generate()};
    SessionData s(uuid::uuid::generate(), uuid::uuid::generate(), uuid::uuid::generate(), members);
    EXPECT_FALSE(s.empty());
    auto a = uuid::uuid::generate(), b = uuid::uuid::generate();
    s.setGPOResults({{a, true}, {b, false}, {a, false}});
    s.getGPOResults(results);
    EXPECT_EQ(results.size(), 3u) << "the chain keeps both entries of a";
    EXPECT_FALSE(s.checkGPO(a)) << "the later value wins";
    s.setUsername("u");

    ExpiryClock::advance(std::chrono::hours(5));
    SessionData copy(s);
    EXPECT_GE(copy.getCreated() - s.getCreated(), std::chrono::hours(5)) << "a copy starts a new life";
    copy.getGPOResults(results);
    EXPECT_EQ(results.size(), 3u);
    EXPECT_STREQ(copy.getUsername(), "u");
    SessionData fromPointer(&s);
    EXPECT_TRUE(fromPointer.isMemberOf(members[0]));
    ExpiryClock::reset();

    s.setGPOResults({});
    EXPECT_FALSE(s.checkGPO(b));
    s.getGPOResults(results);
    EXPECT_TRUE(results.empty());
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.getUsername(), "u") << "clear keeps the name";
    EXPECT_TRUE(_Sessionempty.empty());
}

// Releasing a long chain recursively would need megabytes of stack; here it
// runs in a child process on a thread with 256 KiB of stack, so a recursive
// release shows as a child killed by its signal instead of exit code 0.
TEST(SessionDataValue, LongResultChainsAreReleasedWithoutRecursion) {
    std::vector<std::pair<uuid::uuid, bool>> many(200000, {uuid::uuid::generate(), true});
    auto s = std::make_unique<SessionData>();
    s->setGPOResults(many);
    std::vector<std::pair<uuid::uuid, bool>> back;
    s->getGPOResults(back);
    ASSERT_EQ(back.size(), many.size());
    EXPECT_EXIT(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 256 * 1024);
            pthread_t thread;
            auto release = [](void* p) -> void* {
                static_cast<std::unique_ptr<SessionData>*>(p)->reset();
                return nullptr;
            };
            if (pthread_create(&thread, &attr, release, &s) != 0) std::_Exit(2);
            pthread_join(thread, nullptr);
            std::_Exit(s ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Sessions, LocalStoreKeepsOneSessionPerUserAndDomain) {
    uuid::uuid alice = addUser("alice");
    LocalSession store;
    SessionData* first = store.addSession(db, domain, alice);
    EXPECT_EQ(store.addSession(db, domain, alice), first);
    SessionData* other = store.addSession(db, uuid::uuid::generate(), alice);
    EXPECT_NE(other, first);
    uuid::uuid sid;
    first->getSid(sid);
    EXPECT_EQ(store.getSession(sid), first);
    std::vector<SessionInfo> rows;
    store.listSessions(rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].username, "alice");

    store.remSession(uuid::uuid::generate());  // unknown: ignored
    try {
        store.relSession(db, uuid::uuid::generate());
        FAIL();
    } catch (const AuthBackendError& e) {
        EXPECT_STREQ(e.what(), "reload session: sessionid not found !");
    }
    store.relSession(db, sid);
    store.remSession(sid);
    EXPECT_EQ(store.getSession(sid), nullptr);
    store.clear();
    store.listSessions(rows);
    EXPECT_TRUE(rows.empty());
}

TEST_F(Sessions, LocalSessionsExpireAfter24HoursAtTheNextSweep) {
    uuid::uuid alice = addUser("alice");
    uuid::uuid bob = addUser("bob");
    LocalSession store;
    uuid::uuid oldSid, youngSid;
    store.addSession(db, domain, alice)->getSid(oldSid);  // this call swept; the next sweep is 60 s away
    ExpiryClock::advance(std::chrono::hours(24) - std::chrono::seconds(30));
    store.addSession(db, domain, bob)->getSid(youngSid);  // sweeps: alice is not yet 24 hours old
    ExpiryClock::advance(std::chrono::seconds(40));  // alice is 24 h old, but the last sweep was 40 s ago
    EXPECT_NE(store.getSession(oldSid), nullptr);
    ExpiryClock::advance(std::chrono::seconds(25));
    EXPECT_EQ(store.getSession(oldSid), nullptr);
    EXPECT_NE(store.getSession(youngSid), nullptr) << "using a session does not extend it, but bob is young";
    ExpiryClock::advance(std::chrono::hours(24));
    std::vector<SessionInfo> rows;
    store.listSessions(rows);
    EXPECT_TRUE(rows.empty());
}
