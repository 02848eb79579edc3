#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "directory/client.h"
#include "directory/user.h"
#include "directory_fixture.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

namespace {

class Clients : public DirectoryTest {
protected:
    ClientData app{uuid::uuid::generate()};

    void SetUp() override {
        app.setName("webapp");
        app.setKey("client-key");
        Client::create(db, &app);
    }
    void TearDown() override { ExpiryClock::reset(); }

    std::vector<uuid::uuid> walk(Client& registry) {
        std::vector<uuid::uuid> out;
        for (ClientConnections* c = registry.ConnectionData(); c; c = c->next()) out.push_back(c->getId());
        return out;
    }
};

}  // namespace

TEST_F(Clients, DirectoryOperations) {
    ClientData back(app.id());
    Client::info(db, back, position);
    EXPECT_STREQ(back.getName(), "webapp");
    EXPECT_STREQ(back.getKey(), "client-key");
    std::string key = "unset";
    EXPECT_EQ(captureStderr([&] { key = back.getKrbKey(); }), "krbkey data not found !\n");
    EXPECT_EQ(key, "");

    back.setKrbKey("a1b2");
    EXPECT_TRUE(Client::edit(db, back));
    ClientData again(app.id());
    Client::info(db, again, position);
    EXPECT_EQ(again.getKrbKey(), "a1b2");

    // (Refused creates and info without UUID: refusals_test.cpp.)
    ClientData nameless(uuid::uuid::generate());
    nameless.setKey("k");
    EXPECT_EQ(errorOf([&] { nameless.getName(); }), "clientname data not found !");
    EXPECT_EQ(errorOf([&] { ClientData(uuid::uuid::generate()).getKey(); }), "clientkey data not found !");

    // A user called like the client is no conflict.
    UserData u(uuid::uuid::generate());
    u.setUserName("webapp");
    User::create(db, &u);
    int code = 0;
    EXPECT_TRUE(Client::exits(db, uuid::uuid(), "webapp", code));
    EXPECT_EQ(code, 1);
    std::vector<uuid::uuid> out;
    Client::list(db, out);
    EXPECT_EQ(out, std::vector<uuid::uuid>{app.id()});
    captureStdout([&] { Client::remove(db, app.id()); });
    EXPECT_FALSE(Client::exits(db, app.id(), "webapp", code));
}

TEST_F(Clients, ConnectionsAreFoundWalkedInOrderAndRemoved) {
    Client registry;
    EXPECT_EQ(registry.ConnectionData(), nullptr);
    ClientConnections* a = registry.addConnection(db, app);
    ClientConnections* b = registry.addConnection(db, app);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->getId(), b->getId());
    EXPECT_TRUE(*a == a->getId());
    EXPECT_TRUE(registry.checkConnection(a->getId()));
    EXPECT_EQ(registry.findConnection(b->getId()), b);
    EXPECT_EQ(walk(registry), (std::vector<uuid::uuid>{a->getId(), b->getId()}));
    EXPECT_STREQ(a->getClient().getName(), "webapp");

    // Each connection has a handle of its own on the same database.
    AuthBackend* own = a->getBackend();
    EXPECT_NE(own, &db);
    int code = 0;
    EXPECT_TRUE(Client::exits(*own, app.id(), nullptr, code));

    const uuid::uuid aId = a->getId(), bId = b->getId();
    registry.delConnection(uuid::uuid::generate());  // unknown: nothing happens
    EXPECT_EQ(walk(registry).size(), 2u);
    registry.delConnection(bId);  // the last one
    EXPECT_FALSE(registry.checkConnection(bId));
    EXPECT_EQ(registry.findConnection(bId), nullptr);
    ClientConnections* c = registry.addConnection(db, app);
    EXPECT_EQ(walk(registry), (std::vector<uuid::uuid>{aId, c->getId()}));
    registry.delConnection(aId);
    registry.delConnection(c->getId());
    EXPECT_EQ(registry.ConnectionData(), nullptr);
    ClientConnections* d = registry.addConnection(db, app);  // first and last again
    EXPECT_EQ(walk(registry), std::vector<uuid::uuid>{d->getId()});
}

