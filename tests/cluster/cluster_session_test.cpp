// The clustered session store against a running node of this process
// (published through g_Cluster) whose two peers are block servers here.

#include <gtest/gtest.h>

#include <memory>

#include "cluster/cluster.h"
#include "cluster/cluster_session.h"
#include "cluster/local_node.h"
#include "cluster/support.h"
#include "directory/clock.h"
#include "directory/group.h"
#include "directory/user.h"
#include "platform/stripefold/test_cluster.h"
#include "store/backend.h"
#include "store/error.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AuthBackendError& e) {
        return e.what();
    }
    return "<no error>";
}

uuid::uuid sidOf(const SessionData* s) {
    uuid::uuid sid;
    s->getSid(sid);
    return sid;
}

class ClusterSessions : public ::testing::Test {
protected:
    TempDir dir;
    StderrFile err{dir.file("stderr")};
    AuthBackend db{0, dir.file("db"), "example.org"};
    uuid::uuid domain = uuid::uuid::generate();
    stripefold::test::test_cluster peers{2};
    std::unique_ptr<Cluster> node = std::make_unique<Cluster>();
    ClusterSession store;

    void SetUp() override {
        Cluster::Timing t = test::manualHealthTiming();
        t.cleanupPeriod = std::chrono::hours(1);
        t.cleanupStep = std::chrono::milliseconds(20);
        node->setTiming(t);
        node->init(test::localConfig(freePort(), peers.node_list()));
        node->setClientOptions(test::shortTimeouts(std::chrono::milliseconds(500)));
    }
    void TearDown() override {
        store.clear();
        g_Cluster = nullptr;
        node.reset();
        ExpiryClock::reset();
    }

    void run() {
        node->start();
        g_Cluster = node.get();
    }
    // Every queued push has been stored (a pass waits for one in progress).
    void flush() { ASSERT_TRUE(node->runPushPass()); }

    uuid::uuid addUser(const std::string& name) {
        UserData user(uuid::uuid::generate());
        user.setUserName(name);
        User::create(db, &user);
        return user.id();
    }
};

}  // namespace

TEST_F(ClusterSessions, WithoutARunningClusterNothingIsCreatedOrFound) {
    const uuid::uuid alice = addUser("alice");
    for (bool published : {false, true}) {
        SCOPED_TRACE(published ? "published but not started" : "no cluster");
        g_Cluster = published ? node.get() : nullptr;
        EXPECT_EQ(errorOf([&] { store.addSession(db, domain, alice); }), "cluster not ready — please try again later");
        EXPECT_EQ(errorOf([&] { store.relSession(db, uuid::uuid::generate()); }),
                  "reload session: cluster not available");
        EXPECT_EQ(store.getSession(uuid::uuid::generate()), nullptr);
        store.remSession(uuid::uuid::generate());
        std::vector<SessionInfo> rows{SessionInfo{}};
        store.listSessions(rows);
        EXPECT_TRUE(rows.empty());
    }
}

TEST_F(ClusterSessions, SessionsAreCreatedCachedListedAndFetchedAgainAfterClear) {
    run();
    const uuid::uuid alice = addUser("alice");
    SessionData* a = store.addSession(db, domain, alice);
    SessionData* b = store.addSession(db, domain, alice);
    ASSERT_NE(a, b);
    EXPECT_NE(sidOf(a), sidOf(b));  // no reuse for the same user
    EXPECT_EQ(store.getSession(sidOf(a)), a);  // from the cache
    flush();

    std::vector<SessionInfo> rows;
    store.listSessions(rows);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.uid, alice);
        EXPECT_EQ(r.did, domain);
        EXPECT_EQ(r.username, "alice");
    }

    const uuid::uuid sid = sidOf(a);
    std::vector<std::pair<uuid::uuid, bool>> before;
    a->getGPOResults(before);
    store.clear();  // the cache only
    store.listSessions(rows);
    EXPECT_EQ(rows.size(), 2u);
    SessionData* again = store.getSession(sid);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->getUsername(), "alice");
    std::vector<std::pair<uuid::uuid, bool>> after;
    again->getGPOResults(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(store.getSession(sid), again);
    EXPECT_EQ(store.getSession(uuid::uuid::generate()), nullptr);
}

TEST_F(ClusterSessions, ReloadRefetchesRefreshesAndRepublishes) {
    run();
    const uuid::uuid bob = addUser("bob");
    SessionData* s = store.addSession(db, domain, bob);
    const uuid::uuid sid = sidOf(s);
    flush();
    GroupData staff(uuid::uuid::generate());
    staff.setName("staff");
    staff.addMember(bob);
    Group::create(db, &staff);

    store.relSession(db, sid);
    SessionData* reloaded = store.getSession(sid);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_TRUE(reloaded->isMemberOf(staff.id()));
    flush();
    store.clear();
    SessionData* fetched = store.getSession(sid);
    ASSERT_NE(fetched, nullptr);
    EXPECT_TRUE(fetched->isMemberOf(staff.id()));

    EXPECT_EQ(errorOf([&] { store.relSession(db, uuid::uuid::generate()); }),
              "reload session: sessionid not found !");
}

TEST_F(ClusterSessions, RemoveDeletesInTheClusterAndTheCache) {
    run();
    SessionData* s = store.addSession(db, domain, addUser("carol"));
    const uuid::uuid sid = sidOf(s);
    flush();
    store.remSession(sid);
    EXPECT_FALSE(node->hasSessionBySid(sid));
    EXPECT_EQ(store.getSession(sid), nullptr);
    store.remSession(sid);  // unknown now: nothing happens
}

TEST_F(ClusterSessions, ACachedSessionRemovedElsewhereStopsBeingValidAfterTheCheckInterval) {
    run();
    SessionData* s = store.addSession(db, domain, addUser("dave"));
    const uuid::uuid sid = sidOf(s);
    flush();
    node->removeSessionBySid(sid);  // as another node's logout would
    EXPECT_EQ(store.getSession(sid), s);  // a recent entry is answered from the cache
    ExpiryClock::advance(ClusterSession::REVALIDATE_AFTER - std::chrono::seconds(1));
    EXPECT_EQ(store.getSession(sid), s);
    ExpiryClock::advance(std::chrono::seconds(1));
    EXPECT_EQ(store.getSession(sid), nullptr);
    EXPECT_EQ(store.getSession(sid), nullptr);
}

TEST_F(ClusterSessions, ACachedSessionIsConfirmedAndKeptWhenTheClusterCannotBeAsked) {
    run();
    SessionData* s = store.addSession(db, domain, addUser("erin"));
    const uuid::uuid sid = sidOf(s);
    flush();
    ExpiryClock::advance(std::chrono::seconds(31));
    EXPECT_EQ(store.getSession(sid), s);  // still held: confirmed, kept

    // Peers unreachable: the read fails, the cached copy stays.
    peers.stop(0);
    peers.stop(1);
    ExpiryClock::advance(std::chrono::seconds(31));
    EXPECT_EQ(store.getSession(sid), s);

    // Critical: the cluster is not asked at all; a miss finds nothing.
    node->runHealthRound();
    ASSERT_TRUE(node->critical);
    EXPECT_EQ(store.getSession(sid), s);
    EXPECT_EQ(errorOf([&] { store.addSession(db, domain, addUser("frank")); }),
              "cluster critical — too few nodes online, please try again later");
    store.clear();
    peers.start(0);  // reachable again, but the node stays critical until its next round
    EXPECT_EQ(store.getSession(sid), nullptr);
    node->runHealthRound();
    EXPECT_NE(store.getSession(sid), nullptr);
}
