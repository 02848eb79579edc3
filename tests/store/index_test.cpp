#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

class Index : public ::testing::Test {
protected:
    TempDir dir;
    AuthBackend db{0, dir.file("db"), "d"};
    RecordIndex* index = db.getIndex();

    bool findName(int type, const std::string& name, uuid::uuid* out = nullptr) {
        index->ensureCurrent(db);
        uuid::uuid id;
        bool found = index->findByName(type, image::nameField(type), name, id);
        if (out) *out = id;
        return found;
    }

    // Creates `object` through a handle in a child process, whose index is
    // its own and never tells this one.
    void createInAnotherProcess(AuthData& object, int type) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AuthBackend other(0, dir.file("db"), "d");
            other.createRecord(object, type);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(Index, FindsNewObjectsAndRenamesAfterTheImageChanges) {
    AuthData group = makeObject(3, {{"groupname", "staff"}});
    db.createRecord(group, 3);
    uuid::uuid found;
    EXPECT_TRUE(findName(3, "staff", &found));
    EXPECT_EQ(found, group.id());
    EXPECT_FALSE(findName(1, "staff")) << "names are per record type";

    AuthData rename = makeObject(3, {{"groupname", "team"}}, group.id());
    db.editRecord(rename, 3);
    EXPECT_FALSE(findName(3, "staff"));
    EXPECT_TRUE(findName(3, "team"));
    index->invalidate();
    EXPECT_FALSE(findName(3, "staff"));
    EXPECT_TRUE(findName(3, "team"));
}

TEST_F(Index, NoticesWritesOfAnotherProcessThroughTheRevision) {
    AuthData user = makeObject(1, {{"username", "alice"}});
    EXPECT_FALSE(findName(1, "alice"));
    createInAnotherProcess(user, 1);
    EXPECT_TRUE(findName(1, "alice"));
}

// The index belongs to the file, not to the text that named it: every path
// to one file shares it, two files never do, and a file replaced at the path
// gets its own.
TEST_F(Index, EveryPathToOneFileSharesItsIndexAndNoOtherFileDoes) {
    ASSERT_EQ(symlink(dir.file("db").c_str(), dir.file("alias").c_str()), 0);
    ASSERT_EQ(link(dir.file("db").c_str(), dir.file("hard").c_str()), 0);
    AuthBackend dotted(0, dir.file("./db"), "d"), aliased(0, dir.file("alias"), "d"), hard(0, dir.file("hard"), "d");
    EXPECT_EQ(dotted.getIndex(), index);
    EXPECT_EQ(aliased.getIndex(), index);
    EXPECT_EQ(hard.getIndex(), index);
    AuthBackend other(0, dir.file("other"), "d");
    EXPECT_NE(other.getIndex(), index);

    // Same revision, other records: the replaced path must not answer from
    // the old file's index.
    AuthData alice = makeObject(1, {{"username", "alice"}});
    db.createRecord(alice, 1);
    AuthData bob = makeObject(1, {{"username", "bob"}});
    other.createRecord(bob, 1);
    ASSERT_EQ(db.getRevesion(), other.getRevesion());
    EXPECT_TRUE(findName(1, "alice"));
    ASSERT_EQ(rename(dir.file("other").c_str(), dir.file("db").c_str()), 0);
    AuthBackend reopened(0, dir.file("db"), "d");
    RecordIndex* fresh = reopened.getIndex();
    EXPECT_NE(fresh, index);
    fresh->ensureCurrent(reopened);
    uuid::uuid id;
    EXPECT_TRUE(fresh->findByName(1, "username", "bob", id));
    EXPECT_FALSE(fresh->findByName(1, "username", "alice", id));
}

// A commit that moves the revision by more than its own step has missed
// another writer's records: the index must not claim to be current.
TEST_F(Index, ARevisionSkippedBetweenPrepareAndCommitMakesTheIndexRebuild) {
    std::uint64_t end = 0;
    const std::uint64_t before = index->prepare(db, end);
    AuthData user = makeObject(1, {{"username", "alice"}});
    createInAnotherProcess(user, 1);  // a revision this index never saw
    index->commit(db, before, RecordIndex::Changes{}, end);
    EXPECT_EQ(db.getRevesion(), before + 2);
    EXPECT_FALSE(index->valid());
    EXPECT_TRUE(findName(1, "alice"));
}

TEST_F(Index, ObjectsWithoutANameRecordAreNotIndexedAndLongNamesGiveNoNameEntry) {
    AuthData nameless = makeObject(1, {{"mail", "m"}});
    db.createRecord(nameless, 1);
    AuthData longName = makeObject(1, {{"username", std::string(4095, 'x')}});  // 4096 bytes with the NUL
    db.createRecord(longName, 1);
    AuthData justFits = makeObject(1, {{"username", std::string(4094, 'y')}});
    db.createRecord(justFits, 1);
    index->ensureCurrent(db);
    EXPECT_FALSE(index->findByUuid(1, nameless.id()));
    EXPECT_TRUE(index->findByUuid(1, longName.id()));
    EXPECT_FALSE(findName(1, std::string(4095, 'x')));
    EXPECT_TRUE(findName(1, std::string(4094, 'y')));
    std::vector<uuid::uuid> listed;
    index->listByType(1, listed);
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(Index, SameNameTwiceMapsToTheLaterRecordAlsoAfterDeletes) {
    AuthData first = makeObject(1, {{"username", "dup"}});
    AuthData second = makeObject(1, {{"username", "dup"}});
    db.createRecord(first, 1);
    db.createRecord(second, 1);
    uuid::uuid found;
    ASSERT_TRUE(findName(1, "dup", &found));
    EXPECT_EQ(found, second.id());
    testing::internal::CaptureStdout();
    db.delRecord(second.id(), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(findName(1, "dup", &found));
    EXPECT_EQ(found, first.id()) << "the remaining record still carries the name";
    testing::internal::CaptureStdout();
    db.delRecord(first.id(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(findName(1, "dup"));
}

TEST_F(Index, EntriesCanBeAddedAndRemovedByHand) {
    auto id = uuid::uuid::generate();
    index->ensureCurrent(db);
    index->addEntry(id, 5, "client", 1234);
    EXPECT_TRUE(index->findByUuid(5, id));
    EXPECT_EQ(index->findOffset(id, 5), 1234u);
    uuid::uuid found;
    EXPECT_TRUE(index->findByName(5, "clientname", "client", found));
    index->removeEntry(id, 5);
    EXPECT_FALSE(index->findByUuid(5, id));
    EXPECT_FALSE(index->findByName(5, "clientname", "client", found));
    EXPECT_EQ(index->findOffset(id, 5), 0u);
}

TEST(IndexHash, FollowsTheDocumentedFormulas) {
    unsigned char raw[16];
    for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i * 17 + 3);
    std::uint64_t h = 0;
    for (unsigned char b : raw) h = h * 131 + b;
    RecordIndex::UuidTypeKey key{uuid::uuid(raw), 3};
    EXPECT_EQ(RecordIndex::UuidTypeKeyHash{}(key), h ^ (0x9e3779b9ULL + (h << 6) + (h >> 2) + 3));
    std::uint64_t t = 4;
    RecordIndex::NameKey name{4, "gpo"};
    EXPECT_EQ(RecordIndex::NameKeyHash{}(name),
              t ^ (0x9e3779b9ULL + (t << 6) + (t >> 2) + std::hash<std::string>{}("gpo")));
}