TEST_F(Clients, ConnectionsExpireAfter24HoursAtTheNextAdd) {
    Client registry;
    const uuid::uuid old = registry.addConnection(db, app)->getId();
    ExpiryClock::advance(12h);
    const uuid::uuid younger = registry.addConnection(db, app)->getId();
    ExpiryClock::advance(12h - 1s);
    registry.addConnection(db, app);
    EXPECT_TRUE(registry.checkConnection(old));  // 23:59:59 old

    ExpiryClock::advance(1s);
    // Exactly 24 hours: still registered until the next cleanup runs.
    EXPECT_TRUE(registry.checkConnection(old));
    const uuid::uuid fresh = registry.addConnection(db, app)->getId();
    EXPECT_FALSE(registry.checkConnection(old));
    EXPECT_EQ(registry.findConnection(old), nullptr);
    EXPECT_EQ(walk(registry).size(), 3u);
    EXPECT_EQ(walk(registry).front(), younger);
    EXPECT_EQ(walk(registry).back(), fresh);

    // A direct cleanup, with the lock held as its contract asks.
    ExpiryClock::advance(48h);
    {
        std::lock_guard lock(_lockConnection);
        registry.cleanupExpiredConnections();
    }
    EXPECT_EQ(registry.ConnectionData(), nullptr);
    EXPECT_NE(registry.addConnection(db, app), nullptr);
}

TEST_F(Clients, ACopiedRegistryHasItsOwnConnectionsCreatedAtCopyTime) {
    Client original;
    const uuid::uuid a = original.addConnection(db, app)->getId();
    const uuid::uuid b = original.addConnection(db, app)->getId();
    ExpiryClock::advance(20h);
    Client copy(original);
    EXPECT_EQ(walk(copy), (std::vector<uuid::uuid>{a, b}));
    EXPECT_NE(copy.findConnection(a), original.findConnection(a));
    EXPECT_NE(copy.findConnection(a)->getBackend(), original.findConnection(a)->getBackend());
    EXPECT_STREQ(copy.findConnection(b)->getClient().getKey(), "client-key");

    // 24 hours after the original connections, but only 4 after the copy.
    ExpiryClock::advance(4h);
    original.addConnection(db, app);
    copy.addConnection(db, app);
    EXPECT_FALSE(original.checkConnection(a));
    EXPECT_TRUE(copy.checkConnection(a));
    ExpiryClock::advance(20h);
    copy.addConnection(db, app);
    EXPECT_FALSE(copy.checkConnection(a));
    EXPECT_FALSE(copy.checkConnection(b));
}

TEST_F(Clients, AFailedHandleCopyRegistersNothing) {
    // A handle whose file has become unreachable cannot be copied.
    TempDir other;
    std::string sub = other.file("gone");
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
    auto handle = std::make_unique<AuthBackend>(0, sub + "/db", "gone.example");
    std::filesystem::remove_all(sub);
    Client registry;
    EXPECT_THROW(registry.addConnection(*handle, app), std::exception);
    EXPECT_EQ(registry.ConnectionData(), nullptr);
    // The lock was released: the registry still works.
    EXPECT_NE(registry.addConnection(db, app), nullptr);
}

TEST_F(Clients, RegistriesStayConsistentUnderConcurrentUse) {
    Client shared, other;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Client& registry = t % 2 ? shared : other;
            for (int i = 0; i < 25; ++i) {
                const uuid::uuid id = registry.addConnection(db, app)->getId();
                EXPECT_TRUE(registry.checkConnection(id));
                if (i % 2) registry.delConnection(id);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every thread kept its 13 even-numbered connections (i = 0, 2, ..., 24).
    EXPECT_EQ(walk(shared).size(), 26u);
    EXPECT_EQ(walk(other).size(), 26u);
    for (const auto& id : walk(shared)) EXPECT_NE(shared.findConnection(id), nullptr);
}
