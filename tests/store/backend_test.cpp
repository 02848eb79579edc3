#include <gtest/gtest.h>

#include "store/error.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

TEST(Backend, UnknownStorageTypesAreRefused) {
    TempDir dir;
    for (int type : {1, 3, -1}) {
        try {
            AuthBackend db(type, dir.file("db"), "d");
            ADD_FAILURE() << type;
        } catch (const AuthBackendError& e) {
            EXPECT_STREQ(e.what(), "unkown file backend");
        }
    }
    EXPECT_FALSE(fileExists(dir.file("db")));
}

TEST(Backend, NestedGuardsLockOnceAndSharedUpgradesToExclusive) {
    TempDir dir;
    AuthBackend db(0, dir.file("db"), "d");
    const std::string lockFile = dir.file("db.lock");
    {
        AuthBackend::Guard outer(db, AuthBackend::Exclusive);
        EXPECT_TRUE(fileExists(lockFile));
        {
            AuthBackend::Guard inner(db, AuthBackend::Shared);
            EXPECT_EQ(_guard_locked_mode, AuthBackend::Exclusive);
        }
        EXPECT_EQ(_guard_locked_backend, &db);
        EXPECT_TRUE(fileExists(lockFile)) << "inner guard must not release the writer lock";
    }
    EXPECT_EQ(_guard_locked_backend, nullptr);
    EXPECT_FALSE(fileExists(lockFile));
    {
        AuthBackend::Guard outer(db, AuthBackend::Shared);
        EXPECT_FALSE(fileExists(lockFile));
        {
            AuthBackend::Guard inner(db, AuthBackend::Exclusive);
            EXPECT_EQ(_guard_locked_mode, AuthBackend::Exclusive);
            EXPECT_TRUE(fileExists(lockFile));
        }
        EXPECT_EQ(_guard_locked_mode, AuthBackend::Shared);
        EXPECT_FALSE(fileExists(lockFile));
        EXPECT_EQ(_guard_locked_backend, &db);
    }
    EXPECT_EQ(_guard_locked_backend, nullptr);
    // The in-process lock is free again: another thread can write.
    std::thread writer([&] { AuthBackend::Guard g(db, AuthBackend::Exclusive); });
    writer.join();
}

TEST(Backend, FailedUpgradeKeepsTheOuterSharedLock) {
    TempDir dir;
    AuthBackend db(0, dir.file("db"), "d");
    {
        AuthBackend::Guard outer(db, AuthBackend::Shared);
        ASSERT_EQ(mkdir(dir.file("db.lock").c_str(), 0700), 0);  // makes the writer lock fail
        EXPECT_THROW(AuthBackend::Guard inner(db, AuthBackend::Exclusive), AuthBackendError);
        EXPECT_EQ(_guard_locked_mode, AuthBackend::Shared);
        rmdir(dir.file("db.lock").c_str());
    }
    EXPECT_EQ(_guard_locked_backend, nullptr);
    AuthBackend::Guard again(db, AuthBackend::Exclusive);  // nothing left held
}

TEST(Backend, CopiedHandleOpensTheFileAgainAndSeesTheSameRecords) {
    TempDir dir;
    AuthBackend db(0, dir.file("db"), "d");
    AuthData user = makeObject(1, {{"username", "alice"}});
    db.createRecord(user, 1);
    AuthBackend copy(db);
    EXPECT_EQ(copy.getStorageOptions(), db.getStorageOptions());
    EXPECT_EQ(storedFields(copy, user.id(), 1).size(), 1u);
    EXPECT_EQ(copy.getIndex(), db.getIndex()) << "handles on one database share one index";
    AuthData bob = makeObject(1, {{"username", "bob"}});
    copy.createRecord(bob, 1);
    EXPECT_EQ(storedFields(db, bob.id(), 1).size(), 1u);
}

TEST(Backend, ManyThreadsReadAndWriteOneHandle) {
    TempDir dir;
    AuthBackend db(0, dir.file("db"), "d");
    constexpr int kThreads = 6, kPerThread = 80;
    std::vector<std::vector<uuid::uuid>> made(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> readFailures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                AuthData u = makeObject(1, {{"username", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                            {"mail", std::string(50, 'a' + t)}});
                db.createRecord(u, 1);
                made[t].push_back(u.id());
                // Concurrent readers on the same handle share its position.
                auto fields = storedFields(db, made[t][i / 2], 1);
                if (fields.size() != 2) ++readFailures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(readFailures.load(), 0);
    db.getIndex()->invalidate();
    std::vector<uuid::uuid> listed;
    db.getIndex()->ensureCurrent(db);
    db.getIndex()->listByType(1, listed);
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
